// trell listen: receive SNMP traps and hand each one to the module.
#include <unistd.h>
#ifdef TRELL_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "host/log.h"
#include "platform/trell/cli_validators.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/input_file.h"
#include "platform/trell/stop_signals.h"
#include "platform/trell/trap_receiver.h"
#include "platform/trellcollect/trellcollect.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/trellproto.h"

namespace trell {

namespace {

// Raised by the SIGHUP handler and passed by address to run_receiver, next to the reload hook that
// does the work. It is at file scope because a signal handler is given no context of its own.
std::atomic<bool> g_reload{false};

// Does nothing but set the flag: reading a file, taking locks or logging is not allowed inside a
// signal handler, so that work is left to hooks.reload.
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
    // A set, so a community listed twice counts once and the order of the lines does not matter.
    auto set = std::make_shared<std::set<std::string>>();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A file with CRLF line ends would otherwise give "public\r", which matches no sender.
        // Only that one character is dropped; spaces stay part of the community, so "public " and
        // "public" are two entries.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) set->insert(line);
    }
    // An empty list is reported as a failure, like an unreadable file. Both callers then need to
    // test only for null: run_listen exits with a usage error, the reload hook logs the reason.
    if (set->empty()) {
        *why = path + " lists no community";
        return nullptr;
    }
    return set;
}

// The two kinds of loss are added into one figure: 3 dropped from the queue and 2 by the kernel
// show as "5 dropped". Six numbers of at most 20 digits and their labels fit well within the 512
// octets.
std::string counts_text(const ReceiverCounts& c) {
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "%llu received, %llu documents, %llu unknown, %llu rejected, %llu malformed, "
        "%llu dropped",
        static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.documents),
        static_cast<unsigned long long>(c.unknown), static_cast<unsigned long long>(c.rejected),
        static_cast<unsigned long long>(c.malformed),
        static_cast<unsigned long long>(c.queue_dropped + c.kernel_dropped));
    return buf;
}

}  // namespace

// CLI11 keeps references to the fields of `options` and writes them during the parse, so the
// struct must outlive this call and the parse; setup_listen sees to that.
void add_listen_options(CLI::App* listen, ListenCommandOptions* options) {
    ListenCommandOptions& listen_options = *options;
    listen->add_option("ADDRESS", listen_options.addresses,
                       "where to listen, in snmptrapd's forms: udp:162, udp:0.0.0.0:1162, "
                       "udp6:[::]:1162 (default 127.0.0.1:162)");
    listen->add_option("--bind", listen_options.bind, "listen on this address (with --port)");
    listen->add_option("--port", listen_options.port, "listen on this port (with --bind)")
        ->default_str("")  // none: 0 is no port
        ->check(whole_number(1, 65535));
    auto* accept = listen
                       ->add_option("--accept-community", listen_options.accept_file,
                                    "act only on traps with a community listed in FILE, one a "
                                    "line")
                       ->type_name("FILE");
    auto* any = listen->add_flag("--accept-any-community", listen_options.accept_any,
                                 "act on traps of any community");
    // Giving both is refused during the parse. Giving neither passes here and is caught in
    // run_listen.
    accept->excludes(any);
    // The upper bound is the largest signed 64-bit value, 2^63 - 1.
    listen->add_option("--count", listen_options.count, "stop after N traps")
        ->check(whole_number(0, ~0ull >> 1));
    listen->add_option("--duration", listen_options.duration, "stop after S seconds")
        ->check(seconds_up_to(1e9, true));
    listen
        ->add_option("--workers", listen_options.workers,
                     "threads handing traps to the module (default 64)")
        ->check(whole_number(1, 256));
    listen->add_option("--queue", listen_options.queue, "datagrams waiting at most")
        ->check(whole_number(1, 1048576));
    listen
        ->add_option("--receive-buffer", listen_options.receive_buffer,
                     "the socket's receive buffer, octets")
        ->check(whole_number(4096, 1ull << 30));
    listen
        ->add_option("--status-interval", listen_options.status_interval,
                     "print a status line every S seconds")
        ->check(seconds_up_to(86400, true));
}

CLI::App* setup_listen(CLI::App& app, CommandRun& run) {
    // Shared with the callback below, whose copy of the pointer keeps the options alive after this
    // function returns, through the parse that fills them and the run that reads them.
    auto options = std::make_shared<ListenCommandOptions>();
    auto* listen = app.add_subcommand("listen", "receive SNMP traps and translate them");
    // Lets an option this command does not know go up to the parent app, so that global options
    // may also follow "listen".
    listen->fallthrough();
    add_listen_options(listen, options.get());
    run.bind(listen, [options, &run]() -> int {
        Module module;
        // A code of 0 or more from prepare is the exit code and ends the command here; a negative
        // one means go on with the loaded module.
        const int code = run.prepare(true, &module);
        if (code >= 0) return code;
        return run_listen(module, *options);
    });
    return listen;
}

