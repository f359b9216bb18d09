// Pruning a store on real files: a table of stores and policies against
// what remains (as the catalogue and the files tell), the trap log's
// lines, what a dry run leaves, when the JSON-lines files are compacted
// and when they stand untouched, and an appending process that keeps
// every line it writes while compactions replace the index under it.
#include "platform/store/store_prune.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/jsonl_rewrite.h"
#include "platform/store/pruned_journal.h"
#include "platform/store/run_journal.h"
#include "platform/store/store_index.h"
#include "platform/trell/collect/health.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

using test_files::read_file;
using test_files::write_file;

std::string temp_dir() {
    return test_files::temp_dir("store-prune");
}

// 20260105T103000.250Z and 2026-01-05T10:30:00.250Z of `t`.
std::string stamp(Clock::time_point t, bool iso) {
    // For example 1767609000250 ms splits into 1767609000 s, which is 2026-01-05 10:30:00 UTC, and
    // 250 ms. Times before 1970 would give a negative remainder, but none are used here.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[64];
    // Both formats take the same arguments in the same order. tm_year counts from 1900 and tm_mon
    // from 0, hence the two additions.
    std::snprintf(buf, sizeof buf,
                  iso ? "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" : "%04d%02d%02dT%02d%02d%02d.%03dZ",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return buf;
}

// The ratio makes one unit a day, so fractions work: 0.01 is 864 seconds, a little over 14
// minutes. Each call reads the clock anew, so two calls with the same number differ slightly.
Clock::time_point days_ago(double days) {
    return Clock::now() - std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double, std::ratio<86400>>(days));
}

// The form decides two things in make_store: what is put at the document's path, and whether the
// index gets a line for it.
enum Form {
    kIndexed,         // a regular file with its index line
    kUnindexed,       // a regular file no line names
    kIndexedMissing,  // a line whose file is gone
    kIndexedLink,     // a line naming a symbolic link of a document's name
    kIndexedForeign,  // a line naming a regular file trell would not name so
};

// The id is only the table's label for a document and has to be unique within its store. Target,
// tag and age go into both the file name and the index line. The defaults let an ordinary row stop
// after the age.
struct Doc {
    const char* id;
    const char* target;
    const char* tag;
    double age_days;
    Form form = kIndexed;
    bool latest = false;  // a link under latest/ names it
};

// `doc` points into the vector given to make_store, so that vector has to outlive the result. This
// is why the tests keep it in a named variable and do not pass a temporary.
struct Made {
    std::string name;
    const Doc* doc;
};

// Lays out `docs` in `dir`; their file names.
std::vector<Made> make_store(const std::string& dir, const std::vector<Doc>& docs) {
    std::vector<Made> made;
    std::string index;
    fs::create_directory(dir + "/latest");
    int sequence = 0;
    for (const Doc& d : docs) {
        const auto t = days_ago(d.age_days);
        // A name comes out like QOR-h1-QOR1-20260105T103000.250Z-4242-1.xml. The rising last
        // number keeps names apart even when target, tag and time are equal.
        std::string name = std::string("QOR-") + d.target + "-" + d.tag + "-" + stamp(t, false) +
                           "-4242-" + std::to_string(++sequence) + ".xml";
        // A name such as b.xml carries no time, so the document's age stands only in its index
        // line.
        if (d.form == kIndexedForeign) name = std::string(d.id) + ".xml";
        const std::string path = dir + "/" + name;
        if (d.form == kIndexedLink) {
            // The target lies beside the store, one level above `dir`. A test that uses this form
            // has to give a `dir` nested in a folder of its own, or the file would land in a
            // shared place.
            write_file(dir + "/../outside-" + d.id, "outside");
            fs::create_symlink(dir + "/../outside-" + d.id, path);
        } else if (d.form != kIndexedMissing) {
            write_file(path, std::string("<doc id=\"") + d.id + "\"/>");
        }
        // A missing document skips the file above but still gets its line here, and an unindexed
        // one gets the reverse.
        if (d.form != kUnindexed) {
            // The ordered type writes the keys in the order they are set.
            nlohmann::ordered_json line;
            line["path"] = name;
            line["kind"] = "QOR";
            line["agent"] = std::string(d.target) + ":161";
            line["name"] = d.target;
            line["tag"] = d.tag;
            line["collected_at"] = stamp(t, true);
            index += line.dump() + "\n";
        }
        // A link's target is resolved from the folder it lies in, so "../" leads from latest/ back
        // to the store. The id at the end keeps links for the same target and tag apart.
        if (d.latest)
            fs::create_symlink("../" + name,
                               dir + "/latest/" + d.target + "-" + d.tag + "-" + d.id + ".xml");
        // The loop variable is a reference, so this is the address of the caller's element and
        // stays good after the loop.
        made.push_back(Made{name, &d});
    }
    // Written even when no document has a line, so each store made here has an index file, if only
    // an empty one.
    write_file(dir + "/index.jsonl", index);
    return made;
}

