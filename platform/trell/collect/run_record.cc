/*
 * Gathers the outcome of each target of a run, keeps the store's health state in step with it, and
 * renders the whole as metrics text. target_done records an attempt and appends it to _runs,
 * forget_unlisted prunes the state, and finish passes a sorted copy of _runs to
 * collect_metrics_text and writes the result. One mutex guards all three, and a failed write in
 * any of them sets _lost, which finish turns into the exit code. finish comes last: what is
 * recorded after it reaches neither the file nor the code.
 */
#include "platform/trell/collect/run_record.h"

#include <algorithm>
#include <chrono>

#include "host/log.h"
#include "platform/trell/commands.h"
#include "platform/trell/metrics_text.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

// Keeps the fraction: 1500 ms after the epoch is 1.5.
double epoch_seconds(WallTime t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// trell_array_health of each target whose hardware is known, and
// trell_component_health of its components not OK, bounded.
void hardware_metrics(const std::vector<TargetRun>& runs, metrics::Exposition* x) {
    // One loop for each metric rather than one over the targets, because the Prometheus text
    // format wants all samples of a metric in one group. A target of unknown hardware is left out,
    // as a 0 would read as ok.
    for (const auto& r : runs) {
        if (!r.health.hardware_known) continue;
        x->gauge("trell_array_health",
                 "The array's hardware health from its documents: 0 ok, 1 other or unknown, 2 "
                 "degraded, 3 failed.",
                 {{"target", r.target}, {"agent", r.report.agent}},
                 static_cast<double>(r.health.hardware));
    }
    for (const auto& r : runs) {
        if (!r.health.hardware_known) continue;
        x->gauge("trell_array_components_not_ok",
                 "Components of the array whose condition is not OK.",
                 {{"target", r.target}, {"agent", r.report.agent}},
                 static_cast<double>(r.health.components_not_ok));
    }
    for (const auto& r : runs) {
        // The first kComponentSeries of the list get a series: of 100 components 64 are shown.
        // This bounds the number of series when much of an array fails at once.
        const std::size_t n = std::min(r.health.components.size(), kComponentSeries);
        for (std::size_t i = 0; i < n; ++i) {
            const Component& c = r.health.components[i];
            x->gauge("trell_component_health",
                     "A component whose condition is not OK: 1 other or unknown, 2 degraded, 3 "
                     "failed.  OK components have no series.",
                     {{"target", r.target},
                      {"controller", c.controller},
                      {"table", c.table},
                      {"component", c.name}},
                     static_cast<double>(c.health));
        }
    }
}

}  // namespace

std::string collect_metrics_text(const std::vector<TargetRun>& runs, WallTime finished,
                                 double seconds, int code) {
    metrics::Exposition x;
    for (const auto& r : runs) {
        const metrics::Labels labels = {{"target", r.target}, {"agent", r.report.agent}};
        // A failed target still gets its sample, with 0, so a failure shows as a value and not as
        // a missing series.
        x.gauge("trell_collect_up", "1 when the target's last collection succeeded, else 0.",
                labels, r.report.succeeded() ? 1 : 0);
    }
    for (const auto& r : runs) {
        // A default WallTime is the epoch itself, so exporting it would claim a success in 1970.
        if (r.health.last_success == WallTime{}) continue;  // never: no sample
        x.gauge("trell_collect_last_success_timestamp_seconds",
                "When the target was last collected in full, in seconds since the epoch.",
                {{"target", r.target}, {"agent", r.report.agent}},
                epoch_seconds(r.health.last_success));
    }
    // One row for each plain per-target gauge. The lambdas capture nothing, which is what lets
    // them convert to function pointers; a new gauge of this kind needs only a new row.
    const struct {
        const char* name;
        const char* help;
        double (*value)(const TargetRun&);
    } kPerTarget[] = {
        {"trell_collect_duration_seconds", "Seconds the target's last collection took.",
         [](const TargetRun& r) { return r.report.seconds; }},
        {"trell_collect_requests", "SNMP requests of the target's last collection.",
         [](const TargetRun& r) { return static_cast<double>(r.report.requests); }},
        {"trell_collect_documents", "Documents the target's last collection stored.",
         [](const TargetRun& r) { return static_cast<double>(r.report.committed); }},
        {"trell_collect_incomplete_tables",
         "Tables cut short in the target's last collection, over its documents.",
         [](const TargetRun& r) { return static_cast<double>(r.report.incomplete_tables); }},
        {"trell_collect_consecutive_failures",
         "Collections of the target that failed in a row, up to its last.",
         [](const TargetRun& r) { return static_cast<double>(r.health.consecutive_failures); }},
    };
    // Metrics outside, targets inside, to keep the samples of each metric together.
    for (const auto& m : kPerTarget) {
        for (const auto& r : runs)
            x.gauge(m.name, m.help, {{"target", r.target}, {"agent", r.report.agent}}, m.value(r));
    }
    hardware_metrics(runs, &x);
    double failed = 0, documents = 0, requests = 0;
    for (const auto& r : runs) {
        failed += r.report.succeeded() ? 0 : 1;
        documents += static_cast<double>(r.report.committed);
        requests += static_cast<double>(r.report.requests);
    }
    // Both tests are needed: with one of three targets failed and a code of kExitOk, `failed` is 1
    // and the gauge 0. A run that lost a record gets 0 through the code, since finish passes
    // kExitFailed for it.
    x.gauge("trell_collect_run_success", "1 when the last run succeeded in full, else 0.", {},
            code == kExitOk && failed == 0 ? 1 : 0);  // not a partial run (--allow-partial)
    x.gauge("trell_collect_run_timestamp_seconds",
            "When the last run ended, in seconds since the epoch.", {}, epoch_seconds(finished));
    x.gauge("trell_collect_run_duration_seconds", "Seconds the last run took.", {}, seconds);
    // Counts the entries given, so a target that target_done skipped for want of a key is not
    // among them.
    x.gauge("trell_collect_run_targets", "Targets the last run collected.", {},
            static_cast<double>(runs.size()));
    x.gauge("trell_collect_run_failed_targets", "Targets whose collection failed in the last run.",
            {}, failed);
    x.gauge("trell_collect_run_documents", "Documents the last run stored.", {}, documents);
    x.gauge("trell_collect_run_requests", "SNMP requests of the last run.", {}, requests);
    return x.text();
}