// Order matters here: options and communities are checked first, then the sockets are opened, and
// only then is the module initialised, so a usage error or a port that cannot be bound ends the
// command before Init and needs no Fini.
int run_listen(const Module& module, const ListenCommandOptions& o) {
    ReceiverOptions options;
    options.accept_any = o.accept_any;
    options.count = o.count;
    options.duration = o.duration;
    options.workers = o.workers;
    options.queue = o.queue;
    options.receive_buffer = o.receive_buffer;
    options.status_interval = o.status_interval;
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

    if (o.accept_file.empty() && !o.accept_any) {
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

    std::vector<int> fds;
    std::string error;
    if (!open_receiver(options, &fds, &error)) {
        complain("listen: " + error);
        return kExitFailed;
    }
    install_stop_signals(StopMode::kListener);
    // Without a handler SIGHUP would end the process. SA_RESTART lets system calls that can be
    // restarted carry on after the signal instead of failing with EINTR.
    install_signal_handler(SIGHUP, on_hangup, SA_RESTART);

    // Each document's path as soon as it is committed, a line at a time.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Kept in a variable because remove_sink needs the same sink again at shutdown.
    const auto printer = trellcollect::make_sink([](const trellcollect::Outcome& committed) {
        std::printf("%s\n", committed.path.c_str());
        return std::string();
    });
    trellcollect::add_sink(printer);

    module.Init();
    std::string where;
    for (const auto& a : options.addresses) where += (where.empty() ? "" : ", ") + a.text();
    trelllog::host_line(trelllog::Priority::Notice, "trell: listening on " + where);
#ifdef TRELL_WITH_SYSTEMD
    // The sockets are bound: a service manager may go on (no-op elsewhere).
    sd_notifyf(0, "READY=1\nSTATUS=listening on %s", where.c_str());
#endif

    ReceiverHooks hooks;
    hooks.status = [](const ReceiverCounts& c) {
        trelllog::host_line(trelllog::Priority::Info, "trell: listen: " + counts_text(c));
    };
    // The path is captured by value, so the hook does not depend on the lifetime of `o`.
    hooks.reload = [accept_file = o.accept_file]() -> Communities {
        // SIGHUP: a rotated log file is opened again under its name, and
        // the accepted communities are read again, off the receiving
        // thread.  Traps go on meanwhile, under the communities read before.
        if (!trelllog::reopen()) {
            logMessage(trelllog::kWarningLevel, trelllog::kHostFacility,
                       "trell listen: cannot open the log file again; records go on to the "
                       "old one\n");
        }
        // Under --accept-any-community there is no file to read again; SIGHUP then only reopens
        // the log.
        if (accept_file.empty()) return nullptr;
        std::string why;
        Communities fresh = read_communities(accept_file, &why);
        // Both formats take exactly one %s, and the argument is chosen by the same test: the
        // file's path on success, the reason on failure. Keep the two choices in step.
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility,
                   fresh != nullptr ? "trell listen: reloaded %s\n"
                                    : "trell listen: %s; keeping the communities read before\n",
                   fresh != nullptr ? accept_file.c_str() : why.c_str());
        return fresh;
    };
    // Blocks until the receiver stops, by signal, --count or --duration; everything after it is
    // shutdown.
    const ReceiverCounts c = run_receiver(
        fds, options,
        [&module](const TrapRecord* r) {
            // The documents this trap gave: the store's outcomes on this
            // worker's thread during the call.
            trellcollect::Scope scope;
            TrapResult result;
            result.kept = module.SnmpTrap(r);
            // An outcome can also be one that was not committed, so each is tested: three outcomes
            // with one uncommitted count as two documents.
            for (const auto& outcome : scope.outcomes()) {
                if (outcome.committed) ++result.documents;
            }
            return result;
        },
        stop_requested(), &g_reload, hooks);
#ifdef TRELL_WITH_SYSTEMD
    sd_notify(0, "STOPPING=1");
#endif
    // The module is finished only after run_receiver has returned, and before the sink is removed,
    // so that a document committed during Fini still has its path printed.
    module.Fini();
    for (int fd : fds) close(fd);
    trellproto::flush_library_log();
    trellcollect::remove_sink(printer);
    std::fflush(stdout);
    // The document count comes from the store's own tally, not from c.documents, which adds up
    // what the trap handler returned. Dropped is again the sum, this time with its two parts in
    // brackets.
    trelllog::host_linef(
        trelllog::Priority::Notice,
        "trell: listen stopped: %llu received, %llu handed to the module, %zu documents "
        "committed, %llu unknown, %llu rejected, %llu malformed, %llu dropped (%llu queue full, "
        "%llu by the kernel), %llu refused by the module, %llu informs acknowledged, %llu "
        "not acknowledged",
        static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.handed),
        trellcollect::counts().committed, static_cast<unsigned long long>(c.unknown),
        static_cast<unsigned long long>(c.rejected), static_cast<unsigned long long>(c.malformed),
        static_cast<unsigned long long>(c.queue_dropped + c.kernel_dropped),
        static_cast<unsigned long long>(c.queue_dropped),
        static_cast<unsigned long long>(c.kernel_dropped),
        static_cast<unsigned long long>(c.refused), static_cast<unsigned long long>(c.informs),
        static_cast<unsigned long long>(c.unacknowledged));
    // Dropped, rejected or refused traps do not change the exit code; they appear only in the line
    // above.
    return kExitOk;
}

}  // namespace trell
