// The collect store: atomic commit, nothing left behind, safe names and
// distinct names for concurrent writers.
#include "platform/store/trellcollect.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <thread>

#include "host/collect_file.h"
#include "platform/store/hex_text.h"

// Blocks allocated through operator new and not yet freed, in the whole
// process: what the store keeps of its documents shows here.
std::atomic<long> g_live_allocations{0};

// Replaces the global operator for the whole program, so strings, containers and thread state are
// counted along with documents. malloc(0) may return null, which would look like a failure, so an
// empty request asks for one byte.
void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    ++g_live_allocations;
    return p;
}
void operator delete(void* p) noexcept {
    // Deleting null is legal and matches no counted allocation, so it returns before the count
    // goes down.
    if (p == nullptr) return;
    --g_live_allocations;
    std::free(p);
}
// The sized form goes through the plain one, so a block is taken off the count once whichever form
// the compiler calls.
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

// Names come in the order readdir gives them, unsorted. Those with a leading dot are kept, since
// the tests look for temporary files among them. A directory that cannot be opened gives an empty
// list, the same as an empty one.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with a document's
// non-empty text fails for a missing file too.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A sink that keeps what it receives.
class Recorder : public trellcollect::Sink {
  public:
    // An empty answer reports nothing; any other text is what the sink test below expects to find
    // in the outcome's not_recorded lines.
    explicit Recorder(std::string answer = "") : _answer(std::move(answer)) {}
    std::string deliver(const trellcollect::Outcome& outcome) override {
        // Documents are committed from several threads in some tests, so deliveries may overlap.
        std::lock_guard<std::mutex> lock(_mutex);
        _received.push_back(outcome);
        return _answer;
    }
    // Returns a copy made under the lock, so the caller can walk it while further outcomes arrive.
    std::vector<trellcollect::Outcome> received() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _received;
    }
    // Goes through received() and takes no lock of its own: the mutex is not recursive, and
    // locking it here as well would block.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& o : received()) out.push_back(o.path);
        return out;
    }

  private:
    std::string _answer;
    std::mutex _mutex;
    std::vector<trellcollect::Outcome> _received;
};

// Gives each test an empty store in a directory of its own and a Recorder that hears its commits.
// gtest builds a new fixture object per test, so the list of paths starts empty.
class TrellCollectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/trellcollect-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        // Neither store nor sub exists yet, so set_directory has to make both levels before a
        // document can land there.
        _dir = std::string(dir) + "/store/sub";
        ASSERT_TRUE(trellcollect::set_directory(_dir));
        // Tests compare counts() with absolute numbers, such as one committed document, so the
        // counts must start again from zero here.
        trellcollect::reset();
        trellcollect::add_sink(_recorder);
    }
    void TearDown() override {
        trellcollect::remove_sink(_recorder);
        // rmdir removes only an empty directory, so the files go first, temporary ones with a
        // leading dot included.
        for (const auto& e : entries(_dir)) unlink((_dir + "/" + e).c_str());
        rmdir(_dir.c_str());
    }
    // The paths of the documents committed since the test began.
    std::vector<std::string> committed() { return _recorder->paths(); }

    std::string _dir;
    std::shared_ptr<Recorder> _recorder = std::make_shared<Recorder>();
};