// Lines that are not JSON objects or have no path are passed over. A path that is not a string
// would throw in the conversion, so it must not be called on an index holding one.
std::vector<std::string> index_paths(const std::string& dir) {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir + "/index.jsonl"));
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("path")) out.push_back(j["path"]);
    }
    return out;
}

// The documents the store's catalogue names (brought level first): what
// its readers see.
std::set<std::string> catalogued_paths(const std::string& dir, const std::vector<std::string>& of) {
    trell::StoreCatalogue catalogue(dir);
    std::string error;
    EXPECT_TRUE(catalogue.open(&error)) << error;
    trell::CatalogueReader reader(catalogue);
    std::set<std::string> out;
    for (const auto& path : of)
        if (reader.has_document(path)) out.insert(path);
    return out;
}

// The lines of the store's traps.jsonl its catalogue holds as traps.
std::size_t catalogued_traps(const std::string& dir) {
    trell::StoreCatalogue catalogue(dir);
    std::string error;
    EXPECT_TRUE(catalogue.open(&error)) << error;
    trell::CatalogueReader reader(catalogue);
    std::size_t documents = 0, traps = 0, targets = 0;
    EXPECT_TRUE(reader.counts(&documents, &traps, &targets));
    return traps;
}

// A set iterates in sorted order, so the ids in the table's rows have to be written
// alphabetically, with single spaces between them.
std::string ids(const std::set<std::string>& s) {
    std::string out;
    for (const auto& id : s) out += (out.empty() ? "" : " ") + id;
    return out;
}

