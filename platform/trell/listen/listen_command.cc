// trell listen: receive SNMP traps and hand each one to the module.
#include "platform/trell/listen/listen_command.h"

#ifdef TRELL_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <malloc.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>

#include "host/log.h"
#include "platform/store/journal/trap_journal.h"
#include "platform/store/store_index.h"
#include "platform/store/trap_log.h"
#include "platform/store/trellcollect.h"
#include "platform/trell/cli_validators.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/input_file.h"
#include "platform/trell/listen/listen_metrics.h"
#include "platform/trell/listen/listen_stream.h"
#include "platform/trell/listen/listen_users.h"
#include "platform/trell/listen/trap_recording.h"
#include "platform/trell/publish/nats_publisher.h"
#include "platform/trell/publish/outputs.h"
#include "platform/trell/publish/publish_options.h"
#include "platform/trell/stop_signals.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/trellproto.h"
#include "platform/trellproto/usm_listener.h"

namespace trell {

namespace {

std::atomic<bool> g_reload{false};

// The allocator's arenas for the whole process (run_listen).
constexpr int kListenArenas = 4;

extern "C" void on_hangup(int) {
    g_reload = true;
}

// The communities listed in `path`, one a line; null with a reason when
// the file cannot be read, is no private regular file of at most
// kCommunityFileLimit octets, or lists none.
Communities read_communities(const std::string& path, std::string* why) {
    FileRules rules;
    rules.limit = kCommunityFileLimit;
    rules.secret = true;
    std::string text;
    if (!read_input_file(path, "", rules, &text, why)) return nullptr;
    auto set = std::make_shared<std::set<std::string>>();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) set->insert(line);
    }
    if (set->empty()) {
        *why = path + " lists no community";
        return nullptr;
    }
    return set;
}

// What a reread changed, never the communities themselves: "2 communities,
// 1 added, 1 removed", or "2 communities, unchanged".
std::string communities_change_text(const Communities& before, const Communities& after) {
    std::size_t added = 0, removed = 0;
    for (const auto& c : *after) added += before == nullptr || before->count(c) == 0 ? 1 : 0;
    if (before != nullptr)
        for (const auto& c : *before) removed += after->count(c) == 0 ? 1 : 0;
    std::string out =
        std::to_string(after->size()) + (after->size() == 1 ? " community, " : " communities, ");
    if (added == 0 && removed == 0) return out + "unchanged";
    return out + std::to_string(added) + " added, " + std::to_string(removed) + " removed";
}

std::string counts_text(const ReceiverCounts& c, bool folding) {
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "%llu received, %llu documents, %llu unknown, %llu rejected, %llu malformed, "
        "%llu dropped",
        static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.documents),
        static_cast<unsigned long long>(c.unknown), static_cast<unsigned long long>(c.rejected),
        static_cast<unsigned long long>(c.malformed),
        static_cast<unsigned long long>(c.queue_dropped + c.kernel_dropped));
    if (folding) return buf + (", " + std::to_string(c.folded) + " folded");
    return buf;
}

// What became of SNMPv3 messages: the discoveries answered and the ones
// turned away, by reason.
std::string usm_counts_text(const ReceiverCounts& c) {
    std::string out =
        "SNMPv3: " + std::to_string(c.discoveries) + " engine ID discoveries answered; rejected: ";
    for (std::size_t i = 0; i < c.usm_rejected.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(c.usm_rejected[i]) + " " +
               trellproto::usm_rejection_text(static_cast<trellproto::UsmRejection>(i));
    }
    return out;
}