// The third input begins with a null byte, hence the explicit length of 3. It checks that 0x00
// keeps both its digits and that 0xff, negative where char is signed, comes out as ff.
TEST(HexText, BytesAndDigestsAsLowerCaseHex) {
    const struct {
        std::string bytes;
        const char* hex;
        const char* sha256;
    } cases[] = {
        {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "616263", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("\x00\xff\x10", 3), "00ff10",
         "2da45f2cd1f9c8e69a67abf7a6b26c282533d0a7686787a9533265418680d4d2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trellcollect::hex_text(c.bytes), c.hex) << c.hex;
        EXPECT_EQ(trellcollect::sha256_hex(c.bytes), c.sha256) << c.hex;
    }
}

TEST_F(TrellCollectTest, CommitRenamesTheWholeDocumentIntoPlace) {
    auto* doc = new CollectFile("QOR", "3.3.0.0", true, nullptr, "127.0.0.1:16100", "QOR1", 0);
    // printCollect formats like printf: the %d becomes 1 in the text read back below.
    EXPECT_GT(doc->printCollect("<a x=\"%d\">\n", 1), 0);
    // While the document is built, no final name exists.
    for (const auto& e : entries(_dir)) EXPECT_EQ(e[0], '.') << e;
    doc->printCollect("</a>\n");
    EXPECT_TRUE(doc->closeCollect());
    // The first closeCollect ends the document. A second one reports false and a later print -1,
    // and the file contents checked below show that "late" was not added.
    EXPECT_FALSE(doc->closeCollect());
    EXPECT_EQ(doc->printCollect("late"), -1);
    delete doc;

    const auto paths = committed();
    ASSERT_EQ(paths.size(), 1u);
    const std::string name = paths[0].substr(paths[0].rfind('/') + 1);
    // rfind with position 0 can match only at the start, so this is a prefix test. The colon of
    // the address has become an underscore in the name.
    EXPECT_EQ(name.rfind("QOR-127.0.0.1_16100-QOR1-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".xml");
    EXPECT_EQ(read_file(paths[0]), "<a x=\"1\">\n</a>\n");
    // The listing includes dot names, so equality with this one name also shows that no temporary
    // file was left.
    EXPECT_EQ(entries(_dir), std::vector<std::string>{name});
    EXPECT_EQ(trellcollect::counts().committed, 1u);
}

// A document ends uncommitted in two ways: by discardCollect, which reports false the second time,
// or by destruction while still open. Each counts once, which makes the two discarded.
TEST_F(TrellCollectTest, DiscardAndDestructionLeaveNothing) {
    auto* a = new CollectFile("QOR", "3.3.0.0", true, nullptr, "h", nullptr, 0);
    a->printCollect("text");
    EXPECT_TRUE(a->discardCollect());
    EXPECT_FALSE(a->discardCollect());
    delete a;
    auto* b = new CollectFile("cisco", "3.3.0.0", true, nullptr, "h", nullptr, 0);
    b->printCollect("text");
    delete b;  // never ended
    EXPECT_TRUE(entries(_dir).empty());
    EXPECT_EQ(trellcollect::counts().discarded, 2u);
    EXPECT_TRUE(committed().empty());
}

// The address and tag become part of one path component: slashes, colons, brackets, spaces and
// newlines turn into underscores, while dots stay. So "../../etc" gives ".._.._etc", and
// "udp6:[::1]:1161" gives "udp6____1__1161". A null tag leaves its part out of the name.
TEST_F(TrellCollectTest, NamesStayInsideTheStore) {
    const struct {
        const char* address;
        const char* tag;
        const char* stem;
    } cases[] = {
        {"../../etc", nullptr, "QOR-.._.._etc-"},
        {"/etc/passwd", "x/y", "QOR-_etc_passwd-x_y-"},
        {"udp6:[::1]:1161", "QOR2", "QOR-udp6____1__1161-QOR2-"},
        {"a b\nc", nullptr, "QOR-a_b_c-"},
    };
    for (const auto& c : cases) {
        CollectFile doc("QOR", "3.3.0.0", true, nullptr, c.address, c.tag, 0);
        doc.printCollect("x");
        ASSERT_TRUE(doc.closeCollect()) << c.address;
        // The fixture's sink appends in the order of the commits and only this thread commits, so
        // the last path is that of doc.
        const std::string path = committed().back();
        // If a slash had survived in the name, the part before the last slash would be longer than
        // the store's directory.
        EXPECT_EQ(path.substr(0, path.rfind('/')), _dir) << c.address;
        EXPECT_EQ(path.substr(path.rfind('/') + 1).rfind(c.stem, 0), 0u) << path;
    }
    EXPECT_EQ(entries(_dir).size(), 4u);
}

TEST_F(TrellCollectTest, ConcurrentWritersGetDistinctNames) {
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop goes on changing it while the threads start.
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                CollectFile doc("cisco", "3.3.0.0", true, nullptr, "10.0.0.1", nullptr, 0);
                doc.printCollect("%d %d\n", t, i);
                doc.closeCollect();
            }
        });
    }
    // The threads are joined before the fork: a child gets only the forking thread, and a lock
    // held by another at that moment would stay locked in it.
    for (auto& th : threads) th.join();
    // A second process writing the same store at the same time.
    const pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < kEach; ++i) {
            CollectFile doc("cisco", "3.3.0.0", true, nullptr, "10.0.0.1", nullptr, 0);
            doc.printCollect("child %d\n", i);
            doc.closeCollect();
        }
        // _exit ends the child here, without the fixture's TearDown, which would delete the
        // store's files while the parent is still writing.
        _exit(0);
    }
    for (int i = 0; i < kEach; ++i) {
        CollectFile doc("cisco", "3.3.0.0", true, nullptr, "10.0.0.1", nullptr, 0);
        doc.printCollect("parent %d\n", i);
        doc.closeCollect();
    }
    int status = 0;
    // The directory is listed only after the child has ended, so that all its documents are there.
    waitpid(child, &status, 0);
    const auto names = entries(_dir);
    // 8 threads times 50 make 400, and the child and the parent add 50 each: 500 names.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach + 2 * kEach));
    std::set<std::string> texts;
    for (const auto& n : names) texts.insert(read_file(_dir + "/" + n));
    // Every writer's text is unique ("3 7", "child 7", "parent 7"), so as many texts as names
    // means that no file repeats or lacks another's contents. The child's commits reach only its
    // own copy of the Recorder, which is why files are counted and not paths.
    EXPECT_EQ(texts.size(), names.size());
}