TEST(StorePrune, StoresAndPoliciesAgainstWhatRemains) {
    // counts: "removed D (U unindexed), L lines, F left, K kept of which O old"
    const struct {
        const char* what;
        std::vector<Doc> docs;
        unsigned keep_days, keep_last;
        const char* files_left;  // ids whose file (or link) remains
        const char* lines_left;  // ids whose index line remains
        const char* counts;
    } cases[] = {
        // clang-format off
        {"fresh documents all stay",
         {{"a", "h1", "QOR1", 0.1}, {"b", "h1", "QOR1", 0.2}, {"c", "h1", "QOR1", 0.3}},
         5, 1, "a b c", "a b c", "removed 0 (0 unindexed), 0 lines, 0 left, 3 kept of which 0 old"},
        {"old ones go, the newest of the target stays",
         {{"a", "h1", "QOR1", 10}, {"b", "h1", "QOR1", 20}, {"c", "h1", "QOR1", 30}},
         5, 1, "a", "a", "removed 2 (0 unindexed), 2 lines, 0 left, 1 kept of which 1 old"},
        {"keep-last 2 keeps the two newest",
         {{"a", "h1", "QOR1", 10}, {"b", "h1", "QOR1", 20}, {"c", "h1", "QOR1", 30}},
         5, 2, "a b", "a b", "removed 1 (0 unindexed), 1 lines, 0 left, 2 kept of which 2 old"},
        {"keep-last beyond the target's documents keeps them all",
         {{"a", "h1", "QOR1", 10}, {"b", "h1", "QOR1", 20}},
         5, 9, "a b", "a b", "removed 0 (0 unindexed), 0 lines, 0 left, 2 kept of which 2 old"},
        {"the newest of each target and tag",
         {{"a", "h1", "QOR1", 10}, {"b", "h1", "QOR1", 20}, {"c", "h1", "QOR2", 30},
          {"d", "h2", "QOR1", 40}, {"e", "h2", "QOR1", 50}},
         5, 1, "a c d", "a c d", "removed 2 (0 unindexed), 2 lines, 0 left, 3 kept of which 3 old"},
        {"a latest link keeps an older document",
         {{"a", "h1", "QOR1", 10}, {"b", "h1", "QOR1", 20, kIndexed, true},
          {"c", "h1", "QOR1", 30}},
         5, 1, "a b", "a b", "removed 1 (0 unindexed), 1 lines, 0 left, 2 kept of which 2 old"},
        {"the policy's edge",
         {{"a", "h1", "QOR1", 1}, {"b", "h1", "QOR1", 4.9}, {"c", "h1", "QOR1", 5.1}},
         5, 1, "a b", "a b", "removed 1 (0 unindexed), 1 lines, 0 left, 2 kept of which 0 old"},
        {"keep-days 0 keeps only the newest",
         {{"a", "h1", "QOR1", 0.5}, {"b", "h1", "QOR1", 1}, {"c", "h1", "QOR1", 2}},
         0, 1, "a", "a", "removed 2 (0 unindexed), 2 lines, 0 left, 1 kept of which 1 old"},
        {"an unindexed old document goes, an indexed newer one stays",
         {{"a", "h1", "QOR1", 1}, {"b", "h1", "QOR1", 30, kUnindexed}},
         5, 1, "a", "a", "removed 1 (1 unindexed), 0 lines, 0 left, 1 kept of which 0 old"},
        {"the newest unindexed document of its name stays",
         {{"a", "h3", "QOR1", 30, kUnindexed}, {"b", "h3", "QOR1", 40, kUnindexed}},
         5, 1, "a", "", "removed 1 (1 unindexed), 0 lines, 0 left, 0 kept of which 0 old"},
        {"an unindexed document of the last hour stays (a commit under way)",
         {{"a", "h1", "QOR1", 0.001}, {"b", "h1", "QOR1", 0.01, kUnindexed}},
         0, 1, "a b", "a", "removed 0 (0 unindexed), 0 lines, 0 left, 1 kept of which 1 old"},
        {"an unindexed document a latest link names stays",
         {{"a", "h1", "QOR1", 1}, {"b", "h1", "QOR1", 30, kUnindexed, true}},
         5, 1, "a b", "a", "removed 0 (0 unindexed), 0 lines, 0 left, 1 kept of which 0 old"},
        {"a link of a document's name is left and counted",
         {{"a", "h1", "QOR1", 1}, {"b", "h1", "QOR1", 30, kIndexedLink}},
         5, 1, "a b", "a", "removed 0 (0 unindexed), 1 lines, 1 left, 1 kept of which 0 old"},
        {"a file trell would not name so is left and counted",
         {{"a", "h1", "QOR1", 1}, {"b", "h1", "QOR1", 30, kIndexedForeign}},
         5, 1, "a b", "a", "removed 0 (0 unindexed), 1 lines, 1 left, 1 kept of which 0 old"},
        {"a line whose file is gone goes",
         {{"a", "h1", "QOR1", 1}, {"b", "h1", "QOR1", 30, kIndexedMissing}},
         5, 1, "a", "a", "removed 0 (0 unindexed), 1 lines, 0 left, 1 kept of which 0 old"},
        {"an empty store", {}, 5, 1, "", "",
         "removed 0 (0 unindexed), 0 lines, 0 left, 0 kept of which 0 old"},
        // clang-format on
    };
    for (const auto& c : cases) {
        const std::string dir = temp_dir() + "/store";
        fs::create_directory(dir);
        const auto made = make_store(dir, c.docs);
        trell::PrunePolicy policy;
        policy.cutoff = Clock::now() - std::chrono::hours(24) * c.keep_days;
        policy.keep_last = c.keep_last;
        trell::PruneResult r;
        EXPECT_TRUE(trell::prune_store(dir, policy, &r)) << c.what;
        EXPECT_TRUE(r.failures.empty())
            << c.what << ": " << (r.failures.empty() ? "" : r.failures[0]);
        std::set<std::string> files, lines;
        std::vector<std::string> names;
        for (const auto& m : made) names.push_back(m.name);
        const auto catalogued = catalogued_paths(dir, names);
        const auto paths = index_paths(dir);
        const bool compacted = !r.compacted.empty();
        for (const auto& m : made) {
            std::error_code ec;
            if (fs::symlink_status(dir + "/" + m.name, ec).type() != fs::file_type::not_found)
                files.insert(m.doc->id);
            if (catalogued.count(m.name) > 0) lines.insert(m.doc->id);
            // The file holds what stays, and until it is compacted what
            // went as well.
            const bool in_file = std::count(paths.begin(), paths.end(), m.name) > 0;
            if (m.doc->form != kUnindexed) {
                EXPECT_EQ(in_file, !compacted || catalogued.count(m.name) > 0)
                    << c.what << ": " << m.name;
            }
        }
        // Compacted once half the lines or more went.
        const auto written = static_cast<std::size_t>(std::count_if(
            c.docs.begin(), c.docs.end(), [](const Doc& d) { return d.form != kUnindexed; }));
        EXPECT_EQ(compacted, 2 * r.index_lines >= written && r.index_lines > 0) << c.what;
        EXPECT_EQ(ids(files), c.files_left) << c.what;
        EXPECT_EQ(ids(lines), c.lines_left) << c.what;
        const std::string counts = "removed " + std::to_string(r.documents) + " (" +
                                   std::to_string(r.unindexed) + " unindexed), " +
                                   std::to_string(r.index_lines) + " lines, " +
                                   std::to_string(r.left) + " left, " + std::to_string(r.kept) +
                                   " kept of which " + std::to_string(r.kept_old) + " old";
        EXPECT_EQ(counts, c.counts) << c.what;
        // What stays outside the store is never touched.
        for (const auto& m : made) {
            if (m.doc->form == kIndexedLink) {
                EXPECT_EQ(read_file(dir + "/../outside-" + m.doc->id), "outside") << c.what;
            }
        }
        // Nothing of the rewrite is left behind.
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos)
                << c.what << ": " << e.path();
    }
}

