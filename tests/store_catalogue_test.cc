// The store's catalogue on real files: made live while the journals grow
// it equals the one made again from them (a table of stores); a page of a
// large store costs what the page holds; a catalogue deleted, corrupt or of
// another layout is made again with one warning.
#include "platform/store/catalogue/store_catalogue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/store/catalogue/catalogue_follower.h"
#include "platform/store/hex_text.h"
#include "platform/store/pruned_journal.h"
#include "platform/store/run_journal.h"
#include "platform/store/store_prune.h"
#include "platform/trelllog/trelllog.h"
#include "tests/test_files.h"

namespace {

using test_files::read_file;
using test_files::write_file;

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the next catch-up looks at it. A missing file is created, even by an empty text.
void append_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// UTC to the second with a fixed fraction: 1767225600 gives 2026-01-01T00:00:00.000Z. The
// journals' lines carry this form.
std::string iso(std::time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

// The same moment in the compact form used in document paths: 1767225600 gives
// 20260101T000000.000Z, with no colons or dashes.
std::string stamp(std::time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S.000Z", &tm);
    return buf;
}

// An index line of a document of `target`'s controller `tag` at `t`.
std::string index_line(const std::string& target, const std::string& tag, std::time_t t,
                       const std::string& kind = "array", int seq = 1) {
    // Target, tag, second and `seq` together make the path, so two lines that share all four would
    // name the same document. The lookup by path in the page cost test builds its name in this
    // same shape and must change with it.
    const std::string path =
        target + "-" + tag + "-" + stamp(t) + "-1-" + std::to_string(seq) + ".xml";
    return "{\"path\":\"" + path + "\",\"kind\":\"" + kind + "\",\"agent\":\"192.0.2." +
           std::to_string(target.size()) + "\",\"name\":\"" + target + "\",\"tag\":\"" + tag +
           "\",\"collected_at\":\"" + iso(t) +
           "\",\"duration\":0.5,\"version\":\"3\",\"bytes\":10,\"sha256\":\"" +
           std::string(64, static_cast<char>('a' + seq % 6)) + "\",\"incomplete\":false}\n";
}

// A trap line of `sender` at `t`, id `id`, one binding of `word`.
std::string trap_line(const std::string& id, const std::string& sender, std::time_t t,
                      const std::string& word, const std::string& oid = ".1.3.6.1.6.3.1.1.5.3") {
    // `word` is put between the quotes as it is, so it must need no JSON escaping. It is what the
    // word searches for storm and calm find.
    return "{\"id\":\"" + id + "\",\"time\":\"" + iso(t) + "\",\"sender\":\"" + sender +
           "\",\"port\":162,\"version\":\"2c\",\"community\":\"******\",\"trap_oid\":\"" + oid +
           "\",\"uptime\":5,\"bindings\":[{\"oid\":\".1.3.6.1.2.1.2.2.1.1.7\",\"type\":"
           "\"OCTET STRING\",\"value\":\"" +
           word + "\"}],\"unknown\":true}\n";
}

// A run journal's line of `target` at `t`; failed when `why` is not "".
std::string run_line(const std::string& target, std::time_t t, const std::string& why = "") {
    // One argument decides the outcome, and the dependent fields are set to agree with it: without
    // a reason the run is ok, with last_success set and no failures in a row; with one it has
    // last_failure and a count of 1.
    trell::RunLine r;
    r.time = iso(t);
    r.target = r.name = target;
    r.agent = "192.0.2.7";
    r.ok = why.empty();
    r.reason = r.last_failure_reason = why;
    r.requests = 12;
    r.committed = why.empty() ? 2 : 0;
    r.last_success = why.empty() ? iso(t) : "";
    r.last_failure = why.empty() ? "" : iso(t);
    r.consecutive_failures = why.empty() ? 0 : 1;
    // Only alpha has hardware, so the dumps compare both runs with a hardware part and runs
    // without one.
    if (target == "alpha") r.hardware = "{\"health\":\"ok\",\"at\":null,\"components\":[]}";
    return trell::run_line_text(r) + "\n";
}

// Not an attempt but the mark that the target was dropped from the list. Runs of it further up the
// journal no longer make it a current target, while a run after it brings it back.
std::string forgotten_line(const std::string& target, std::time_t t) {
    trell::RunLine r;
    r.time = iso(t);
    r.target = target;
    r.forgotten = true;
    return trell::run_line_text(r) + "\n";
}

// `n` is the total so far, not an addition: in the folded storm the lines for 40 and then 75 must
// end as 75, not 115.
std::string repeats_line(const std::string& id, uint64_t n, std::time_t t) {
    return "{\"time\":\"" + iso(t) + "\",\"repeat_of\":\"" + id +
           "\",\"repeats\":" + std::to_string(n) + "}\n";
}

// Every row of the catalogue's tables but the marks, as text.
std::string dump(const std::string& store) {
    // A connection of its own, read-only, so that the dump shows what is committed in the file and
    // cannot change it.
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2((store + "/" + trell::kCatalogueName).c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) != SQLITE_OK) {
        // SQLite may hand back a handle even when the open failed, and that handle has to be
        // closed too.
        sqlite3_close(db);
        return "cannot open";
    }
    // Each query has an order, since SQLite promises none without it and two equal catalogues
    // could otherwise give different texts. The word index is compared through two searches, for
    // the words the test stores use.
    for (const char* sql :
         {"SELECT * FROM documents ORDER BY line", "SELECT * FROM targets ORDER BY target",
          "SELECT * FROM traps ORDER BY line", "SELECT * FROM senders ORDER BY sender",
          "SELECT * FROM trap_oids ORDER BY trap_oid",
          "SELECT hex(digest) FROM trap_line_digests ORDER BY digest",
          "SELECT * FROM skipped_lines ORDER BY line", "SELECT * FROM trap_repeats ORDER BY line",
          "SELECT * FROM runs ORDER BY line", "SELECT * FROM run_targets ORDER BY target",
          "SELECT rowid FROM trap_words WHERE trap_words MATCH 'storm' ORDER BY rowid",
          "SELECT rowid FROM trap_words WHERE trap_words MATCH 'calm' ORDER BY rowid"}) {
        // The query itself goes into the text, so rows are tied to their table and a difference
        // can be read off the failure message.
        out += std::string(sql) + "\n";
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) {
            // A query that cannot be prepared leaves its error in the text instead of being passed
            // over, so a table missing on one side shows as a difference.
            out += "error: " + std::string(sqlite3_errmsg(db)) + "\n";
            continue;
        }
        while (sqlite3_step(q) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(q); ++c) {
                const auto* t = sqlite3_column_text(q, c);
                out += (t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
                out += "|";
            }
            out += "\n";
        }
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return out;
}

// The rows the catalogue counts or indexes as its own rows say, each
// query's rows beside the one it must equal: "" when all agree.
std::string inconsistencies(const std::string& store) {
    // The second query of a pair works out from the plain rows what the first reads from a kept
    // count or index. For targets it groups the array documents and takes the agent from the last
    // line, so a prune that removed rows but left a count or line number stale is found.
    const char* pairs[][2] = {
        {"SELECT rowid FROM trap_words WHERE trap_words MATCH 'storm' ORDER BY rowid",
         "SELECT line FROM traps WHERE bindings LIKE '%storm%' ORDER BY line"},
        {"SELECT rowid FROM trap_words WHERE trap_words MATCH 'calm' ORDER BY rowid",
         "SELECT line FROM traps WHERE bindings LIKE '%calm%' ORDER BY line"},
        {"SELECT sender, traps FROM senders ORDER BY sender",
         "SELECT sender, count(*) FROM traps GROUP BY sender ORDER BY sender"},
        {"SELECT trap_oid, traps FROM trap_oids ORDER BY trap_oid",
         "SELECT trap_oid, count(*) FROM traps GROUP BY trap_oid ORDER BY trap_oid"},
        {"SELECT target, first_line, last_line, documents, agent FROM targets ORDER BY target",
         "SELECT g.target, g.first, g.last, g.n, d.agent FROM (SELECT target, min(line) AS "
         "first, max(line) AS last, count(*) AS n FROM documents WHERE is_array = 1 GROUP BY "
         "target) g JOIN documents d ON d.line = g.last ORDER BY g.target"},
    };
    std::string out;
    for (const auto& pair : pairs) {
        std::string got[2];
        for (int i = 0; i < 2; ++i) {
            got[i] = "";
            sqlite3* db = nullptr;
            sqlite3_open_v2((store + "/" + trell::kCatalogueName).c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr);
            sqlite3_stmt* q = nullptr;
            // After a failed prepare the statement is null: the loop below is then skipped,
            // finalize does nothing with it, and the error text stands as this side's result.
            if (sqlite3_prepare_v2(db, pair[i], -1, &q, nullptr) != SQLITE_OK)
                got[i] = std::string("error: ") + sqlite3_errmsg(db);
            while (q != nullptr && sqlite3_step(q) == SQLITE_ROW)
                for (int c = 0; c < sqlite3_column_count(q); ++c) {
                    const auto* t = sqlite3_column_text(q, c);
                    got[i] +=
                        std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL") +
                        (c + 1 == sqlite3_column_count(q) ? "\n" : "|");
                }
            sqlite3_finalize(q);
            sqlite3_close(db);
        }
        // Both texts go into the result, the kept one first, so the message shows what the
        // catalogue holds and what its rows would give.
        if (got[0] != got[1]) out += std::string(pair[0]) + ":\n" + got[0] + "but\n" + got[1];
    }
    return out;
}

// A way for a store to grow and what must be left of it. The steps run in order with one catch-up
// after each, so where a step ends decides what the live catalogue gets to see at a time.
struct StoreCase {
    const char* label;
    // Grows the store in steps; the catalogue catches up after each.
    std::vector<std::function<void(const std::string& store, std::time_t now)>> steps;
    std::size_t documents, traps;  // rows in the end
    uint64_t folded;               // copies in all of the trap of id "r-1", 0 for none
    // The newest run of each target not forgotten, "TARGET LINE ok|failed"
    // joined by ", "; "" for none.
    std::string latest = "";
    std::size_t runs = 0;  // run rows in the end
};

// Taken once for the whole program, so that times worked out in different places agree to the
// second, among them the path looked up by its stamp.
const std::time_t kNow = std::time(nullptr);
// 40 days back, well past the 30 days that prune() keeps, so a few seconds or minutes added to it
// never move a line over the cutoff.
const std::time_t kOld = kNow - 40 * 86400;

// A prune of what is older than 30 days; `compact` as --compact.
std::function<void(const std::string&, std::time_t)> prune(bool compact = false) {
    // The cutoff is counted from the `now` the step is given, not from the clock: with kNow it
    // lies ten days after kOld, and lines an hour old stay.
    return [compact](const std::string& s, std::time_t now) {
        trell::PrunePolicy policy;
        policy.cutoff = std::chrono::system_clock::from_time_t(now - 30 * 86400);
        policy.compact = compact;
        trell::PruneResult r;
        EXPECT_TRUE(trell::prune_store(s, policy, &r)) << (r.failures.empty() ? "" : r.failures[0]);
    };
}

// What a run writes first, and nothing after (a crash before its
// transaction): the record of `lines` of traps.jsonl.
std::function<void(const std::string&, std::time_t)> record_only(std::vector<std::size_t> lines) {
    return [lines](const std::string& s, std::time_t) {
        // The identity by the last line's start, as prune finds it.
        const std::string text = read_file(s + "/traps.jsonl");
        int64_t at = 0;
        for (std::size_t l = 1; l < lines.back(); ++l)
            at = static_cast<int64_t>(text.find('\n', static_cast<std::size_t>(at)) + 1);
        const int fd = ::open((s + "/traps.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
        trell::JournalIdentity id;
        ASSERT_TRUE(fd >= 0 && trell::journal_identity(fd, at, &id));
        ::close(fd);
        trell::PrunedLine record;
        record.run = "stopped";
        // The record names the file by its identity as well as its name, so that it can be told
        // later whether the lines are those of the file now standing there.
        record.files.push_back(trell::PrunedFile{"traps.jsonl", id, trell::line_ranges(lines)});
        const int dir = ::open(s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string error;
        // From here on the lines count as gone although traps.jsonl still holds them: of 6 traps
        // with {2, 3, 5} recorded 3 are left, and the 2 added afterwards make 5.
        EXPECT_TRUE(trell::append_pruned_line(dir, s, record, &error)) << error;
        ::close(dir);
    };
}

std::vector<StoreCase> store_cases() {
    // A run adds 6 lines, three targets with two tags each, and runs are a minute apart. So
    // collect(2, ...) and collect(1, ...) together give the 18 documents of the first case.
    auto collect = [](int runs, std::time_t from) {
        return [runs, from](const std::string& s, std::time_t) {
            for (int r = 0; r < runs; ++r)
                for (const char* target : {"alpha", "beta", "gamma"})
                    for (const char* tag : {"A", "B"})
                        append_file(s + "/index.jsonl", index_line(target, tag, from + r * 60));
        };
    };
    // Ids begin at r-1 in each call, so a store grown by two calls holds two traps with that id.
    // Senders go round through three addresses, and times rise by a second.
    auto traps = [](int n, std::time_t t, const std::string& word) {
        return [n, t, word](const std::string& s, std::time_t) {
            for (int i = 1; i <= n; ++i)
                append_file(s + "/traps.jsonl",
                            trap_line("r-" + std::to_string(i), "192.0.2." + std::to_string(i % 3),
                                      t + i, word));
        };
    };
    return {
        {"collections", {collect(2, kNow - 3600), collect(1, kNow)}, 18, 0, 0},
        {"traps with documents",
         {[](const std::string& s, std::time_t) {
              // Four times a document and a trap, one after the other in their two journals. With
              // the three storm traps that follow this gives 4 documents and 7 traps.
              for (int i = 1; i <= 4; ++i) {
                  append_file(s + "/index.jsonl", index_line("trap", "", kNow, "trap", i));
                  append_file(s + "/traps.jsonl",
                              trap_line("t-" + std::to_string(i), "192.0.2.9", kNow, "link"));
              }
          },
          traps(3, kNow, "storm")},
         4,
         7,
         1},
        {"a folded storm",
         {traps(5, kNow, "storm"),
          [](const std::string& s, std::time_t) {
              // Copies of a trap come as a line of their own, which must add to the trap's folded
              // number and not to the rows: the case ends with 5 traps still.
              append_file(s + "/traps.jsonl", repeats_line("r-1", 40, kNow));
          },
          [](const std::string& s, std::time_t) {
              // The later total replaces 40, and the line after it is no JSON at all: it must be
              // skipped without stopping the catch-up.
              append_file(s + "/traps.jsonl", repeats_line("r-1", 75, kNow) + "not a line\n");
          }},
         0,
         5,
         75},
        {"lines that are not index lines and a torn tail mended",
         {collect(1, kNow),
          [](const std::string& s, std::time_t) {
              // One line is not JSON, the other is JSON whose path is a number. Neither may become
              // a document, so the 6 from the collection remain.
              append_file(s + "/index.jsonl", "not json\n{\"path\": 1}\n");
              // The first 40 characters of a trap line without a newline, as a write that was cut
              // off leaves it. The catch-up after this step meets a line that is not finished yet
              // and must be able to read it anew later.
              append_file(s + "/traps.jsonl",
                          trap_line("r-1", "192.0.2.1", kNow, "storm").substr(0, 40));
          },
          [](const std::string& s, std::time_t) {
              // The writer drops the cut line and writes its lines whole.
              write_file(s + "/traps.jsonl", trap_line("r-1", "192.0.2.1", kNow, "storm") +
                                                 trap_line("r-2", "192.0.2.1", kNow, "calm"));
          }},
         6,
         2,
         1},
        {"runs, a target forgotten and back",
         {[](const std::string& s, std::time_t) {
              append_file(s + "/index.jsonl", "");
              append_file(s + "/runs.jsonl", run_line("alpha", kNow - 60) +
                                                 run_line("beta", kNow - 60, "no response"));
          },
          [](const std::string& s, std::time_t) {
              append_file(s + "/runs.jsonl", forgotten_line("beta", kNow - 30) + "not a run\n" +
                                                 run_line("alpha", kNow - 20));
          },
          [](const std::string& s, std::time_t) {
              append_file(s + "/runs.jsonl",
                          run_line("beta", kNow, "refused") + forgotten_line("gamma", kNow));
          }},
         0,
         0,
         0,
         "alpha 5 ok, beta 6 failed",
         4},
        {"pruned, most of it: compacted",
         {collect(3, kOld), traps(6, kOld, "storm"), collect(1, kNow), traps(2, kNow, "calm"),
          prune()},
         6,
         2,
         0},
        {"pruned, a little: the files stand, the lines taken out by pruned.jsonl",
         {collect(1, kOld), traps(2, kOld, "storm"), collect(3, kNow), traps(8, kNow, "calm"),
          [](const std::string& s, std::time_t) {
              // The line is dated before the cutoff, but it names r-1, an id the recent traps use
              // as well. The prune must keep the 9 copies with the trap that stays, although the
              // line that tells of them is old.
              append_file(s + "/traps.jsonl", repeats_line("r-1", 9, kOld));
          },
          prune(), collect(1, kNow + 60), traps(1, kNow, "calm")},
         24,
         9,
         9},
        {"pruned twice, compacted once half of it went",
         {collect(1, kOld - 120), collect(1, kOld - 60), collect(1, kOld), collect(1, kNow),
          traps(4, kOld, "storm"), traps(4, kNow, "calm"), prune(),
          [](const std::string& s, std::time_t) {
              // Four more old traps after the first prune, so that the second has work in a
              // journal the first has already been through. They all go again, leaving the 4
              // recent traps.
              for (int i = 0; i < 4; ++i)
                  append_file(s + "/traps.jsonl",
                              trap_line("o-" + std::to_string(i), "192.0.2.7", kOld + i, "storm"));
          },
          prune()},
         6,
         4,
         0},
        {"pruned with --compact",
         {collect(1, kOld), collect(3, kNow), traps(2, kOld, "storm"), traps(8, kNow, "calm"),
          prune(true)},
         18,
         8,
         1},
        {"a torn tail of pruned.jsonl and a run after it",
         {collect(1, kOld), collect(3, kNow), traps(2, kOld, "storm"), traps(8, kNow, "calm"),
          prune(),
          [](const std::string& s, std::time_t) {
              // The start of a record with no end and no newline, as a crash while writing would
              // leave it. It must take out nothing itself, and the record of the next prune must
              // still be read after it.
              append_file(s + "/pruned.jsonl", "{\"run\":\"cut\",\"files\":{\"traps.jsonl\"");
          },
          traps(1, kOld + 5, "storm"), prune()},
         18,
         8,
         1},
        {"runs pruned, a few: runs.jsonl stands, the lines taken out by pruned.jsonl",
         {[](const std::string& s, std::time_t) {
              append_file(s + "/index.jsonl", "");
              append_file(s + "/runs.jsonl",
                          run_line("alpha", kOld) + run_line("beta", kOld, "no response") +
                              run_line("gamma", kOld) + run_line("alpha", kNow - 60) +
                              run_line("beta", kNow - 60) + run_line("alpha", kNow) +
                              run_line("beta", kNow) + run_line("delta", kOld) +
                              forgotten_line("delta", kOld + 1));
          },
          prune(),
          [](const std::string& s, std::time_t) {
              append_file(s + "/runs.jsonl", run_line("alpha", kNow + 1));
          }},
         0,
         0,
         0,
         "alpha 10 ok, beta 7 ok, gamma 3 ok",
         7},
        {"runs pruned, half of them: compacted",
         {[](const std::string& s, std::time_t) {
              append_file(s + "/index.jsonl", "");
              append_file(s + "/runs.jsonl",
                          run_line("alpha", kOld - 120) + run_line("alpha", kOld - 60) +
                              run_line("alpha", kOld) + run_line("beta", kOld, "refused") +
                              run_line("delta", kOld) + forgotten_line("delta", kOld + 1) +
                              run_line("alpha", kNow) + run_line("delta", kNow));
          },
          prune(),
          [](const std::string& s, std::time_t) {
              append_file(s + "/runs.jsonl", run_line("beta", kNow));
          }},
         0,
         0,
         0,
         "alpha 3 ok, beta 5 ok, delta 4 ok",
         4},
        {"runs pruned with --compact, documents and traps with them",
         {collect(1, kOld), collect(3, kNow), traps(2, kOld, "storm"), traps(8, kNow, "calm"),
          [](const std::string& s, std::time_t) {
              append_file(s + "/runs.jsonl", run_line("alpha", kOld) +
                                                 run_line("alpha", kNow - 60) +
                                                 run_line("beta", kNow) + run_line("alpha", kNow));
          },
          prune(true)},
         18,
         8,
         1,
         "alpha 3 ok, beta 2 ok",
         3},
        {"a run stopped after its record, before its transaction",
         {traps(6, kNow, "storm"), record_only({2, 3, 5}), traps(2, kNow, "calm")},
         0,
         5,
         1},
        {"a record of a file replaced since is of no effect",
         {traps(6, kNow, "storm"), record_only({2, 3}),
          [](const std::string& s, std::time_t) {
              // A copy with one trap put in front, so the numbers 2 and 3 in the record would now
              // mean other traps. The record must not be applied to this file: all 6 old traps and
              // the new one count, 7 in all.
              write_file(s + "/traps.jsonl.new", trap_line("x-1", "192.0.2.1", kNow, "calm") +
                                                     read_file(s + "/traps.jsonl"));
              // The rename puts another file under the old name, with an inode of its own. Writing
              // the text into the old file would not test the same thing.
              std::rename((s + "/traps.jsonl.new").c_str(), (s + "/traps.jsonl").c_str());
          }},
         0,
         7,
         1},
    };
}

// The rows of the store's catalogue's runs table.
std::size_t run_rows(const std::string& store) {
    sqlite3* db = nullptr;
    std::size_t n = 0;
    if (sqlite3_open_v2((store + "/" + trell::kCatalogueName).c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM runs", -1, &q, nullptr);
        // The count stays 0 when the catalogue cannot be opened or the query gives no row, which
        // is also what the cases without runs expect.
        if (sqlite3_step(q) == SQLITE_ROW) n = static_cast<std::size_t>(sqlite3_column_int64(q, 0));
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return n;
}

TEST(StoreCatalogue, MadeLiveEqualsMadeAgainFromTheJournals) {
    for (const auto& c : store_cases()) {
        const std::string store = test_files::temp_dir("catalogue");
        // Opened before the store holds any journal and kept open through all the steps, so it has
        // to follow appended, replaced and compacted files from the state it remembers.
        trell::StoreCatalogue live(store);
        std::string error;
        ASSERT_TRUE(live.open(&error)) << c.label << ": " << error;
        for (const auto& step : c.steps) {
            step(store, kNow);
            // Catching up after each step and not once at the end is the point of the test: a line
            // is then first entered and later folded, forgotten or pruned.
            ASSERT_TRUE(live.catch_up(&error)) << c.label << ": " << error;
        }
        // Taken before the rebuild below, which replaces the rows in the same file; it is the live
        // result that the rebuilt one must match.
        const std::string kept = dump(store);
        EXPECT_EQ(inconsistencies(store), "") << c.label;
        trell::CatalogueReader reader(live);
        std::size_t documents = 0, traps = 0, targets = 0;
        ASSERT_TRUE(reader.counts(&documents, &traps, &targets)) << c.label;
        EXPECT_EQ(documents, c.documents) << c.label;
        EXPECT_EQ(traps, c.traps) << c.label;
        if (c.folded != 0) {
            trell::CatalogueTrap t;
            ASSERT_TRUE(reader.trap(0, "r-1", &t)) << c.label;
            EXPECT_EQ(t.folded, c.folded) << c.label;
        }
        std::vector<trell::CatalogueRun> runs;
        ASSERT_TRUE(reader.latest_runs(&runs, &error)) << c.label << ": " << error;
        std::string latest;
        for (const auto& r : runs)
            latest += (latest.empty() ? "" : ", ") + r.run.target + " " + std::to_string(r.line) +
                      (r.run.ok ? " ok" : " failed");
        EXPECT_EQ(latest, c.latest) << c.label;
        EXPECT_EQ(run_rows(store), c.runs) << c.label;
        trell::StoreCatalogue again(store);
        ASSERT_TRUE(again.open(&error)) << c.label << ": " << error;
        trell::CatchUpResult read;
        // Drops what was followed step by step and reads the journals from their start. `rebuilt`
        // is checked so that a rebuild that did nothing cannot pass as an equal one.
        ASSERT_TRUE(again.rebuild(&error, &read)) << c.label << ": " << error;
        EXPECT_TRUE(read.rebuilt) << c.label;
        EXPECT_EQ(dump(store), kept) << c.label;
    }
}

// (a binding's value as the trap line has it, escaped) → the value the
// catalogue gives back, its stored bindings as JSON writes them, and the
// trap found by a word of it and by its line's digest.
TEST(StoreCatalogue, ATrapsBindingsAreKeptAsTheLineHasThem) {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"plain words", "plain words"},
        {"a \\\"quote\\\" and a back\\\\slash", "a \"quote\" and a back\\slash"},
        {"tab\\tnew\\nline\\r\\b\\f", "tab\tnew\nline\r\b\f"},
        {"bell \\u0007 and \\u001f", "bell \x07 and \x1f"},
        {"delete \\u007f stays", "delete \x7f stays"},
        {"UTF-8 Gr\\u00fc\\u00dfe \\ud83d\\ude00 and raw \xc3\xa9",
         "UTF-8 Gr\xc3\xbc\xc3\x9f"
         "e \xf0\x9f\x98\x80 and raw \xc3\xa9"},
        {"", ""},
    };
    const std::string store = test_files::temp_dir("catalogue-bindings");
    std::string text;
    // Each value gets a word of its own at the end, mark0 to mark6, so that a search finds one
    // trap, even for the empty value.
    for (std::size_t i = 0; i < values.size(); ++i)
        text += "{\"id\":\"b-" + std::to_string(i) + "\",\"time\":\"" + iso(kNow) +
                "\",\"sender\":\"192.0.2.1\",\"port\":162,\"version\":\"2c\",\"community\":"
                "\"******\",\"trap_oid\":\".1.3.6.1.6.3.1.1.5.3\",\"bindings\":[{\"oid\":\".1.3.6."
                "1.2.1.2.2.1.1.7\",\"type\":\"OCTET STRING\",\"value\":\"" +
                values[i].first + " mark" + std::to_string(i) + "\"}],\"unknown\":true}\n";
    write_file(store + "/traps.jsonl", text);
    write_file(store + "/index.jsonl", "");
    trell::StoreCatalogue catalogue(store);
    std::string error;
    ASSERT_TRUE(catalogue.open(&error)) << error;
    trell::CatalogueReader reader(catalogue);
    std::istringstream lines(text);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string want = values[i].second + " mark" + std::to_string(i);
        trell::CatalogueTrap trap;
        ASSERT_TRUE(reader.trap(i + 1, "", &trap)) << i;
        ASSERT_EQ(trap.record.bindings.size(), 1u) << i;
        EXPECT_EQ(trap.record.bindings[0].value, want) << i;
        // The ordered kind of JSON keeps the keys as they are added, oid, type, value; the plain
        // kind would sort them, and this is a comparison of text.
        nlohmann::ordered_json b = nlohmann::ordered_json::array();
        b.push_back({{"oid", ".1.3.6.1.2.1.2.2.1.1.7"}, {"type", "OCTET STRING"}, {"value", want}});
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((store + "/" + trell::kCatalogueName).c_str(), &db,
                                  SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT bindings FROM traps WHERE line = ?", -1, &q, nullptr);
        sqlite3_bind_int64(q, 1, static_cast<sqlite3_int64>(i + 1));
        ASSERT_EQ(sqlite3_step(q), SQLITE_ROW) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))),
                  b.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
            << i;
        sqlite3_finalize(q);
        sqlite3_close(db);
        trell::TrapQuery words;
        words.words = "mark" + std::to_string(i);
        trell::TrapPage page;
        ASSERT_TRUE(reader.traps(words, &page, &error)) << i << ": " << error;
        ASSERT_EQ(page.traps.size(), 1u) << i;
        EXPECT_EQ(page.traps[0].line, i + 1) << i;
        std::string line;
        // getline drops the newline, so the digest looked up is that of the line's text alone.
        std::getline(lines, line);
        EXPECT_TRUE(reader.has_trap_line_digest(trellcollect::sha256_hex(line))) << i;
        // One space more makes another digest, which shows that the lookup compares the exact line
        // and does not answer yes to everything.
        EXPECT_FALSE(reader.has_trap_line_digest(trellcollect::sha256_hex(line + " "))) << i;
    }
}

// Bytes this process has read so far (/proc/self/io rchar).
long long bytes_read() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    // Reached when the file cannot be read or has no such entry.
    return -1;
}