// SIGHUP: a rotated log file is opened again under its name, and the
// accepted communities are read again from `accept_file`, off the
// receiving thread; traps go on meanwhile, under the communities read
// before (*in_force).  One line tells what was reread and what changed.
// The communities read, or null to keep those in force.
Communities reload_communities(const std::string& accept_file, Communities* in_force) {
    const bool reopened = trelllog::reopen();
    if (!reopened) {
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility,
                   "trell listen: cannot open the log file again; records go on to the "
                   "old one\n");
    }
    const char* log_text = reopened ? "the log file opened again" : "the log file kept";
    // On standard error too (the journal) and in the log file.
    if (accept_file.empty()) {
        trelllog::host_line(trelllog::Priority::Notice,
                            std::string("trell listen: reloaded: ") + log_text);
        return nullptr;
    }
    std::string why;
    Communities fresh = read_communities(accept_file, &why);
    if (fresh == nullptr) {
        trelllog::host_line(trelllog::Priority::Warning,
                            "trell listen: " + why + "; keeping the communities read before");
        return nullptr;
    }
    const std::string changed = communities_change_text(*in_force, fresh);
    *in_force = fresh;
    trelllog::host_line(trelllog::Priority::Notice,
                        "trell listen: reloaded " + accept_file + ": " + changed + "; " + log_text);
    return fresh;
}

// Each trap's outcome to `outcomes`, the status line, and the reread on
// SIGHUP.
ReceiverHooks listen_hooks(const std::string& accept_file, const Communities& accepted,
                           TrapOutcomes* outcomes, bool folding, bool v3, const Outputs* outputs) {
    ReceiverHooks hooks;
    hooks.outcomes = outcomes;
    hooks.status = [folding, v3, outputs](const ReceiverCounts& c) {
        const Publisher* publisher = outputs->publisher();
        trelllog::host_line(
            trelllog::Priority::Info,
            "trell: listen: " + counts_text(c, folding) +
                (v3 ? "; " + usm_counts_text(c) : std::string()) +
                (publisher != nullptr ? "; " + publisher->counters_text() : std::string()));
    };
    // The communities in force, to tell what a reread changed.
    auto in_force = std::make_shared<Communities>(accepted);
    hooks.reload = [accept_file, in_force]() -> Communities {
        return reload_communities(accept_file, in_force.get());
    };
    return hooks;
}

// The last line on standard error.
void print_summary(const ReceiverCounts& c) {
    trelllog::host_linef(
        trelllog::Priority::Notice,
        "trell: listen stopped: %llu received, %llu handed to the module, %zu documents "
        "committed, %llu unknown, %llu rejected, %llu malformed, %llu dropped (%llu queue full, "
        "%llu by the kernel), %llu refused by the module, %llu informs acknowledged, %llu "
        "not acknowledged, %llu logged, %llu not logged, %llu folded",
        static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.handed),
        trellcollect::counts().committed, static_cast<unsigned long long>(c.unknown),
        static_cast<unsigned long long>(c.rejected), static_cast<unsigned long long>(c.malformed),
        static_cast<unsigned long long>(c.queue_dropped + c.kernel_dropped),
        static_cast<unsigned long long>(c.queue_dropped),
        static_cast<unsigned long long>(c.kernel_dropped),
        static_cast<unsigned long long>(c.refused), static_cast<unsigned long long>(c.informs),
        static_cast<unsigned long long>(c.unacknowledged),
        static_cast<unsigned long long>(c.logged), static_cast<unsigned long long>(c.not_logged),
        static_cast<unsigned long long>(c.folded));
}

}  // namespace