TEST(StorePrune, LinesThatAreNotIndexLinesStayAndACutLineGoesWithACompaction) {
    for (const bool compact : {false, true}) {
        const std::string dir = temp_dir();
        const std::vector<Doc> docs = {{"a", "h1", "QOR1", 1}, {"b", "h1", "QOR1", 30}};
        const auto made = make_store(dir, docs);
        const std::string before = read_file(dir + "/index.jsonl");
        const std::string written = "not json\n" + before + "{\"path\": 7}\n{\"path\":\"cut";
        write_file(dir + "/index.jsonl", written);
        trell::PrunePolicy policy;
        policy.cutoff = days_ago(5);
        policy.compact = compact;
        trell::PruneResult r;
        ASSERT_TRUE(trell::prune_store(dir, policy, &r)) << compact;
        EXPECT_EQ(r.index_lines, 1u) << compact;
        const std::string after = read_file(dir + "/index.jsonl");
        if (compact) {
            EXPECT_EQ(after,
                      "not json\n" + before.substr(0, before.find('\n') + 1) + "{\"path\": 7}\n");
            // What pruned.jsonl said of the file is done with.
            EXPECT_FALSE(fs::exists(dir + "/pruned.jsonl"));
        } else {
            // A quarter of the lines pruned: the file stands as it was; the
            // line that went is in pruned.jsonl, as line 3 of this file.
            EXPECT_EQ(after, written);
            EXPECT_TRUE(trell::journal_line_pruned(dir + "/index.jsonl", 3));
            EXPECT_FALSE(trell::journal_line_pruned(dir + "/index.jsonl", 2));
        }
        EXPECT_EQ(ids([&] {
                      std::set<std::string> s;
                      for (const auto& p : catalogued_paths(dir, {made[0].name, made[1].name}))
                          s.insert(p == made[0].name ? "a" : "b");
                      return s;
                  }()),
                  "a")
            << compact;
        EXPECT_TRUE(r.compacted.empty() != compact) << compact;
    }
}

TEST(StorePrune, TrapLogLinesGoByTheirTimeExceptThoseOfADocumentKept) {
    const std::string dir = temp_dir();
    const std::vector<Doc> docs = {{"a", "h1", "QOR1", 30}};
    const auto made = make_store(dir, docs);
    const std::string old_time = stamp(days_ago(10), true), new_time = stamp(days_ago(1), true);
    const std::string trap =
        R"(,"sender":"192.0.2.1","trap_oid":".1.3.6.1.6.3.1.1.5.3","bindings":[])";
    const std::string lines[] = {
        R"({"id":"t-1","time":")" + old_time + "\"" + trap + "}",
        R"({"id":"t-2","time":")" + new_time + "\"" + trap + "}",
        R"({"id":"t-3","time":")" + old_time + "\"" + trap + R"(,"document":")" + made[0].name +
            "\"}",
        R"({"time":"yesterday")" + trap + "}",
        "not json",
        // Repeat lines: of the trap that goes (it goes too), of the trap
        // kept for its document (it stays), of no trap (it goes).
        R"({"time":")" + old_time + R"(","repeat_of":"t-1","repeats":4})",
        R"({"time":")" + old_time + R"(","repeat_of":"t-3","repeats":4})",
        R"({"time":")" + old_time + R"(","repeat_of":"t-9","repeats":4})",
        // Not a trap, though old: it is not prune's to judge.
        R"({"time":")" + old_time + R"(","sender":"192.0.2.1"})",
    };
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(dir + "/traps.jsonl", text);
    chmod((dir + "/traps.jsonl").c_str(), 0640);
    trell::PrunePolicy policy;
    policy.cutoff = days_ago(5);
    policy.compact = true;
    trell::PruneResult r;
    ASSERT_TRUE(trell::prune_store(dir, policy, &r));
    EXPECT_EQ(r.trap_lines, 3u);
    EXPECT_EQ(catalogued_traps(dir), 3u);
    EXPECT_EQ(read_file(dir + "/traps.jsonl"), lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n" +
                                                   lines[4] + "\n" + lines[6] + "\n" + lines[8] +
                                                   "\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "/traps.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the mode is kept
}

// A line of runs.jsonl: an attempt of `target` `age_days` ago.
struct Attempt {
    const char* target;
    double age_days;
    enum { kOk, kFailed, kCarried, kForgotten } kind = kOk;
};

std::string run_time(const Attempt& run, Clock::time_point now) {
    return stamp(now - std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double, std::ratio<86400>>(run.age_days)),
                 true);
}

std::string run_text(const Attempt& run, Clock::time_point now) {
    trell::RunLine r;
    r.time = run_time(run, now);
    r.target = run.target;
    if (run.kind != Attempt::kForgotten) {
        r.name = run.target;
        r.agent = std::string(run.target) + ":161";
        r.ok = run.kind != Attempt::kFailed;
        r.reason = r.last_failure_reason = r.ok ? "" : "no response";
        (r.ok ? r.last_success : r.last_failure) = r.time;
        r.consecutive_failures = r.ok ? 0 : 1;
        r.carried = run.kind == Attempt::kCarried;
    }
    r.forgotten = run.kind == Attempt::kForgotten;
    return trell::run_line_text(r) + "\n";
}