RunRecord::RunRecord(std::string store, std::string metrics_file)
    : _store(std::move(store)), _metrics_file(std::move(metrics_file)) {}

HealthStep RunRecord::target_done(const std::string& name, const CallReport& report) {
    // Held across the write to the store as well, so targets finishing on several threads are
    // recorded one after the other.
    std::lock_guard<std::mutex> lock(_mutex);
    HealthStep step;
    TargetRun run{health_key(name, report.agent), report, {}};
    // The step returned is the empty one, with existed false, and the target appears in no metric.
    if (run.target.empty()) return step;  // parameters without an address: nothing to name
    std::string error;
    if (!record_attempt(_store, name, report, std::chrono::system_clock::now(), &run.health, &error,
                        &step.before, &step.existed)) {
        // What the metrics still say of this attempt.
        apply_attempt(name, report, std::chrono::system_clock::now(), &run.health);
        // Set on each failure, even when the message is held back. Only a repeat of the latest
        // error is silent: errors A, A, B, A print A, B, A.
        _lost = true;
        if (error != _last_error) {
            complain("health state of " + run.target + " not recorded: " + error);
            _last_error = error;
        }
    }
    // Taken before the move below, which leaves `run` without its contents.
    step.after = run.health;
    _runs.push_back(std::move(run));
    return step;
}

void RunRecord::forget_unlisted(const std::set<std::string>& listed, bool shard) {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> dropped;
    std::string error;
    // The trell:: is needed: inside the member the bare name would find the member itself and not
    // the function that works on the store.
    if (!trell::forget_unlisted(_store, listed, shard, std::chrono::system_clock::now(), &dropped,
                                &error)) {
        // The run goes on after this; only the exit code from finish tells of it.
        _lost = true;
        complain("health state not pruned of unlisted targets: " + error);
        return;
    }
    for (const auto& key : dropped) {
        // A record of the log, not a line of the run's output.
        logMessage(trelllog::kResultLevel, trelllog::kHostFacility,
                   "trell: health: %s is no longer in the target list; forgotten\n", key.c_str());
    }
}

int RunRecord::finish(int code, double seconds) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_metrics_file.empty()) {
        // By target, so that one run's file compares with the next.
        std::vector<TargetRun> runs = _runs;
        // Sorts a copy, so _runs keeps the order in which targets finished; entries with the same
        // key stay in that order.
        std::stable_sort(runs.begin(), runs.end(), [](const TargetRun& a, const TargetRun& b) {
            return a.target < b.target;
        });
        std::string error;
        // A record lost earlier makes the file itself report an unsuccessful run. A failure to
        // write this file can show only in the code returned below.
        const std::string text = collect_metrics_text(runs, std::chrono::system_clock::now(),
                                                      seconds, _lost ? kExitFailed : code);
        if (!metrics::write_textfile(_metrics_file, text, &error)) {
            complain(error);
            _lost = true;
        }
    }
    // Only a success is turned into a failure; a code that already tells of another outcome is
    // passed on unchanged.
    return _lost && code == kExitOk ? kExitFailed : code;
}

}  // namespace trell
