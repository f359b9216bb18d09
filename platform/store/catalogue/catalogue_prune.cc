/*
 * Removes the rows made from given ranges of journal lines and brings the tables derived from them
 * back in step. Documents lead to their targets being counted again, traps to their words leaving
 * the index and their sender and OID totals going down. Whatever the derived tables need is read
 * before the rows are deleted. A failure returns at once with the earlier changes made, so the
 * caller needs a transaction around the call.
 */
#include "platform/store/catalogue/catalogue_prune.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace trell {

namespace {

// Both ends are included, as BETWEEN has it: (3, 5) covers three lines. The reset lets one
// statement serve range after range.
bool bind_range(SqliteStatement& q, const LineRange& r) {
    q.reset();
    q.bind(1, static_cast<int64_t>(r.first));
    q.bind(2, static_cast<int64_t>(r.second));
    return q.ok();
}

// A target's row made again from the documents that stay: as many as
// there are, its first and last lines, the agent of the last; gone with
// the last of them.
bool retell_target(const SqliteDb& db, const std::string& target) {
    SqliteStatement q(db,
                      "SELECT count(*), min(line), max(line) FROM documents WHERE is_array = 1 "
                      "AND target = ?");
    q.bind(1, target);
    // An aggregate without GROUP BY gives one row even when nothing matches, so any other result
    // is an error, not an empty target.
    if (q.step() != SQLITE_ROW) return false;
    const int64_t n = q.integer(0), first = q.integer(1), last = q.integer(2);
    if (n == 0) {
        SqliteStatement d(db, "DELETE FROM targets WHERE target = ?");
        d.bind(1, target);
        return d.run();
    }
    SqliteStatement u(db,
                      "UPDATE targets SET documents = ?1, first_line = ?2, last_line = ?3, agent = "
                      "(SELECT agent FROM documents WHERE line = ?3) WHERE target = ?4");
    u.bind(1, n);
    u.bind(2, first);
    u.bind(3, last);
    u.bind(4, target);
    return u.run();
}

bool leave_out_documents(SqliteDb& db, const std::vector<LineRange>& ranges) {
    SqliteStatement targets(db,
                            "SELECT DISTINCT target FROM documents WHERE line BETWEEN ?1 AND ?2 "
                            "AND is_array = 1");
    SqliteStatement remove(db, "DELETE FROM documents WHERE line BETWEEN ?1 AND ?2");
    if (!targets.ok() || !remove.ok()) return false;
    // A set, so a target met in several ranges is made again once, after the last range is
    // deleted.
    std::set<std::string> touched;
    for (const auto& r : ranges) {
        // The targets are read first: after the delete, nothing would tell which ones had lost a
        // document.
        bind_range(targets, r);
        int rc;
        while ((rc = targets.step()) == SQLITE_ROW) touched.insert(targets.text(0));
        if (rc != SQLITE_DONE) return false;
        bind_range(remove, r);
        if (!remove.run()) return false;
    }
    for (const auto& t : touched)
        if (!retell_target(db, t)) return false;
    return true;
}

// The text the words of a trap were indexed from (as CatalogueIngest
// made it), from its bindings column.
std::string words_of(const std::string& bindings) {
    const auto j = nlohmann::json::parse(bindings, nullptr, false);
    std::string words;
    if (!j.is_array()) return words;
    for (const auto& b : j) {
        if (!b.is_object()) continue;
        words += b.value("oid", "") + " " + b.value("type", "") + " " + b.value("value", "") + "\n";
    }
    return words;
}

// Table and column names cannot be bound as parameters, so they are joined into the SQL and must
// be fixed names from the code; the keys are bound. Taking 2 from a total of 5 leaves 3, and
// taking those 3 as well drops the row.
bool take_off(const SqliteDb& db, const char* table, const char* column,
              const std::map<std::string, int64_t>& counts) {
    const std::string update =
        std::string("UPDATE ") + table + " SET traps = traps - ?1 WHERE " + column + " = ?2";
    const std::string drop =
        std::string("DELETE FROM ") + table + " WHERE " + column + " = ?1 AND traps <= 0";
    SqliteStatement u(db, update.c_str()), d(db, drop.c_str());
    if (!u.ok() || !d.ok()) return false;
    for (const auto& [key, n] : counts) {
        u.reset();
        u.bind(1, n);
        u.bind(2, key);
        if (!u.run()) return false;
        d.reset();
        d.bind(1, key);
        if (!d.run()) return false;
    }
    return true;
}

// Counts are summed over all ranges and taken off at the end. As each range is deleted before the
// next is read, a line in two overlapping ranges is counted once.
bool leave_out_traps(SqliteDb& db, const std::vector<LineRange>& ranges) {
    SqliteStatement rows(db,
                         "SELECT line, sender, trap_oid, bindings FROM traps WHERE line BETWEEN ?1 "
                         "AND ?2");
    SqliteStatement words(db,
                          "INSERT INTO trap_words (trap_words, rowid, bindings) VALUES ('delete', "
                          "?, ?)");
    SqliteStatement remove(db, "DELETE FROM traps WHERE line BETWEEN ?1 AND ?2");
    SqliteStatement repeats(db, "DELETE FROM trap_repeats WHERE line BETWEEN ?1 AND ?2");
    if (!rows.ok() || !words.ok() || !remove.ok() || !repeats.ok()) return false;
    std::map<std::string, int64_t> senders, oids;
    for (const auto& r : ranges) {
        bind_range(rows, r);
        int rc;
        while ((rc = rows.step()) == SQLITE_ROW) {
            ++senders[rows.text(1)];
            ++oids[rows.text(2)];
            // FTS5's delete command needs the rowid and the very text that was indexed, so this
            // comes before the trap's row, which holds the bindings, is removed.
            words.reset();
            words.bind(1, rows.integer(0));
            words.bind(2, words_of(rows.text(3)));
            if (!words.run()) return false;
        }
        if (rc != SQLITE_DONE) return false;
        bind_range(remove, r);
        if (!remove.run()) return false;
        bind_range(repeats, r);
        if (!repeats.run()) return false;
    }
    return take_off(db, "senders", "sender", senders) &&
           take_off(db, "trap_oids", "trap_oid", oids);
}

bool leave_out_runs(SqliteDb& db, const std::vector<LineRange>& ranges) {
    // Only the history goes; run_targets is not changed here.
    SqliteStatement remove(db, "DELETE FROM runs WHERE line BETWEEN ?1 AND ?2");
    if (!remove.ok()) return false;
    for (const auto& r : ranges) {
        bind_range(remove, r);
        if (!remove.run()) return false;
    }
    return true;
}

}  // namespace

// The ranges are line numbers of the one journal named. An empty list changes no rows.
bool catalogue_leave_out(SqliteDb& db, Journal journal, const std::vector<LineRange>& ranges) {
    switch (journal) {
        case Journal::Index:
            return leave_out_documents(db, ranges);
        case Journal::Traps:
            return leave_out_traps(db, ranges);
        case Journal::Runs:
            break;
    }
    return leave_out_runs(db, ranges);
}

}  // namespace trell