// "TARGET TIME" of each run row of the store's catalogue, in line order.
std::string catalogued_runs(const std::string& dir) {
    trell::StoreCatalogue catalogue(dir);
    std::string error;
    EXPECT_TRUE(catalogue.open(&error)) << error;
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2((dir + "/" + trell::kCatalogueName).c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT target, time FROM runs ORDER BY line", -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW)
            out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) + " " +
                   reinterpret_cast<const char*>(sqlite3_column_text(q, 1)) + "\n";
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return out;
}

// What status answers from: the state as the catalogue has it.
std::string status_state(const std::string& dir) {
    trell::HealthState state;
    bool exists = false;
    std::string error;
    EXPECT_TRUE(trell::catalogued_health(dir, &state, &exists, &error)) << error;
    EXPECT_TRUE(exists);
    return trell::health_to_text(state);
}

// Run journals pruned five days back: the lines that stay (by their place
// in `runs`), each target's newest run among them, and the state status
// answers from the same before and after, live and made again.
TEST(StorePrune, RunLinesGoByTheirTimeButTheNewestOfEachTarget) {
    const struct {
        const char* label;
        std::vector<Attempt> runs;
        bool compact;
        std::vector<std::size_t> kept;  // from 0
        bool compacted;
    } cases[] = {
        {"old attempts go, a target's newest stays however old; half gone: compacted",
         {{"alpha", 10}, {"alpha", 9, Attempt::kFailed}, {"beta", 10}, {"alpha", 1}},
         false,
         {2, 3},
         true},
        {"carried lines go like the others; a few gone leave the file",
         {{"alpha", 20, Attempt::kCarried},
          {"beta", 20, Attempt::kCarried},
          {"alpha", 3},
          {"beta", 3, Attempt::kFailed},
          {"alpha", 2},
          {"beta", 1}},
         false,
         {2, 3, 4, 5},
         false},
        {"a forgotten target keeps its newest run and the line that forgot it",
         {{"gamma", 10},
          {"gamma", 9},
          {"gamma", 8, Attempt::kForgotten},
          {"alpha", 3},
          {"alpha", 2},
          {"alpha", 1}},
         false,
         {1, 2, 3, 4, 5},
         false},
        {"a target forgotten and back: its old run goes",
         {{"delta", 10}, {"delta", 9, Attempt::kForgotten}, {"delta", 1}},
         true,
         {1, 2},
         true},
        {"--compact rewrites a file a little pruned",
         {{"alpha", 10}, {"beta", 2}, {"alpha", 2}, {"beta", 1}, {"alpha", 1}},
         true,
         {1, 2, 3, 4},
         true},
    };
    for (const auto& c : cases) {
        const std::string dir = temp_dir();
        make_store(dir, {{"a", "h1", "QOR1", 1}});
        const auto now = Clock::now();
        std::string text, kept, want;
        for (const auto& r : c.runs) text += run_text(r, now);
        for (std::size_t i : c.kept) {
            kept += run_text(c.runs[i], now);
            if (c.runs[i].kind != Attempt::kForgotten)
                want += std::string(c.runs[i].target) + " " + run_time(c.runs[i], now) + "\n";
        }
        write_file(dir + "/runs.jsonl", text);
        const std::string before = status_state(dir);
        trell::PrunePolicy policy;
        policy.cutoff = days_ago(5);
        policy.compact = c.compact;
        trell::PruneResult r;
        ASSERT_TRUE(trell::prune_store(dir, policy, &r))
            << c.label << ": " << (r.failures.empty() ? "" : r.failures[0]);
        EXPECT_EQ(r.run_lines, c.runs.size() - c.kept.size()) << c.label;
        EXPECT_EQ(std::count(r.compacted.begin(), r.compacted.end(), "runs.jsonl"),
                  c.compacted ? 1 : 0)
            << c.label;
        EXPECT_EQ(read_file(dir + "/runs.jsonl"), c.compacted ? kept : text) << c.label;
        EXPECT_EQ(catalogued_runs(dir), want) << c.label;
        EXPECT_EQ(status_state(dir), before) << c.label;
        // Made again from the files, the catalogue answers the same.
        trell::StoreCatalogue again(dir);
        std::string error;
        ASSERT_TRUE(again.open(&error) && again.rebuild(&error)) << c.label << ": " << error;
        EXPECT_EQ(catalogued_runs(dir), want) << c.label;
        EXPECT_EQ(status_state(dir), before) << c.label;
    }
}

