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

#include "platform/trell/collect_report.h"
#include "platform/trell/commands.h"
#include "platform/trell/config_file.h"
#include "platform/trell/input_file.h"
#include "platform/trell/run_record.h"
#include "platform/trell/security_file.h"
#include "platform/trell/store_index.h"
#include "platform/trellcollect/trellcollect.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/trellproto.h"
#include "platform/trellproto/usm.h"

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

// The value of the last parameter named `name` ("address=HOST" gives HOST).
std::string parameter_value(const std::vector<std::string>& params, const std::string& name) {
    std::string value;
    for (const auto& p : params) {
        if (p.rfind(name + "=", 0) == 0) value = p.substr(name.size() + 1);
    }
    return value;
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
    // Over SNMPv3 the module's community is the security name: the label
    // of the credentials, never sent.
    const bool v3 = options.snmp_version == 3;
    trellproto::Settings::Security security;
    if (v3) {
        std::string why;
        if (!command_security(options, &security, &why)) {
            complain(why);
            return kExitUsage;
        }
        why = trellproto::security_problem(security);
        if (!why.empty()) {
            complain(why);
            return kExitUsage;
        }
    }
    if (raw) {
        params = options.targets;
        if (v3 && parameter_value(params, "read_community").empty())
            params.push_back("read_community=" + trellproto::effective_security(security).name);
    } else {
        params.push_back("address=" + options.targets.front());
        if (v3) {
            params.push_back("read_community=" + trellproto::effective_security(security).name);
        } else if (options.community.empty() && options.community_file.empty()) {
            complain("collect " + options.targets.front() +
                     " needs a community: -c COMMUNITY or --community-file FILE");
            return kExitUsage;
        }
    }
    if (!v3 && !options.community.empty()) params.push_back("read_community=" + options.community);
    if (!v3 && !options.community_file.empty()) {
        std::string line, why;
        if (!read_community_file(options.community_file, &line, &why)) {
            complain(why);
            return kExitUsage;
        }
        params.push_back("read_community=" + line);
    }
    const std::string agent = parameter_value(params, "address");

    // Each parameter as a modifiable text of its own: the module splits
    // them in place.
    std::vector<std::vector<char>> texts;
    for (const auto& p : params)
        texts.emplace_back(p.begin(), p.end()), texts.back().push_back('\0');
    std::vector<char*> pointers;
    for (auto& t : texts) pointers.push_back(t.data());

    if (!start_collection(options)) return kExitUsage;
    const auto start = Clock::now();
    bool ok = false;
    std::vector<trellcollect::Outcome> outcomes;
    std::string snmp_failure;
    uint64_t requests = 0;
    module.Init();
    {
        Progress progress(start);
        trellcollect::Scope store_scope;
        trellproto::CallScope snmp_scope(snmp_settings(options, security));
        const CallContext context{agent, "", start, &store_scope};
        set_call_context(&context);
        ok = module.Configuration(pointers.data(), static_cast<int>(pointers.size()));
        outcomes = store_scope.outcomes();
        snmp_failure = snmp_scope.failure();
        requests = snmp_scope.requests();
        set_call_context(nullptr);
    }
    module.Fini();
    end_collection();
    CallReport report;
    report.agent = agent;
    report.ok = ok;
    report.stop_signal = stop_signal();
    report.snmp_failure = snmp_failure;
    report.requests = requests;
    report.seconds = seconds_since(start);
    summarise(outcomes, &report);
    std::fflush(stdout);
    for (const auto& r : report.reasons) complain(r);
    trelllog::host_linef(report.succeeded()        ? trelllog::Priority::Notice
                         : report.stop_signal != 0 ? trelllog::Priority::Warning
                                                   : trelllog::Priority::Error,
                         "trell: collect %s: %s%s%zu controllers, %zu documents committed, "
                         "%zu dropped, %llu SNMP requests, %.2f s",
                         report.succeeded() ? "succeeded" : "failed", agent.c_str(),
                         agent.empty() ? "" : ": ", report.controllers, report.committed,
                         report.dropped, static_cast<unsigned long long>(requests),
                         seconds_since(start));
    RunRecord record(trellcollect::directory(), options.metrics_file);  // health, metrics
    record.target_done("", report);
    if (report.stop_signal != 0) return record.finish(128 + report.stop_signal, report.seconds);
    return record.finish(report.succeeded() ? kExitOk : kExitFailed, report.seconds);
}

}  // namespace trell
