// The collect store: atomic commit, nothing left behind, safe names and
// distinct names for concurrent writers.
#include "platform/trellcollect/trellcollect.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "host/collect_file.h"

namespace {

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

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TrellCollectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/trellcollect-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        _dir = std::string(dir) + "/store/sub";
        ASSERT_TRUE(trellcollect::set_directory(_dir));
        trellcollect::reset();
    }
    void TearDown() override {
        for (const auto& e : entries(_dir)) unlink((_dir + "/" + e).c_str());
        rmdir(_dir.c_str());
    }
    std::string _dir;
};

TEST_F(TrellCollectTest, CommitRenamesTheWholeDocumentIntoPlace) {
    auto* doc = new CollectFile("QOR", "3.3.0.0", true, nullptr, "127.0.0.1:16100", "QOR1", 0);
    EXPECT_GT(doc->printCollect("<a x=\"%d\">\n", 1), 0);
    // While the document is built, no final name exists.
    for (const auto& e : entries(_dir)) EXPECT_EQ(e[0], '.') << e;
    doc->printCollect("</a>\n");
    EXPECT_TRUE(doc->closeCollect());
    EXPECT_FALSE(doc->closeCollect());
    EXPECT_EQ(doc->printCollect("late"), -1);
    delete doc;

    const auto paths = trellcollect::committed_paths();
    ASSERT_EQ(paths.size(), 1u);
    const std::string name = paths[0].substr(paths[0].rfind('/') + 1);
    EXPECT_EQ(name.rfind("QOR-127.0.0.1_16100-QOR1-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".xml");
    EXPECT_EQ(read_file(paths[0]), "<a x=\"1\">\n</a>\n");
    EXPECT_EQ(entries(_dir), std::vector<std::string>{name});
    EXPECT_EQ(trellcollect::counts().committed, 1u);
}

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
    EXPECT_TRUE(trellcollect::committed_paths().empty());
}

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
        const std::string path = trellcollect::committed_paths().back();
        EXPECT_EQ(path.substr(0, path.rfind('/')), _dir) << c.address;
        EXPECT_EQ(path.substr(path.rfind('/') + 1).rfind(c.stem, 0), 0u) << path;
    }
    EXPECT_EQ(entries(_dir).size(), 4u);
}

TEST_F(TrellCollectTest, ConcurrentWritersGetDistinctNames) {
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                CollectFile doc("cisco", "3.3.0.0", true, nullptr, "10.0.0.1", nullptr, 0);
                doc.printCollect("%d %d\n", t, i);
                doc.closeCollect();
            }
        });
    }
    for (auto& th : threads) th.join();
    // A second process writing the same store at the same time.
    const pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < kEach; ++i) {
            CollectFile doc("cisco", "3.3.0.0", true, nullptr, "10.0.0.1", nullptr, 0);
            doc.printCollect("child %d\n", i);
            doc.closeCollect();
        }
        _exit(0);
    }
    for (int i = 0; i < kEach; ++i) {
        CollectFile doc("cisco", "3.3.0.0", true, nullptr, "10.0.0.1", nullptr, 0);
        doc.printCollect("parent %d\n", i);
        doc.closeCollect();
    }
    int status = 0;
    waitpid(child, &status, 0);
    const auto names = entries(_dir);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach + 2 * kEach));
    std::set<std::string> texts;
    for (const auto& n : names) texts.insert(read_file(_dir + "/" + n));
    EXPECT_EQ(texts.size(), names.size());
}

TEST_F(TrellCollectTest, WriteErrorsGiveFalseAndNoDocument) {
    // The store vanishes while a document is being built.
    CollectFile doc("QOR", "3.3.0.0", true, nullptr, "h", nullptr, 0);
    doc.printCollect("x");
    for (const auto& e : entries(_dir)) unlink((_dir + "/" + e).c_str());
    rmdir(_dir.c_str());
    EXPECT_FALSE(doc.closeCollect());
    EXPECT_TRUE(trellcollect::committed_paths().empty());
    ASSERT_TRUE(trellcollect::set_directory(_dir));
}

// Both ways of holding a document before its commit: an unnamed file, and
// where that is not offered a named one that carries the writer's pid.
TEST_F(TrellCollectTest, NothingUnderAFinalNameBeforeTheCommit) {
    for (const bool unnamed : {true, false}) {
        const char* label = unnamed ? "unnamed" : "named";
        trellcollect::set_unnamed_temp_files(unnamed);
        CollectFile doc("QOR", "3.3.0.0", true, nullptr, "h", "QOR1", 0);
        doc.printCollect("<a>%s</a>\n", label);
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
        unlink((_dir + "/" + after[0]).c_str());
    }
    trellcollect::set_unnamed_temp_files(true);
}