void add_listen_options(CLI::App* listen, ListenCommandOptions* o) {
    ReceiverOptions* r = &o->receiver;
    listen->add_option("ADDRESS", o->addresses,
                       "where to listen, in snmptrapd's forms: udp:162, udp:0.0.0.0:1162, "
                       "udp6:[::]:1162 (default 127.0.0.1:162)");
    listen->add_option("--bind", o->bind, "listen on this address (with --port)");
    listen->add_option("--port", o->port, "listen on this port (with --bind)")
        ->default_str("")  // none: 0 is no port
        ->check(whole_number(1, 65535));
    auto* accept = listen
                       ->add_option("--accept-community", o->accept_file,
                                    "act only on traps with a community listed in FILE, one a "
                                    "line")
                       ->type_name("FILE");
    auto* any =
        listen->add_flag("--accept-any-community", r->accept_any, "act on traps of any community");
    accept->excludes(any);
    listen
        ->add_option("--users", o->users_file,
                     "take SNMPv3 traps and informs from the users in FILE, createUser lines as "
                     "snmptrapd.conf has them (a file only its owner may read)")
        ->type_name("FILE");
    listen->add_option("--count", r->count, "stop after N traps")
        ->check(whole_number(0, ~0ull >> 1));
    listen->add_option("--duration", r->duration, "stop after S seconds")
        ->check(seconds_up_to(1e9, true));
    listen->add_option("--workers", r->workers, "threads handing traps to the module (default 64)")
        ->check(whole_number(1, 256));
    listen->add_option("--queue", r->queue, "datagrams waiting at most")
        ->check(whole_number(1, 1048576));
    listen->add_option("--receive-buffer", r->receive_buffer, "the socket's receive buffer, octets")
        ->check(whole_number(4096, 1ull << 30));
    listen
        ->add_option("--status-interval", r->status_interval, "print a status line every S seconds")
        ->check(seconds_up_to(86400, true));
    listen
        ->add_option("--dedup-window", r->dedup_window,
                     "fold copies of a trap (same sender, trap OID and binding values, time "
                     "stamps aside) that come within S seconds of the first into its count "
                     "(default 0: off)")
        ->check(seconds_up_to(86400, true));
    listen
        ->add_option("--metrics", o->metrics,
                     "serve Prometheus metrics over HTTP at ADDRESS/metrics, a numeric address "
                     "and TCP port such as 127.0.0.1:9162 or [::1]:9162")
        ->type_name("ADDRESS")
        ->check(http_address());
    listen->add_flag("--trap-files,!--no-trap-files", o->trap_files,
                     "write each trap document to a file of the store as well as to the trap "
                     "journal (the default); --no-trap-files keeps them in the journal only");
    add_publish_options(listen, &o->publish);
}

namespace {

// The receiver's options from the command's: its addresses and accepted
// communities.  False, with the reason told, for options that cannot be
// used (kExitUsage).
bool receiver_options(const ListenCommandOptions& o, ReceiverOptions* options) {
    *options = o.receiver;
    options->addresses.clear();
    for (const auto& text : o.addresses) {
        ListenAddress a;
        std::string why;
        if (!parse_listen_address(text, &a, &why)) {
            complain("listen: " + why);
            return false;
        }
        options->addresses.push_back(a);
    }
    if (!o.bind.empty() || o.port != 0) {
        ListenAddress a;
        a.host = o.bind.empty() ? "127.0.0.1" : o.bind;
        a.port = o.port != 0 ? o.port : 162;
        options->addresses.push_back(a);
    }
    if (options->addresses.empty()) options->addresses.push_back(ListenAddress{"127.0.0.1", 162});

    if (o.accept_file.empty() && !options->accept_any && o.users_file.empty()) {
        complain(
            "listen: refusing to act on traps from anyone; give --accept-community FILE (one "
            "community a line) or --accept-any-community");
        return false;
    }
    if (!o.accept_file.empty()) {
        std::string why;
        options->communities = read_communities(o.accept_file, &why);
        if (options->communities == nullptr) {
            complain("listen: " + why);
            return false;
        }
    }
    return true;
}

// What listen makes of each document once its trap is logged: its index
// line, not waited for to be on disk (the trap log is the record it
// syncs), with --publish its message.  Its path on standard output is
// printed by the trap's record, a group of traps' paths with one write
// (settle_journaled).
OutputChoice listen_outputs(const PublishOptions& publish) {
    OutputChoice choice;
    choice.index_wait = JsonlFile::Wait::Written;
    choice.latest = LatestLinks::kNone;
    choice.print = false;
    choice.publish = publish;
    return choice;
}

// Opens the trap journal of the store, in which each trap and its
// documents are made durable together, many to a flush, after mending
// what a crash cut short (told in one line).  False, with the reason
// told, when it cannot be.
bool open_journal(TrapJournal* journal, bool trap_files) {
    JournalRecovery recovered;
    std::string error;
    if (!journal->open(trellcollect::directory(), {trap_files}, &recovered, &error)) {
        complain("listen: " + error);
        return false;
    }
    const std::string recovered_text = journal_recovery_text(recovered, trellcollect::directory());
    if (!recovered_text.empty())
        trelllog::host_line(trelllog::Priority::Warning, "trell: listen: " + recovered_text);
    return true;
}

// Once every trap is recorded: every line written is on disk before the
// summary counts it, and then what the journal holds is all written: the
// next start reads on from here (unless something was not).
void sync_records(TrapLog* log, TrapJournal* journal) {
    const JsonlResult synced = log->sync();
    if (!synced.ok()) {
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n",
                   synced.warning.c_str());
    }
    if (synced.ok() && sync_store_index().ok()) journal->close();
}

