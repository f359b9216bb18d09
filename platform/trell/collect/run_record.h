// What a collection run leaves besides its documents: each finished
// target's entry in the store's health state (health.h), and at the end,
// when asked, node_exporter's textfile of the run's metrics.
#ifndef TRELL_COLLECT_RUN_RECORD_H
#define TRELL_COLLECT_RUN_RECORD_H

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/trell/collect/collect_report.h"
#include "platform/trell/collect/health.h"

namespace trell {

// One finished target of a run.
struct TargetRun {
    std::string target;  // its health key
    CallReport report;
    TargetHealth health;  // its entry after this attempt
};

// What recording one attempt made of its target's entry.
struct HealthStep {
    bool existed = false;  // the target had an entry before
    TargetHealth before, after;
};

// The textfile of a run that ended at `finished` after `seconds`, with
// exit code `code`: per target (labels target and agent) up, the last
// success time, duration, requests, documents, incomplete tables and
// consecutive failures, the hardware health (trell_array_health, 0 ok,
// 1 unknown, 2 degraded, 3 failed; trell_component_health for each
// component not OK, at most kComponentSeries a target) and the run's
// totals.
std::string collect_metrics_text(const std::vector<TargetRun>& runs, WallTime finished,
                                 double seconds, int code);

// The trell_component_health series of one target at most; its
// trell_array_components_not_ok counts them all.
constexpr std::size_t kComponentSeries = 64;

class RunRecord {
  public:
    // `store` holds the health state; `metrics_file` is "" for none.
    RunRecord(std::string store, std::string metrics_file);

    // Records a finished target in the health state; on any thread.  A
    // failure is named on standard error (once for each cause) and makes
    // finish() fail the run.  The entry before and after the attempt.
    HealthStep target_done(const std::string& name, const CallReport& report);

    // After a whole run over a target list: drops from the health state the
    // targets the list no longer names (forget_unlisted; `listed` the keys
    // of the whole list, `shard` for a run of one shard), each named in the
    // log (not on standard error: the run's output stays as it was).  A
    // failure is named on standard error and makes finish() fail the run.
    void forget_unlisted(const std::set<std::string>& listed, bool shard);

    // After the run: writes the metrics file when asked, then returns
    // `code`, or 1 instead of 0 when the health state or the metrics file
    // could not be written: the documents are stored, their record is not.
    int finish(int code, double seconds);

  private:
    std::string _store, _metrics_file;
    std::mutex _mutex;
    std::vector<TargetRun> _runs;
    std::string _last_error;
    bool _lost = false;
};

}  // namespace trell

#endif
