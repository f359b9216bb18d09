/*
 * Chooses which lines of the three journals are old enough to go, and which document files go with
 * them, without removing anything itself. choose_pruned reads the catalogue in one transaction:
 * documents first, then traps, which depend on the documents kept, then runs, and last the
 * identity of each journal that loses lines. The SQL bounds on time are a second too wide on
 * purpose, and the exact comparison with the cutoff is made on the parsed time. Each list of lines
 * ends in ascending order, which the binary searches and the identity step rely on.
 */
#include "platform/store/catalogue/prune_choice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

#include "platform/store/store_history.h"
#include "platform/store/store_prune.h"
#include "platform/store/unique_fd.h"
#include "platform/trelllog/utc_time.h"

namespace trell {

namespace {

using Clock = std::chrono::system_clock;
using Key = std::tuple<std::string, std::string, std::string>;  // target, kind, tag

// Made only for a document whose time is known; one without a time is never ranked and never
// chosen to go.
struct Row {
    std::size_t line;
    std::string path;
    Clock::time_point time;
};

std::string base_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives seconds with their fraction, to compare with the REAL column documents.time.
double seconds_of(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A document's time: its collected_at, else its name's; false for none.
bool time_of(const std::string& collected_at, const std::string& path, Clock::time_point* t) {
    // Filled by document_name_time but not used here; only the time matters.
    std::string stem;
    return trelllog::parse_utc(collected_at, t) || document_name_time(base_of(path), t, &stem);
}

// Returns false every time, so a caller can report and leave in one statement.
bool fail(const SqliteDb& db, std::string* error) {
    *error = "cannot read the catalogue: " + db.message();
    return false;
}

// The newest `keep` lines of a target, newest first (of one time, the
// later line); every row of it read when some are of no form the index
// orders by (`whole`).
bool newest_of(const SqliteDb& db, const Key& key, std::size_t keep, bool whole,
               std::set<std::size_t>* out) {
    const char* sql = whole ? "SELECT line, path, collected_at FROM documents WHERE target = ?1 "
                              "AND kind = ?2 AND tag = ?3"
                            : "SELECT line, path, collected_at FROM documents WHERE target = ?1 "
                              "AND kind = ?2 AND tag = ?3 ORDER BY time DESC, line DESC LIMIT ?4";
    SqliteStatement q(db, sql);
    q.bind(1, std::get<0>(key));
    q.bind(2, std::get<1>(key));
    q.bind(3, std::get<2>(key));
    if (!whole) q.bind(4, static_cast<int64_t>(keep));
    std::vector<Row> rows;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        Clock::time_point t;
        if (!time_of(q.text(2), q.text(1), &t)) continue;  // of no known age: not ranked
        rows.push_back(Row{static_cast<std::size_t>(q.integer(0)), q.text(1), t});
    }
    if (rc != SQLITE_DONE) return false;
    // Needed for the whole form, which comes in no set order and whose times may stem from names.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.time != b.time ? a.time > b.time : a.line > b.line;
    });
    for (std::size_t i = 0; i < rows.size() && i < keep; ++i) out->insert(rows[i].line);
    return true;
}

