// The outbox's mark and the catch-up of listen --publish at start: what
// lies beyond the mark is queued again, a document whose trap-log line is
// there gets its missing index line, and after an unclean stop the
// documents of traps stopped before their line are removed.
#include "platform/trell/listen/stream_catch_up.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/store/store_index.h"
#include "platform/store/trap_log.h"
#include "platform/trell/publish/nats_publisher.h"
#include "test_files.h"

namespace {

using test_files::read_file;
using test_files::write_file;

// A free port nothing answers on: the publisher keeps what it queues.
constexpr char kNowhere[] = "nats://127.0.0.1:1";

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(StreamMark, TextRoundTrips) {
    trell::StreamMark m;
    m.traps = {65024, 11072259, 67964};
    m.index = {65024, 11072262, 64066};
    m.queued_at = 1798774558065;
    m.pid = 23173;
    m.sequence = 200;
    m.time = 1798774558066;
    m.clean = true;
    trell::StreamMark back;
    ASSERT_TRUE(trell::parse_mark(trell::mark_text(m), &back));
    EXPECT_EQ(trell::mark_text(back), trell::mark_text(m));
    EXPECT_EQ(back.traps.size, 67964u);
    EXPECT_EQ(back.index.inode, 11072262u);
    EXPECT_EQ(back.pid, 23173);
    EXPECT_TRUE(back.clean);
}

TEST(StreamMark, WhatIsNoMarkIsRefused) {
    const std::string good = trell::mark_text(trell::StreamMark());
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "queued up to here\n"},
        {"an array", "[1,2]\n"},
        {"no traps", R"({"index":{"device":1,"inode":2,"size":3},"queued_at":0,"pid":1,)"
                     R"("sequence":0,"time":0,"clean":false})"},
        {"a size that is text",
         R"({"traps":{"device":1,"inode":2,"size":"3"},"index":{"device":1,"inode":2,"size":3},)"
         R"("queued_at":0,"pid":1,"sequence":0,"time":0,"clean":false})"},
        {"no clean", good.substr(0, good.find(",\"index\"")) + "}"},
    };
    for (const auto& c : cases) {
        trell::StreamMark m;
        EXPECT_FALSE(trell::parse_mark(c.text, &m)) << c.label;
    }
    trell::StreamMark m;
    EXPECT_TRUE(trell::parse_mark(good, &m));
}

class CatchUpTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh(); }
    void TearDown() override {
        for (const auto& dir : made) std::filesystem::remove_all(dir);
    }

    // A new empty store, the index's.
    void fresh() {
        char dir[] = "/tmp/trell-catch-up-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        store = dir;
        made.push_back(store);
        std::string error;
        ASSERT_TRUE(trellcollect::set_directory(store));
        ASSERT_TRUE(trell::open_store_index(store, &error)) << error;
        // The shard of this hour, as the listener's documents go.
        const std::time_t t = std::time(nullptr);
        struct tm tm;
        gmtime_r(&t, &tm);
        char rel[64];
        std::strftime(rel, sizeof rel, "traps/%Y%m%d%H/3f", &tm);
        shard = rel;
        std::filesystem::create_directories(store + "/" + shard);
    }

    // A document of the shard named by process `pid` with `sequence`.
    std::string document(long pid, unsigned long sequence) {
        const std::string path = shard + "/cisco-127.0.0.1-20270101T031040.123Z-" +
                                 std::to_string(pid) + "-" + std::to_string(sequence) + ".xml";
        write_file(store + "/" + path, "<QOR_SW ipaddress=\"127.0.0.1\" >" + path + "</QOR_SW>\n");
        return path;
    }
    static std::string line(int n, const std::string& path) {
        nlohmann::ordered_json j;
        j["id"] = "0123456789abcdef-" + std::to_string(n);
        j["time"] = "2027-01-01T03:10:40.123Z";
        j["sender"] = "127.0.0.1";
        j["trap_oid"] = ".1.3.6.1.6.3.1.1.5.3";
        if (!path.empty()) j["document"] = path;
        return j.dump() + "\n";
    }
    bool exists(const std::string& path) const {
        struct stat st;
        return stat((store + "/" + path).c_str(), &st) == 0;
    }
    std::vector<trell::IndexEntry> index() const {
        std::vector<trell::IndexEntry> entries;
        std::string error;
        EXPECT_TRUE(trell::read_store_index(store, &entries, &error)) << error;
        return entries;
    }

    std::string store, shard;
    std::vector<std::string> made;
};