// A store of `traps` traps of 50 senders and `targets` arrays of two runs.
std::string large_store(std::size_t traps, std::size_t targets) {
    const std::string store = test_files::temp_dir("catalogue-large");
    std::string text;
    // Times rise by a second a trap from a day ago. Every thousandth trap says storm, so 2000
    // traps hold two of them and 20000 hold twenty, and each sender has one trap in fifty.
    for (std::size_t i = 1; i <= traps; ++i)
        text +=
            trap_line("l-" + std::to_string(i), "10.0.0." + std::to_string(i % 50),
                      kNow - 86400 + static_cast<std::time_t>(i), i % 1000 == 0 ? "storm" : "calm");
    write_file(store + "/traps.jsonl", text);
    text.clear();
    // The runs are the outer loop, so the two documents of a target lie `targets` lines apart.
    // Finding both cheaply needs an index, not a read of neighbouring lines.
    for (int run = 0; run < 2; ++run)
        for (std::size_t t = 0; t < targets; ++t)
            text += index_line("array" + std::to_string(t), "A", kNow - 3600 + run * 60);
    write_file(store + "/index.jsonl", text);
    return store;
}

// The cost of one query in two measures, rows being there to check that both stores were asked for
// the same amount.
struct PageCost {
    int64_t steps;
    long long bytes;
    std::size_t rows;
};

