// The trap journal on real files: its records read back whole or found
// torn wherever they are cut or changed, one group written for many
// commits at once, tickets settled a group or more at a time, and a start
// that cuts a torn tail and writes again what the trap log lacks.
#include "platform/store/journal/trap_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/store/journal/journal_record.h"
#include "platform/store/trellcollect.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

// Tests the journal at two levels: single records in memory, and a TrapJournal working in a fresh
// folder. This function gives the same entry for the same n, so a test can compare what it reads
// back with a new entry(n) and need not keep the original. The folder tests open a journal first,
// then either commit, which returns an error text, or submit a ticket that a settler receives
// later. The last one leaves a journal without closing it, damages its segment and opens it again
// to see what is repaired.
trell::JournalEntry entry(int n) {
    trell::JournalEntry e;
    e.log_line = "{\"id\":\"run-" + std::to_string(n) + "\",\"time\":\"t\"}\n";
    trell::JournalDocument d;
    d.path = "traps/2026122211/3f/doc-" + std::to_string(n) + ".xml";
    d.index_line = "{\"path\":\"" + d.path + "\"}\n";
    d.bytes = std::make_shared<const std::string>("<QOR_SW n=\"" + std::to_string(n) + "\"/>\n");
    e.documents.push_back(d);
    return e;
}

TEST(JournalRecord, ReadsBackWholeAndFindsEveryCutAndChangeTorn) {
    std::string octets;
    trell::append_journal_record(entry(7), &octets);
    trell::JournalEntry back;
    std::size_t used = 0;
    ASSERT_EQ(trell::read_journal_record(octets.data(), octets.size(), &back, &used),
              trell::RecordRead::Whole);
    EXPECT_EQ(used, octets.size());
    EXPECT_EQ(back.log_line, entry(7).log_line);
    ASSERT_EQ(back.documents.size(), 1u);
    EXPECT_EQ(back.documents[0].path, entry(7).documents[0].path);
    EXPECT_EQ(back.documents[0].index_line, entry(7).documents[0].index_line);
    EXPECT_EQ(*back.documents[0].bytes, *entry(7).documents[0].bytes);
    // No octets at all is End, not Torn; this is how a reader tells a finished segment from a
    // damaged one, and why the cuts below start at 1.
    EXPECT_EQ(trell::read_journal_record(octets.data(), 0, &back, &used), trell::RecordRead::End);
    for (std::size_t cut = 1; cut < octets.size(); ++cut) {
        EXPECT_EQ(trell::read_journal_record(octets.data(), cut, &back, &used),
                  trell::RecordRead::Torn)
            << "cut to " << cut << " octets";
    }
    for (std::size_t at = 0; at < octets.size(); ++at) {
        std::string changed = octets;
        // The exclusive or flips one bit, so the octet differs whatever it held. The loop covers
        // the whole record, so damage to any part of it must be noticed.
        changed[at] = static_cast<char>(changed[at] ^ 0x40);
        EXPECT_EQ(trell::read_journal_record(changed.data(), changed.size(), &back, &used),
                  trell::RecordRead::Torn)
            << "octet " << at << " changed";
    }
}

TEST(JournalRecord, Crc32IsTheIeeeOne) {
    // (text, its CRC-32 as zlib gives it)
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"", 0x00000000u}, {"a", 0xe8b7be43u}, {"123456789", 0xcbf43926u}};
    for (const auto& [text, crc] : cases)
        EXPECT_EQ(trell::crc32_of(text.data(), text.size()), crc) << "\"" << text << "\"";
}

class TrapJournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = test_files::temp_dir("trap-journal");
        // The store's folder is set by a free function and not on an object of the fixture, so
        // each test has to point it at its own folder.
        ASSERT_TRUE(trellcollect::set_directory(dir));
    }
    void TearDown() override { fs::remove_all(dir); }

    // Lists the segments anew on each call, so a test sees the folder as it is at that moment.
    std::vector<trell::JournalSegment> segments() const { return trell::journal_segments(dir); }

    std::string dir;
};

