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
#include "platform/trellproto/trellproto.h"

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

// A whole number of digits only, at most `high`.
bool whole(const std::string& text, unsigned long long high, unsigned long long* out) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *out = std::strtoull(text.c_str(), nullptr, 10);
    return *out <= high;
}

// Option limits, also named in the usage messages.
constexpr unsigned long long kMaxWorkers = 256;
constexpr unsigned long long kMaxQueue = 1048576;
constexpr unsigned long long kMinReceiveBuffer = 4096;
constexpr unsigned long long kMaxReceiveBuffer = 1ull << 30;

}  // namespace

int run_listen(const Module& module, const std::vector<std::string>& args) {
    ReceiverOptions options;
    std::string community_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The value after option `a`, or a one-line complaint.
        auto text = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                complain("listen: " + a + " needs a value");
                return false;
            }
            *out = args[++i];
            return true;
        };
        // A whole number in [low, high] after option `a`.
        auto ranged = [&](unsigned long long low, unsigned long long high,
                          unsigned long long* out) {
            std::string v;
            if (!text(&v)) return false;
            if (!whole(v, high, out) || *out < low) {
                complain("listen: " + a + " must be a whole number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ", not " + v);
                return false;
            }
            return true;
        };
        unsigned long long n = 0;
        std::string v;
        if (a == "--bind") {
            if (!text(&options.bind)) return kExitUsage;
        } else if (a == "--port") {
            if (!ranged(1, 65535, &n)) return kExitUsage;
            options.port = static_cast<int>(n);
        } else if (a == "--accept-community") {
            if (!text(&community_file)) return kExitUsage;
        } else if (a == "--accept-any-community") {
            options.accept_any = true;
        } else if (a == "--count") {
            if (!ranged(0, ~0ull >> 1, &n)) return kExitUsage;
            options.count = n;
        } else if (a == "--duration") {
            double d = 0;
            if (!text(&v)) return kExitUsage;
            if (!number(v, &d) || d > 1e9) {
                complain(
                    "listen: --duration must be a number of seconds from 0 to 1000000000, "
                    "not " +
                    v);
                return kExitUsage;
            }
            options.duration = d;
        } else if (a == "--workers") {
            if (!ranged(1, kMaxWorkers, &n)) return kExitUsage;
            options.workers = static_cast<std::size_t>(n);
        } else if (a == "--queue") {
            if (!ranged(1, kMaxQueue, &n)) return kExitUsage;
            options.queue = static_cast<std::size_t>(n);
        } else if (a == "--receive-buffer") {
            if (!ranged(kMinReceiveBuffer, kMaxReceiveBuffer, &n)) return kExitUsage;
            options.receive_buffer = static_cast<int>(n);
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
    trellproto::flush_library_log();

    for (const auto& path : trellcollect::committed_paths()) std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    std::fprintf(
        stderr,
        "trell: listen stopped: %llu received, %llu handed to the module, %zu documents "
        "committed, %llu rejected, %llu malformed, %llu dropped (%llu queue full, %llu "
        "by the kernel), %llu refused by the module, %llu informs acknowledged, %llu "
        "not acknowledged\n",
        static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.handed),
        trellcollect::counts().committed, static_cast<unsigned long long>(c.rejected),
        static_cast<unsigned long long>(c.malformed),
        static_cast<unsigned long long>(c.queue_dropped + c.kernel_dropped),
        static_cast<unsigned long long>(c.queue_dropped),
        static_cast<unsigned long long>(c.kernel_dropped),
        static_cast<unsigned long long>(c.refused), static_cast<unsigned long long>(c.informs),
        static_cast<unsigned long long>(c.unacknowledged));
    return kExitOk;
}

}  // namespace trell