// What one query of a fresh reader costs.
PageCost cost_of(const trell::StoreCatalogue& catalogue,
                 const std::function<std::size_t(trell::CatalogueReader&)>& query) {
    trell::CatalogueReader reader(catalogue);
    std::string error;
    // The reader is opened and checked before the byte count is taken, so what opening the
    // catalogue reads is not charged to the query.
    EXPECT_TRUE(reader.ok(&error)) << error;
    const long long before = bytes_read();
    const std::size_t rows = query(reader);
    // The query has already run on the line above, so both the steps and the bytes taken here
    // include it.
    return PageCost{reader.steps(), bytes_read() - before, rows};
}

TEST(StoreCatalogue, APageCostsWhatItHoldsNotWhatTheStoreHolds) {
    struct Query {
        const char* label;
        std::function<std::size_t(trell::CatalogueReader&)> run;
        std::size_t rows;  // in each store
    };
    auto page = [](trell::TrapQuery q) {
        // The query is copied into the lambda, since the parameter is gone by the time the test
        // calls it, once for each store.
        return [q](trell::CatalogueReader& r) {
            trell::TrapPage p;
            std::string error;
            EXPECT_TRUE(r.traps(q, &p, &error)) << error;
            return p.traps.size();
        };
    };
    // The newest page sets nothing and so shows the default limit, which the table expects to be
    // 100.
    trell::TrapQuery newest, of_sender, older, words;
    // The smaller store has 40 traps of this sender and the larger 400, so a limit of 30 fills the
    // page in both.
    of_sender.sender = "10.0.0.7";
    of_sender.limit = 30;
    older.before = 1500;
    words.words = "storm";
    // The smaller store holds just two storm traps, so a higher limit would give pages of
    // different sizes and costs that cannot be compared.
    words.limit = 2;
    const std::vector<Query> queries = {
        {"the newest page", page(newest), 100},
        {"a sender's newest page", page(of_sender), 30},
        {"an older page", page(older), 100},
        {"bindings searched", page(words), 2},
        {"one target's documents",
         [](trell::CatalogueReader& r) {
             std::vector<trell::IndexEntry> out;
             std::string error;
             EXPECT_TRUE(r.array_documents("array7", &out, &error)) << error;
             return out.size();
         },
         2},
        {"a document by its path",
         [](trell::CatalogueReader& r) {
             // The path of array7's first run, spelled as index_line spells it: tag A, the stamp
             // of an hour ago, sequence 1. The bool becomes 1 row when it is found.
             return static_cast<std::size_t>(
                 r.has_document("array7-A-" + stamp(kNow - 3600) + "-1-1.xml"));
         },
         1},
    };
    // A store and one ten times its size: each page costs the same.
    const std::size_t kSmall = 2000, kLarge = 20000;
    const std::string small_store = large_store(kSmall, 50);
    const std::string large = large_store(kLarge, 500);
    trell::StoreCatalogue small_catalogue(small_store), large_catalogue(large);
    std::string error;
    ASSERT_TRUE(small_catalogue.open(&error)) << error;
    ASSERT_TRUE(large_catalogue.open(&error)) << error;
    const long long log_bytes = static_cast<long long>(read_file(large + "/traps.jsonl").size());
    for (const auto& q : queries) {
        // If a page takes 100 steps here, the larger store may take fewer than 250. A scan of the
        // whole store would take about 1000.
        const PageCost a = cost_of(small_catalogue, q.run);
        const PageCost b = cost_of(large_catalogue, q.run);
        EXPECT_EQ(a.rows, q.rows) << q.label;
        EXPECT_EQ(b.rows, q.rows) << q.label;
        // Rows touched: the larger store's page within twice the smaller's
        // (an index a level deeper), never ten times.
        EXPECT_LT(b.steps, 2 * a.steps + 50) << q.label << ": " << a.steps << " " << b.steps;
        // Bytes read: a small part of the trap log.
        EXPECT_LT(b.bytes, log_bytes / 10) << q.label << ": " << b.bytes << " of " << log_bytes;
    }
}