TEST_F(TrellCollectTest, WriteErrorsGiveFalseAndNoDocument) {
    // The store vanishes while a document is being built.
    CollectFile doc("QOR", "3.3.0.0", true, nullptr, "h", nullptr, 0);
    doc.printCollect("x");
    // rmdir needs an empty directory, so a temporary file that has a name is unlinked first.
    for (const auto& e : entries(_dir)) unlink((_dir + "/" + e).c_str());
    rmdir(_dir.c_str());
    EXPECT_FALSE(doc.closeCollect());
    EXPECT_TRUE(committed().empty());
    // Makes the directory again, so that the store is usable and TearDown finds it.
    ASSERT_TRUE(trellcollect::set_directory(_dir));
}

// Both ways of holding a document before its commit: an unnamed file, and
// where that is not offered a named one that carries the writer's pid.
TEST_F(TrellCollectTest, NothingUnderAFinalNameBeforeTheCommit) {
    for (const bool unnamed : {true, false}) {
        const char* label = unnamed ? "unnamed" : "named";
        // Set before the document is created, so that the choice governs how its text is held.
        trellcollect::set_unnamed_temp_files(unnamed);
        CollectFile doc("QOR", "3.3.0.0", true, nullptr, "h", "QOR1", 0);
        doc.printCollect("<a>%s</a>\n", label);
        // Taken after text has been printed and before the close, when the text is held but has no
        // final name.
        const auto during = entries(_dir);
        if (unnamed) {
            EXPECT_TRUE(during.empty()) << label;
        } else {
            ASSERT_EQ(during.size(), 1u) << label;
            const std::string mark = ".tmp-" + std::to_string(getpid()) + "-";
            EXPECT_NE(during[0].find(mark), std::string::npos) << during[0];
            EXPECT_EQ(during[0][0], '.') << during[0];
        }
        ASSERT_TRUE(doc.closeCollect()) << label;
        const auto after = entries(_dir);
        ASSERT_EQ(after.size(), 1u) << label;
        EXPECT_EQ(read_file(_dir + "/" + after[0]), std::string("<a>") + label + "</a>\n");
        // Removed so that the second pass starts from an empty directory; its check for exactly
        // one entry depends on that.
        unlink((_dir + "/" + after[0]).c_str());
    }
    // The setting belongs to the process and not to the fixture, so the tests that follow need it
    // put back.
    trellcollect::set_unnamed_temp_files(true);
}

