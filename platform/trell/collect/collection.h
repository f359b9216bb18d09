// One collection: the module's Configuration call for one target inside its
// store and SNMP scopes, read back as a CallReport; and the run that
// collects a list of targets, a number at once, around the module's Init
// and Fini, with the store's sinks, the progress line on a terminal and
// each target's health record.  `trell collect AGENT` is a run of one
// target, `trell collect --targets FILE` a run of the list's.
#ifndef TRELL_COLLECT_COLLECTION_H
#define TRELL_COLLECT_COLLECTION_H

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/trell/collect/collect_report.h"
#include "platform/trell/collect/collection_hooks.h"
#include "platform/trell/collect/run_record.h"
#include "platform/trell/module_loader.h"
#include "platform/trell/publish/outputs.h"
#include "platform/trellproto/settings.h"

namespace trell {

// One target of a run.
struct CollectionTarget {
    std::string agent;  // its address parameter, "" when the parameters give none
    std::string name;   // its label, "" for none: its health key and latest links
    // Configuration's parameters as they stand, "key=value" each
    // ("address=HOST", "read_community=TEXT"); any community is read already.
    std::vector<std::string> parameters;
    trellproto::Settings settings;  // of the SNMP sessions of its call
};

// The two parameters of `agent` read with `community`.
std::vector<std::string> agent_parameters(const std::string& agent, const std::string& community);

// Runs the Configuration call of `target` on the calling thread, between
// the module's Init and Fini, inside a store scope and a CallScope with the
// target's settings.  Its report holds what the call returned, the stop
// signal, the SNMP failure and requests, the call's seconds, and the counts
// and reasons of summarise().
CallReport collect_target(const Module& module, const CollectionTarget& target,
                          std::vector<trellcollect::Outcome>* outcomes = nullptr);

// What the progress line of a run counts.
enum class ProgressView {
    kRequests,  // "trell: collecting: 12 requests, 1 committed, 0 dropped, 0.4 s"
    kTargets,   // "3/10 arrays, 1 failed, 2 running, 4 s"
};

// A target of a run: its report, or not started when a stop came first.
struct TargetResult {
    CallReport report;  // for one not started: only its agent and stop signal
    bool started = false;
};

// A collection run; one at a time in a process.
class CollectionRun {
  public:
    // `metrics_file` is "" for none (run_record.h).
    // `hooks`: the commands run after each target (collection_hooks.h).
    // `publish`, with a URL, publishes each committed document
    // (nats_publisher.h).
    CollectionRun(const Module& module, std::string metrics_file, HookOptions hooks = {},
                  PublishOptions publish = {});
    ~CollectionRun();
    CollectionRun(const CollectionRun&) = delete;
    CollectionRun& operator=(const CollectionRun&) = delete;

    // Before the first target: the hooks (their commands split, the latest
    // documents noted), the stop signals (stop_signals.h,
    // StopMode::kCollection) and the outputs (outputs.h): each committed
    // document's index line, its latest link and its path on standard
    // output, as it is committed, and last with --publish its message.
    // False, with the reason printed, when the index or the outbox cannot
    // be opened.  The run's seconds count from here.
    bool start();

    // Collects every target, up to `jobs` at once (1 or more), between one
    // Init and one Fini of the module; the progress line of `view` on
    // standard error while it runs, only on a terminal the log does not
    // write its records to.  Each finished target's health is recorded as it
    // finishes; once a stop signal came, no further target starts.  Detaches
    // the outputs at the end.  One result for each target, in their order.
    std::vector<TargetResult> collect(const std::vector<CollectionTarget>& targets, unsigned jobs,
                                      ProgressView view);

    // Seconds since start().
    double seconds() const;

    // After a whole run over a target list: RunRecord::forget_unlisted.
    void forget_unlisted(const std::set<std::string>& listed, bool shard) {
        _record.forget_unlisted(listed, shard);
    }

    // After the command's summary: writes the metrics file when asked and
    // returns `code`, or 1 instead of 0 when a target's health or the
    // metrics could not be written (RunRecord::finish).
    int finish(int code);

  private:
    void end();

    const Module& _module;
    RunRecord _record;
    const HookOptions _hook_options;
    CollectionHooks _hooks;
    std::chrono::steady_clock::time_point _start;
    Outputs _outputs;
    bool _attached = false;
};

}  // namespace trell

#endif