TEST_F(TrapJournalTest, CommitsAtOnceShareGroupsAndEachIsOnDisk) {
    trell::TrapJournal journal;
    trell::JournalRecovery recovered;
    std::string error;
    ASSERT_TRUE(journal.open(dir, {}, &recovered, &error)) << error;
    constexpr int kThreads = 16, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&journal, t] {
            // The numbers t * 50 + i run from 0 to 799 without repeats. An empty text from commit
            // means success.
            for (int i = 0; i < kEach; ++i) EXPECT_EQ(journal.commit(entry(t * kEach + i)), "");
        });
    }
    for (auto& t : threads) t.join();
    // Fewer rounds than the 800 commits means that at least one round served several of them.
    EXPECT_LT(journal.rounds(), static_cast<std::size_t>(kThreads * kEach));
    ASSERT_EQ(segments().size(), 1u);
    const std::string data = read_file(dir + "/" + segments()[0].relative());
    std::size_t at = 0, records = 0;
    trell::JournalEntry e;
    std::size_t used = 0;
    // Walks the segment record by record, moving on by the octets each one used. The loop ends on
    // End and on Torn alike, so the check that at reached the end of the data is what shows there
    // was no torn tail.
    while (trell::read_journal_record(data.data() + at, data.size() - at, &e, &used) ==
           trell::RecordRead::Whole) {
        at += used;
        ++records;
    }
    EXPECT_EQ(at, data.size());
    EXPECT_EQ(records, static_cast<std::size_t>(kThreads * kEach));
}

namespace {

// A ticket names its submitter and its place in that submitter's order.
struct Numbered : trell::JournalTicket {
    int thread = 0, n = 0;
};

// Records every settle: each ticket once, and that its record is on
// disk by then (the segment holds its line).
class RecordingSettler : public trell::JournalSettler {
  public:
    explicit RecordingSettler(std::string dir) : _dir(std::move(dir)) {}

    void settle(const std::string& why,
                std::vector<std::unique_ptr<trell::JournalTicket>>* tickets) override {
        // The segments are read before the tickets are looked at, so a line found here was already
        // in the file when the settler was called for its ticket.
        std::string written;
        for (const auto& s : trell::journal_segments(_dir))
            written += read_file(_dir + "/" + s.relative());
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        for (auto& ticket : *tickets) {
            // The cast holds because this test submits no other kind of ticket.
            const auto& t = static_cast<const Numbered&>(*ticket);
            // The same formula as at the submit, unique while n stays below 1000: thread 3 and n
            // 42 give 3042.
            const int id = t.thread * 1000 + t.n;
            if (!why.empty()) failures.push_back("ticket " + std::to_string(id) + ": " + why);
            // The searched line has a quote right after the number, so entry 42 is not found by
            // mistake inside the line of entry 420.
            if (written.find(entry(id).log_line) == std::string::npos)
                failures.push_back("ticket " + std::to_string(id) + " settled before on disk");
            order[t.thread].push_back(t.n);
        }
        // Added after the whole batch has been checked. It is atomic because the submitting
        // threads read it without the mutex.
        settled += tickets->size();
    }

    std::mutex mutex;
    std::size_t calls = 0;
    std::atomic<std::size_t> settled{0};
    std::map<int, std::vector<int>> order;
    std::vector<std::string> failures;

  private:
    std::string _dir;
};

}  // namespace