TEST(StorePrune, ADryRunChangesNothing) {
    const std::string dir = temp_dir();
    const std::vector<Doc> docs = {
        {"a", "h1", "QOR1", 1}, {"b", "h1", "QOR1", 30}, {"c", "h1", "QOR1", 40, kUnindexed}};
    const auto made = make_store(dir, docs);
    write_file(dir + "/traps.jsonl",
               R"({"time":")" + stamp(days_ago(10), true) +
                   R"(","sender":"192.0.2.1","trap_oid":".1.3.6.1.6.3.1.1.5.3","bindings":[]})" +
                   "\n");
    const std::string index = read_file(dir + "/index.jsonl");
    trell::PrunePolicy policy;
    policy.cutoff = days_ago(5);
    policy.dry_run = true;
    trell::PruneResult r;
    ASSERT_TRUE(trell::prune_store(dir, policy, &r));
    EXPECT_EQ(r.documents, 2u);
    EXPECT_EQ(r.index_lines, 1u);
    EXPECT_EQ(r.trap_lines, 1u);
    EXPECT_EQ(read_file(dir + "/index.jsonl"), index);
    EXPECT_NE(read_file(dir + "/traps.jsonl"), "");
    EXPECT_FALSE(fs::exists(dir + "/pruned.jsonl"));
    for (const auto& m : made) EXPECT_TRUE(fs::exists(dir + "/" + m.name)) << m.name;
    EXPECT_EQ(catalogued_traps(dir), 1u);
}

TEST(StorePrune, ARefusedIndexRemovesNothing) {
    const std::string dir = temp_dir();
    const std::vector<Doc> docs = {{"a", "h1", "QOR1", 1}, {"b", "h1", "QOR1", 30}};
    const auto made = make_store(dir, docs);
    fs::rename(dir + "/index.jsonl", dir + "/real-index");
    fs::create_symlink(dir + "/real-index", dir + "/index.jsonl");
    trell::PrunePolicy policy;
    policy.cutoff = days_ago(5);
    trell::PruneResult r;
    EXPECT_FALSE(trell::prune_store(dir, policy, &r));
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0], dir + "/index.jsonl is a symbolic link; refusing to read through it");
    for (const auto& m : made) EXPECT_TRUE(fs::exists(dir + "/" + m.name)) << m.name;
    EXPECT_FALSE(trell::prune_store(dir + "/none", policy, &r));
}

TEST(StorePrune, DocumentNames) {
    // The refused rows each spoil one part of the form: a leading dot, a wrong ending, an empty
    // number, no dot before the milliseconds, a 13th month, an empty or missing stem, a space in
    // the stem. All accepted rows carry the same time, so one comparison below serves them all.
    const struct {
        const char* name;
        bool ours;
        const char* stem;
    } cases[] = {
        {"QOR-10.0.0.1-QOR1-20260105T103000.250Z-4242-7.xml", true, "QOR-10.0.0.1-QOR1"},
        {"trap-192.0.2.1-20260105T103000.250Z-1-1.xml", true, "trap-192.0.2.1"},
        {"a_b-20260105T103000.250Z-1-1.xml", true, "a_b"},
        {".QOR-20260105T103000.250Z-1-1.xml", false, ""},
        {"QOR-20260105T103000.250Z-1-1.xml.tmp", false, ""},
        {"QOR-20260105T103000.250Z-1-.xml", false, ""},
        {"QOR-20260105T103000.250Z--1.xml", false, ""},
        {"QOR-20260105T1030000250Z-1-1.xml", false, ""},
        {"QOR-20261305T103000.250Z-1-1.xml", false, ""},
        {"-20260105T103000.250Z-1-1.xml", false, ""},
        {"20260105T103000.250Z-1-1.xml", false, ""},
        {"Q R-20260105T103000.250Z-1-1.xml", false, ""},
        {"index.jsonl", false, ""},
        {"health.json", false, ""},
        {"x.xml", false, ""},
    };
    for (const auto& c : cases) {
        Clock::time_point t;
        std::string stem;
        EXPECT_EQ(trell::document_name_time(c.name, &t, &stem), c.ours) << c.name;
        // The time and the stem are looked at only for accepted names.
        if (c.ours) {
            EXPECT_EQ(stem, c.stem) << c.name;
            EXPECT_EQ(stamp(t, false), "20260105T103000.250Z") << c.name;
        }
    }
}