// Lines before the mark, lines beyond it (their documents indexed or not,
// a repeat count, a last line cut short) and documents named before and
// after the mark, by the marked process and another.
TEST_F(CatchUpTest, WhatLiesBeyondTheMarkIsQueuedAndWhatACrashLeftIsSettled) {
    const long pid = 4242;
    const struct {
        const char* label;
        bool clean;
        uint64_t removed;
    } cases[] = {{"after a crash", false, 1}, {"after a clean stop", true, 0}};
    for (const auto& c : cases) {
        fresh();
        const std::string before = document(pid, 3);  // its line before the mark
        const std::string indexed = document(pid, 5);
        const std::string unindexed = document(pid, 6);
        const std::string unlogged = document(pid, 7);  // no line
        const std::string other = document(pid + 1, 9);
        write_file(store + "/traps.jsonl", line(1, before) + line(2, ""));
        trell::StreamMark mark;
        mark.traps = trell::mark_file(store, "traps.jsonl");
        mark.index = trell::mark_file(store, "index.jsonl");
        mark.queued_at = mark.time = now_ms();
        mark.pid = pid;
        mark.sequence = 4;
        mark.clean = c.clean;
        // Beyond the mark: two traps, a repeat count, a line cut short; the
        // first trap's index line written, the second's not.
        write_file(store + "/traps.jsonl",
                   read_file(store + "/traps.jsonl") + line(3, indexed) + line(4, unindexed) +
                       "{\"time\":\"2027-01-01T03:10:41.000Z\",\"repeat_of\":"
                       "\"0123456789abcdef-3\",\"repeats\":2}\n" +
                       "{\"id\":\"0123456789abcdef-9\",\"time\"");
        trellcollect::Outcome o;
        o.kind = "cisco";
        o.path = store + "/" + indexed;
        o.sha256 = std::string(64, 'a');
        ASSERT_EQ(trell::append_index_line(o), "");

        std::string error;
        auto publisher = trell::Publisher::start({kNowhere, "lab", store}, &error);
        ASSERT_NE(publisher, nullptr) << error;
        const trell::CatchUp done = trell::catch_up(store, mark, publisher.get());
        EXPECT_EQ(done.lines, 3u) << c.label;
        EXPECT_EQ(done.documents, 2u) << c.label;
        EXPECT_EQ(done.indexed, 1u) << c.label;
        EXPECT_EQ(done.not_queued, 0u) << c.label;
        EXPECT_EQ(done.removed, c.removed) << c.label;
        EXPECT_EQ(publisher->counters().pending, 5u) << c.label;
        EXPECT_EQ(exists(unlogged), c.clean) << c.label;
        for (const auto& kept : {before, indexed, unindexed, other})
            EXPECT_TRUE(exists(kept)) << c.label << ": " << kept;
        // The document that lacked its index line has it, once.
        const auto entries = index();
        ASSERT_EQ(entries.size(), 2u) << c.label;
        EXPECT_EQ(entries.back().path, unindexed) << c.label;
        EXPECT_EQ(entries.back().kind, "trap") << c.label;
        EXPECT_EQ(entries.back().agent, "127.0.0.1") << c.label;
        EXPECT_NE(trell::catch_up_text(done).find("3 trap-log lines and 2 documents"),
                  std::string::npos)
            << trell::catch_up_text(done);
    }
}

// A trap log rewritten since the mark (a prune): its lines from ten
// minutes before the mark on are taken as beyond it.
TEST_F(CatchUpTest, ARewrittenTrapLogIsTakenFromTenMinutesBeforeTheMark) {
    trell::StreamMark mark;
    mark.traps = {1, 1, 1 << 20};  // no file of this store
    mark.queued_at = mark.time = now_ms();
    mark.clean = true;
    const auto at = [&](int64_t ms) {
        return trell::iso_time(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
    };
    const struct {
        const char* label;
        int64_t before_mark_ms;
        bool taken;
    } lines[] = {{"an hour before", 3600 * 1000, false},
                 {"eleven minutes before", 11 * 60 * 1000, false},
                 {"nine minutes before", 9 * 60 * 1000, true},
                 {"after", -1000, true}};
    std::string text;
    uint64_t taken = 0;
    for (const auto& l : lines) {
        text += "{\"time\":\"" + at(mark.queued_at - l.before_mark_ms) + "\",\"repeat_of\":\"" +
                l.label + "\",\"repeats\":2}\n";
        taken += l.taken ? 1 : 0;
    }
    // A trap of nine minutes before, its index line before the index's
    // mark: queued again with its document, not indexed twice.
    const std::string indexed = document(4242, 1);
    trellcollect::Outcome o;
    o.kind = "cisco";
    o.path = store + "/" + indexed;
    o.sha256 = std::string(64, 'a');
    ASSERT_EQ(trell::append_index_line(o), "");
    mark.index = trell::mark_file(store, "index.jsonl");
    nlohmann::ordered_json trap = nlohmann::ordered_json::parse(line(1, indexed));
    trap["time"] = at(mark.queued_at - 9 * 60 * 1000);
    text += trap.dump() + "\n";
    ++taken;
    write_file(store + "/traps.jsonl", text);
    std::string error;
    auto publisher = trell::Publisher::start({kNowhere, "lab", store}, &error);
    ASSERT_NE(publisher, nullptr) << error;
    const trell::CatchUp done = trell::catch_up(store, mark, publisher.get());
    EXPECT_EQ(done.lines, taken);
    EXPECT_EQ(done.documents, 1u);
    EXPECT_EQ(done.indexed, 0u);
    EXPECT_EQ(index().size(), 1u);
    EXPECT_EQ(publisher->counters().pending, taken + 1);
}

}  // namespace
