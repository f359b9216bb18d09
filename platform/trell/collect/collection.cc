/*
 * Runs one target's Configuration call and turns what it left behind into a CallReport, and runs a
 * whole list of targets over worker threads. A run goes start(), collect(), finish(): start()
 * opens the outputs and attaches them, and collect() brackets its workers with the module's Init
 * and Fini and then detaches the outputs. Each worker takes the next target index, calls
 * collect_target(), records the target's health and passes the resulting step to the hooks. The
 * workers share the index and the progress counts as atomics, while each result slot belongs to
 * the one worker that drew its index.
 */
#include "platform/trell/collect/collection.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "host/log.h"
#include "platform/store/store_index.h"
#include "platform/store/trellcollect.h"
#include "platform/trell/commands.h"
#include "platform/trell/stop_signals.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/call_scope.h"
#include "platform/trellproto/trellproto.h"

namespace trell {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A live line on standard error, rewritten every `every` with `text()`
// while it lives, and cleared at its end.  Only on a terminal the log does
// not write its records to: the lines would mix.
class ProgressLine {
  public:
    ProgressLine(std::chrono::milliseconds every, std::function<std::string()> text)
        : _every(every), _text(std::move(text)) {
        // The thread starts in the constructor's body, when every member it reads is already
        // built.
        if (isatty(STDERR_FILENO) && (!trelllog::writes_to_stderr() || trelllog::is_quiet()))
            _thread = std::thread([this] { run(); });
    }
    ~ProgressLine() {
        {
            // Set under the mutex, so the thread cannot check _stop, miss the notify and then
            // sleep a whole interval. A line being drawn is finished first, since run() draws with
            // the mutex held.
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _cv.notify_all();
        if (_thread.joinable()) {
            _thread.join();
            // Back to the first column and erase to the line's end, so that the next output starts
            // on an empty line. Done after the join, when nothing can draw again.
            std::fputs("\r\033[K", stderr);
        }
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

  private:
    void run() {
        std::unique_lock<std::mutex> lock(_mutex);
        // wait_for gives the predicate's value: false after a full interval, which draws, true
        // once _stop is set, which ends the loop. The first line appears only after one interval,
        // so a run shorter than that shows none.
        while (!_cv.wait_for(lock, _every, [this] { return _stop; })) {
            std::fputs(("\r\033[K" + _text()).c_str(), stderr);
            std::fflush(stderr);
        }
    }

    std::chrono::milliseconds _every;
    std::function<std::string()> _text;
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _stop = false;
    // Joinable only when the constructor started it; that tells the destructor whether there is a
    // line to clear.
    std::thread _thread;
};

// What the progress line shows of a run.
struct RunCounts {
    // Written by the workers and read by the progress thread without a lock. A failed target
    // counts in both `failed` and `done`.
    std::atomic<std::size_t> done{0}, failed{0}, running{0};
};

std::string progress_text(ProgressView view, const RunCounts& counts, std::size_t targets,
                          Clock::time_point start) {
    char line[256];
    if (view == ProgressView::kRequests) {
        // This view takes its numbers from the store and the SNMP layer; `counts` and `targets`
        // serve the other view only.
        const auto c = trellcollect::counts();
        std::snprintf(line, sizeof line,
                      "trell: collecting: %llu requests, %zu committed, %zu dropped, %.1f s",
                      static_cast<unsigned long long>(trellproto::request_count()), c.committed,
                      c.tagged_discarded, seconds_since(start));
    } else {
        std::snprintf(line, sizeof line, "%zu/%zu arrays, %zu failed, %zu running, %.0f s",
                      counts.done.load(), targets, counts.failed.load(), counts.running.load(),
                      seconds_since(start));
    }
    return line;
}

}  // namespace

std::vector<std::string> agent_parameters(const std::string& agent, const std::string& community) {
    return {"address=" + agent, "read_community=" + community};
}

CallReport collect_target(const Module& module, const CollectionTarget& target,
                          std::vector<trellcollect::Outcome>* outcomes_out) {
    // Each parameter as a modifiable text of its own: the module splits
    // them in place.
    std::vector<std::vector<char>> texts;
    for (const auto& p : target.parameters)
        texts.emplace_back(p.begin(), p.end()), texts.back().push_back('\0');
    // Pointers into the buffers of `texts`, which must live until Configuration returns.
    std::vector<char*> pointers;
    for (auto& t : texts) pointers.push_back(t.data());

    CallReport r;
    r.agent = target.agent;
    const auto start = Clock::now();
    std::vector<trellcollect::Outcome> outcomes;
    {
        // Both scopes must be open before the call and are read before this block closes them;
        // what the report needs is copied out into `outcomes` and `r`.
        trellcollect::Scope store_scope;
        trellproto::CallScope snmp_scope(target.settings);
        const CallContext context{target.agent, target.name, start, &store_scope};
        // The context is a local of this block, so the pointer to it is taken back below before
        // the block ends.
        set_call_context(&context);
        {
            // The module tells the agent status only in its log.
            trelllog::ModuleWatch watch([&r](const std::string& line) {
                // A line without a status gives 0 and leaves an earlier one standing; of several
                // statuses the last one counts.
                if (const int status = agent_status_of_line(line); status != 0)
                    r.agent_status = status;
            });
            r.ok = module.Configuration(pointers.data(), static_cast<int>(pointers.size()));
        }
        set_call_context(nullptr);
        outcomes = store_scope.outcomes();
        r.snmp_failure = snmp_scope.failure();
        r.requests = snmp_scope.messages();
    }
    r.seconds = seconds_since(start);
    // Set before summarise(), which needs the agent, ok, stop_signal and snmp_failure in place.
    r.stop_signal = stop_signal();
    summarise(outcomes, &r);
    r.hardware = outcomes_health(outcomes, r.agent_status, &r.hardware_judged);
    // Moved out last, since summarise() and outcomes_health() both read the outcomes.
    if (outcomes_out != nullptr) *outcomes_out = std::move(outcomes);
    return r;
}

namespace {

// Each document indexed, linked and printed; with --publish, published.
OutputChoice collection_outputs(PublishOptions publish) {
    OutputChoice choice;
    choice.publish = std::move(publish);
    return choice;
}

}  // namespace

CollectionRun::CollectionRun(const Module& module, std::string metrics_file, HookOptions hooks,
                             PublishOptions publish)
    : _module(module),
      _record(trellcollect::directory(), std::move(metrics_file)),
      _hook_options(std::move(hooks)),
      _start(Clock::now()),
      _outputs(trellcollect::directory(), collection_outputs(std::move(publish))) {}

CollectionRun::~CollectionRun() {
    // Detaches the outputs of a run that was started but never collected; after collect() this
    // does nothing.
    end();
}

bool CollectionRun::start() {
    std::string error;
    // The hooks come first because they note the latest links as the previous documents, before
    // this run's outputs can move them.
    if (!_hooks.start(_hook_options, trellcollect::directory(), &error)) {
        complain(error);
        return false;
    }
    install_stop_signals(StopMode::kCollection);
    if (!_outputs.open(&error)) {
        complain(error);
        return false;
    }
    if (!_outputs.start_publisher(&error)) {
        complain("collect: " + error);
        return false;
    }
    // Attached only when the index and the publisher are ready. Each earlier return leaves
    // _attached false, so end() then has nothing to undo.
    _outputs.attach();
    _attached = true;
    // Counted anew, so that the time spent opening the outputs is not part of the run's seconds.
    _start = Clock::now();
    return true;
}

void CollectionRun::end() {
    if (!_attached) return;
    // Detached before the publisher is stopped, so that no further document reaches it. The flag
    // makes a second call return at once.
    _outputs.detach();
    _attached = false;
    const Publisher* publisher = _outputs.publisher();
    if (publisher == nullptr) return;
    // Copied before the stop, so that the warning below reads nothing from the publisher
    // afterwards.
    const std::string outbox = publisher->outbox_shown();
    const std::string url = publisher->options().url;
    const auto c = _outputs.stop_publisher(kPublishGrace);
    if (c.pending > 0) {
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility,
                   "trell: collect: %llu messages wait in %s for %s; they are sent when trell "
                   "next publishes from this store\n",
                   c.pending, outbox.c_str(), url.c_str());
    }
}

std::vector<TargetResult> CollectionRun::collect(const std::vector<CollectionTarget>& targets,
                                                 unsigned jobs, ProgressView view) {
    // Full size from the start: the vector never grows, so each worker can write its own element
    // without a lock.
    std::vector<TargetResult> results(targets.size());
    RunCounts counts;
    std::atomic<std::size_t> next{0};
    {
        ProgressLine progress(
            std::chrono::milliseconds(view == ProgressView::kRequests ? 200 : 250),
            [&, start = _start] { return progress_text(view, counts, targets.size(), start); });
        // Once for the run, before any worker exists; the Configuration calls of all threads lie
        // between this and Fini().
        _module.Init();
        auto work = [&] {
            // fetch_add gives each index to one worker only. A worker ends at its first index past
            // the list.
            for (std::size_t i; (i = next.fetch_add(1)) < targets.size();) {
                TargetResult& result = results[i];
                // Goes on through the list instead of leaving the loop, so that each target not
                // started still gets a report with its agent and the stop signal.
                if (stop_signal() != 0) {
                    result.report.agent = targets[i].agent;
                    result.report.stop_signal = stop_signal();
                    summarise({}, &result.report);
                    continue;
                }
                ++counts.running;
                result.started = true;
                std::vector<trellcollect::Outcome> outcomes;
                result.report = collect_target(_module, targets[i], &outcomes);
                // Recorded before the hooks run, because they need the step from the old health to
                // the new.
                const HealthStep step = _record.target_done(targets[i].name, result.report);
                _hooks.after_target(targets[i].agent, targets[i].name, result.report, outcomes,
                                    step);
                if (!result.report.succeeded()) ++counts.failed;
                --counts.running;
                ++counts.done;
            }
        };
        // Each target on a thread of the run's, so that an agent that does
        // not answer costs its own thread's time and no one else's.
        const std::size_t threads =
            std::min<std::size_t>(std::max(1u, jobs), std::max<std::size_t>(1, targets.size()));
        std::vector<std::thread> workers;
        for (std::size_t w = 0; w < threads; ++w) workers.emplace_back(work);
        // Every worker must be done before Fini(), or a Configuration call could still be running
        // in the module.
        for (auto& w : workers) w.join();
        _module.Fini();
        end();
    }
    std::fflush(stdout);
    return results;
}

double CollectionRun::seconds() const {
    return seconds_since(_start);
}

int CollectionRun::finish(int code) {
    return _record.finish(code, seconds());
}

}  // namespace trell