// The warning lines the log holds.
std::size_t warnings_in(const std::string& log, const std::string& words) {
    // Counts lines, not occurrences: a line that has the words twice counts once.
    std::istringstream in(read_file(log));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(words) != std::string::npos) ++n;
    return n;
}

// The catalogue can always be made again from the journals, so no damage to it may lose anything
// or stop an open. The test harms the file in four ways and expects the same rows afterwards, with
// at most one warning.
TEST(StoreCatalogue, ADeletedOrCorruptCatalogueIsMadeAgainWithOneWarning) {
    struct Fault {
        const char* label;
        std::function<void(const std::string& file)> harm;
        const char* warning;  // "" for none
    };
    const std::vector<Fault> faults = {
        {"deleted",
         [](const std::string& f) {
             // SQLite may keep a log and a shared index beside the database; all three go, as for
             // a catalogue that never was. That is no fault, so no warning is expected.
             for (const char* s : {"", "-wal", "-shm"}) unlink((f + s).c_str());
         },
         ""},
        {"overwritten with text",
         [](const std::string& f) {
             // The files beside the database go first. A log left behind could give SQLite pages
             // to read in place of the harmed ones.
             for (const char* s : {"-wal", "-shm"}) unlink((f + s).c_str());
             write_file(f, std::string(8192, 'x'));
         },
         "is corrupt: made again"},
        {"cut to its first page",
         [](const std::string& f) {
             for (const char* s : {"-wal", "-shm"}) unlink((f + s).c_str());
             const std::string text = read_file(f);
             // The first 4096 bytes stay, so the file still begins as an SQLite database and the
             // damage is met only further in. The size stays the same; the file must be longer
             // than 4096 bytes for the subtraction to hold.
             write_file(f, text.substr(0, 4096) + std::string(text.size() - 4096, '\x55'));
         },
         "is corrupt: made again"},
        {"of another layout",
         [](const std::string& f) {
             sqlite3* db = nullptr;
             sqlite3_open(f.c_str(), &db);
             // The database itself stays sound, and only its version number is one this code does
             // not write. That must lead to its own warning and not to the one for corruption.
             sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "is of another layout: made again"},
    };
    const std::string log = test_files::temp_dir("catalogue-log") + "/log";
    ASSERT_TRUE(trelllog::set_destination(log));
    for (const auto& f : faults) {
        const std::string store = large_store(3000, 20);
        std::string error;
        std::string kept;
        {
            // The block closes the first catalogue before the file is harmed, so no open
            // connection can write to it afterwards.
            trell::StoreCatalogue first(store);
            ASSERT_TRUE(first.open(&error)) << f.label << ": " << error;
            kept = dump(store);
        }
        f.harm(store + "/" + trell::kCatalogueName);
        // Emptied here, so that the counts below cover this reopening alone and not the making of
        // the first catalogue or an earlier fault.
        write_file(log, "");
        trell::StoreCatalogue again(store);
        ASSERT_TRUE(again.open(&error)) << f.label << ": " << error;
        // The store can be written, so the new catalogue must be a file again. Falling back to
        // memory would give right answers but leave the harm in place.
        EXPECT_FALSE(again.in_memory()) << f.label;
        trell::CatalogueReader reader(again);
        trell::TrapPage page;
        EXPECT_TRUE(reader.traps(trell::TrapQuery(), &page, &error)) << f.label << ": " << error;
        EXPECT_EQ(page.traps.size(), 100u) << f.label;
        EXPECT_EQ(dump(store), kept) << f.label;
        if (*f.warning != '\0') {
            EXPECT_EQ(warnings_in(log, f.warning), 1u) << f.label << ": " << read_file(log);
            // The second count takes in any message of trell: one in all means the expected
            // warning came alone and was not repeated by the reader or the page.
            EXPECT_EQ(warnings_in(log, "trell:"), 1u) << f.label << ": " << read_file(log);
        } else {
            EXPECT_EQ(warnings_in(log, "trell:"), 0u) << f.label << ": " << read_file(log);
        }
    }
    // Ends logging to the test's file, so that later tests do not write into it.
    trelllog::set_destination("");
}

TEST(StoreCatalogue, AStoreThatCannotHoldOneIsCataloguedInMemory) {
    const std::string store = large_store(500, 5);
    // Something else under the catalogue's name: left as it is.
    ASSERT_EQ(mkdir((store + "/" + trell::kCatalogueName).c_str(), 0755), 0);
    trell::StoreCatalogue catalogue(store);
    std::string error;
    ASSERT_TRUE(catalogue.open(&error)) << error;
    EXPECT_TRUE(catalogue.in_memory());
    trell::CatalogueReader reader(catalogue);
    std::size_t documents = 0, traps = 0, targets = 0;
    ASSERT_TRUE(reader.counts(&documents, &traps, &targets));
    EXPECT_EQ(traps, 500u);
    // Five arrays with two runs each, so 10 documents but 5 targets.
    EXPECT_EQ(documents, 10u);
    EXPECT_EQ(targets, 5u);
    trell::TrapPage page;
    EXPECT_TRUE(reader.traps(trell::TrapQuery(), &page, &error)) << error;
    EXPECT_EQ(page.traps.size(), 100u);
    EXPECT_EQ(page.next_before, page.traps.back().line);
}

}  // namespace

