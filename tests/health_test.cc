// The store's health state: folding attempts, the file's text, writers in
// several processes, crashes of a writer, refusals, and what trell status
// makes of a state.
#include "platform/trell/collect/health.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/trell/collect/run_record.h"
#include "platform/trell/duration.h"
#include "tests/test_files.h"

namespace trell {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// mkdtemp fills in the X's in place, so the template has to be a writable local array and not a
// string literal. A failure comes back as an empty string, which the fixture's SetUp turns into a
// fatal assertion.
std::string make_temp_dir() {
    char dir[] = "/tmp/trell-health-XXXXXX";
    return mkdtemp(dir) != nullptr ? dir : "";
}

using test_files::names_in;
using test_files::read_file;
using test_files::write_file;

// Builds the outcome of one collection call as apply_attempt and record_attempt take it. The
// documents argument goes into committed, which the fold hands on as TargetHealth::documents;
// requests and seconds are fixed, as no test here varies them.
CallReport report_of(const std::string& agent, bool ok, std::vector<std::string> reasons = {},
                     std::size_t documents = 0) {
    CallReport r;
    r.agent = agent;
    r.ok = ok;
    r.reasons = std::move(reasons);
    r.committed = documents;
    r.requests = 17;
    r.seconds = 1.25;
    return r;
}

// A writer process that dies with the test, also when an assertion ends
// the test early.
class Child {
  public:
    // Both processes go on from this fork with their own copy of the object: _pid is 0 in the
    // child, positive in the parent and -1 when the fork failed. The caller must branch on
    // in_child() at once, and the child's branch must not return into the test body; it ends in
    // _exit or loops until it is killed.
    Child() : _pid(fork()) {
        // The destructor covers an early return in the parent. This covers the parent's own death,
        // where no destructor runs: the kernel then kills the child.
        if (_pid == 0) prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    ~Child() {
        // The test for a positive pid matters: kill(0) would signal the caller's whole process
        // group, and kill(-1) every process it may signal. Once reaped, the pid may belong to
        // another process, so it is not signalled again.
        if (_pid > 0 && !_reaped) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }
    // A copy would be a second owner that kills and waits for the same pid.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return _pid; }
    bool in_child() const { return _pid == 0; }
    // The child's exit status, once it ended.
    int wait() {
        // If waitpid fails the status stays -1, which WIFEXITED does not take for a normal exit,
        // so a failed wait cannot pass for a writer that succeeded.
        int status = -1;
        waitpid(_pid, &status, 0);
        _reaped = true;
        return status;
    }

  private:
    pid_t _pid;
    bool _reaped = false;
};

// A fixed time on a whole second, handed to the code under test as the time of the attempt or as
// now, so that expected texts and ages do not depend on the machine's clock.
const WallTime kT0 = WallTime{} + seconds(1767225600);  // 2026-01-01T00:00:00Z

// Gives each test an empty store directory of its own. The clean-up does not descend into
// subdirectories, so a test that makes one other than "small" has to remove it itself.
class HealthStore : public ::testing::Test {
  protected:
    void SetUp() override {
        _dir = make_temp_dir();
        ASSERT_FALSE(_dir.empty());
    }
    // The order counts, since rmdir takes only an empty directory that is no mount point: first
    // the mount, then its directory, then the files, then the store. Results are ignored because
    // in most tests nothing is mounted here.
    void TearDown() override {
        // The small filesystem of a test that ended early.
        umount2((_dir + "/small").c_str(), MNT_DETACH);
        rmdir((_dir + "/small").c_str());
        for (const auto& n : names_in(_dir)) unlink((_dir + "/" + n).c_str());
        rmdir(_dir.c_str());
    }
    std::string file() const { return _dir + "/" + kHealthFile; }
    // Reads a state that must exist. The checks are EXPECT and not ASSERT because a fatal
    // assertion can only stand in a function returning void; after a failure the caller goes on
    // with whatever state was filled in.
    HealthState read_state() {
        HealthState state;
        bool exists = false;
        std::string error;
        EXPECT_TRUE(read_health(_dir, &state, &exists, &error)) << error;
        EXPECT_TRUE(exists);
        return state;
    }
    std::string _dir;
};

TEST(HealthAttempts, EachStepUpdatesTheEntry) {
    // (succeeded, reasons, then: consecutive failures, last_ok, the step of
    // the last success and of the last failure (-1 none), the reason)
    struct Step {
        bool ok;
        std::vector<std::string> reasons;
        unsigned long long failures;
        int success_step, failure_step;
        std::string reason;
    };
    // One entry is folded through all five steps, so each expectation builds on the one before.
    // The failures of steps 0 and 1 count to 2, with several reasons joined by "; ". The success
    // of step 2 resets the count to 0 but keeps the time and reason of the last failure. Step 4
    // fails without a reason, so it starts again at 1 and gets the stock text "collection failed".
    const std::vector<Step> steps = {
        {false,
         {"no response from 127.0.0.1:9 after 1 attempt"},
         1,
         -1,
         0,
         "no response from 127.0.0.1:9 after 1 attempt"},
        {false,
         {"QOR1 not stored: stopped", "QOR2: tables cut short: A, B"},
         2,
         -1,
         1,
         "QOR1 not stored: stopped; QOR2: tables cut short: A, B"},
        {true, {}, 0, 2, 1, "QOR1 not stored: stopped; QOR2: tables cut short: A, B"},
        {true, {}, 0, 3, 1, "QOR1 not stored: stopped; QOR2: tables cut short: A, B"},
        {false, {}, 1, 3, 4, "collection failed"},
    };
    TargetHealth e;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        // Step i happens i minutes after kT0, so a step number in the table stands for a time:
        // step 3 is 00:03.
        const WallTime at = kT0 + minutes(static_cast<int>(i));
        // The step number doubles as the count of documents. The entry must hold the latest
        // attempt's count and not a sum: at step 3 that is 3, where adding up would give 6.
        apply_attempt("array7", report_of("udp:192.0.2.7:161", s.ok, s.reasons, i), at, &e);
        // The default WallTime is how an entry says "never", so -1 in the table maps to it.
        const auto when = [](int step) { return step < 0 ? WallTime{} : kT0 + minutes(step); };
        EXPECT_EQ(e.consecutive_failures, s.failures) << "step " << i;
        EXPECT_EQ(e.last_ok, s.ok) << "step " << i;
        EXPECT_EQ(e.last_attempt, at) << "step " << i;
        EXPECT_EQ(e.last_success, when(s.success_step)) << "step " << i;
        EXPECT_EQ(e.last_failure, when(s.failure_step)) << "step " << i;
        EXPECT_EQ(e.last_failure_reason, s.reason) << "step " << i;
        EXPECT_EQ(e.documents, i) << "step " << i;
        EXPECT_EQ(e.name, "array7");
        EXPECT_EQ(e.agent, "udp:192.0.2.7:161");
    }
}

// The report says ok, yet its stop signal is set: the signal wins, and the attempt counts as a
// failure with the report's own reason.
TEST(HealthAttempts, AStoppedAttemptIsAFailure) {
    TargetHealth e;
    CallReport r = report_of("a", true);
    r.stop_signal = SIGTERM;
    r.reasons = {"stopped by SIGTERM"};
    apply_attempt("", r, kT0, &e);
    EXPECT_FALSE(e.last_ok);
    EXPECT_EQ(e.consecutive_failures, 1u);
    EXPECT_EQ(e.last_failure_reason, "stopped by SIGTERM");
    // The key in the state is the target's name, or its agent when the name is empty.
    EXPECT_EQ(health_key("", "a"), "a");
    EXPECT_EQ(health_key("n", "a"), "n");
}

// The two entries complement each other: one is named and has never succeeded, the other has no
// name and has never failed. So the empty name and the unset times must survive the trip as well
// as the filled fields.
TEST(HealthText, RoundTripsEveryField) {
    HealthState state;
    TargetHealth& a = state["array7"];
    a.name = "array7";
    a.agent = "udp6:[::1]:1161";
    a.last_ok = false;
    // The text holds times to the millisecond, so the value has a fraction (1.234 s) but nothing
    // finer, which could not come back equal.
    a.last_attempt = kT0 + std::chrono::milliseconds(1234);
    a.last_failure = a.last_attempt;
    // Quotes and a line break are what the writer has to escape for the text to stay valid JSON.
    a.last_failure_reason = "no response \"quoted\"\nsecond";
    a.consecutive_failures = 3;
    a.documents = 2;
    a.requests = 99;
    a.incomplete_tables = 4;
    a.duration = 1.5;
    TargetHealth& b = state["192.0.2.1"];
    b.agent = "192.0.2.1";
    b.last_ok = true;
    b.last_attempt = b.last_success = kT0;
    HealthState back;
    std::string error;
    ASSERT_TRUE(health_from_text(health_to_text(state), &back, &error)) << error;
    // With equal sizes, finding each wanted key below also shows that no entry was added.
    ASSERT_EQ(back.size(), 2u);
    for (const auto& [key, want] : state) {
        const TargetHealth& got = back.at(key);
        EXPECT_EQ(got.name, want.name) << key;
        EXPECT_EQ(got.agent, want.agent) << key;
        EXPECT_EQ(got.last_ok, want.last_ok) << key;
        EXPECT_EQ(got.last_attempt, want.last_attempt) << key;
        EXPECT_EQ(got.last_success, want.last_success) << key;
        EXPECT_EQ(got.last_failure, want.last_failure) << key;
        EXPECT_EQ(got.last_failure_reason, want.last_failure_reason) << key;
        EXPECT_EQ(got.consecutive_failures, want.consecutive_failures) << key;
        EXPECT_EQ(got.documents, want.documents) << key;
        EXPECT_EQ(got.requests, want.requests) << key;
        EXPECT_EQ(got.incomplete_tables, want.incomplete_tables) << key;
        EXPECT_DOUBLE_EQ(got.duration, want.duration) << key;
    }
}

TEST(HealthText, WhatIsNotAWholeStateIsRefused) {
    // The members of one valid entry, left without the closing brace so that a case can append one
    // more member or break off there.
    const std::string entry =
        R"("name": "", "agent": "a", "last_result": "ok", "last_attempt": "2026-01-01T00:00:00.000Z",
           "consecutive_failures": 0)";
    // The cases go from the outside in: no JSON object at all, a format that is missing or not 1,
    // targets missing or not an object, an entry that is no object or lacks members, and then
    // single members with an impossible value. Each refusal must also give an error text.
    const std::vector<std::string> texts = {
        "",
        "{",
        "[]",
        R"({"targets": {}})",
        R"({"format": 2, "targets": {}})",
        R"({"format": 1})",
        R"({"format": 1, "targets": []})",
        R"({"format": 1, "targets": {"a": 3}})",
        R"({"format": 1, "targets": {"a": {"agent": "a"}}})",
        R"({"format": 1, "targets": {"a": {)" + entry + R"(, "last_success": "yesterday"}}})",
        R"({"format": 1, "targets": {"a": {)" + entry + R"(, "last_result": "maybe"}}})",
        R"({"format": 1, "targets": {"a": {)" + entry + R"(, "consecutive_failures": -1}}})",
        R"({"format": 1, "targets": {"a": {)" + entry + R"(, "last_attempt": null}}})",
        // Cut short, as a torn write would leave it.
        R"({"format": 1, "targets": {"a": {)" + entry,
    };
    for (const auto& text : texts) {
        HealthState state;
        std::string error;
        EXPECT_FALSE(health_from_text(text, &state, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    // The counterpart to the refusals: the same entry, properly closed, is accepted. So the cases
    // above fail for what they add or cut off, and the members not in it, such as last_success,
    // may be absent.
    HealthState state;
    std::string error;
    EXPECT_TRUE(
        health_from_text(R"({"format": 1, "targets": {"a": {)" + entry + "}}}", &state, &error))
        << error;
}

TEST(HealthText, TimesRoundTripAndMalformedOnesAreRefused) {
    // The last of these times lies in December 2055, beyond what signed 32-bit seconds can hold
    // (January 2038).
    for (const auto t : {kT0, kT0 + std::chrono::milliseconds(999), WallTime{} + seconds(1),
                         kT0 + hours(24 * 365 * 30)}) {
        WallTime back;
        ASSERT_TRUE(parse_utc(format_utc(t), &back)) << format_utc(t);
        EXPECT_EQ(back, t) << format_utc(t);
    }
    EXPECT_EQ(format_utc(kT0), "2026-01-01T00:00:00.000Z");
    // The compact form has no separators in date and time but keeps the milliseconds: 1234 ms
    // after midnight is second 01 and .234.
    EXPECT_EQ(trelllog::compact_utc(kT0 + std::chrono::milliseconds(1234)), "20260101T000001.234Z");
    // Before the epoch the seconds must be rounded down: -1 ms is second -1 plus 999 ms.
    // Truncating towards zero would give second 0 and a negative fraction.
    EXPECT_EQ(format_utc(WallTime{} - std::chrono::milliseconds(1)), "1969-12-31T23:59:59.999Z");
    // The parser takes exactly the form format_utc writes: the milliseconds are required, the
    // separator is a T, nothing may follow the Z, and month and hour must be in range.
    for (const char* bad :
         {"", "2026-01-01T00:00:00Z", "2026-13-01T00:00:00.000Z", "2026-01-01T00:00:00.000Zx",
          "2026-01-01 00:00:00.000Z", "2026-01-01T25:00:00.000Z"}) {
        WallTime t;
        EXPECT_FALSE(parse_utc(bad, &t)) << bad;
    }
}

// A store without a state file is a normal first start: the read succeeds, with exists false and
// no entries. A missing store directory is an error. exists starts out true so that the test sees
// it being cleared.
TEST_F(HealthStore, AMissingFileIsAnEmptyState) {
    HealthState state;
    bool exists = true;
    std::string error;
    EXPECT_TRUE(read_health(_dir, &state, &exists, &error)) << error;
    EXPECT_FALSE(exists);
    EXPECT_TRUE(state.empty());
    EXPECT_FALSE(read_health(_dir + "/nonexistent", &state, &exists, &error));
    EXPECT_NE(error.find("cannot open the store"), std::string::npos) << error;
}

TEST_F(HealthStore, RecordingKeepsOtherTargets) {
    TargetHealth updated;
    std::string error;
    ASSERT_TRUE(record_attempt(_dir, "a", report_of("1.1.1.1", true), kT0, &updated, &error))
        << error;
    ASSERT_TRUE(
        record_attempt(_dir, "", report_of("2.2.2.2", false, {"why"}), kT0, &updated, &error))
        << error;
    ASSERT_TRUE(
        record_attempt(_dir, "", report_of("2.2.2.2", false, {"why"}), kT0, &updated, &error))
        << error;
    EXPECT_EQ(updated.consecutive_failures, 2u);
    const HealthState state = read_state();
    ASSERT_EQ(state.size(), 2u);
    EXPECT_TRUE(state.at("a").last_ok);
    EXPECT_EQ(state.at("2.2.2.2").consecutive_failures, 2u);
    // Nothing but the state, its lock and the run journal is left in the
    // store.
    std::vector<std::string> names = names_in(_dir);
    // names_in promises no order here, so the names are sorted; the expected list is written in
    // sorted order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{kHealthFile, kHealthLock, kRunJournal}));
}

// A whole run over a target list forgets the targets the list no longer
// names; a shard's run only those not tried for kUnlistedKept, as another
// shard may read another list.
TEST_F(HealthStore, TargetsNoLongerListedAreForgotten) {
    const auto day = hours(24);
    // Each case: the entries, by key, with the days since their last
    // attempt; the list; a shard's run or not; the keys left.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> entries;
        std::set<std::string> listed;
        bool shard;
        std::vector<std::string> left;
    };
    // A shard's cut-off falls at exactly 30 days: "b" at 30 days goes, "d" at 29 stays. Being
    // listed outweighs age, so "a" stays at 90 days. A listed name without an entry, such as "z",
    // does not create one. Entries stand in key order, since the results are compared as
    // sequences.
    const std::vector<Case> cases = {
        {"a whole run forgets the unlisted at once",
         {{"a", 0}, {"b", 0}, {"c", 400}},
         {"a"},
         false,
         {"a"}},
        {"every one listed stays", {{"a", 0}, {"b", 90}}, {"a", "b", "z"}, false, {"a", "b"}},
        {"an empty list forgets all", {{"a", 0}}, {}, false, {}},
        {"a shard keeps the unlisted tried lately",
         {{"a", 0}, {"b", 1}, {"c", 29}},
         {"a"},
         true,
         {"a", "b", "c"}},
        {"a shard forgets the unlisted not tried for 30 days",
         {{"a", 90}, {"b", 30}, {"c", 31}, {"d", 29}},
         {"a"},
         true,
         {"a", "d"}},
    };
    for (const auto& c : cases) {
        // The cases share one store, so the last one's file has to go, or its entries would show
        // up in this case.
        unlink(file().c_str());
        TargetHealth updated;
        std::string error;
        // Each entry is aged by recording its attempt that many days before kT0, the same time
        // that forget_unlisted is given below as now.
        for (const auto& [key, days] : c.entries) {
            ASSERT_TRUE(record_attempt(_dir, key, report_of("192.0.2.1", true), kT0 - days * day,
                                       &updated, &error))
                << c.what << ": " << error;
        }
        const std::string before = read_file(file());
        // The stale element shows that the call replaces the list and does not append to it.
        std::vector<std::string> dropped = {"stale"};
        ASSERT_TRUE(forget_unlisted(_dir, c.listed, c.shard, kT0, &dropped, &error))
            << c.what << ": " << error;
        // What should be gone is worked out from the table: the entries not in c.left, in the
        // table's order. In the last case that gives "b" and "c".
        std::vector<std::string> left, gone;
        for (const auto& [key, entry] : read_state()) left.push_back(key);
        for (const auto& [key, days] : c.entries) {
            if (std::find(c.left.begin(), c.left.end(), key) == c.left.end()) gone.push_back(key);
        }
        EXPECT_EQ(left, c.left) << c.what;
        EXPECT_EQ(dropped, gone) << c.what;
        // Nothing dropped: the file is not written again.
        if (gone.empty()) {
            EXPECT_EQ(read_file(file()), before) << c.what;
        }
    }
    // A state that cannot be read is left as it is.
    write_file(file(), "not json");
    std::vector<std::string> dropped;
    std::string error;
    // An empty list in a whole run would normally drop everything. Here it must drop nothing,
    // because the state cannot be parsed.
    EXPECT_FALSE(forget_unlisted(_dir, {}, false, kT0, &dropped, &error));
    EXPECT_NE(error.find("cannot be read as a health state"), std::string::npos) << error;
    EXPECT_EQ(read_file(file()), "not json");
}

// Writers in several processes at once, each with targets of its own and
// one they share: no update is lost.
TEST_F(HealthStore, WritersInSeveralProcessesMerge) {
    // The shared target fails in every attempt, so its count must come to exactly 4 * 25 = 100. If
    // two writers read the same old state and one overwrote the other, it would be lower.
    constexpr int kWriters = 4, kAttempts = 25;
    // Child cannot be copied, hence the pointers. If an assertion ends the test early, destroying
    // the vector kills and reaps the writers already started.
    std::vector<std::unique_ptr<Child>> children;
    for (int w = 0; w < kWriters; ++w) {
        children.push_back(std::make_unique<Child>());
        ASSERT_GE(children.back()->pid(), 0);
        if (children.back()->in_child()) {
            bool all = true;
            for (int i = 0; i < kAttempts; ++i) {
                TargetHealth u;
                std::string error;
                all &= record_attempt(_dir, "own" + std::to_string(w),
                                      report_of("10.0.0." + std::to_string(w), i % 2 == 0), kT0, &u,
                                      &error);
                all &= record_attempt(_dir, "shared", report_of("10.0.0.99", false, {"down"}), kT0,
                                      &u, &error);
            }
            // _exit and not return or exit: a later writer has inherited the Child objects of the
            // earlier ones, with positive pids, and running their destructors here would kill its
            // siblings. It also keeps the child from going on with the rest of the test program.
            _exit(all ? 0 : 1);
        }
    }
    // All the writers must have ended before the state is read, or the counts would not be final.
    for (auto& child : children) {
        const int status = child->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << child->pid();
    }
    const HealthState state = read_state();
    // One entry for each writer's own target and one for the shared target: 4 + 1 = 5.
    ASSERT_EQ(state.size(), static_cast<std::size_t>(kWriters + 1));
    EXPECT_EQ(state.at("shared").consecutive_failures,
              static_cast<unsigned long long>(kWriters * kAttempts));
    for (int w = 0; w < kWriters; ++w) {
        const TargetHealth& e = state.at("own" + std::to_string(w));
        EXPECT_EQ(e.agent, "10.0.0." + std::to_string(w));
        EXPECT_TRUE(e.last_ok) << w;  // the last of its attempts (i = 24) succeeded
        EXPECT_EQ(e.last_failure, kT0) << w;
    }
}

// A writer killed at any moment leaves the old file or the new one, never a
// torn one, and its temporary files are ignored.
TEST_F(HealthStore, AKilledWriterNeverLeavesATornFile) {
    TargetHealth u;
    std::string error;
    // "first" is in the file before any writer starts, so every whole state, old or new, must
    // contain it. That is what the reads below check.
    ASSERT_TRUE(record_attempt(_dir, "first", report_of("a", true), kT0, &u, &error)) << error;
    for (int round = 0; round < 5; ++round) {
        Child writer;
        ASSERT_GE(writer.pid(), 0);
        if (writer.in_child()) {
            // This loop has no end of its own; the parent's SIGKILL stops it. The 200 names in
            // rotation let the file grow, but not without limit.
            for (int i = 0;; ++i) {
                TargetHealth v;
                std::string e;
                record_attempt(_dir, "t" + std::to_string(i % 200), report_of("b", i % 3 == 0), kT0,
                               &v, &e);
            }
        }
        // These reads run while the writer is replacing the file, with a pause of at least a
        // millisecond between them so that they meet different writes.
        for (int reads = 0; reads < 20; ++reads) {
            HealthState state;
            bool exists = false;
            ASSERT_TRUE(read_health(_dir, &state, &exists, &error)) << error;
            EXPECT_TRUE(state.count("first"));
            usleep(1000);
        }
        // The delay before the kill grows from 1 ms to 5 ms over the rounds, so that the writer is
        // struck at different points of its work.
        usleep(static_cast<useconds_t>(1000 * (round + 1)));
        kill(writer.pid(), SIGKILL);
        // kill only sends the signal. Waiting makes sure that the writer is gone before the file
        // is read as it left it.
        writer.wait();
        HealthState state;
        bool exists = false;
        ASSERT_TRUE(read_health(_dir, &state, &exists, &error))
            << "round " << round << ": " << error;
        EXPECT_TRUE(state.count("first"));
    }
    // A temporary file cut short, as a killed writer leaves it, changes
    // nothing for the readers and the next writer.
    write_file(_dir + "/.health.json.tmp-999999-abcdef", "{\"format\": 1, \"targ");
    ASSERT_TRUE(record_attempt(_dir, "after", report_of("c", true), kT0, &u, &error)) << error;
    const HealthState state = read_state();
    EXPECT_TRUE(state.count("first"));
    EXPECT_TRUE(state.count("after"));
}

TEST_F(HealthStore, SymbolicLinksAndOtherFilesAreRefused) {
    const std::string elsewhere = _dir + "/elsewhere.json";
    TargetHealth u;
    std::string error;
    ASSERT_TRUE(record_attempt(_dir, "x", report_of("a", true), kT0, &u, &error)) << error;
    // The state moves aside so that the links below lead to a valid one. A refusal then comes from
    // the link itself, not from bad content behind it, and the unchanged bytes show that nothing
    // was written through it.
    ASSERT_EQ(rename(file().c_str(), elsewhere.c_str()), 0);
    const std::string before = read_file(elsewhere);
    // (what is made at the state's or the lock's name, words of the error)
    struct Case {
        const char* name;
        bool directory;
        const char* words;
    };
    for (const Case& c : {Case{kHealthFile, false, "health.json is a symbolic link; refused"},
                          Case{kHealthLock, false, "health.lock is a symbolic link; refused"},
                          Case{kHealthFile, true, "health.json is not a regular file"}}) {
        const std::string at = _dir + "/" + c.name;
        unlink(at.c_str());  // the lock of an earlier write
        if (c.directory) {
            ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
        } else {
            ASSERT_EQ(symlink("elsewhere.json", at.c_str()), 0);
        }
        error.clear();
        EXPECT_FALSE(record_attempt(_dir, "y", report_of("b", false), kT0, &u, &error)) << c.name;
        EXPECT_NE(error.find(c.words), std::string::npos) << c.name << ": " << error;
        // Reading is tried only where the state's own name is taken; for the lock the test covers
        // the writer alone.
        if (std::string(c.name) == kHealthFile) {
            HealthState state;
            bool exists = false;
            error.clear();
            EXPECT_FALSE(read_health(_dir, &state, &exists, &error)) << c.name;
            EXPECT_NE(error.find(c.words), std::string::npos) << c.name << ": " << error;
        }
        EXPECT_EQ(read_file(elsewhere), before) << c.name;
        // The next case needs the name free, and TearDown's unlink could not remove a directory.
        if (c.directory) {
            rmdir(at.c_str());
        } else {
            unlink(at.c_str());
        }
    }
}

// An empty file is not the same as a missing one: the missing file reads as an empty state, the
// empty file is refused like any other broken text. Even a successful attempt must not overwrite
// it, so that its content is kept.
TEST_F(HealthStore, AnUnreadableStateIsReportedAndLeftAsItIs) {
    for (const std::string text : {"", "not json", "{\"format\": 1, \"targets\": {\"a\": {"}) {
        write_file(file(), text);
        TargetHealth u;
        std::string error;
        EXPECT_FALSE(record_attempt(_dir, "x", report_of("a", true), kT0, &u, &error)) << text;
        EXPECT_NE(error.find("cannot be read as a health state"), std::string::npos) << error;
        EXPECT_NE(error.find("left as it is"), std::string::npos) << error;
        EXPECT_EQ(read_file(file()), text);
        HealthState state;
        bool exists = false;
        EXPECT_FALSE(read_health(_dir, &state, &exists, &error)) << text;
    }
}

// A full filesystem: the write fails and the old state stays whole.
TEST_F(HealthStore, AFullFilesystemKeepsTheOldState) {
    const std::string mnt = _dir + "/small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    // Mounting needs privileges that a test machine may not grant. The test is then skipped, not
    // failed, after its directory is removed.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
        rmdir(mnt.c_str());
        GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
    }
    TargetHealth u;
    std::string error;
    // The old state has to be stored while there is still room; its bytes are the yardstick after
    // the failed write.
    ASSERT_TRUE(record_attempt(mnt, "kept", report_of("a", true), kT0, &u, &error)) << error;
    const std::string before = read_file(mnt + "/" + kHealthFile);
    {
        // The inner scope closes the file before the writes that are to fail. The loop's condition
        // is the write itself, so it ends when the filesystem takes no more.
        std::ofstream fill(mnt + "/fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size())) {
        }
    }
    // Enough new targets that the text needs blocks the disk has not got.
    bool failed = false;
    // The bound of 64 only keeps the loop finite should no write ever fail; the check after it
    // then reports that.
    for (int i = 0; i < 64 && !failed; ++i) {
        failed =
            !record_attempt(mnt, "new" + std::to_string(i), report_of("b", true), kT0, &u, &error);
    }
    EXPECT_TRUE(failed);
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    HealthState state;
    bool exists = false;
    EXPECT_TRUE(read_health(mnt, &state, &exists, &error)) << error;
    EXPECT_TRUE(state.count("kept"));
    // The bytes were taken before the disk was filled, so not one of the new targets may have been
    // stored.
    EXPECT_EQ(read_file(mnt + "/" + kHealthFile), before);
    // No temporary file is left behind.
    for (const auto& n : names_in(mnt)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
    // Unlike the detaching unmount in TearDown, a plain one fails while a file on the mount is
    // still open. So this also shows that the calls above left no descriptor open.
    EXPECT_EQ(umount(mnt.c_str()), 0);
    rmdir(mnt.c_str());
}

TEST(HealthStatus, RowsAndExitCodes) {
    const WallTime now = kT0 + hours(100);
    // Every entry was last tried a minute before now, so a stale verdict can only come from
    // last_success.
    const auto entry = [&](bool ok, WallTime success, const char* reason) {
        TargetHealth e;
        e.agent = "agent";
        e.last_ok = ok;
        e.last_attempt = now - minutes(1);
        e.last_success = success;
        e.last_failure_reason = reason;
        e.consecutive_failures = ok ? 0 : 2;
        return e;
    };
    struct Row {
        const char* target;
        Verdict verdict;
        std::string reason;
    };
    struct Case {
        const char* what;
        HealthState state;
        std::vector<Row> rows;
        int code;
    };
    // Rows come out failing first, then stale, then ok, and any row that is not ok makes the exit
    // code 1, as does an empty state. The limit is inclusive: a success exactly 26 hours old is
    // still ok, one second more is stale. A stale row says "no success within 1d2h" (24 h + 2 h)
    // in place of the entry's old reason, and a success in the future counts as fresh.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, 1},
        {"all fresh",
         {{"a", entry(true, now - hours(1), "")}, {"b", entry(true, now - hours(26), "")}},
         {{"a", Verdict::Ok, ""}, {"b", Verdict::Ok, ""}},
         0},
        {"a failure first",
         {{"a", entry(true, now - hours(1), "")}, {"b", entry(false, now - hours(2), "down")}},
         {{"b", Verdict::Failing, "down"}, {"a", Verdict::Ok, ""}},
         1},
        {"stale after 26h",
         {{"a", entry(true, now - hours(26) - seconds(1), "old")},
          {"b", entry(true, now, "")},
          {"c", entry(false, WallTime{}, "never up")}},
         {{"c", Verdict::Failing, "never up"},
          {"a", Verdict::Stale, "no success within 1d2h"},
          {"b", Verdict::Ok, ""}},
         1},
        {"a success ahead of the clock",
         {{"a", entry(true, now + hours(1), "")}},
         {{"a", Verdict::Ok, ""}},
         0},
    };
    for (const auto& c : cases) {
        const auto rows = status_rows(c.state, now, hours(26));
        ASSERT_EQ(rows.size(), c.rows.size()) << c.what;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].target, c.rows[i].target) << c.what << " row " << i;
            EXPECT_EQ(rows[i].verdict, c.rows[i].verdict) << c.what << " row " << i;
            EXPECT_EQ(rows[i].reason, c.rows[i].reason) << c.what << " row " << i;
        }
        EXPECT_EQ(status_exit_code(rows), c.code) << c.what;
    }
    EXPECT_STREQ(verdict_name(Verdict::Failing), "failing");
    EXPECT_STREQ(verdict_name(Verdict::Stale), "stale");
    EXPECT_STREQ(verdict_name(Verdict::Ok), "ok");
}

