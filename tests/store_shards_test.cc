// The store's shard directories: where a document goes, which paths are
// documents' paths, directories made by many writers at once, and the
// group flushes that replace a flush of the whole filesystem.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/collect_file.h"
#include "platform/store/group_flush.h"
#include "platform/store/shard_dirs.h"
#include "platform/store/trellcollect.h"

namespace {

std::string make_temp_dir() {
    char dir[] = "/tmp/trell-shards-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
}

void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ShardDirectory, IsTheHourAndTwoHexDigitsOfTheSlot) {
    struct Case {
        std::string prefix;
        std::time_t time;
        unsigned slot;
        std::string want;
    };
    const Case cases[] = {
        {"traps", 0, 0, "traps/1970010100/00"},
        {"traps", 1798716637, 255, "traps/2026123111/ff"},  // 2026-12-31T11:30:37Z
        {"traps", 1798716637, 256 + 0x3f, "traps/2026123111/3f"},
        {"kind", 1798718399, 10, "kind/2026123111/0a"},  // the hour's last second
        {"kind", 1798718400, 10, "kind/2026123112/0a"},  // the next hour
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trellcollect::shard_directory(c.prefix, c.time, c.slot), c.want)
            << c.prefix << " " << c.time << " " << c.slot;
        EXPECT_TRUE(trellcollect::is_shard_path(c.want)) << c.want;
    }
}

