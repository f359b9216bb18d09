// The stream publisher's outbox: messages written, read back, left for the
// next start, cut short by a crash, and removed once sent.
#include "platform/trell/publish/nats_outbox.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the outbox through real files in a temporary store made afresh for each test. Messages
// are put under names the outbox hands back, read by those names and removed, and a second outbox
// opened on the same store stands for the next start. The tests look into the outbox directory
// itself to see that removing the last message also removes its file, and they damage or plant
// files there to check what list still offers.
std::string make_store() {
    char dir[] = "/tmp/trell-outbox-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
}

// Names starting with a dot are skipped, which drops "." and "..". A directory that can't be
// opened also gives an empty list.
std::vector<std::string> files(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return out;
}

trell::OutboxMessage message(int n) {
    trell::OutboxMessage m;
    m.subject = "lab.trap";
    m.id = "id-" + std::to_string(n);
    if (n % 2 == 0) m.headers = {{"Trell-Path", "a-" + std::to_string(n) + ".xml"}};
    // The explicit length 16 carries the NUL and the text after it into the string; without it the
    // literal would stop at "line". The number follows, so message(3) ends in "NUL 3".
    m.data = std::string("line\0with a NUL ", 16) + std::to_string(n);
    return m;
}

void expect_same(const trell::OutboxMessage& got, const trell::OutboxMessage& want, int n) {
    EXPECT_EQ(got.subject, want.subject) << n;
    EXPECT_EQ(got.id, want.id) << n;
    EXPECT_EQ(got.headers, want.headers) << n;
    EXPECT_EQ(got.data, want.data) << n;
}

class OutboxTest : public ::testing::Test {
  protected:
    void SetUp() override { store = make_store(); }
    void TearDown() override { std::system(("rm -rf " + store).c_str()); }
    // A failed open is recorded but does not stop the test, and the outbox is returned either way.
    std::unique_ptr<trell::Outbox> open() {
        auto box = std::make_unique<trell::Outbox>();
        std::string error;
        EXPECT_TRUE(box->open(store, &error)) << error;
        return box;
    }
    std::string store;
};