TEST_F(TrellCollectTest, OpeningTheStoreRemovesWhatDeadWritersLeft) {
    // A writer that is gone: a child that has been reaped.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Until it is waited for, an ended child remains as a zombie and its pid still exists; reaping
    // it is what makes the pid that of no process.
    waitpid(gone, nullptr, 0);
    const struct {
        std::string name;
        bool kept;
    } cases[] = {
        {".QOR-h-QOR1.tmp-" + std::to_string(gone) + "-AbC123", false},
        {".QOR-h-QOR1.tmp-" + std::to_string(getppid()) + "-AbC123", true},  // alive
        {".QOR-h-QOR1.tmp-" + std::to_string(gone) + "-short", true},        // not our pattern
        {"QOR-h-QOR1-20261222T000000.000Z-1-1.xml", true},                   // a document
        {".unrelated", true},
    };
    for (const auto& c : cases) std::ofstream(_dir + "/" + c.name) << "x";
    // Setting the same directory a second time is what triggers the removal.
    ASSERT_TRUE(trellcollect::set_directory(_dir));
    std::set<std::string> left;
    for (const auto& e : entries(_dir)) left.insert(e);
    for (const auto& c : cases) EXPECT_EQ(left.count(c.name), c.kept ? 1u : 0u) << c.name;
}

// A Scope gathers the outcomes of the documents its own thread ends, in that order, whether they
// were committed or not, whereas a sink hears commits from any thread. Here the scope ends with
// three outcomes and the sink with two.
TEST_F(TrellCollectTest, ScopeRecordsWhatBecameOfEachDocument) {
    std::vector<trellcollect::Outcome> outcomes;
    {
        trellcollect::Scope scope;
        {
            CollectFile d("QOR", "3.3.0.0", true, nullptr, "h", nullptr, 0);
            d.printCollect("<QOR_INCOMPLETE_BLOCKS blocks=\"%s\" />\n", "A:");
            d.discardCollect();
        }
        {
            CollectFile q1("QOR", "3.3.0.0", true, nullptr, "h", "QOR1", 0);
            q1.printCollect("<QOR_ARRAY>\n<QOR_INCOMPLETE_BLOCKS blocks=\"%s\" />\n", "B:C:");
            // The same line printed twice must leave "B:C:" in the outcome once, not "B:C:B:C:".
            q1.printCollect("<QOR_INCOMPLETE_BLOCKS blocks=\"%s\" />\n", "B:C:");
            EXPECT_TRUE(q1.closeCollect());
        }
        {
            // A document from another thread is not this scope's.
            std::thread([] {
                // It is committed all the same, so its file keeps the directory from being empty
                // and the fixture's sink hears of it.
                CollectFile other("QOR", "3.3.0.0", true, nullptr, "h", "QOR9", 0);
                other.closeCollect();
            }).join();
        }
        {
            CollectFile q2("QOR", "3.3.0.0", true, nullptr, "h", "QOR2", 0);
            q2.printCollect("x");
            rmdir(_dir.c_str());  // fails: the directory is not empty
            const std::string moved = _dir + ".moved";
            // Moving the directory away makes the commit fail while the two committed files
            // survive. It is moved back afterwards for the rest of the test and TearDown.
            ASSERT_EQ(rename(_dir.c_str(), moved.c_str()), 0);
            EXPECT_FALSE(q2.closeCollect());
            ASSERT_EQ(rename(moved.c_str(), _dir.c_str()), 0);
        }
        // Copied out while the scope still exists, since the checks come after it has ended.
        outcomes = scope.outcomes();
    }
    const auto heard = committed();
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].tag, "");
    EXPECT_FALSE(outcomes[0].committed);
    // committed is false in two cases that lost tells apart: a document discarded on request is
    // not lost, one whose commit failed is.
    EXPECT_FALSE(outcomes[0].lost);
    EXPECT_EQ(outcomes[0].incomplete, "A:");
    EXPECT_EQ(outcomes[1].tag, "QOR1");
    EXPECT_TRUE(outcomes[1].committed);
    EXPECT_EQ(outcomes[1].incomplete, "B:C:");
    EXPECT_EQ(outcomes[2].tag, "QOR2");
    EXPECT_FALSE(outcomes[2].committed);
    EXPECT_TRUE(outcomes[2].lost);
    EXPECT_EQ(outcomes[2].reason, "No such file or directory");
    // The two are QOR1 and the other thread's document; QOR1 was closed first, so its path comes
    // first.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], outcomes[1].path);
    EXPECT_EQ(trellcollect::counts().commit_failed, 1u);
}

