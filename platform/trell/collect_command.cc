// trell collect: one configuration request against an array agent.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/trell/commands.h"
#include "platform/trell/config_file.h"
#include "platform/trellcollect/trellcollect.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/trellproto.h"

namespace trell {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A live one-line progress on standard error while the request runs.
class Progress {
  public:
    explicit Progress(Clock::time_point start) : _start(start) {
        // Only on a terminal the log does not write its records to: the
        // lines would mix.
        if (isatty(STDERR_FILENO) && (!trelllog::writes_to_stderr() || trelllog::is_quiet()))
            _thread = std::thread([this] { run(); });
    }
    ~Progress() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _cv.notify_all();
        if (_thread.joinable()) {
            _thread.join();
            std::fputs("\r\033[K", stderr);
        }
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_cv.wait_for(lock, std::chrono::milliseconds(200), [this] { return _stop; })) {
            const auto c = trellcollect::counts();
            std::fprintf(
                stderr,
                "\r\033[Ktrell: collecting: %llu requests, %zu committed, %zu dropped, %.1f s",
                static_cast<unsigned long long>(trellproto::request_count()), c.committed,
                c.tagged_discarded, seconds_since(_start));
            std::fflush(stderr);
        }
    }

    Clock::time_point _start;
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _stop = false;
    std::thread _thread;
};

// SIGINT or SIGTERM while collecting: every request ends at once, nothing
// more is committed, and the run reports what it has.  The handler is
// reset on its first call, so a second signal ends the process at once.
std::atomic<int> g_stop_signal{0};

extern "C" void on_stop_signal(int signal) {
    g_stop_signal.store(signal);
    trellproto::request_stop();
    trellcollect::refuse_commits();
}

void install_stop_handlers() {
    trellproto::prepare_stop();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The value of the last parameter named `name` ("address=HOST" gives HOST).
std::string parameter_value(const std::vector<std::string>& params, const std::string& name) {
    std::string value;
    for (const auto& p : params) {
        if (p.rfind(name + "=", 0) == 0) value = p.substr(name.size() + 1);
    }
    return value;
}

// "A:B:" as "A, B".
std::string block_list(const std::string& names) {
    std::string out;
    std::string::size_type start = 0;
    while (start < names.size()) {
        const auto colon = names.find(':', start);
        const std::string name = names.substr(start, colon - start);
        if (!name.empty()) out += (out.empty() ? "" : ", ") + name;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

}  // namespace

int run_collect(const Module& module, const CollectOptions& options) {
    // One AGENT gives the module's two parameters; texts with '=' are the
    // module's parameters as they stand.
    std::vector<std::string> params;
    const bool raw = options.targets.front().find('=') != std::string::npos;
    if (!raw && options.targets.size() > 1) {
        complain("collect takes one AGENT, not " + std::to_string(options.targets.size()) +
                 " (see trell collect --help)");
        return kExitUsage;
    }
    if (raw) {
        params = options.targets;
    } else {
        params.push_back("address=" + options.targets.front());
        if (options.community.empty() && options.community_file.empty()) {
            complain("collect " + options.targets.front() +
                     " needs a community: -c COMMUNITY or --community-file FILE");
            return kExitUsage;
        }
    }
    if (!options.community.empty()) params.push_back("read_community=" + options.community);
    if (!options.community_file.empty()) {
        std::string why;
        if (!private_file(options.community_file, &why)) {
            complain(why);
            return kExitUsage;
        }
        std::ifstream in(options.community_file);
        std::string line;
        if (!in || !std::getline(in, line)) {
            complain("cannot read community file " + options.community_file);
            return kExitUsage;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        params.push_back("read_community=" + line);
    }
    if (options.timeout > 0 || options.retries >= 0) {
        // -t alone keeps the module's number of attempts; -r alone keeps
        // its time per attempt (1.5 s).
        const long attempt_ms =
            options.timeout > 0 ? static_cast<long>(options.timeout * 1000 + 0.5) : 1500;
        trellproto::set_request_policy(attempt_ms, options.retries >= 0 ? options.retries : 9);
    }
    const std::string agent = parameter_value(params, "address");

    // Each parameter as a modifiable text of its own: the module splits
    // them in place.
    std::vector<std::vector<char>> texts;
    for (const auto& p : params)
        texts.emplace_back(p.begin(), p.end()), texts.back().push_back('\0');
    std::vector<char*> pointers;
    for (auto& t : texts) pointers.push_back(t.data());

    install_stop_handlers();
    // Each path as soon as its document is committed.
    trellcollect::set_commit_listener([](const std::string& path) {
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
    });
    const auto start = Clock::now();
    bool ok = false;
    std::vector<trellcollect::Outcome> outcomes;
    std::string snmp_failure;
    uint64_t requests = 0;
    module.Init();
    {
        Progress progress(start);
        trellcollect::Scope store_scope;
        trellproto::CallScope snmp_scope;
        ok = module.Configuration(pointers.data(), static_cast<int>(pointers.size()));
        outcomes = store_scope.outcomes();
        snmp_failure = snmp_scope.failure();
        requests = snmp_scope.requests();
    }
    module.Fini();
    trellcollect::set_commit_listener(nullptr);
    const int stop_signal = g_stop_signal.load();

    std::size_t controllers = 0, committed = 0, dropped = 0;
    std::vector<std::string> reasons;
    for (const auto& o : outcomes) {
        if (o.committed) ++committed;
        if (o.tag.empty()) {
            if (!o.incomplete.empty())
                reasons.push_back("discovery cut short: controllers may be missing");
            continue;
        }
        ++controllers;
        if (!o.committed) ++dropped;
        if (o.lost) reasons.push_back(o.tag + " not stored: " + o.reason);
        if (!o.incomplete.empty()) {
            reasons.push_back(o.tag + ": tables cut short: " + block_list(o.incomplete));
        }
    }
    std::fflush(stdout);
    if (stop_signal != 0) {
        reasons.insert(reasons.begin(),
                       std::string("stopped by ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM"));
    } else if (!ok) {
        if (!snmp_failure.empty()) {
            reasons.insert(reasons.begin(), snmp_failure);
        } else if (controllers == 0 && !agent.empty()) {
            reasons.push_back(agent + " lists no controller of model 3 or 9");
        }
    }
    for (const auto& r : reasons) complain(r);
    std::fprintf(stderr,
                 "trell: collect %s: %s%s%zu controllers, %zu documents committed, %zu dropped, "
                 "%llu SNMP requests, %.2f s\n",
                 ok && stop_signal == 0 ? "succeeded" : "failed", agent.c_str(),
                 agent.empty() ? "" : ": ", controllers, committed, dropped,
                 static_cast<unsigned long long>(requests), seconds_since(start));
    if (stop_signal != 0) return 128 + stop_signal;
    return ok ? kExitOk : kExitFailed;
}

}  // namespace trell
