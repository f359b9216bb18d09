// The run journal (runs.jsonl) and the catalogue's runs: after every step
// of a table of attempts the state the catalogue gives trell status is
// health.json's, field for field; a store from before the journal is read
// from health.json and its journal, once begun, carries every entry; a
// target's runs come a page at a time, newest first, each page costing what
// it holds.
#include "platform/store/run_journal.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/store/catalogue/store_catalogue.h"
#include "platform/trell/collect/health.h"
#include "tests/test_files.h"

namespace trell {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using test_files::read_file;
using test_files::write_file;

const WallTime kT0 = WallTime{} + seconds(1767225600);  // 2026-01-01T00:00:00Z

// The cell's text tells Failed from all else, so callers pass Degraded or Failed: a component
// given as Ok would still read "Degraded (3)". The key ends in the index, so drives "2" and "3" of
// one report stay apart.
Component component(const std::string& key, Health health) {
    Component c;
    c.controller = "QOR1";
    c.table = "QOR_KIVFCA_PHY_DRIVE_ENTRY";
    c.key = "kivFcaPhyDrvIndex=" + key;
    c.name = "drive " + key;
    c.health = health;
    c.cells = {{"kivFcaPhyDrvCondition", health == Health::Failed ? "Failed (4)" : "Degraded (3)"}};
    return c;
}

// The counters follow `ok`: a success commits 2 and leaves no table incomplete, a failure commits
// none, drops 1 and leaves 3 incomplete. That way a field lost or swapped between health.json and
// the journal shows up in the comparison.
CallReport report(const std::string& agent, bool ok, std::vector<std::string> reasons = {}) {
    CallReport r;
    r.agent = agent;
    r.ok = ok;
    r.reasons = std::move(reasons);
    r.committed = ok ? 2 : 0;
    r.dropped = ok ? 0 : 1;
    r.requests = 40;
    r.incomplete_tables = ok ? 0 : 3;
    r.seconds = 1.2345;
    return r;
}

// A report whose documents held `components` not OK.
CallReport judged(const std::string& agent, const std::vector<Component>& components) {
    CallReport r = report(agent, true);
    ControllerHealth c;
    c.controller = "QOR1";
    c.health = Health::Ok;
    // One more component is judged than is listed as not OK, so a report with an empty list still
    // judged something. Two bad drives give 3 judged, none gives 1.
    c.judged = components.size() + 1;
    // The controller starts at Ok and takes the worse of itself and each component in turn, so an
    // empty list leaves it Ok and the order of the components does not matter.
    for (const auto& comp : components) c.health = worse(c.health, comp.health);
    c.not_ok = components;
    r.hardware_judged = true;
    r.hardware = array_health({c}, 2);
    return r;
}

// The state as trell status takes it from the store's catalogue.
HealthState catalogued(const std::string& dir, bool* exists) {
    HealthState state;
    std::string error;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. On failure the caller gets the state as far as it was
    // filled.
    EXPECT_TRUE(catalogued_health(dir, &state, exists, &error)) << error;
    return state;
}

// One change to a store, run later by the test's loop; `what` names it in the failure messages,
// and `run` returns false with `error` set when the change was not made.
struct Step {
    const char* what;
    std::function<bool(const std::string& dir, std::string* error)> run;
};

// The name, report and time are captured by value because the step runs after this call has
// returned, when references to its arguments would no longer be valid.
Step attempt(const char* what, const std::string& name, CallReport r, WallTime at) {
    return {what, [name, r, at](const std::string& dir, std::string* error) {
                TargetHealth updated;
                return record_attempt(dir, name, r, at, &updated, error);
            }};
}

Step forget(const char* what, std::set<std::string> listed, WallTime now) {
    return {what, [listed, now](const std::string& dir, std::string* error) {
                std::vector<std::string> dropped;
                return forget_unlisted(dir, listed, false, now, &dropped, error);
            }};
}

TEST(RunJournal, TheCatalogueOfRunsSaysWhatHealthJsonSays) {
    // The order matters, as every step works on the store the earlier ones left. The failure after
    // the degraded drive must keep that hardware, and the forgotten target must come back without
    // the two failures it had before.
    const std::vector<Step> steps = {
        attempt("a first success", "alpha", report("192.0.2.1", true), kT0),
        attempt("an unnamed target fails", "", report("192.0.2.2", false, {"no response", "x"}),
                kT0 + seconds(5)),
        attempt("it fails again", "", report("192.0.2.2", false, {"refused"}), kT0 + seconds(9)),
        attempt(
            "a degraded drive", "alpha",
            judged("192.0.2.1", {component("2", Health::Degraded), component("3", Health::Failed)}),
            kT0 + hours(1)),
        attempt("a failure keeps the hardware", "alpha", report("192.0.2.1", false, {"timeout"}),
                kT0 + hours(2)),
        attempt("all well again", "alpha", judged("192.0.2.1", {}), kT0 + hours(3)),
        attempt("a third target", "gamma", report("192.0.2.3", true), kT0 + hours(3)),
        forget("the list names alpha and gamma only", {"alpha", "gamma"}, kT0 + hours(4)),
        attempt("the forgotten one comes back", "", report("192.0.2.2", true), kT0 + hours(5)),
    };
    const std::string dir = test_files::temp_dir("runs");
    std::size_t lines = 0;
    for (const auto& step : steps) {
        std::string error;
        ASSERT_TRUE(step.run(dir, &error)) << step.what << ": " << error;
        bool exists = false;
        const HealthState state = catalogued(dir, &exists);
        EXPECT_TRUE(exists) << step.what;
        // Both sides are compared as text, so a difference in any field that health_to_text writes
        // fails here, at the step that caused it.
        EXPECT_EQ(health_to_text(state), read_file(dir + "/" + kHealthFile)) << step.what;
        // One line an attempt, one a target forgotten: none written again.
        const std::string journal = read_file(dir + "/" + kRunJournal);
        // Newlines are counted, so a line cut short before its end would not count as written.
        const std::size_t now =
            static_cast<std::size_t>(std::count(journal.begin(), journal.end(), '\n'));
        EXPECT_GT(now, lines) << step.what;
        lines = now;
    }
    // Every line is one the catalogue reads.
    std::istringstream in(read_file(dir + "/" + kRunJournal));
    for (std::string line; std::getline(in, line);) {
        RunLine r;
        EXPECT_TRUE(parse_run_line(line, &r)) << line;
        // Writing the parsed line again must give the same bytes, which shows that parsing neither
        // loses nor reorders what the text holds.
        EXPECT_EQ(run_line_text(r), line) << line;
    }
}

TEST(RunJournal, AStoreFromBeforeIsReadFromHealthJsonUntilItsJournalBegins) {
    const std::string dir = test_files::temp_dir("runs-before");
    HealthState before;
    // apply_attempt changes the state in memory alone. Only health.json is then written, so the
    // store looks like one that never had a journal.
    apply_attempt("alpha", judged("192.0.2.1", {component("5", Health::Failed)}), kT0,
                  &before["alpha"]);
    // The unnamed target is entered under its agent's address, the key its carried line must show
    // further down.
    apply_attempt("", report("192.0.2.2", false, {"no response"}), kT0 + seconds(3),
                  &before["192.0.2.2"]);
    write_file(dir + "/" + kHealthFile, health_to_text(before));
    // Set to true beforehand, so that the false expected below can only come from the call.
    bool exists = true;
    EXPECT_TRUE(catalogued(dir, &exists).empty());
    EXPECT_FALSE(exists);
    // The first attempt begins the journal with a line carried from each
    // entry, then its own.
    TargetHealth updated;
    std::string error;
    ASSERT_TRUE(
        record_attempt(dir, "gamma", report("192.0.2.3", true), kT0 + hours(1), &updated, &error))
        << error;
    const HealthState state = catalogued(dir, &exists);
    EXPECT_TRUE(exists);
    EXPECT_EQ(state.size(), 3u);
    EXPECT_EQ(health_to_text(state), read_file(dir + "/" + kHealthFile));
    std::istringstream in(read_file(dir + "/" + kRunJournal));
    std::vector<std::string> carried;
    for (std::string line; std::getline(in, line);) {
        RunLine r;
        ASSERT_TRUE(parse_run_line(line, &r)) << line;
        // A carried line is marked, so the comparison below checks order and kind together: the
        // two old entries first, in key order with the digit before the letter, then gamma's own
        // attempt unmarked.
        carried.push_back(r.target + (r.carried ? " carried" : ""));
    }
    EXPECT_EQ(carried, (std::vector<std::string>{"192.0.2.2 carried", "alpha carried", "gamma"}));
}

// Status must not pay for a long trap log. The test puts 500 traps beside one run, asks for the
// health, and then checks that the trap table is still empty until catch_up is called.
TEST(RunJournal, StatusReadsTheRunsWithoutTheTrapsNotReadYet) {
    const std::string dir = test_files::temp_dir("runs-traps");
    TargetHealth updated;
    std::string error;
    ASSERT_TRUE(record_attempt(dir, "alpha", report("192.0.2.1", true), kT0, &updated, &error))
        << error;
    write_file(dir + "/index.jsonl", "");
    std::string traps;
    for (int i = 0; i < 500; ++i)
        traps += "{\"id\":\"t-" + std::to_string(i) +
                 "\",\"time\":\"2026-01-01T00:00:00.000Z\",\"sender\":\"192.0.2.9\","
                 "\"trap_oid\":\".1.3.6.1.6.3.1.1.5.3\"}\n";
    write_file(dir + "/traps.jsonl", traps);
    bool exists = false;
    const HealthState state = catalogued(dir, &exists);
    EXPECT_EQ(health_to_text(state), read_file(dir + "/" + kHealthFile));
    // The traps are left for their readers: none is in the catalogue yet.
    StoreCatalogue catalogue(dir);
    // Opened with false the catalogue does not catch up, so the counts below show what the status
    // call left behind and not what this open would have read.
    ASSERT_TRUE(catalogue.open(&error, false)) << error;
    CatalogueReader reader(catalogue);
    std::size_t documents = 0, trap_rows = 0, targets = 0;
    ASSERT_TRUE(reader.counts(&documents, &trap_rows, &targets));
    EXPECT_EQ(trap_rows, 0u);
    // ... until one of them asks.
    ASSERT_TRUE(catalogue.catch_up(&error)) << error;
    // The same reader is asked again: it must see the rows committed after it was made.
    ASSERT_TRUE(reader.counts(&documents, &trap_rows, &targets));
    EXPECT_EQ(trap_rows, 500u);
}

TEST(RunJournal, ATargetsRunsComeNewestFirstAPageAtATime) {
    const std::string dir = test_files::temp_dir("runs-pages");
    // 300 attempts of each of three targets, every seventh failing.
    std::string text;
    // The three targets take turns, so beta's runs lie at every third of the 900 lines and a page
    // of them cannot be read as one stretch of the journal.
    for (int i = 0; i < 300; ++i)
        for (const char* target : {"alpha", "beta", "gamma"}) {
            RunLine r;
            r.time = format_utc(kT0 + seconds(i * 60));
            r.target = r.name = target;
            r.agent = "192.0.2.1";
            // Attempts 0, 7, 14 and so on up to 294 fail, 43 of the 300. The attempt's number is
            // also kept in `requests`, from which the checks below work out both the order and the
            // outcome.
            r.ok = i % 7 != 0;
            r.reason = r.ok ? "" : "failure " + std::to_string(i);
            r.requests = static_cast<uint64_t>(i);
            text += run_line_text(r) + "\n";
        }
    write_file(dir + "/" + kRunJournal, text);
    write_file(dir + "/index.jsonl", "");
    StoreCatalogue catalogue(dir);
    std::string error;
    ASSERT_TRUE(catalogue.open(&error)) << error;
    // (page size) → each page of beta's runs newest first, 300 in all, and
    // a page's steps bounded by what it holds, not by the 900 runs.
    for (const std::size_t limit : {1u, 7u, 100u, 300u}) {
        std::vector<uint64_t> seen;
        RunQuery query;
        query.target = "beta";
        query.limit = limit;
        // A page size of 1 needs about 300 rounds. The bound of 400 ends the loop if the paging
        // never does, and the count of 300 below then fails.
        for (int pages = 0; pages < 400; ++pages) {
            // A new reader for each page, so that steps() holds the cost of that page alone. The
            // bound is 120 steps for a page of 1 and 4080 for a page of 100.
            CatalogueReader reader(catalogue);
            RunPage page;
            ASSERT_TRUE(reader.runs(query, &page, &error)) << limit << ": " << error;
            EXPECT_LE(page.runs.size(), limit) << limit;
            EXPECT_LE(reader.steps(), static_cast<int64_t>(40 * (limit + 2))) << limit;
            for (const auto& r : page.runs) {
                EXPECT_EQ(r.run.target, "beta") << limit;
                EXPECT_EQ(r.run.ok, r.run.requests % 7 != 0) << limit;
                seen.push_back(r.run.requests);
            }
            if (page.next_before == 0) break;
            // The next page starts where this one ended; 0 means there is no older run, which is
            // why it is tested first.
            query.before = page.next_before;
        }
        ASSERT_EQ(seen.size(), 300u) << limit;
        // Newest first means descending numbers without a gap or a double: seen[0] is 299 and
        // seen[299] is 0, whatever the page size.
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 299 - i) << limit;
    }
}

}  // namespace
}  // namespace trell
