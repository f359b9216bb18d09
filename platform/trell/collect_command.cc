// trell collect: one configuration request against an array agent.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/trell/commands.h"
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
        // Only on a terminal the log does not write to: the lines would mix.
        if (isatty(STDERR_FILENO) && !trelllog::writes_to_stderr())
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

}  // namespace

int run_collect(const Module& module, const std::vector<std::string>& args) {
    std::vector<std::string> params;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--community-file") {
            if (i + 1 >= args.size()) {
                complain("--community-file needs a file");
                return kExitUsage;
            }
            std::ifstream in(args[++i]);
            std::string line;
            if (!in || !std::getline(in, line)) {
                complain("cannot read community file " + args[i]);
                return kExitUsage;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            params.push_back("read_community=" + line);
        } else {
            params.push_back(args[i]);
        }
    }

    // Each parameter as a modifiable text of its own: the module splits
    // them in place.
    std::vector<std::vector<char>> texts;
    for (const auto& p : params)
        texts.emplace_back(p.begin(), p.end()), texts.back().push_back('\0');
    std::vector<char*> pointers;
    for (auto& t : texts) pointers.push_back(t.data());

    const auto start = Clock::now();
    const uint64_t requests_before = trellproto::request_count();
    bool ok = false;
    module.Init();
    {
        Progress progress(start);
        ok = module.Configuration(pointers.data(), static_cast<int>(pointers.size()));
    }
    module.Fini();

    for (const auto& path : trellcollect::committed_paths()) std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    const auto c = trellcollect::counts();
    std::fprintf(stderr,
                 "trell: collect %s: %zu controllers, %zu documents committed, %zu dropped, "
                 "%llu SNMP requests, %.2f s\n",
                 ok ? "succeeded" : "failed", c.tagged_created, c.committed, c.tagged_discarded,
                 static_cast<unsigned long long>(trellproto::request_count() - requests_before),
                 seconds_since(start));
    return ok ? kExitOk : kExitFailed;
}

}  // namespace trell