// --users: this process's SNMPv3 engine, kept in the store, then the
// users, some of whose keys are made for its ID.  The exit code when that
// fails, else -1.
int start_users(const std::string& users_file, ReceiverOptions* options) {
    std::string error;
    options->usm = start_engine(trellcollect::directory(), &error);
    if (options->usm == nullptr) {
        complain("listen: " + error);
        return kExitFailed;
    }
    if (!read_users_file(users_file, options->usm, &error)) {
        complain("listen: " + error);
        return kExitUsage;
    }
    return -1;
}

// --publish: each trap's document and trap-log line once recorded
// (listen_stream.h), after what an earlier run left is caught up.  False,
// with the reason told, when the publisher cannot start.
bool start_publishing(Outputs* outputs, TrapLog* log, std::unique_ptr<ListenStream>* stream,
                      ListenMetricsServer* metrics) {
    std::string error;
    if (!outputs->start_publisher(&error)) {
        complain("listen: " + error);
        return false;
    }
    Publisher* publisher = outputs->publisher();
    if (publisher == nullptr) return true;
    CatchUp caught;
    log->sync_every_line();
    *stream = ListenStream::start(trellcollect::directory(), publisher, &caught);
    if (metrics != nullptr) metrics->watch_publisher(publisher);
    const std::string caught_text = catch_up_text(caught);
    if (!caught_text.empty()) {
        trelllog::host_line(
            caught.after_crash ? trelllog::Priority::Warning : trelllog::Priority::Notice,
            "trell: listen: " + caught_text);
    }
    return true;
}

// The lines that tell where traps are taken, and a service manager that
// the sockets are bound.
void announce(const ReceiverOptions& options, const std::string& users_file,
              const ListenMetricsServer* metrics) {
    std::string where;
    for (const auto& a : options.addresses) where += (where.empty() ? "" : ", ") + a.text();
    trelllog::host_line(trelllog::Priority::Notice, "trell: listening on " + where);
    if (options.usm != nullptr) {
        // What a sender needs: snmptrap -e takes this ID; informs find it.
        trelllog::host_line(trelllog::Priority::Notice,
                            "trell: SNMPv3 engine ID 0x" + options.usm->engine_id_hex() +
                                ", boots " + std::to_string(options.usm->boots()) + ", " +
                                std::to_string(options.usm->users()) + " users from " + users_file);
    }
    if (metrics)
        trelllog::host_line(trelllog::Priority::Notice, "trell: metrics at " + metrics->url());
#ifdef TRELL_WITH_SYSTEMD
    // The sockets are bound: a service manager may go on (no-op elsewhere).
    sd_notifyf(0, "READY=1\nSTATUS=listening on %s", where.c_str());
#endif
}

// With --publish, once every trap is recorded: the stream's last mark, the
// publisher stopped after its grace, and its line.  True when a message
// never reached the outbox nor the stream.
bool stop_publishing(const std::string& url, Outputs* outputs, ListenStream* stream) {
    const Publisher* publisher = outputs->publisher();
    if (publisher == nullptr) return false;
    // Every trap is recorded: the last mark is a clean stop's.
    stream->finish();
    const std::string outbox = publisher->outbox_shown();
    const Publisher::Counters pc = outputs->stop_publisher(kPublishGrace);
    const bool lost = pc.not_queued > 0;
    trelllog::host_line(
        lost ? trelllog::Priority::Warning : trelllog::Priority::Notice,
        "trell: listen: " + url + ": " + counters_text(pc) +
            (pc.pending > 0 ? " (waiting in " + outbox + " for the next start)" : std::string()) +
            (lost ? "; " + std::to_string(pc.not_queued) +
                        " messages never reached the outbox nor the stream (queued again "
                        "at the next start)"
                  : std::string()));
    return lost;
}

}  // namespace