TEST(ShardDirectory, OneThreadWalksEveryShardAndThreadsStartApart) {
    std::set<unsigned> walked;
    for (int i = 0; i < 256; ++i) walked.insert(trellcollect::next_shard_slot());
    EXPECT_EQ(walked.size(), 256u);
    std::vector<unsigned> firsts(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < firsts.size(); ++t)
        threads.emplace_back([&firsts, t] { firsts[t] = trellcollect::next_shard_slot(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<unsigned>(firsts.begin(), firsts.end()).size(), firsts.size());
}

TEST(DocumentPath, TakesThePlainNameOrTheShardFormOnly) {
    struct Case {
        std::string path;
        bool document;
    };
    const Case cases[] = {
        {"cisco-10.0.0.1-20261222T113037.123Z-7-1.xml", true},
        {"traps/2026122211/3f/cisco-10.0.0.1-20261222T113037.123Z-7-1.xml", true},
        {"kind_2/2026122211/00/a.xml", true},
        {"traps/2026122211/3f/a.txt", false},     // not a document's name
        {"traps/2026122211/3F/a.xml", false},     // upper-case hex
        {"traps/202612221/3f/a.xml", false},      // nine digits
        {"traps/2026122211/3f/x/a.xml", false},   // one level too deep
        {"traps/2026122211/a.xml", false},        // one level short
        {"../2026122211/3f/a.xml", false},        // a way out
        {"traps/2026122211/3f/../a.xml", false},  // a way out
        {".traps/2026122211/3f/a.xml", false},    // hidden
        {"traps/2026122211/3f/.a.xml", false},    // hidden
        {"/traps/2026122211/3f/a.xml", false},    // absolute
        {"traps//2026122211/3f/a.xml", false},    // empty component
        {"tr aps/2026122211/3f/a.xml", false},    // not a plain name
        {"", false},
        {".xml", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trellcollect::is_document_path(c.path), c.document) << c.path;
    EXPECT_TRUE(trellcollect::is_shard_path("traps", 1));
    EXPECT_TRUE(trellcollect::is_shard_path("traps/2026122211", 2));
    EXPECT_FALSE(trellcollect::is_shard_path("traps/2026122211", 3));
    EXPECT_FALSE(trellcollect::is_shard_path("latest", 2));
    EXPECT_FALSE(trellcollect::is_shard_path(".x", 1));
}

// Writers in one process share a cache; writers in others have their own:
// both race to make the same directories, and each ends with it open.
TEST(ShardDirectories, ManyWritersMakingTheSameDirectoriesAllGetThem) {
    const std::string root = make_temp_dir();
    const int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root_fd, 0);
    trellcollect::ShardDirectories shared;
    constexpr int kThreads = 16;
    std::vector<trellcollect::ShardDirectories> own(kThreads / 2);
    std::atomic<int> go{0}, failed{0};
    std::vector<ino_t> inodes(kThreads);
    std::vector<std::string> whys(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++go;
            while (go.load() < kThreads) {
            }
            // Half through the shared cache, half each through its own.
            auto& cache = t % 2 == 0 ? shared : own[t / 2];
            const auto dir = cache.open(
                root_fd, root, "traps/2026122211/" + std::string(t < 8 ? "3f" : "40"), &whys[t]);
            struct stat st;
            if (dir == nullptr || fstat(dir->fd, &st) != 0) {
                ++failed;
                return;
            }
            inodes[t] = st.st_ino;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(whys[t], "") << t;
    struct stat a, b;
    ASSERT_EQ(stat((root + "/traps/2026122211/3f").c_str(), &a), 0);
    ASSERT_EQ(stat((root + "/traps/2026122211/40").c_str(), &b), 0);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(inodes[t], t < 8 ? a.st_ino : b.st_ino) << "writer " << t;
    // The shared cache hands out one directory to all its writers.
    std::string why;
    EXPECT_EQ(shared.open(root_fd, root, "traps/2026122211/3f", &why),
              shared.open(root_fd, root, "traps/2026122211/3f", &why));
    close(root_fd);
    remove_tree(root);
}

TEST(ShardDirectories, RefusesNamesThatLeaveTheStoreOrGoThroughALink) {
    const std::string root = make_temp_dir();
    const int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root_fd, 0);
    ASSERT_EQ(mkdir((root + "/elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(symlink("elsewhere", (root + "/linked").c_str()), 0);
    trellcollect::ShardDirectories cache;
    for (const std::string relative : {"../x/2026122211/00", "linked/2026122211/00",
                                       "traps/../../2026122211/00", ".hidden/2026122211/00"}) {
        std::string why;
        EXPECT_EQ(cache.open(root_fd, root, relative, &why), nullptr) << relative;
        EXPECT_NE(why, "") << relative;
    }
    struct stat st;
    EXPECT_NE(stat((root + "/elsewhere/2026122211").c_str(), &st), 0);
    close(root_fd);
    remove_tree(root);
}

// The flushes of a round are one per directory, or one per file, and the
// error of any reaches the members it covered.
TEST(GroupFlush, SharesRoundsAndPassesOnTheirErrors) {
    const std::string root = make_temp_dir();
    trellcollect::GroupFlush files(false), dirs(true);
    constexpr int kThreads = 8, kEach = 50;
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = root + "/f" + std::to_string(t);
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
            const int dir_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
            for (int i = 0; i < kEach; ++i) {
                if (write(fd, "x", 1) != 1) ++errors;
                if (files.flush(fd) != 0) ++errors;
                if (dirs.flush(dir_fd) != 0) ++errors;
            }
            close(fd);
            close(dir_fd);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_LE(dirs.rounds(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_GE(trellcollect::GroupFlush::all_rounds(), files.rounds() + dirs.rounds());
    // A descriptor that cannot be flushed: its round's error, not 0.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(files.flush(pipe_fds[1]), EINVAL);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(dirs.flush(-1), EBADF);
    remove_tree(root);
}

// Documents of a thread that asked for shards go there, whole, under their
// final names, with nothing else left in the store; others stay at the top.
TEST(ShardedStore, DocumentsGoToTheShardsAndOthersStayAtTheTop) {
    const std::string root = make_temp_dir() + "/store";
    ASSERT_TRUE(trellcollect::set_directory(root));
    constexpr int kThreads = 8, kEach = 40;
    std::atomic<int> wrong{0};
    std::vector<std::vector<std::string>> paths(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            trellcollect::Scope scope;
            trellcollect::set_shard("traps");
            for (int i = 0; i < kEach; ++i) {
                CollectFile doc("cisco", "1", true, nullptr, "10.0.0.1", nullptr, 0);
                doc.printCollect("thread %d doc %d\n", t, i);
                if (!doc.closeCollect()) ++wrong;
            }
            trellcollect::set_shard("");
            for (const auto& o : scope.outcomes()) paths[t].push_back(o.path);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    std::set<std::string> shards;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(paths[t].size(), static_cast<std::size_t>(kEach)) << t;
        for (int i = 0; i < kEach; ++i) {
            const std::string& path = paths[t][i];
            const std::string relative = trellcollect::relative_path(path);
            EXPECT_EQ(path, root + "/" + relative);
            EXPECT_TRUE(trellcollect::is_document_path(relative)) << relative;
            EXPECT_EQ(relative.rfind("traps/", 0), 0u) << relative;
            EXPECT_EQ(read_file(path),
                      "thread " + std::to_string(t) + " doc " + std::to_string(i) + "\n")
                << path;
            shards.insert(relative.substr(0, relative.rfind('/')));
        }
    }
    // Writers at the same moment spread over the shards.
    EXPECT_GE(shards.size(), static_cast<std::size_t>(kThreads));
    // Nothing but the documents in the shards: no temporary file left.
    std::size_t files = 0;
    for (const auto& shard : shards) {
        DIR* d = opendir((root + "/" + shard).c_str());
        ASSERT_NE(d, nullptr) << shard;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            EXPECT_NE(name[0], '.') << shard << "/" << name;
            ++files;
        }
        closedir(d);
    }
    EXPECT_EQ(files, static_cast<std::size_t>(kThreads * kEach));
    // A thread that did not ask writes to the store directory itself.
    trellcollect::Scope scope;
    CollectFile top("QOR", "1", true, nullptr, "h", nullptr, 0);
    top.printCollect("top\n");
    ASSERT_TRUE(top.closeCollect());
    const std::string relative = trellcollect::relative_path(scope.outcomes().at(0).path);
    EXPECT_EQ(relative.find('/'), std::string::npos) << relative;
    remove_tree(root.substr(0, root.rfind('/')));
}

// A copy of a document of another store takes its shard and name there:
// its index line and trap log line stay true in the copy.
TEST(ShardedStore, AGivenShardPathIsTakenAsItIs) {
    const std::string root = make_temp_dir() + "/store";
    ASSERT_TRUE(trellcollect::set_directory(root));
    struct Case {
        std::string given;
        std::string want;  // relative to the store; "" for one the store names
    };
    const Case cases[] = {
        {"traps/2020010112/ab/cisco-h-20200101T120000.000Z-1-1.xml",
         "traps/2020010112/ab/cisco-h-20200101T120000.000Z-1-1.xml"},
        {"cisco-h-20200101T120000.000Z-1-2.xml", "cisco-h-20200101T120000.000Z-1-2.xml"},
        {"traps/2020010112/AB/x.xml", ""},  // not a shard's name
        {"../2020010112/ab/x.xml", ""},
        {"traps/2020010112/ab/.x.xml", ""},
    };
    for (const auto& c : cases) {
        trellcollect::Scope scope;
        trellcollect::set_next_name(c.given);
        {
            CollectFile doc("cisco", "1", true, nullptr, "h", nullptr, 0);
            doc.printCollect("copy\n");
            ASSERT_TRUE(doc.closeCollect()) << c.given;
        }
        const std::string relative = trellcollect::relative_path(scope.outcomes().at(0).path);
        if (!c.want.empty()) {
            EXPECT_EQ(relative, c.want) << c.given;
        } else {
            EXPECT_EQ(relative.find('/'), std::string::npos) << c.given << " gave " << relative;
            EXPECT_EQ(relative.rfind("cisco-h-", 0), 0u) << c.given << " gave " << relative;
        }
        EXPECT_EQ(read_file(root + "/" + relative), "copy\n") << c.given;
    }
    remove_tree(root.substr(0, root.rfind('/')));
}

}  // namespace