TEST_F(OutboxTest, MessagesReadBackAndTheSegmentGoesOnceAllAreSent) {
    auto box = open();
    EXPECT_TRUE(box->list().empty());
    std::vector<std::string> names;
    for (int n = 0; n < 5; ++n) {
        std::string name, error;
        ASSERT_TRUE(box->put(message(n), &name, &error)) << error;
        names.push_back(name);
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (int n = 0; n < 5; ++n) {
        trell::OutboxMessage got;
        ASSERT_TRUE(box->read(names[n], &got)) << names[n];
        expect_same(got, message(n), n);
    }
    // Five messages share one file, so a name must tell apart records within a segment.
    EXPECT_EQ(files(store + "/outbox").size(), 1u);
    for (const auto& name : names) box->remove(name);
    EXPECT_TRUE(files(store + "/outbox").empty());
    // A name is no longer readable once its message is removed.
    trell::OutboxMessage got;
    EXPECT_FALSE(box->read(names[0], &got));
}

TEST_F(OutboxTest, WhatIsNotSentWaitsForTheNextStartInOrder) {
    std::vector<std::string> first;
    {
        auto box = open();
        box->list();
        for (int n = 0; n < 6; ++n) {
            std::string name, error;
            ASSERT_TRUE(box->put(message(n), &name, &error)) << error;
            first.push_back(name);
        }
        // Removing 1 and 4 leaves gaps inside the run, so the next start must skip single records
        // and keep the rest in order: 0, 2, 3, 5.
        box->remove(first[1]);
        box->remove(first[4]);
    }
    auto box = open();
    const std::vector<std::string> names = box->list();
    const std::vector<int> want = {0, 2, 3, 5};
    ASSERT_EQ(names.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        trell::OutboxMessage got;
        ASSERT_TRUE(box->read(names[i], &got)) << names[i];
        expect_same(got, message(want[i]), want[i]);
    }
    for (const auto& name : names) box->remove(name);
    EXPECT_TRUE(files(store + "/outbox").empty());
}

TEST_F(OutboxTest, ARecordCutShortOrSpoiledEndsItsSegment) {
    // (case, what is done to the segment's end): the whole records before
    // it are read back, nothing after.
    struct Case {
        const char* name;
        std::size_t keep_cut;  // octets of the last record cut off
        bool spoil;            // a byte of the last record's contents changed
    };
    const std::vector<Case> cases = {
        {"the header cut", 1000, false},
        {"the contents cut", 3, false},
        {"the contents spoiled", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the outbox directory goes, so each case starts without the segments of the one
        // before.
        std::system(("rm -rf " + store + "/outbox").c_str());
        std::string segment;
        off_t last = 0;
        {
            auto box = open();
            box->list();
            for (int n = 0; n < 3; ++n) {
                std::string name, error;
                ASSERT_TRUE(box->put(message(n), &name, &error)) << error;
                // A name is the segment's file name, a colon and a decimal offset. The loop
                // overwrites both values, so they end up describing the third message; the damage
                // below counts on all three sharing one segment.
                segment = name.substr(0, name.rfind(':'));
                last = std::stoll(name.substr(name.rfind(':') + 1));
            }
        }
        const std::string path = store + "/outbox/" + segment;
        std::string text;
        {
            std::ifstream in(path, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Flipping one bit keeps the file's length, so the fault can't be noticed by size alone.
        if (c.spoil) text[text.size() - 1] ^= 1;
        // The cut is capped so that at least one octet remains past the last offset. A keep_cut of
        // 3 takes three octets off a longer record, and 0 takes none.
        const std::size_t cut =
            std::min(c.keep_cut, text.size() - static_cast<std::size_t>(last) - 1);
        text.resize(text.size() - cut);
        if (c.keep_cut == 1000) text.resize(static_cast<std::size_t>(last) + 5);
        // The temporary stream is flushed and closed at the end of this statement, before the
        // outbox is opened again.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        auto box = open();
        const auto names = box->list();
        ASSERT_EQ(names.size(), 2u);
        for (int n = 0; n < 2; ++n) {
            trell::OutboxMessage got;
            ASSERT_TRUE(box->read(names[n], &got));
            expect_same(got, message(n), n);
        }
    }
}

TEST_F(OutboxTest, WritersSideBySideEachGetTheirOwn) {
    auto box = open();
    box->list();
    constexpr int kThreads = 8, kEach = 200;
    // Sized before the threads start, and each thread appends only to its own entry, so the names
    // need no lock.
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string name, error;
                // A failed put is not reported here; it shows after the join as a count below
                // kEach. Message numbers don't overlap: thread 3, item 5 is 3 * 200 + 5 = 605.
                if (box->put(message(t * kEach + i), &name, &error)) names[t].push_back(name);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(names[t].size(), static_cast<std::size_t>(kEach)) << t;
        for (int i = 0; i < kEach; ++i) {
            trell::OutboxMessage got;
            ASSERT_TRUE(box->read(names[t][i], &got));
            expect_same(got, message(t * kEach + i), t * kEach + i);
            all.insert(names[t][i]);
        }
    }
    // The set drops duplicates, so 1600 entries prove that no two puts got the same name.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& name : all) box->remove(name);
    EXPECT_TRUE(files(store + "/outbox").empty());
}

TEST_F(OutboxTest, AMessageFileOfAnEarlierVersionIsSentToo) {
    auto box = open();
    // Planted after open, so list has to find it in the directory. The file holds one message: a
    // JSON line with subject, ID and headers, a newline, then the data. Its name is the bare file
    // name, with no colon and offset.
    std::ofstream(store + "/outbox/00000000000000000001-1-1.msg", std::ios::binary)
        << R"({"subject":"lab.trap","id":"old","headers":[["K","V"]]})"
        << "\nthe line";
    const auto names = box->list();
    ASSERT_EQ(names, std::vector<std::string>{"00000000000000000001-1-1.msg"});
    trell::OutboxMessage got;
    ASSERT_TRUE(box->read(names[0], &got));
    EXPECT_EQ(got.id, "old");
    EXPECT_EQ(got.data, "the line");
    EXPECT_EQ(got.headers, (std::vector<std::pair<std::string, std::string>>{{"K", "V"}}));
    box->remove(names[0]);
    EXPECT_TRUE(files(store + "/outbox").empty());
}

}  // namespace
