// A document whose name could not be flushed is not stored: the commit is
// false with the disk's reason, and no file is left under any name.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/collect_file.h"
#include "platform/store/trellcollect.h"
#include "tests/fakes/failing_fsync.h"

namespace {

// Regular files anywhere under `dir`, relative to it.
void files_under(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
    // A directory that cannot be opened adds nothing to the list, so a store that was never
    // created reads the same as an empty one.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // lstat does not follow symbolic links, so a link is listed as an entry and never
        // descended into, which also keeps the recursion from looping. An entry whose status
        // cannot be read is skipped.
        if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // The prefix grows with the path: a file x in the shard directory is listed as
            // traps/x, which is the form the check on the first file's name relies on.
            files_under(dir + "/" + name, prefix + name + "/", out);
        } else {
            out->push_back(prefix + name);
        }
    }
    closedir(d);
}

struct Case {
    const char* what;
    const char* shard;  // "" for the store directory itself
    bool fault;
};

// Each shard is run with and without the fault. The flushed runs show that the same steps do leave
// one file, so the empty store in the faulty runs is due to the failed flush.
TEST(StoreFlushFault, ANameNotFlushedIsNoDocument) {
    const Case cases[] = {
        {"store directory, flushed", "", false},
        {"store directory, directory flush fails", "", true},
        {"trap shard, flushed", "traps", false},
        {"trap shard, directory flush fails", "traps", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // mkdtemp overwrites the X's in place, so this must be a writable array, set up anew for
        // each case.
        char top[] = "/tmp/store-flush-XXXXXX";
        ASSERT_NE(mkdtemp(top), nullptr);
        const std::string dir = std::string(top) + "/store";
        ASSERT_TRUE(trellcollect::set_directory(dir));
        trellcollect::reset();
        trellcollect::set_shard(c.shard);
        // The fake's count is compared with this starting value, so failures from an earlier case
        // do not count for this one.
        const int failed_before = fakes::directory_fsyncs_failed();
        std::vector<trellcollect::Outcome> outcomes;
        bool stored;
        {
            trellcollect::Scope scope;
            CollectFile doc("cisco", "3.3.0.0", true, nullptr, "10.0.0.1", nullptr, 0);
            doc.printCollect("<QOR_SW ipaddress=\"10.0.0.1\" >\n</QOR_SW>\n");
            // The fault is on only around the close, so the set-up and the printing run without
            // it, and it is off again before any assertion can leave the test.
            fakes::fail_directory_fsync(c.fault);
            stored = doc.closeCollect();
            fakes::fail_directory_fsync(false);
            outcomes = scope.outcomes();
        }
        trellcollect::set_shard("");
        std::vector<std::string> files;
        files_under(dir, "", &files);
        // A failed commit must still report one outcome. The assertion also guards the indexing of
        // outcomes[0] below.
        ASSERT_EQ(outcomes.size(), 1u);
        if (c.fault) {
            EXPECT_GT(fakes::directory_fsyncs_failed(), failed_before);
            EXPECT_FALSE(stored);
            EXPECT_TRUE(outcomes[0].lost);
            EXPECT_EQ(outcomes[0].reason, "Input/output error");
            EXPECT_EQ(trellcollect::counts().commit_failed, 1u);
            EXPECT_TRUE(files.empty()) << files[0];
        } else {
            EXPECT_TRUE(stored);
            EXPECT_TRUE(outcomes[0].committed);
            ASSERT_EQ(files.size(), 1u);
            // rfind with position 0 can match only at the start, so a result of 0 means the name
            // begins with the prefix.
            EXPECT_EQ(files[0].rfind(c.shard[0] != '\0' ? "traps/" : "cisco-", 0), 0u) << files[0];
        }
        const std::string rm = std::string("rm -rf ") + top;
        ASSERT_EQ(std::system(rm.c_str()), 0);
    }
}

}  // namespace
