// trell listen: receive SNMP traps and hand each one to the module.
#include "platform/trell/listen/listen_command.h"

#include <netinet/in.h>
#include <unistd.h>
#ifdef TRELL_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "host/log.h"
#include "platform/store/store_index.h"
#include "platform/store/trap_journal.h"
#include "platform/store/trap_log.h"
#include "platform/store/trellcollect.h"
#include "platform/trell/cli_validators.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/input_file.h"
#include "platform/trell/listen/listen_metrics.h"
#include "platform/trell/listen/listen_stream.h"
#include "platform/trell/listen/trap_journal_record.h"
#include "platform/trell/listen/listen_users.h"
#include "platform/trell/publish/nats_publisher.h"
#include "platform/trell/publish/publish_options.h"
#include "platform/trell/stop_signals.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/notification.h"
#include "platform/trellproto/trellproto.h"
#include "platform/trellproto/usm_listener.h"

namespace trell {

namespace {

std::atomic<bool> g_reload{false};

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

// The sender of a record as text: "10.0.0.1", "::1".
std::string source_text(const TrapRecord& r) {
    sockaddr_storage a{};
    if (r.SourceIP.length == 4) {
        a.ss_family = AF_INET;
        std::memcpy(&reinterpret_cast<sockaddr_in&>(a).sin_addr, r.SourceIP.stream, 4);
    } else if (r.SourceIP.length == 16) {
        a.ss_family = AF_INET6;
        std::memcpy(&reinterpret_cast<sockaddr_in6&>(a).sin6_addr, r.SourceIP.stream, 16);
    }
    return trellproto::address_text(a);
}

// The trap this worker thread handles, from the module's call to its
// record.
struct TrapUnderWay {
    bool in_trap = false;  // documents committed now are the trap's
    bool begun = false;    // counted by the stream (ListenStream::begin)
    unsigned token = 0;
    std::chrono::steady_clock::time_point start;
};
thread_local TrapUnderWay t_trap;

// Hands each trap to the module, with the documents it gave: the store's
// outcomes on the worker's thread during the call.  Their index lines,
// printed paths and messages wait for the trap's record (listen_hooks).
TrapHandler trap_handler(const Module& module, const std::unique_ptr<ListenStream>* stream) {
    return [&module, stream](const TrapRecord* r) {
        // Its documents are held until the trap's record makes them
        // durable with its line in the journal (listen_hooks).
        trellcollect::set_held(true);
        trellcollect::Scope scope;
        const HandOff handed;  // the commit latency counts from here
        t_trap.begun = *stream != nullptr;
        if (t_trap.begun) t_trap.token = (*stream)->begin();
        t_trap.start = std::chrono::steady_clock::now();
        const CallContext context{source_text(*r), "", t_trap.start, &scope, "trap"};
        set_call_context(&context);
        // Trap documents come by the thousand a second: spread over shards.
        trellcollect::set_shard("traps");
        t_trap.in_trap = true;
        TrapResult result;
        result.kept = module.SnmpTrap(r);
        t_trap.in_trap = false;
        trellcollect::set_shard("");
        trellcollect::set_held(false);
        set_call_context(nullptr);
        for (auto& outcome : scope.outcomes()) {
            if (!outcome.committed) continue;
            if (result.documents++ == 0)
                result.document = trellcollect::relative_path(outcome.path);
            result.committed.push_back(std::move(outcome));
        }
        return result;
    };
}


// The trap log's line of every trap accepted, then what its documents
// wait for, its repeat counts, the status line, and the reread on SIGHUP.
ReceiverHooks listen_hooks(const std::string& accept_file, const Communities& accepted,
                           TrapLog* log, TrapJournal* journal, bool folding, bool v3,
                           const std::unique_ptr<Publisher>* publisher,
                           const std::unique_ptr<ListenStream>* stream) {
    ReceiverHooks hooks;
    hooks.record = [log, journal, publisher, stream](const trellproto::DecodedTrap& trap,
                                                     const Datagram& d, const TrapResult& result,
                                                     std::string* id) {
        TrapLogEntry entry = trap_log_entry(trap, d.source, d.time);
        entry.document = result.document;
        entry.kept = result.kept;
        const CallContext context{source_text(*trap.record()), "", t_trap.start, nullptr,
                                  "trap"};
        JournaledTrap t = journaled_trap(log, entry, context, result);
        t.begun = t_trap.begun;
        t.token = t_trap.token;
        t_trap.begun = false;
        *id = t.id;
        // An inform is acknowledged, and a trap counted as logged, only
        // once the journal holds it (and, with --publish, nothing of it is
        // published before): the worker waits for the group that takes its
        // trap with every other waiting at that moment.
        const std::string why =
            settle_journaled(journal->commit(t.entry), &t, journal, log, publisher->get(),
                             stream->get(), &t_trap.in_trap);
        return why.empty() ? why : "trell listen: a trap not logged: " + why;
    };
    hooks.folded = [log, publisher, stream](const std::string& id, uint64_t repeats) {
        const unsigned token = *stream != nullptr ? (*stream)->begin() : 0;
        std::string line;
        const JsonlResult written = log->append_repeats(id, repeats, &line);
        const bool queued = !written.ok() || publish_line(line, publisher->get());
        if (*stream != nullptr) (*stream)->end(token, queued);
        if (!written.ok()) return "trell listen: a repeat count not logged: " + written.warning;
        return std::string();
    };
    hooks.status = [folding, v3, publisher](const ReceiverCounts& c) {
        trelllog::host_line(
            trelllog::Priority::Info,
            "trell: listen: " + counts_text(c, folding) +
                (v3 ? "; " + usm_counts_text(c) : std::string()) +
                (*publisher != nullptr ? "; " + (*publisher)->counters_text() : std::string()));
    };
    // The communities in force, to tell what a reread changed.
    auto in_force = std::make_shared<Communities>(accepted);
    hooks.reload = [accept_file, in_force]() -> Communities {
        // SIGHUP: a rotated log file is opened again under its name, and
        // the accepted communities are read again, off the receiving
        // thread.  Traps go on meanwhile, under the communities read before.
        // One line tells what was reread and what changed.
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
        trelllog::host_line(trelllog::Priority::Notice, "trell listen: reloaded " + accept_file +
                                                            ": " + changed + "; " + log_text);
        return fresh;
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

int run_listen(const Module& module, const ListenCommandOptions& o) {
    ReceiverOptions options = o.receiver;
    options.addresses.clear();
    for (const auto& text : o.addresses) {
        ListenAddress a;
        std::string why;
        if (!parse_listen_address(text, &a, &why)) {
            complain("listen: " + why);
            return kExitUsage;
        }
        options.addresses.push_back(a);
    }
    if (!o.bind.empty() || o.port != 0) {
        ListenAddress a;
        a.host = o.bind.empty() ? "127.0.0.1" : o.bind;
        a.port = o.port != 0 ? o.port : 162;
        options.addresses.push_back(a);
    }
    if (options.addresses.empty()) options.addresses.push_back(ListenAddress{"127.0.0.1", 162});

    if (o.accept_file.empty() && !options.accept_any && o.users_file.empty()) {
        complain(
            "listen: refusing to act on traps from anyone; give --accept-community FILE (one "
            "community a line) or --accept-any-community");
        return kExitUsage;
    }
    if (!o.accept_file.empty()) {
        std::string why;
        options.communities = read_communities(o.accept_file, &why);
        if (options.communities == nullptr) {
            complain("listen: " + why);
            return kExitUsage;
        }
    }

    // Every trap accepted gets its line in the trap log, and every document
    // its line in the index.
    TrapLog log;
    std::string error;
    if (!open_store_index(trellcollect::directory(), &error) ||
        !log.open(trellcollect::directory(), &error)) {
        complain("listen: " + error);
        return kExitFailed;
    }
    // Each trap and its documents durable together, many to a flush; what
    // a crash cut short mended first.
    TrapJournal journal;
    JournalRecovery recovered;
    if (!journal.open(trellcollect::directory(), {o.trap_files}, &recovered, &error)) {
        complain("listen: " + error);
        return kExitFailed;
    }
    const std::string recovered_text =
        journal_recovery_text(recovered, trellcollect::directory());
    if (!recovered_text.empty())
        trelllog::host_line(trelllog::Priority::Warning, "trell: listen: " + recovered_text);
    // --users: this process's SNMPv3 engine, kept in the store, then the
    // users, some of whose keys are made for its ID.
    if (!o.users_file.empty()) {
        options.usm = start_engine(trellcollect::directory(), &error);
        if (options.usm == nullptr) {
            complain("listen: " + error);
            return kExitFailed;
        }
        if (!read_users_file(o.users_file, options.usm, &error)) {
            complain("listen: " + error);
            return kExitUsage;
        }
    }
    std::unique_ptr<Publisher> publisher;  // --publish, once the sockets are bound
    std::unique_ptr<ListenStream> stream;  // with it, in step with the store
    ReceiverHooks hooks =
        listen_hooks(o.accept_file, options.communities, &log, &journal,
                     options.dedup_window > 0,
                     options.usm != nullptr, &publisher, &stream);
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

    // Each document's path once its trap is recorded, a line at a time.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    set_index_wait(JsonlFile::Wait::Written);
    // A document committed outside a trap's call (none is, as the module
    // goes) is indexed, printed and published at its commit.
    const auto outside_traps =
        trellcollect::make_sink([&publisher](const trellcollect::Outcome& committed) {
            if (t_trap.in_trap) return std::string();
            const CallContext* context = call_context();
            const std::string why = append_index_line(committed);
            std::printf("%s\n", committed.path.c_str());
            if (!why.empty() || publisher == nullptr) return why;
            return publisher->publish_document(document_of(committed, context));
        });
    trellcollect::add_sink(outside_traps);
    // --publish: each trap's document and trap-log line once recorded
    // (listen_stream.h), after what an earlier run left is caught up.
    if (!o.publish.url.empty()) {
        publisher =
            Publisher::start({o.publish.url, o.publish.subject, trellcollect::directory()}, &error);
        CatchUp caught;
        if (publisher != nullptr) {
            log.sync_every_line();
            stream = ListenStream::start(trellcollect::directory(), publisher.get(), &caught);
        }
        if (publisher == nullptr) {
            complain("listen: " + error);
            trellcollect::remove_sink(outside_traps);
            return kExitFailed;
        }
        if (metrics) metrics->watch_publisher(publisher.get());
        const std::string caught_text = catch_up_text(caught);
        if (!caught_text.empty()) {
            trelllog::host_line(
                caught.after_crash ? trelllog::Priority::Warning : trelllog::Priority::Notice,
                "trell: listen: " + caught_text);
        }
    }

    module.Init();
    std::string where;
    for (const auto& a : options.addresses) where += (where.empty() ? "" : ", ") + a.text();
    trelllog::host_line(trelllog::Priority::Notice, "trell: listening on " + where);
    if (options.usm != nullptr) {
        // What a sender needs: snmptrap -e takes this ID; informs find it.
        trelllog::host_line(trelllog::Priority::Notice,
                            "trell: SNMPv3 engine ID 0x" + options.usm->engine_id_hex() +
                                ", boots " + std::to_string(options.usm->boots()) + ", " +
                                std::to_string(options.usm->users()) + " users from " +
                                o.users_file);
    }
    if (metrics)
        trelllog::host_line(trelllog::Priority::Notice, "trell: metrics at " + metrics->url());
#ifdef TRELL_WITH_SYSTEMD
    // The sockets are bound: a service manager may go on (no-op elsewhere).
    sd_notifyf(0, "READY=1\nSTATUS=listening on %s", where.c_str());
#endif

    const ReceiverCounts c = receiver.run(stop_requested(), &g_reload);
    journal.drain();  // every trap handed to it recorded
    metrics.reset();
#ifdef TRELL_WITH_SYSTEMD
    sd_notify(0, "STOPPING=1");
#endif
    module.Fini();
    // Every line written is on disk before the summary counts it.
    const JsonlResult synced = log.sync();
    if (!synced.ok()) {
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n",
                   synced.warning.c_str());
    }
    // What the journal holds is all written: the next start reads on from
    // here (unless something was not).
    if (synced.ok() && sync_store_index().ok()) journal.close();
    trellproto::flush_library_log();
    trellcollect::remove_sink(outside_traps);
    bool lost = false;
    if (publisher != nullptr) {
        // Every trap is recorded: the last mark is a clean stop's.
        stream->finish();
        publisher->stop(kPublishGrace);
        const Publisher::Counters pc = publisher->counters();
        lost = pc.not_queued > 0;
        trelllog::host_line(
            lost ? trelllog::Priority::Warning : trelllog::Priority::Notice,
            "trell: listen: " + o.publish.url + ": " + publisher->counters_text() +
                (pc.pending > 0
                     ? " (waiting in " + publisher->outbox_shown() + " for the next start)"
                     : std::string()) +
                (lost ? "; " + std::to_string(pc.not_queued) +
                            " messages never reached the outbox nor the stream (queued again "
                            "at the next start)"
                      : std::string()));
    }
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