namespace {

// Rows the catalogue of `store` holds, opened without catching up.
std::size_t trap_rows(const std::string& store) {
    trell::StoreCatalogue catalogue(store);
    std::string error;
    // False keeps this from reading the journals, so the count is what others have committed. A
    // catalogue that cannot be opened or counted gives the largest size_t, which no real count
    // reaches and a caller can tell from 0.
    if (!catalogue.open(&error, false)) return static_cast<std::size_t>(-1);
    trell::CatalogueReader reader(catalogue);
    std::size_t documents = 0, traps = 0, targets = 0;
    if (!reader.counts(&documents, &traps, &targets)) return static_cast<std::size_t>(-1);
    return traps;
}

TEST(StoreCatalogue, KilledWhileCatchingUpItHoldsAllOrNoneOfTheLines) {
    // Killed at some moment of a long catch-up: the next one finds the
    // catalogue as it was before it or after it, never between, and ends
    // equal to one made again.
    for (const int delay_ms : {0, 20, 100, 300}) {
        const std::string store = large_store(15000, 20);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves by _exit, so it does not go on with the parent's tests or run its exit
        // handlers.
        if (child == 0) {
            trell::StoreCatalogue catalogue(store);
            std::string error;
            catalogue.open(&error);
            _exit(0);
        }
        usleep(static_cast<useconds_t>(delay_ms) * 1000);
        // If the child has already finished, the signal does nothing: its process number stays
        // taken until waitpid collects it, so no other process can be hit.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        const std::size_t held = trap_rows(store);
        // Before, after, or a catalogue that could not be read at all because the kill came while
        // it was being made. A count such as 7000 would mean that part of a batch was committed.
        EXPECT_TRUE(held == 0 || held == 15000 || held == static_cast<std::size_t>(-1))
            << delay_ms << " ms: " << held;
        trell::StoreCatalogue after(store);
        std::string error;
        // An ordinary open must put right whatever was left, and the rebuild below then shows that
        // no line was missed or entered twice.
        ASSERT_TRUE(after.open(&error)) << delay_ms << " ms: " << error;
        EXPECT_EQ(trap_rows(store), 15000u) << delay_ms << " ms";
        const std::string kept = dump(store);
        ASSERT_TRUE(after.rebuild(&error)) << delay_ms << " ms: " << error;
        EXPECT_EQ(dump(store), kept) << delay_ms << " ms";
    }
}

TEST(StoreCatalogue, ACatalogueThatCannotBeWrittenStaysAsItWasAndCatchesUpLater) {
    const std::string store = large_store(20000, 20);
    {
        // Makes the catalogue with its tables but without rows. The child can then open it within
        // its limit, and it is the catch-up that meets the full disk.
        trell::StoreCatalogue made(store);
        std::string error;
        ASSERT_TRUE(made.open(&error, false)) << error;
    }
    // The limit holds for a whole process, and an ordinary one cannot raise its hard limit again,
    // so it is set in a child and the test itself goes on without it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The disk is full for this process past 256 KiB a file.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        trell::StoreCatalogue catalogue(store);
        std::string error;
        // Each way of failing has an exit code of its own, as the child cannot report through
        // gtest to the parent: 3 for the open, 4 for a catch-up that claims success, 5 for another
        // error text.
        if (!catalogue.open(&error, false)) _exit(3);
        if (catalogue.catch_up(&error)) _exit(4);  // reported done: wrong
        if (error.find("is behind its journals") == std::string::npos) _exit(5);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The 20000 lines need more room than the limit gives, and those that did fit must have been
    // rolled back with the rest.
    EXPECT_EQ(trap_rows(store), 0u);  // nothing of the failed catch-up
    trell::StoreCatalogue later(store);
    std::string error;
    // Without the limit the same file catches up in full, so the failed attempt did not move the
    // place it reads on from.
    ASSERT_TRUE(later.open(&error)) << error;
    EXPECT_EQ(trap_rows(store), 20000u);
}

}  // namespace

