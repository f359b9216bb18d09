// The health of each target, kept in the store as DIR/health.json: when it
// was last tried, last collected and last failed (and why), how many times
// in a row it failed, and what its last attempt came to.  Every writer
// reads, changes and replaces the file under a lock (DIR/health.lock), so
// that several trell processes on one store (the shards of a fleet) merge
// their targets; the file is replaced by a rename and is never seen torn.
#ifndef TRELL_COLLECT_HEALTH_H
#define TRELL_COLLECT_HEALTH_H

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/store/run_journal.h"
#include "platform/trell/collect/collect_report.h"
#include "platform/trell/inspect/array_health.h"
#include "platform/trelllog/utc_time.h"

namespace trell {

using WallTime = trelllog::WallTime;

constexpr char kHealthFile[] = "health.json";
constexpr char kHealthLock[] = "health.lock";

// One target's entry.  A time of WallTime{} means never.
struct TargetHealth {
    std::string name;  // the target's label, "" for none
    std::string agent;
    bool last_ok = false;                                     // what the last attempt came to
    WallTime last_attempt{}, last_success{}, last_failure{};  // each attempt's end
    std::string last_failure_reason;  // one line: the reasons joined by "; "
    unsigned long long consecutive_failures = 0;
    // Of the last attempt.
    unsigned long long documents = 0, requests = 0, incomplete_tables = 0;
    double duration = 0;  // seconds
    // The hardware as the last attempt that read a controller document
    // found it (array_health.h); an attempt that read none leaves it as it
    // was.  hardware_known is false until one did.
    bool hardware_known = false;
    Health hardware = Health::Unknown;
    WallTime hardware_at{};
    unsigned long long components_not_ok = 0;  // all of them
    std::vector<Component> components;         // the first kKeptComponents, the worst first
};

// The components not OK an entry keeps; the rest are only counted.
constexpr std::size_t kKeptComponents = 256;

// The entry's components in words, one a line, with "... and N more" when
// it keeps fewer than it counts.
std::vector<std::string> component_lines(const TargetHealth& entry);

// Entries by health_key.
using HealthState = std::map<std::string, TargetHealth>;

// What names a target in the state: its name, else its agent.
std::string health_key(const std::string& name, const std::string& agent);

// Folds one finished attempt that ended at `at` into `entry`.  An attempt
// stopped by a signal counts as a failure: it did not finish.  An attempt
// that judged the hardware (report.hardware_judged) replaces its health.
void apply_attempt(const std::string& name, const CallReport& report, WallTime at,
                   TargetHealth* entry);

// An entry's "hardware" object as JSON text ("" while the hardware is not
// known), and back into the hardware fields of *entry; hardware_from_text
// is false with *error when the text is not such an object.
std::string hardware_text(const TargetHealth& entry);
bool hardware_from_text(const std::string& text, TargetHealth* entry, std::string* error);

// The file's text, and back; from_text is false with *error when the text
// is not a whole state of a known format.
std::string health_to_text(const HealthState& state);
bool health_from_text(const std::string& text, HealthState* state, std::string* error);

// Reads DIR/health.json.  A missing file gives an empty state and *exists
// false; a symbolic link, anything but a regular file, or a text that is
// not a whole state is false with *error.
bool read_health(const std::string& dir, HealthState* state, bool* exists, std::string* error);

// Under the store's lock: reads DIR/health.json, folds the attempt into its
// target's entry and replaces the file (a temporary file in DIR, synced,
// renamed over it, DIR synced), then appends the attempt's line to the run
// journal DIR/runs.jsonl (run_journal.h), synced; a journal begun by it
// first gets a line carried from each entry the state held.  The new entry in *updated; the entry
// as it was in *previous when given (*existed false when there was none).  False with *error,
// leaving the file as it was, when it cannot be read or written.
bool record_attempt(const std::string& dir, const std::string& name, const CallReport& report,
                    WallTime at, TargetHealth* updated, std::string* error,
                    TargetHealth* previous = nullptr, bool* existed = nullptr);

// The run journal's line (run_journal.h), with its newline, of the attempt that
// left `entry` as the entry of `key`, with `dropped` documents dropped;
// `carried` for a line copied from the state when the journal begins.
std::string run_journal_line(const std::string& key, const TargetHealth& entry, bool carried,
                             uint64_t dropped = 0);

// Whether the store open at `dir_fd` has a run journal (a name there of
// any kind).
bool has_run_journal(int dir_fd);

// Appends `lines` (whole lines) to DIR/runs.jsonl, synced; false with
// *error ("cannot append to DIR/runs.jsonl: ...").
bool append_runs(const std::string& dir, const std::string& lines, std::string* error);

// The entry a run's line says its target had after it; false with *error
// when the line's times or hardware are malformed.
bool health_of_run(const RunLine& run, TargetHealth* entry, std::string* error);

// The state as the store's catalogue has it from DIR/runs.jsonl: each
// target's newest run, the targets forgotten left out.  A store without a
// run journal (one from before it) gives *exists false, for the caller to
// read health.json instead.  False with *error when the catalogue cannot
// be read.
bool catalogued_health(const std::string& dir, HealthState* state, bool* exists,
                       std::string* error);

// How long an entry that a shard's target list does not name is kept after
// its last attempt: another shard may read another list.
constexpr std::chrono::hours kUnlistedKept{30 * 24};

// After a whole run over a target list, under the store's lock: drops the
// entries whose key is not in `listed` (the keys of the whole list, before
// any --shard).  A run of one shard (`shard`) drops only those of them not
// attempted within kUnlistedKept of `now`.  The keys dropped, in order, in
// *dropped; the file is replaced only when one is, and a line for each goes
// to the run journal when there is one.  False with *error,
// leaving the file as it was, when it cannot be read or written.
bool forget_unlisted(const std::string& dir, const std::set<std::string>& listed, bool shard,
                     WallTime now, std::vector<std::string>* dropped, std::string* error);

// The store's time texts (platform/trelllog/utc_time.h).
using trelllog::format_utc;
using trelllog::parse_utc;

// ---- What trell status makes of a state.

enum class Verdict { Failing, Stale, Ok };  // in the order shown

// "failing", "stale", "ok".
const char* verdict_name(Verdict verdict);

struct StatusRow {
    std::string target;  // the key
    TargetHealth health;
    Verdict verdict = Verdict::Ok;
    std::string reason;  // why it is not ok; "" when ok
};

// Every entry's row, failing first, then stale, then ok, each by key.
// Failing: the last attempt failed.  Stale: it has not succeeded within
// `max_age` of `now`.
std::vector<StatusRow> status_rows(const HealthState& state, WallTime now,
                                   std::chrono::seconds max_age);

// 0 when there is at least one row and every row is ok, else 1.
int status_exit_code(const std::vector<StatusRow>& rows);

// An age in two units at most: "42s", "12m5s", "3h12m", "2d3h".
std::string format_age(std::chrono::seconds age);

}  // namespace trell

#endif
