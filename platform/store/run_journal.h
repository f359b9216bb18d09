// The store's run journal, OUT/runs.jsonl: one JSON object a line for each
// collection attempt of a target, appended when the attempt finishes, under
// the store's health lock and with its update of health.json.  A line tells
// the attempt (its time, result, reason, requests, documents committed and
// dropped, incomplete tables, duration) and the target's entry in
// health.json after it (last success, last failure and its reason,
// consecutive failures, the hardware as the roll-up found it), so that the
// newest line of a target says all that health.json says of it.
//
// Two other kinds of line: one "carried" from health.json for each target
// it held when the journal was begun (the entry's last attempt, as the
// state recorded it), and one "forgotten" for a target taken off the state
// because its list no longer names it.
#ifndef TRELL_STORE_RUN_JOURNAL_H
#define TRELL_STORE_RUN_JOURNAL_H

#include <cstdint>
#include <string>

namespace trell {

constexpr char kRunJournal[] = "runs.jsonl";

// One line.  Times are as the store writes them (format_utc), "" for never.
struct RunLine {
    std::string time;    // when the attempt ended (or the target was forgotten)
    std::string target;  // its key in health.json: its name, else its agent
    std::string name, agent;
    bool ok = false;     // "result": "ok" or "failed"
    std::string reason;  // the failure's reasons joined by "; "; "" when ok
    uint64_t requests = 0, committed = 0, dropped = 0, incomplete_tables = 0;
    double duration = 0;  // seconds
    // The target's entry after the attempt.
    std::string last_success, last_failure, last_failure_reason;
    uint64_t consecutive_failures = 0;
    std::string hardware;    // health.json's "hardware" object as JSON; "" while unknown
    bool carried = false;    // copied from health.json when the journal began
    bool forgotten = false;  // the target left the state; only time and target are set
};

// The line's text, without its '\n'.
std::string run_line_text(const RunLine& line);

// The line of `text` (without its '\n'); false when it is none.
bool parse_run_line(const std::string& text, RunLine* line);

}  // namespace trell

#endif