TEST_F(TrellCollectTest, NoCommitAfterAStopIsAsked) {
    const pid_t child = fork();
    // refuse_commits acts on the whole process, so it is called in a child and the tests that
    // follow are unaffected. A gtest failure recorded in the child would not reach the parent, so
    // the verdict travels as the exit status.
    if (child == 0) {
        trellcollect::Scope scope;
        CollectFile before("QOR", "3.3.0.0", true, nullptr, "h", "QOR1", 0);
        before.printCollect("x");
        // The document is already open and has text when commits are refused, so the refusal must
        // take effect at the close and not at the creation.
        trellcollect::refuse_commits();
        const bool committed = before.closeCollect();
        const auto o = scope.outcomes();
        const bool right = !committed && o.size() == 1 && o[0].lost && o[0].reason == "stopped";
        // && binds tighter than ?:, so the status is 0 only if the outcome is right and the
        // directory is empty as well.
        _exit(right && entries(_dir).empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(TrellCollectTest, CommitsAtTheSameMomentShareFlushesAndEachIsWholeWhenItReturns) {
    constexpr int kThreads = 8, kEach = 1000;
    std::atomic<int> unreadable{0}, no_flush_during_commit{0}, refused{0};
    // flush_rounds() is not assumed to start at zero, so the rounds of this test are taken as a
    // difference.
    const std::size_t rounds_before = trellcollect::flush_rounds();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // One scope per thread, so its last outcome is the document this thread has just
            // closed, whatever the other seven commit meanwhile.
            trellcollect::Scope scope;
            for (int i = 0; i < kEach; ++i) {
                std::string text;
                // Lengths run from 1 to 40 lines: thread 1 at document 39 gives 1 + (7 + 39) % 40
                // = 7. As every line names its thread and document, text mixed from two writers
                // would not compare equal.
                for (int line = 0; line < 1 + (t * 7 + i) % 40; ++line)
                    text += "thread " + std::to_string(t) + " doc " + std::to_string(i) + " line " +
                            std::to_string(line) + "\n";
                CollectFile doc("QOR", "3.3.0.0", true, nullptr, "10.0.0.1", "QOR1", 0);
                doc.printCollect("%s", text.c_str());
                // Read just before the close: a higher number after it shows that a round finished
                // in between. The round may be one shared with other committers.
                const std::size_t before = trellcollect::flush_rounds();
                if (!doc.closeCollect()) {
                    ++refused;
                    continue;
                }
                // When closeCollect returns, the document stands under its
                // name, whole, and a flush ran while it waited.
                if (trellcollect::flush_rounds() <= before) ++no_flush_during_commit;
                if (read_file(scope.outcomes().back().path) != text) ++unreadable;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(unreadable.load(), 0);
    EXPECT_EQ(no_flush_during_commit.load(), 0);
    const auto names = entries(_dir);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(trellcollect::counts().committed, static_cast<std::size_t>(kThreads * kEach));
    // Eight committers at once share flushes: fewer flushes than documents.
    const std::size_t rounds = trellcollect::flush_rounds() - rounds_before;
    // Fewer than 8000 rounds for 8000 documents means that at least one round served more than one
    // of them.
    EXPECT_LT(rounds, static_cast<std::size_t>(kThreads * kEach));
    std::printf("%d documents, %zu flushes of their contents\n", kThreads * kEach, rounds);
}

TEST_F(TrellCollectTest, ALoneCommitterFlushesOnceForItsDocument) {
    const std::size_t before = trellcollect::flush_rounds();
    for (int i = 0; i < 5; ++i) {
        CollectFile doc("QOR", "3.3.0.0", true, nullptr, "h", nullptr, 0);
        doc.printCollect("doc %d\n", i);
        ASSERT_TRUE(doc.closeCollect());
        // Exactly one round per document, neither none nor two: after the third commit (i = 2) the
        // number is before + 3.
        EXPECT_EQ(trellcollect::flush_rounds(), before + i + 1);
        EXPECT_EQ(read_file(committed().back()), "doc " + std::to_string(i) + "\n");
    }
}

TEST_F(TrellCollectTest, EverySinkReceivesTheSameOutcomeAndAFailedCommitReachesNone) {
    auto first = std::make_shared<Recorder>();
    // This sink returns a line of text, which must turn up in the scope's outcome of the committed
    // document.
    auto second = std::make_shared<Recorder>("index not written: for the test");
    trellcollect::add_sink(first);
    trellcollect::add_sink(second);
    trellcollect::add_sink(second);  // once is once
    std::vector<trellcollect::Outcome> outcomes;
    {
        trellcollect::Scope scope;
        CollectFile doc("QOR", "3.3.0.0", true, nullptr, "127.0.0.1:16100", "QOR1", 0);
        doc.printCollect("<a x=\"%d\">\n", 1);
        doc.printCollect("<QOR_INCOMPLETE_BLOCKS blocks=\"%s\" />\n", "T1:T2:");
        doc.printCollect("</a>\n");
        ASSERT_TRUE(doc.closeCollect());
        // Not committed: discarded, never ended, and a commit that fails.
        CollectFile discarded("QOR", "3.3.0.0", true, nullptr, "h", "QOR2", 0);
        discarded.printCollect("x");
        discarded.discardCollect();
        { CollectFile("QOR", "3.3.0.0", true, nullptr, "h", "QOR3", 0).printCollect("x"); }
        CollectFile lost("QOR", "3.3.0.0", true, nullptr, "h", "QOR4", 0);
        lost.printCollect("x");
        // This also unlinks the document committed above, so the checks below rely on what the
        // outcomes hold and do not read its file.
        for (const auto& e : entries(_dir)) unlink((_dir + "/" + e).c_str());
        ASSERT_EQ(rmdir(_dir.c_str()), 0);
        EXPECT_FALSE(lost.closeCollect());
        // The store is made again before the outcomes are read, so that TearDown has a directory
        // to clean.
        ASSERT_TRUE(trellcollect::set_directory(_dir));
        outcomes = scope.outcomes();
    }
    trellcollect::remove_sink(first);
    trellcollect::remove_sink(second);

    const auto a = first->received(), b = second->received();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    for (const auto* o : {&a[0], &b[0]}) {
        EXPECT_EQ(o->kind, "QOR");
        EXPECT_EQ(o->agent, "127.0.0.1:16100");
        EXPECT_EQ(o->tag, "QOR1");
        EXPECT_TRUE(o->committed);
        EXPECT_EQ(o->path.substr(0, o->path.rfind('/')), _dir);
        EXPECT_EQ(o->incomplete, "T1:T2:");
        const std::string text = "<a x=\"1\">\n<QOR_INCOMPLETE_BLOCKS blocks=\"T1:T2:\" />\n</a>\n";
        // bytes and sha256 describe the text after formatting, with 1 and "T1:T2:" filled in, not
        // the format strings passed to printCollect.
        EXPECT_EQ(o->bytes, text.size());
        EXPECT_EQ(o->sha256, "0ea2219b5886aa9a0bf0d73b4393af4eef52a3ed8852fa7222442d4dbf1f39f1");
    }
    EXPECT_EQ(a[0].path, b[0].path);
    EXPECT_EQ(a[0].sha256, b[0].sha256);
    // Each sink sees the lines of those before it; the scope sees them all.
    EXPECT_TRUE(a[0].not_recorded.empty());
    EXPECT_TRUE(b[0].not_recorded.empty());
    // In the order they ended: QOR1 committed, QOR2 discarded, QOR3 destroyed while open, QOR4
    // lost. The loop below starts at 1 to skip the committed one.
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].path, a[0].path);
    EXPECT_EQ(outcomes[0].not_recorded,
              std::vector<std::string>{"index not written: for the test"});
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        EXPECT_FALSE(outcomes[i].committed) << outcomes[i].tag;
        EXPECT_TRUE(outcomes[i].not_recorded.empty()) << outcomes[i].tag;
        EXPECT_TRUE(outcomes[i].sha256.empty()) << outcomes[i].tag;
    }
    EXPECT_TRUE(outcomes[3].lost);
    // The fixture's own sink got the one committed document as well.
    EXPECT_EQ(committed(), std::vector<std::string>{a[0].path});
}

TEST_F(TrellCollectTest, ARemovedSinkReceivesNothingMore) {
    auto extra = std::make_shared<Recorder>();
    trellcollect::add_sink(extra);
    CollectFile before("QOR", "3.3.0.0", true, nullptr, "h", "QOR1", 0);
    before.printCollect("x");
    ASSERT_TRUE(before.closeCollect());
    // The test keeps its own shared_ptr, so what the sink received can still be read after its
    // removal. The fixture's sink stays and hears both commits.
    trellcollect::remove_sink(extra);
    CollectFile after("QOR", "3.3.0.0", true, nullptr, "h", "QOR1", 0);
    after.printCollect("y");
    ASSERT_TRUE(after.closeCollect());
    EXPECT_EQ(extra->received().size(), 1u);
    EXPECT_EQ(committed().size(), 2u);
}

// A listener commits documents for months: after each commit, nothing of
// the document stays in the store's memory.
TEST_F(TrellCollectTest, NothingOfACommittedDocumentStaysInMemory) {
    trellcollect::remove_sink(_recorder);  // it keeps every path, by design
    constexpr int kThreads = 4, kWarmUp = 50, kEach = 500;
    // Joins its threads before returning, so that the blocks they held are freed before the memory
    // is measured.
    auto commit_many = [](int count) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([count, t] {
                for (int i = 0; i < count; ++i) {
                    auto* doc = new CollectFile("QOR", "3.3.0.0", true, nullptr, "10.0.0.1",
                                                i % 2 ? "QOR1" : nullptr, 0);
                    doc->printCollect("<doc thread=\"%d\" n=\"%d\" />\n", t, i);
                    doc->closeCollect();
                    delete doc;
                }
            });
        }
        for (auto& th : threads) th.join();
    };
    // First use builds things that are kept afterwards; running 200 documents beforehand puts that
    // growth before the baseline and out of the difference.
    commit_many(kWarmUp);  // thread-local buffers, the flush rounds, the log
    EXPECT_EQ(trellcollect::open_documents(), 0u);
    const long live_before = g_live_allocations.load();
    const std::size_t heap_before = mallinfo2().uordblks;
    commit_many(kEach);
    const long live_after = g_live_allocations.load();
    const std::size_t heap_after = mallinfo2().uordblks;
    // The count runs since SetUp and so includes the warm-up: 4 * (50 + 500) = 2200.
    EXPECT_EQ(trellcollect::counts().committed,
              static_cast<std::size_t>(kThreads * (kWarmUp + kEach)));
    EXPECT_EQ(trellcollect::open_documents(), 0u);
    // Not one block per document; a few for whatever the library grows once.
    EXPECT_LT(live_after - live_before, 16) << kThreads * kEach << " documents";
    // Where the allocator says how much is in use (not under a sanitizer),
    // it has not grown by as much as a path per document.
    if (heap_before > 0) {
        // The allowance is 16384 bytes for 2000 documents, about 8 each. It is added to the figure
        // before and not compared with a difference, because an unsigned subtraction would wrap if
        // the heap had shrunk.
        EXPECT_LT(heap_after, heap_before + 16 * 1024)
            << heap_before << " -> " << heap_after << " bytes for " << kThreads * kEach
            << " documents";
    }
    {
        // Shows that open_documents() does count, so the zeros above mean something; the
        // destructor alone brings it back to zero.
        CollectFile open("QOR", "3.3.0.0", true, nullptr, "h", nullptr, 0);
        EXPECT_EQ(trellcollect::open_documents(), 1u);
    }
    EXPECT_EQ(trellcollect::open_documents(), 0u);
    // Restores the state SetUp left, with the sink in place for TearDown to remove.
    trellcollect::add_sink(_recorder);
}

}  // namespace