TEST(HealthStatus, AgesAndDurations) {
    // An age shows at most its two largest units and drops the rest without rounding: 86399 s is
    // 23h59m, not 1d. A unit of zero is left out, and a negative age, from a clock that was set
    // back, becomes 0s.
    const std::vector<std::pair<long long, std::string>> ages = {
        {-5, "0s"},     {0, "0s"},       {42, "42s"},          {60, "1m"},
        {725, "12m5s"}, {3600, "1h"},    {11520, "3h12m"},     {86399, "23h59m"},
        {86400, "1d"},  {97200, "1d3h"}, {400 * 86400, "400d"}};
    for (const auto& [secs, text] : ages) EXPECT_EQ(format_age(seconds(secs)), text) << secs;

    // A bare number is taken as seconds, and units add up: 1h30m15s is 3600 + 1800 + 15 = 5415.
    // 3650 days is the longest that kMaxAgeBounds lets through; 3651 is refused below.
    const std::vector<std::pair<std::string, long long>> good = {
        {"26h", 93600}, {"90m", 5400},      {"1d12h", 129600},         {"45s", 45},
        {"3600", 3600}, {"1h30m15s", 5415}, {"3650d", 3650LL * 86400}, {"1w", 604800}};
    for (const auto& [text, secs] : good) {
        long long out = 0;
        EXPECT_TRUE(parse_duration(text, kMaxAgeBounds, &out)) << text;
        EXPECT_EQ(out, secs) << text;
    }
    // Units must go from large to small, each at most once, and once a unit is used every number
    // needs one: "3600" is fine, "1h30" is not. Zero, signs, fractions and spaces are refused, and
    // so is a number too large for a long long.
    for (const char* bad : {"", "0", "0h", "h", "1x", "-1h", "1h1h", "30m1h", "1h30", "1.5h",
                            "3651d", "99999999999999999999", " 1h"}) {
        long long out = 0;
        EXPECT_FALSE(parse_duration(bad, kMaxAgeBounds, &out)) << bad;
    }
}