int run_listen(const Module& module, const ListenCommandOptions& o) {
    // A trap's record is made on its worker's thread and freed on the
    // journal's once its group is settled.  glibc gives each thread an
    // arena of its own, whose memory freed from elsewhere mostly stays
    // with it, so that with 64 workers the listener would grow for hours:
    // a few arenas, shared, keep it flat (small blocks still come from
    // each thread's own cache, without a lock).
    mallopt(M_ARENA_MAX, kListenArenas);
    ReceiverOptions options;
    if (!receiver_options(o, &options)) return kExitUsage;
    // Every trap accepted gets its line in the trap log, and every document
    // its line in the index.
    TrapLog log;
    Outputs outputs(trellcollect::directory(), listen_outputs(o.publish));
    std::string error;
    if (!outputs.open(&error) || !log.open(trellcollect::directory(), &error)) {
        complain("listen: " + error);
        return kExitFailed;
    }
    TrapJournal journal;
    if (!open_journal(&journal, o.trap_files)) return kExitFailed;
    if (!o.users_file.empty()) {
        const int code = start_users(o.users_file, &options);
        if (code >= 0) return code;
    }
    std::unique_ptr<ListenStream> stream;  // with --publish, in step with the store
    TrapRecording outcomes(&log, &journal, &outputs, &stream);
    ReceiverHooks hooks = listen_hooks(o.accept_file, options.communities, &outcomes,
                                       options.dedup_window > 0, options.usm != nullptr, &outputs);
    // --metrics: served on a thread of their own until the receiver stops.
    std::unique_ptr<ListenMetricsServer> metrics;
    if (!o.metrics.empty()) {
        metrics = ListenMetricsServer::start(o.metrics, options.queue, &error);
        if (metrics == nullptr) {
            complain("listen: " + error);
            return kExitFailed;
        }
        metrics->watch(&hooks);
    }
    Receiver receiver(options, trap_handler(module, &stream), hooks);
    if (!receiver.open(&error)) {
        complain("listen: " + error);
        return kExitFailed;
    }
    install_stop_signals(StopMode::kListener);
    install_signal_handler(SIGHUP, on_hangup, SA_RESTART);
    // Each document's path once its trap is recorded, a group of them
    // with one write (settle_journaled flushes each group's).
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    // A document committed outside a trap's call (none is, as the module
    // goes) reaches the outputs at its commit; a trap's wait for its record.
    if (!start_publishing(&outputs, &log, &stream, metrics.get())) return kExitFailed;
    outputs.attach(in_trap_call);

    module.Init();
    announce(options, o.users_file, metrics.get());
    const ReceiverCounts c = receiver.run(stop_requested(), &g_reload);
    journal.drain();  // every trap handed to it recorded
    metrics.reset();
#ifdef TRELL_WITH_SYSTEMD
    sd_notify(0, "STOPPING=1");
#endif
    module.Fini();
    sync_records(&log, &journal);
    trellproto::flush_library_log();
    outputs.detach();
    const bool lost = stop_publishing(o.publish.url, &outputs, stream.get());
    std::fflush(stdout);
    if (options.usm != nullptr) {
        trelllog::host_line(trelllog::Priority::Notice, "trell: listen: " + usm_counts_text(c));
    }
    print_summary(c);
    return lost ? kExitFailed : kExitOk;
}

CLI::App* setup_listen(CLI::App& app, CommandRun& run) {
    auto options = std::make_shared<ListenCommandOptions>();
    auto* listen = app.add_subcommand("listen", "receive SNMP traps and translate them");
    listen->fallthrough();
    add_listen_options(listen, options.get());
    run.bind(listen, [options, &run]() -> int {
        Module module;
        const int code = run.prepare(true, &module);
        if (code >= 0) return code;
        return run_listen(module, *options);
    });
    return listen;
}

}  // namespace trell