namespace {

TEST(StoreCatalogue, CaughtUpABatchAtATimeItEndsAsMadeAtOnce) {
    // Sizes below, just under and equal to the 5000 trap lines, and one larger than everything, so
    // that a batch ends within a journal, at the end of one, and after both.
    for (const std::size_t batch : {1000u, 4999u, 5000u, 100000u}) {
        const std::string store = large_store(5000, 10);  // 5,000 trap lines, 20 index lines
        trell::StoreCatalogue catalogue(store);
        std::string error;
        ASSERT_TRUE(catalogue.open(&error, false)) << batch << ": " << error;
        std::size_t rounds = 0, read = 0;
        // The first round runs whatever `level` says, as the result has not been filled yet; after
        // that the loop goes on until a round reports that nothing is left.
        for (trell::CatchUpResult r; rounds == 0 || !r.level; ++rounds) {
            ASSERT_TRUE(catalogue.catch_up_some(batch, false, &error, &r))
                << batch << ": " << error;
            // The limit holds for both journals together, so a batch may not take its full number
            // from each of them.
            EXPECT_LE(r.index_lines + r.trap_lines, batch) << batch;
            read += r.index_lines + r.trap_lines;
            ASSERT_LT(rounds, 10000u) << batch;
        }
        EXPECT_EQ(read, 5020u) << batch;
        // The batches needed, rounded up: 6 for 1000, 2 for 4999 and 5000, 1 for 100000. If a size
        // divided 5020 evenly, the last full batch could not yet know that it was the last, and
        // one empty round would follow.
        EXPECT_EQ(rounds, (5020 + batch - 1) / batch + (5020 % batch == 0 ? 1 : 0)) << batch;
        EXPECT_EQ(trap_rows(store), 5000u) << batch;
        const std::string kept = dump(store);
        ASSERT_TRUE(catalogue.rebuild(&error)) << batch << ": " << error;
        EXPECT_EQ(dump(store), kept) << batch;
    }
}

TEST(StoreCatalogue, AFollowerKeepsItLevelWithTheJournals) {
    const std::string store = large_store(12000, 10);
    trell::StoreCatalogue catalogue(store);
    std::string error;
    // Opened without catching up, so the rows that appear later can only be the follower's work.
    ASSERT_TRUE(catalogue.open(&error, false)) << error;
    // Declared after the catalogue it is given, so it is destroyed before it when the test ends.
    trell::CatalogueFollower follower(catalogue, std::chrono::milliseconds(20));
    // Looks every 10 ms, at least a minute in all, and returns the count it last saw, so a timeout
    // shows in the message how far the follower came.
    auto wait_for = [&](std::size_t rows) {
        for (int i = 0; i < 6000 && trap_rows(store) != rows; ++i) usleep(10000);
        return trap_rows(store);
    };
    EXPECT_EQ(wait_for(12000), 12000u);
    // Added once the follower has caught up: it must notice a single new line by itself, with no
    // call from here.
    append_file(store + "/traps.jsonl", trap_line("late-1", "10.9.9.9", kNow, "late"));
    EXPECT_EQ(wait_for(12001), 12001u);
}

}  // namespace

namespace {

// (the batch before, whether it left the journals level) → the next: twice
// as large while behind, never past the most, back to the first once level.
TEST(CatalogueFollower, ItsBatchesGrowWhileBehindAndShrinkOnceLevel) {
    // The cases at the edges matter most. Half the most and one more would double past the most
    // and is cut to it, and a last batch of 1 goes up to kFollowBatch and not to 2, so the first
    // size is also the least.
    const struct {
        std::size_t last;
        bool level;
        std::size_t next;
    } cases[] = {
        {trell::kFollowBatch, true, trell::kFollowBatch},
        {trell::kFollowBatch, false, 2 * trell::kFollowBatch},
        {2 * trell::kFollowBatch, false, 4 * trell::kFollowBatch},
        {trell::kFollowBatchMost, false, trell::kFollowBatchMost},
        {trell::kFollowBatchMost / 2 + 1, false, trell::kFollowBatchMost},
        {trell::kFollowBatchMost, true, trell::kFollowBatch},
        {1, false, trell::kFollowBatch},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trell::next_follow_batch(c.last, c.level), c.next)
            << c.last << (c.level ? " level" : " behind");
}

}  // namespace