// What a run records: a state it cannot write fails the run, once named.
TEST_F(HealthStore, ARunWhoseStateCannotBeWrittenFails) {
    // The link leads nowhere, and still the error speaks of a link and not of a missing file: the
    // name itself is examined, not what it points to.
    ASSERT_EQ(symlink("/nonexistent", file().c_str()), 0);
    RunRecord record(_dir, "");
    testing::internal::CaptureStderr();
    record.target_done("a", report_of("1.1.1.1", true, {}, 2));
    record.target_done("b", report_of("2.2.2.2", true, {}, 2));
    const int code = record.finish(0, 1.0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    // Both targets fail to be recorded, but the whole text is compared, so exactly one line, for
    // the first of them, may be printed. The run that would have ended with 0 ends with 1.
    EXPECT_EQ(
        err, "trell: health state of a not recorded: " + file() + " is a symbolic link; refused\n");
    // A failed run stays failed, a stopped one keeps its code.
    RunRecord again(_dir, "");
    testing::internal::CaptureStderr();
    again.target_done("a", report_of("1.1.1.1", true));
    // Only a code of 0 is raised to 1 by the failed recording; 143 comes back unchanged.
    EXPECT_EQ(again.finish(143, 1.0), 143);
    // Ends the capture begun above; the text is dropped, as its wording was checked before.
    testing::internal::GetCapturedStderr();

    unlink(file().c_str());
    RunRecord fine(_dir, "");
    fine.target_done("a", report_of("1.1.1.1", true));
    EXPECT_EQ(fine.finish(0, 1.0), 0);
    // Good recording does not mend a run that failed for another reason: 0 stays 0, and 1 stays 1.
    EXPECT_EQ(fine.finish(1, 1.0), 1);
    EXPECT_TRUE(read_state().count("a"));
}

}  // namespace
}  // namespace trell