// The index lines that go, the documents kept old and doomed.
bool choose_documents(const SqliteDb& db, const PruneAsk& ask, PruneChoice* out) {
    // Grouped by key, because keep_last counts separately for each target, kind and tag.
    std::map<Key, std::vector<Row>> old;
    std::set<Key> unordered;  // of a row whose collected_at is not of the form
    // NULL is never less than anything in SQL, so rows without a time need their own condition to
    // be seen at all.
    SqliteStatement by_time(db,
                            "SELECT line, path, collected_at, target, kind, tag FROM documents "
                            "WHERE time < ?1 OR time IS NULL");
    by_time.bind(1, seconds_of(ask.cutoff) + 1);
    int rc;
    while ((rc = by_time.step()) == SQLITE_ROW) {
        Key key{by_time.text(3), by_time.text(4), by_time.text(5)};
        const std::string collected = by_time.text(2);
        Clock::time_point t;
        if (!trelllog::parse_utc(collected, &t)) unordered.insert(key);
        // A document exactly at the cutoff stays, and so does one that neither its collected_at
        // nor its name can date.
        if (!time_of(collected, by_time.text(1), &t) || t >= ask.cutoff) continue;
        old[key].push_back(Row{static_cast<std::size_t>(by_time.integer(0)), by_time.text(1), t});
    }
    if (rc != SQLITE_DONE) return false;
    // A keep_last of 0 counts as 1, so the newest dated document of each key stays however old it
    // is.
    const std::size_t keep = std::max(1u, ask.keep_last);
    std::set<std::string> left_out;
    for (const auto& [key, rows] : old) {
        std::set<std::size_t> newest;
        if (!newest_of(db, key, keep, unordered.count(key) > 0, &newest)) return false;
        for (const Row& r : rows) {
            if (newest.count(r.line) > 0 || ask.latest.count(r.path) > 0) {
                out->kept_old.insert(r.path);
            } else {
                out->index_lines.push_back(r.line);
                left_out.insert(r.path);
            }
        }
    }
    // The lines were gathered key by key and are out of order; the binary search below needs them
    // sorted.
    std::sort(out->index_lines.begin(), out->index_lines.end());
    // A document goes when no line that stays names it.
    SqliteStatement lines_of(db, "SELECT line FROM documents WHERE path = ?");
    for (const auto& path : left_out) {
        lines_of.reset();
        lines_of.bind(1, path);
        bool named = false;
        while ((rc = lines_of.step()) == SQLITE_ROW)
            named = named || !std::binary_search(out->index_lines.begin(), out->index_lines.end(),
                                                 static_cast<std::size_t>(lines_of.integer(0)));
        if (rc != SQLITE_DONE) return false;
        if (!named) out->doomed.insert(path);
    }
    // A path must not be both kept and doomed, since choose_traps spares the traps of every path
    // in kept_old.
    for (const auto& path : out->doomed) out->kept_old.erase(path);
    SqliteStatement paths(db, "SELECT count(DISTINCT path) FROM documents");
    if (paths.step() != SQLITE_ROW) return false;
    // Cannot go below zero: each doomed path came from a row that the same transaction still
    // counts.
    out->kept = static_cast<std::size_t>(paths.integer(0)) - out->doomed.size();
    return true;
}

// The trap lines that go: traps older than the cutoff but those of a
// document kept, and the repeat lines of traps that do not stay.
bool choose_traps(const SqliteDb& db, const PruneAsk& ask, PruneChoice* out) {
    // traps.time is text, so the bound is formatted as text too; the extra second lets rows near
    // the cutoff through to the exact test on the parsed time.
    const std::string before = trelllog::format_utc(ask.cutoff + std::chrono::seconds(1));
    SqliteStatement traps(db, "SELECT line, time, document FROM traps WHERE time < ?1");
    traps.bind(1, before);
    int rc;
    while ((rc = traps.step()) == SQLITE_ROW) {
        Clock::time_point t;
        if (!trelllog::parse_utc(traps.text(1), &t) || t >= ask.cutoff) continue;
        // Needs kept_old complete, so choose_documents must have run before.
        if (!traps.is_null(2) && out->kept_old.count(traps.text(2)) > 0) continue;
        out->trap_lines.push_back(static_cast<std::size_t>(traps.integer(0)));
    }
    if (rc != SQLITE_DONE) return false;
    std::sort(out->trap_lines.begin(), out->trap_lines.end());
    // Taken before the repeat lines are added, so it counts traps alone and also marks the part of
    // the list that `going` searches.
    out->traps = out->trap_lines.size();
    const auto going = [out](std::size_t line) {
        return std::binary_search(out->trap_lines.begin(), out->trap_lines.begin() + out->traps,
                                  line);
    };
    SqliteStatement repeats(db, "SELECT line, trap_id, time FROM trap_repeats WHERE time < ?1");
    SqliteStatement of(db, "SELECT line FROM traps WHERE trap_id = ?");
    repeats.bind(1, before);
    // Repeat lines are collected apart, because adding them to trap_lines during the loop would
    // upset the order that `going` searches by.
    std::vector<std::size_t> more;
    while ((rc = repeats.step()) == SQLITE_ROW) {
        Clock::time_point t;
        if (!trelllog::parse_utc(repeats.text(2), &t) || t >= ask.cutoff) continue;
        of.reset();
        of.bind(1, repeats.text(1));
        bool stays = false;
        int orc;
        while ((orc = of.step()) == SQLITE_ROW)
            stays = stays || !going(static_cast<std::size_t>(of.integer(0)));
        if (orc != SQLITE_DONE) return false;
        if (!stays) more.push_back(static_cast<std::size_t>(repeats.integer(0)));
    }
    if (rc != SQLITE_DONE) return false;
    out->trap_lines.insert(out->trap_lines.end(), more.begin(), more.end());
    // Sorted again as traps and repeats are now mixed, and identity_of takes the last entry as the
    // highest line.
    std::sort(out->trap_lines.begin(), out->trap_lines.end());
    return true;
}