// An appending process (as trell listen or collect would be) and prunes
// that replace the index under it: every line it wrote is either in the
// index at the end or was left out by a prune, none went to a replaced file.
TEST(StorePrune, AnAppenderKeepsAppendingToTheRewrittenIndex) {
    const std::string dir = temp_dir();
    constexpr int kLines = 3000;
    // The child writes one byte here once it has appended some lines, so the first prune finds an
    // index to work on.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Has the kernel kill the child if the test process dies first, so it does not go on
        // appending alone.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        std::string error;
        // Each failing step has its own exit code, which the parent's check then prints. _exit
        // also skips the exit handlers and buffered output the child copied from the parent.
        if (!trell::open_store_index(dir, &error)) _exit(2);
        for (int i = 0; i < kLines; ++i) {
            // Kind, tag and name stem are the same in each round and only the last number rises,
            // so all the lines belong to one target.
            trellcollect::Outcome o;
            o.kind = "QOR";
            o.tag = "QOR1";
            o.path = dir + "/QOR-h-QOR1-20260101T000000.000Z-1-" + std::to_string(i) + ".xml";
            if (!trell::append_index_line(o).empty()) _exit(3);
            // Sent after the append, so eleven lines are in the index when the parent wakes.
            if (i == 10 && write(ready[1], "x", 1) != 1) _exit(4);
        }
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early ends the read with 0
    // bytes and does not leave it waiting for ever.
    close(ready[1]);
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    std::size_t removed = 0, rewrites = 0;
    int status = 0;
    for (;;) {
        // Asked before the prune, not after it. Once the child is seen to have ended, the prune
        // that follows sees every line it wrote and is the last one. Asked afterwards, lines
        // appended after that prune could be left over and spoil the counts below.
        const bool running = waitpid(child, &status, WNOHANG) == 0;
        trell::PrunePolicy policy;
        // A cutoff in the future makes every document old, so only the rule that keeps the newest
        // holds anything back.
        policy.cutoff = Clock::now() + std::chrono::hours(1);
        trell::PruneResult r;
        ASSERT_TRUE(trell::prune_store(dir, policy, &r))
            << (r.failures.empty() ? "" : r.failures[0]);
        removed += r.index_lines;
        // The last prune runs after the child has ended, so it does not count as a rewrite under a
        // running appender.
        if (running && r.index_lines > 0) ++rewrites;
        if (!running) break;
    }
    // The exit code means something only if the child ended by itself and not by a signal, so this
    // comes first.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto paths = index_paths(dir);
    EXPECT_EQ(paths.size(), 1u);  // the newest of the one target
    // One line left and 2999 removed make 3000. A line written to an index file that had already
    // been replaced would be in neither number, and the sum would fall short.
    EXPECT_EQ(paths.size() + removed, static_cast<std::size_t>(kLines));
    // Without this the test could pass with the child finished before any prune had replaced the
    // index under it.
    EXPECT_GE(rewrites, 3u);  // the index was replaced while the appender ran
}

}  // namespace

namespace {

// pruned.jsonl: line numbers as ranges, a record read back as written, a
// torn last line cut off before the next record, a record of a file that
// is not the one standing not applying to it.
TEST(PrunedJournal, RangesRecordsAndATornTail) {
    const struct {
        std::vector<std::size_t> lines;
        std::vector<trell::LineRange> ranges;
    } cases[] = {
        {{}, {}},
        {{7}, {{7, 7}}},
        {{1, 2, 3, 5, 9, 10}, {{1, 3}, {5, 5}, {9, 10}}},
        {{4, 4, 5}, {{4, 5}}},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto l : c.lines) label += std::to_string(l) + " ";
        EXPECT_EQ(trell::line_ranges(c.lines), c.ranges) << label;
        for (std::size_t l = 0; l < 12; ++l)
            EXPECT_EQ(trell::in_ranges(c.ranges, l),
                      std::find(c.lines.begin(), c.lines.end(), l) != c.lines.end())
                << label << "line " << l;
    }
    const std::string dir = temp_dir();
    write_file(dir + "/traps.jsonl", "one\ntwo\nthree\n");
    const int fd = ::open((dir + "/traps.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
    trell::PrunedLine record;
    record.run = "r1";
    record.time = "2027-01-01T00:00:00.000Z";
    record.files.push_back(trell::PrunedFile{"traps.jsonl", {}, {{2, 2}}});
    ASSERT_TRUE(trell::journal_identity(fd, 4, &record.files[0].identity));
    ::close(fd);
    record.documents = {"traps/2027010100/00/a.xml"};
    trell::PrunedLine back;
    ASSERT_TRUE(trell::parse_pruned_line(trell::pruned_line_text(record), &back));
    EXPECT_EQ(trell::pruned_line_text(back), trell::pruned_line_text(record));
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string error;
    write_file(dir + "/pruned.jsonl", "{\"run\":\"cut");
    ASSERT_TRUE(trell::append_pruned_line(dir_fd, dir, record, &error)) << error;
    ::close(dir_fd);
    EXPECT_EQ(read_file(dir + "/pruned.jsonl"), trell::pruned_line_text(record));
    EXPECT_TRUE(trell::journal_line_pruned(dir + "/traps.jsonl", 2));
    EXPECT_FALSE(trell::journal_line_pruned(dir + "/traps.jsonl", 1));
    // A copy is the same file; a file whose line 2 is another is not.
    write_file(dir + "/traps.jsonl.copy", read_file(dir + "/traps.jsonl"));
    fs::rename(dir + "/traps.jsonl.copy", dir + "/traps.jsonl");
    EXPECT_TRUE(trell::journal_line_pruned(dir + "/traps.jsonl", 2));
    write_file(dir + "/traps.jsonl", "one\nthree\n");
    EXPECT_FALSE(trell::journal_line_pruned(dir + "/traps.jsonl", 2));
}

}  // namespace

namespace {

void append_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string trap_text(const std::string& id, double age_days) {
    return R"({"id":")" + id + R"(","time":")" + stamp(days_ago(age_days), true) +
           R"(","sender":"192.0.2.1","trap_oid":".1.3.6.1.6.3.1.1.5.3","bindings":[]})" + "\n";
}