TEST_F(TrapJournalTest, TicketsSettleOnceEachInOrderAfterTheirGroupAndWaitForRoom) {
    // (case, entries unsettled at most)
    const std::vector<std::pair<const char*, std::size_t>> cases = {{"the default", 2048},
                                                                    {"room for 3", 3}};
    for (const auto& [name, most] : cases) {
        SCOPED_TRACE(name);
        // Both cases use the same entry numbers, so what the first one left under traps is removed
        // before the second starts.
        fs::remove_all(dir + "/traps");
        RecordingSettler settler(dir);  // outlives the journal
        trell::TrapJournal journal;
        trell::TrapJournal::Options options;
        options.most_unsettled = most;
        std::string error;
        ASSERT_TRUE(journal.open(dir, options, nullptr, &error)) << error;
        constexpr int kThreads = 8, kEach = 100;
        std::atomic<std::size_t> submitted{0};
        std::atomic<bool> over{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    auto ticket = std::make_unique<Numbered>();
                    ticket->thread = t;
                    ticket->n = i;
                    journal.submit(entry(t * 1000 + i), std::move(ticket), &settler);
                    // Never more unsettled than room was left for.
                    if (++submitted - settler.settled.load() > most) over = true;
                }
            });
        }
        for (auto& t : threads) t.join();
        // Waits for the tickets still unsettled; only after this can the settler's fields be read
        // without its mutex.
        journal.drain();
        EXPECT_FALSE(over);
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(settler.failures.empty()) << settler.failures.front();
        EXPECT_EQ(settler.settled.load(), static_cast<std::size_t>(kThreads * kEach));
        EXPECT_EQ(journal.entries(), static_cast<uint64_t>(kThreads * kEach));
        // One settle serves one group or more, never less.
        EXPECT_LE(settler.calls, journal.rounds());
        for (int t = 0; t < kThreads; ++t) {
            // Each submitter's tickets must arrive as 0 to 99. The exact match also rules out a
            // ticket lost or settled twice; the order between submitters is left open.
            std::vector<int> want(kEach);
            for (int i = 0; i < kEach; ++i) want[i] = i;
            EXPECT_EQ(settler.order[t], want) << "submitter " << t;
        }
    }
}

TEST_F(TrapJournalTest, AStartCutsATornTailAndWritesWhatTheStoreLacks) {
    {
        trell::TrapJournal journal;
        std::string error;
        ASSERT_TRUE(journal.open(dir, {}, nullptr, &error)) << error;
        for (int n = 1; n <= 3; ++n) ASSERT_EQ(journal.commit(entry(n)), "");
        // Killed: no checkpoint; of the three, the store has the first only.
    }
    // Entry 1 gets its log line and index line by hand but not its document file. The start must
    // therefore add two lines to each list, for entries 2 and 3, but write three files.
    write_file(dir + "/traps.jsonl", entry(1).log_line);
    write_file(dir + "/index.jsonl", entry(1).documents[0].index_line);
    const std::string segment = dir + "/" + segments()[0].relative();
    const std::string whole = read_file(segment);
    std::string torn;
    trell::append_journal_record(entry(4), &torn);
    // Taking 5 octets off the end leaves a record that reads as Torn, like a write that was
    // interrupted.
    torn.resize(torn.size() - 5);
    write_file(segment, whole + torn);

    trell::TrapJournal journal;
    trell::JournalRecovery r;
    std::string error;
    ASSERT_TRUE(journal.open(dir, {}, &r, &error)) << error;
    EXPECT_EQ(r.torn, 1u);
    // The whole of the partial record goes, not just a few octets, and the segment must then equal
    // its text from before the damage.
    EXPECT_EQ(r.cut_octets, torn.size());
    EXPECT_EQ(r.records, 3u);
    EXPECT_EQ(r.log_lines, 2u);
    EXPECT_EQ(r.index_lines, 2u);
    EXPECT_EQ(r.files, 3u);
    EXPECT_TRUE(r.failures.empty()) << r.failures[0];
    EXPECT_EQ(read_file(segment), whole);
    // The missing lines are added after the one already there, in journal order, and entry 1 is
    // not written twice.
    EXPECT_EQ(read_file(dir + "/traps.jsonl"),
              entry(1).log_line + entry(2).log_line + entry(3).log_line);
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(read_file(dir + "/" + entry(n).documents[0].path), *entry(n).documents[0].bytes)
            << n;
    const std::string text = trell::journal_recovery_text(r, dir);
    EXPECT_NE(text.find("a tail torn by a crash cut from 1 segment (" +
                        std::to_string(torn.size()) + " octets"),
              std::string::npos)
        << text;
    // Unlike the first journal, this one is closed, and that is what lets the next start skip its
    // records.
    journal.close();
    // After a clean stop the next start reads nothing again.
    trell::TrapJournal again;
    ASSERT_TRUE(again.open(dir, {}, &r, &error)) << error;
    // r still held 3 from the recovery before, so the 0 also shows that open sets the counts
    // afresh.
    EXPECT_EQ(r.records, 0u);
    EXPECT_EQ(trell::journal_recovery_text(r, dir), "");
}

}  // namespace
