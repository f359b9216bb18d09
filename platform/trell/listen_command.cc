// trell listen: receive SNMP traps and hand each one to the module.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/trell/commands.h"
#include "platform/trell/trap_receiver.h"
#include "platform/trellcollect/trellcollect.h"

namespace trell {

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop = true;
}

bool number(const std::string& text, double* out) {
    char* end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && *out >= 0;
}

}  // namespace

int run_listen(const Module& module, const std::vector<std::string>& args) {
    ReceiverOptions options;
    std::string community_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](double* out) {
            if (i + 1 >= args.size() || !number(args[i + 1], out)) {
                complain(a + " needs a number");
                return false;
            }
            ++i;
            return true;
        };
        double v = 0;
        if (a == "--bind" && i + 1 < args.size()) {
            options.bind = args[++i];
        } else if (a == "--port") {
            if (!value(&v) || v < 1 || v > 65535) return kExitUsage;
            options.port = static_cast<int>(v);
        } else if (a == "--accept-community" && i + 1 < args.size()) {
            community_file = args[++i];
        } else if (a == "--accept-any-community") {
            options.accept_any = true;
        } else if (a == "--count") {
            if (!value(&v)) return kExitUsage;
            options.count = static_cast<uint64_t>(v);
        } else if (a == "--duration") {
            if (!value(&v)) return kExitUsage;
            options.duration = v;
        } else if (a == "--workers") {
            if (!value(&v) || v < 1) return kExitUsage;
            options.workers = static_cast<std::size_t>(v);
        } else if (a == "--queue") {
            if (!value(&v) || v < 1) return kExitUsage;
            options.queue = static_cast<std::size_t>(v);
        } else {
            complain("listen: unknown argument " + a + " (see trell --help)");
            return kExitUsage;
        }
    }
    if (community_file.empty() == !options.accept_any) {
        complain(options.accept_any
                     ? "listen: give --accept-community FILE or --accept-any-community, not both"
                     : "listen: refusing to act on traps from anyone; give --accept-community "
                       "FILE (one community a line) or --accept-any-community");
        return kExitUsage;
    }
    if (!community_file.empty()) {
        std::ifstream in(community_file);
        if (!in) {
            complain("listen: cannot read " + community_file);
            return kExitUsage;
        }
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) options.communities.insert(line);
        }
        if (options.communities.empty()) {
            complain("listen: " + community_file + " lists no community");
            return kExitUsage;
        }
    }

    int fd = -1;
    std::string error;
    if (!open_receiver(options, &fd, &error)) {
        complain("listen: " + error);
        return kExitFailed;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    module.Init();
    std::fprintf(stderr, "trell: listening on %s port %d\n", options.bind.c_str(), options.port);
    std::fflush(stderr);
    const ReceiverCounts c = run_receiver(
        fd, options, [&module](const TrapRecord* r) { return module.SnmpTrap(r); }, g_stop);
    module.Fini();
    close(fd);

    for (const auto& path : trellcollect::committed_paths()) std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    std::fprintf(stderr,
                 "trell: listen stopped: %llu received, %llu handed to the module, %zu documents "
                 "committed, %llu rejected, %llu malformed, %llu dropped (%llu queue full, %llu "
                 "by the kernel), %llu informs acknowledged\n",
                 static_cast<unsigned long long>(c.received),
                 static_cast<unsigned long long>(c.handed), trellcollect::counts().committed,
                 static_cast<unsigned long long>(c.rejected),
                 static_cast<unsigned long long>(c.malformed),
                 static_cast<unsigned long long>(c.queue_dropped + c.kernel_dropped),
                 static_cast<unsigned long long>(c.queue_dropped),
                 static_cast<unsigned long long>(c.kernel_dropped),
                 static_cast<unsigned long long>(c.informs));
    return kExitOk;
}

}  // namespace trell