TEST_F(TrellCollectTest, OpeningTheStoreRemovesWhatDeadWritersLeft) {
    // A writer that is gone: a child that has been reaped.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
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
    ASSERT_TRUE(trellcollect::set_directory(_dir));
    std::set<std::string> left;
    for (const auto& e : entries(_dir)) left.insert(e);
    for (const auto& c : cases) EXPECT_EQ(left.count(c.name), c.kept ? 1u : 0u) << c.name;
}

TEST_F(TrellCollectTest, ScopeRecordsWhatBecameOfEachDocument) {
    std::vector<std::string> heard;
    trellcollect::set_commit_listener([&heard](const std::string& p) { heard.push_back(p); });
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
            q1.printCollect("<QOR_INCOMPLETE_BLOCKS blocks=\"%s\" />\n", "B:C:");
            EXPECT_TRUE(q1.closeCollect());
        }
        {
            // A document from another thread is not this scope's.
            std::thread([] {
                CollectFile other("QOR", "3.3.0.0", true, nullptr, "h", "QOR9", 0);
                other.closeCollect();
            }).join();
        }
        {
            CollectFile q2("QOR", "3.3.0.0", true, nullptr, "h", "QOR2", 0);
            q2.printCollect("x");
            rmdir(_dir.c_str());  // fails: the directory is not empty
            const std::string moved = _dir + ".moved";
            ASSERT_EQ(rename(_dir.c_str(), moved.c_str()), 0);
            EXPECT_FALSE(q2.closeCollect());
            ASSERT_EQ(rename(moved.c_str(), _dir.c_str()), 0);
        }
        outcomes = scope.outcomes();
    }
    trellcollect::set_commit_listener(nullptr);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].tag, "");
    EXPECT_FALSE(outcomes[0].committed);
    EXPECT_FALSE(outcomes[0].lost);
    EXPECT_EQ(outcomes[0].incomplete, "A:");
    EXPECT_EQ(outcomes[1].tag, "QOR1");
    EXPECT_TRUE(outcomes[1].committed);
    EXPECT_EQ(outcomes[1].incomplete, "B:C:");
    EXPECT_EQ(outcomes[2].tag, "QOR2");
    EXPECT_FALSE(outcomes[2].committed);
    EXPECT_TRUE(outcomes[2].lost);
    EXPECT_EQ(outcomes[2].reason, "No such file or directory");
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], outcomes[1].path);
    EXPECT_EQ(trellcollect::counts().commit_failed, 1u);
}

TEST_F(TrellCollectTest, NoCommitAfterAStopIsAsked) {
    const pid_t child = fork();
    if (child == 0) {
        trellcollect::Scope scope;
        CollectFile before("QOR", "3.3.0.0", true, nullptr, "h", "QOR1", 0);
        before.printCollect("x");
        trellcollect::refuse_commits();
        const bool committed = before.closeCollect();
        const auto o = scope.outcomes();
        const bool right = !committed && o.size() == 1 && o[0].lost && o[0].reason == "stopped";
        _exit(right && entries(_dir).empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(TrellCollectTest, CommitsAtTheSameMomentShareFlushesAndEachIsWholeWhenItReturns) {
    constexpr int kThreads = 8, kEach = 1000;
    std::atomic<int> unreadable{0}, no_flush_during_commit{0}, refused{0};
    const std::size_t rounds_before = trellcollect::flush_rounds();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            trellcollect::Scope scope;
            for (int i = 0; i < kEach; ++i) {
                std::string text;
                for (int line = 0; line < 1 + (t * 7 + i) % 40; ++line)
                    text += "thread " + std::to_string(t) + " doc " + std::to_string(i) + " line " +
                            std::to_string(line) + "\n";
                CollectFile doc("QOR", "3.3.0.0", true, nullptr, "10.0.0.1", "QOR1", 0);
                doc.printCollect("%s", text.c_str());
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
    EXPECT_LT(rounds, static_cast<std::size_t>(kThreads * kEach));
    std::printf("%d documents, %zu flushes of their contents\n", kThreads * kEach, rounds);
}

TEST_F(TrellCollectTest, ALoneCommitterFlushesOnceForItsDocument) {
    const std::size_t before = trellcollect::flush_rounds();
    for (int i = 0; i < 5; ++i) {
        CollectFile doc("QOR", "3.3.0.0", true, nullptr, "h", nullptr, 0);
        doc.printCollect("doc %d\n", i);
        ASSERT_TRUE(doc.closeCollect());
        EXPECT_EQ(trellcollect::flush_rounds(), before + i + 1);
        EXPECT_EQ(read_file(trellcollect::committed_paths().back()),
                  "doc " + std::to_string(i) + "\n");
    }
}

}  // namespace