// A crash after a compaction renamed its file, before it dropped the
// file's part of pruned.jsonl: that part names a file gone, takes nothing
// out of the one standing, and goes with the next compaction.
TEST(StorePrune, ARecordOfAFileCompactedBeforeACrashIsOfNoEffectAndGoesAtTheNextCompaction) {
    const std::string dir = temp_dir();
    make_store(dir, {});
    std::string log;
    for (int i = 0; i < 8; ++i) log += trap_text("t-" + std::to_string(i), i < 2 ? 20 : 1);
    write_file(dir + "/traps.jsonl", log);
    trell::PrunePolicy policy;
    policy.cutoff = days_ago(5);
    trell::PruneResult r;
    ASSERT_TRUE(trell::prune_store(dir, policy, &r));
    ASSERT_EQ(r.trap_lines, 2u);
    ASSERT_TRUE(r.compacted.empty());
    // The compaction's rename, as a crash left it: the file without its
    // two lines, pruned.jsonl as it was.
    const std::string compacted = log.substr(log.find('\n', log.find('\n') + 1) + 1);
    write_file(dir + "/traps.jsonl.new", compacted);
    fs::rename(dir + "/traps.jsonl.new", dir + "/traps.jsonl");
    EXPECT_EQ(catalogued_traps(dir), 6u);  // the record takes none of these out
    EXPECT_FALSE(trell::journal_line_pruned(dir + "/traps.jsonl", 1));
    // Two more go; asked to compact, the stale part goes too.
    append_text(dir + "/traps.jsonl", trap_text("t-8", 30) + trap_text("t-9", 30));
    policy.compact = true;
    ASSERT_TRUE(trell::prune_store(dir, policy, &r)) << (r.failures.empty() ? "" : r.failures[0]);
    EXPECT_EQ(r.trap_lines, 2u);
    EXPECT_EQ(read_file(dir + "/traps.jsonl"), compacted);
    EXPECT_FALSE(fs::exists(dir + "/pruned.jsonl"));
    EXPECT_EQ(catalogued_traps(dir), 6u);
}

}  // namespace

namespace {

// What a run killed right after its record leaves: the record, synced,
// and nothing else done.  The catalogue's next catch-up takes the lines
// out; the next prune removes the documents and says so in pruned.jsonl.
TEST(StorePrune, ARunKilledAfterItsRecordIsFinishedByTheNext) {
    const std::string dir = temp_dir();
    const std::vector<Doc> docs = {
        {"a", "h1", "QOR1", 1}, {"b", "h1", "QOR1", 30}, {"c", "h2", "QOR1", 1}};
    const auto made = make_store(dir, docs);
    const std::string index = read_file(dir + "/index.jsonl");
    // The record of b's line (line 2) and document, as prune writes it.
    trell::PrunedLine record;
    record.run = "killed";
    record.files.push_back(trell::PrunedFile{"index.jsonl", {}, {{2, 2}}});
    const int fd = ::open((dir + "/index.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(trell::journal_identity(fd, static_cast<int64_t>(index.find('\n') + 1),
                                        &record.files[0].identity));
    ::close(fd);
    record.documents = {made[1].name};
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string error;
    ASSERT_TRUE(trell::append_pruned_line(dir_fd, dir, record, &error)) << error;
    ::close(dir_fd);
    const std::vector<std::string> names = {made[0].name, made[1].name, made[2].name};
    EXPECT_EQ(catalogued_paths(dir, names), (std::set<std::string>{made[0].name, made[2].name}));
    EXPECT_TRUE(fs::exists(dir + "/" + made[1].name));
    // The next run, of a policy that takes nothing more.
    trell::PrunePolicy policy;
    policy.cutoff = days_ago(60);
    trell::PruneResult r;
    ASSERT_TRUE(trell::prune_store(dir, policy, &r)) << (r.failures.empty() ? "" : r.failures[0]);
    EXPECT_EQ(r.documents, 1u);
    EXPECT_EQ(r.index_lines, 0u);
    EXPECT_FALSE(fs::exists(dir + "/" + made[1].name));
    EXPECT_TRUE(fs::exists(dir + "/" + made[0].name));
    EXPECT_TRUE(fs::exists(dir + "/" + made[2].name));
    EXPECT_EQ(read_file(dir + "/index.jsonl"), index);  // a third taken out: it stands
    const std::string told = read_file(dir + "/pruned.jsonl");
    EXPECT_NE(told.find("{\"removed\":\"killed\"}\n"), std::string::npos) << told;
    // And a run after that has nothing left to do.
    ASSERT_TRUE(trell::prune_store(dir, policy, &r));
    EXPECT_EQ(r.documents, 0u);
    EXPECT_EQ(read_file(dir + "/pruned.jsonl"), told);
}

}  // namespace
