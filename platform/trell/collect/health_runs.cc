// The health state's lines in the run journal (run_journal.h): written
// from an entry, and read back into one.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/jsonl_file.h"
#include "platform/store/run_journal.h"
#include "platform/trell/collect/health.h"

namespace trell {

bool has_run_journal(int dir_fd) {
    struct stat st;
    // errno is looked at only when fstatat fails. Any failure but ENOENT counts as a journal being
    // there, and so does a dangling symbolic link, since links are not followed.
    return fstatat(dir_fd, kRunJournal, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

namespace {

RunLine run_line_of(const std::string& key, const TargetHealth& e) {
    RunLine r;
    r.time = format_utc(e.last_attempt);
    r.target = key;
    r.name = e.name;
    r.agent = e.agent;
    r.ok = e.last_ok;
    // The reason of this run alone, empty after a success. last_failure_reason below still holds
    // that of an older failure, and it is the one health_of_run reads back.
    r.reason = e.last_ok ? "" : e.last_failure_reason;
    r.requests = e.requests;
    r.committed = e.documents;
    r.incomplete_tables = e.incomplete_tables;
    r.duration = e.duration;
    // Never is written as an empty text, which health_of_run turns back into WallTime{}.
    r.last_success = e.last_success == WallTime{} ? "" : format_utc(e.last_success);
    r.last_failure = e.last_failure == WallTime{} ? "" : format_utc(e.last_failure);
    r.last_failure_reason = e.last_failure_reason;
    r.consecutive_failures = e.consecutive_failures;
    r.hardware = hardware_text(e);
    return r;
}

}  // namespace

bool append_runs(const std::string& dir, const std::string& lines, std::string* error) {
    // With nothing to add the journal is not even opened.
    if (lines.empty()) return true;
    JsonlFile journal(kRunJournal);
    if (!journal.open(dir, error)) return false;
    const JsonlResult r = journal.append(lines);
    if (r.ok()) return true;
    *error = "cannot append to " + journal.shown() + ": " + r.why;
    return false;
}

std::string run_journal_line(const std::string& key, const TargetHealth& entry, bool carried,
                             uint64_t dropped) {
    // The entry holds neither of the two values set below, so they come from the caller.
    RunLine r = run_line_of(key, entry);
    r.carried = carried;
    r.dropped = dropped;
    return run_line_text(r) + "\n";
}

// The reverse of run_line_of. It fills a local entry and moves it out at the end, so a malformed
// line leaves *entry untouched.
bool health_of_run(const RunLine& run, TargetHealth* entry, std::string* error) {
    TargetHealth e;
    e.name = run.name;
    e.agent = run.agent;
    e.last_ok = run.ok;
    e.last_failure_reason = run.last_failure_reason;
    e.consecutive_failures = run.consecutive_failures;
    e.documents = run.committed;
    e.requests = run.requests;
    e.incomplete_tables = run.incomplete_tables;
    e.duration = run.duration;
    // The attempt's own time is parsed unconditionally; the other two may be empty, and then keep
    // their default of never.
    if (!parse_utc(run.time, &e.last_attempt) ||
        (!run.last_success.empty() && !parse_utc(run.last_success, &e.last_success)) ||
        (!run.last_failure.empty() && !parse_utc(run.last_failure, &e.last_failure))) {
        *error = "a time is malformed";
        return false;
    }
    // An empty text leaves hardware_known false, matching what hardware_text gives for unknown
    // hardware.
    if (!run.hardware.empty() && !hardware_from_text(run.hardware, &e, error)) return false;
    *entry = std::move(e);
    return true;
}

bool catalogued_health(const std::string& dir, HealthState* state, bool* exists,
                       std::string* error) {
    state->clear();
    *exists = false;
    struct stat st;
    // Only ENOENT means no journal; after any other lstat failure the catalogue is still tried.
    if (lstat((dir + "/" + kRunJournal).c_str(), &st) != 0 && errno == ENOENT) return true;
    *exists = true;
    StoreCatalogue catalogue(dir);
    // The order matters: the catalogue must be open before it catches up, and caught up before the
    // reader asks for the latest runs.
    if (!catalogue.open(error, false) || !catalogue.catch_up_runs(error)) return false;
    CatalogueReader reader(catalogue);
    std::vector<CatalogueRun> runs;
    if (!reader.latest_runs(&runs, error)) return false;
    for (const auto& r : runs) {
        std::string why;
        // The [] makes the target's entry before its line is parsed, so after a false return
        // *state may be partly filled and is not to be used.
        if (!health_of_run(r.run, &(*state)[r.run.target], &why)) {
            *error = dir + "/" + kRunJournal + " line " + std::to_string(r.line) + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace trell