// The run lines that go: attempts older than the cutoff but the newest
// run of each target.
bool choose_runs(const SqliteDb& db, const PruneAsk& ask, PruneChoice* out) {
    // Each target's newest run is spared through run_targets whatever its age, forgotten targets
    // included, so that last_line keeps pointing at an existing row.
    const std::string before = trelllog::format_utc(ask.cutoff + std::chrono::seconds(1));
    SqliteStatement runs(db,
                         "SELECT r.line, r.time FROM runs r WHERE r.time < ?1 AND NOT EXISTS "
                         "(SELECT 1 FROM run_targets t WHERE t.last_line = r.line AND t.target = "
                         "r.target) ORDER BY r.line");
    runs.bind(1, before);
    int rc;
    while ((rc = runs.step()) == SQLITE_ROW) {
        Clock::time_point t;
        if (!trelllog::parse_utc(runs.text(1), &t) || t >= ask.cutoff) continue;
        out->run_lines.push_back(static_cast<std::size_t>(runs.integer(0)));
    }
    return rc == SQLITE_DONE;
}

// The lines the catalogue read of the journal `name`.
bool lines_read(const SqliteDb& db, const char* name, int64_t* lines) {
    SqliteStatement q(db, "SELECT lines FROM journals WHERE name = ?");
    q.bind(1, std::string(name));
    const int rc = q.step();
    // A journal without a row is no error; *lines then keeps the value it had.
    if (rc == SQLITE_ROW) *lines = q.integer(0);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// The identity of the journal `name` of `store` by the last of `lines`,
// which starts where `sql` (given the line) says.
bool identity_of(const SqliteDb& db, const std::string& store, const char* name,
                 const std::vector<std::size_t>& lines, const char* sql, JournalIdentity* id,
                 std::string* error) {
    // When no line goes, the journal is not opened and *id stays as it was, so a store lacking
    // that file is no failure.
    if (lines.empty()) return true;
    SqliteStatement q(db, sql);
    q.bind(1, static_cast<int64_t>(lines.back()));
    if (q.step() != SQLITE_ROW) return fail(db, error);
    trellcollect::Fd fd(
        ::open((store + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0 || !journal_identity(fd.fd, q.integer(0), id)) {
        *error = "cannot read " + store + "/" + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool choose_pruned(const StoreCatalogue& catalogue, const PruneAsk& ask, PruneChoice* out,
                   std::string* error) {
    *out = PruneChoice();
    SqliteDb db;
    const int flags = catalogue.in_memory() ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (!db.open(catalogue.uri(), flags, error)) {
        *error = "cannot read the catalogue " + catalogue.uri() + ": " + *error;
        return false;
    }
    // One read transaction: the rows and marks of one moment.
    std::string ignored;
    // A plain BEGIN in SQLite fixes its view at the first read, so the totals and all the choices
    // after them see the same rows even if another connection writes meanwhile.
    if (!db.exec("BEGIN", &ignored)) return fail(db, error);
    // The order matters: choose_traps reads the kept_old that choose_documents fills. The chain
    // stops at the first failure, while the connection still has its message.
    if (!lines_read(db, "index.jsonl", &out->index_total) ||
        !lines_read(db, "traps.jsonl", &out->traps_total) ||
        !lines_read(db, "runs.jsonl", &out->runs_total) || !choose_documents(db, ask, out) ||
        !choose_traps(db, ask, out) || !choose_runs(db, ask, out))
        return fail(db, error);
    // The last trap line chosen may be a trap or a repeat, which lie in different tables, so its
    // offset is looked up in both. A failed step skips the rest and leaves its own message in
    // *error.
    const bool ok =
        identity_of(db, catalogue.store(), "index.jsonl", out->index_lines,
                    "SELECT offset FROM documents WHERE line = ?", &out->index_id, error) &&
        identity_of(db, catalogue.store(), "traps.jsonl", out->trap_lines,
                    "SELECT offset FROM traps WHERE line = ?1 UNION ALL SELECT offset FROM "
                    "trap_repeats WHERE line = ?1",
                    &out->traps_id, error) &&
        identity_of(db, catalogue.store(), "runs.jsonl", out->run_lines,
                    "SELECT offset FROM runs WHERE line = ?", &out->runs_id, error);
    // Only ends the read; nothing was written, so its result does not change the answer.
    db.exec("COMMIT", &ignored);
    return ok;
}

}  // namespace trell
