// The store's JSON-lines appender on real files: a file renamed over the
// name (a rewrite by another process) is followed, lines of many threads
// stay whole, and a line appended with Wait::Written is on disk after sync.
#include "platform/store/jsonl_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, which then fails the caller's comparison
// instead of stopping the test here.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns an empty string if the directory cannot be made.
std::string temp_dir() {
    char pattern[] = "/tmp/trell-jsonl-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "";
}

// After the rename, a descriptor opened earlier still leads to the old file, which no longer has a
// name; an append through it would succeed and be lost. The second append must therefore land in
// the file now under the name. If that file ends in a partial line, the part is removed first, or
// the two would join into {"cut{"n":2}.
TEST(JsonlFile, AFileRenamedOverTheNameIsAppendedToNext) {
    const struct {
        const char* label;
        const char* replacement;  // the rewriter's file, renamed over the name
        const char* expected;     // the file under the name after one more append
    } cases[] = {
        {"an empty rewrite", "", "{\"n\":2}\n"},
        {"a rewrite that kept a line", "{\"n\":1}\n", "{\"n\":1}\n{\"n\":2}\n"},
        {"a rewrite cut short", "{\"n\":1}\n{\"cut", "{\"n\":1}\n{\"n\":2}\n"},
    };
    for (const auto& c : cases) {
        const std::string dir = temp_dir();
        ASSERT_FALSE(dir.empty());
        trell::JsonlFile file("traps.jsonl");
        std::string error;
        ASSERT_TRUE(file.open(dir, &error)) << c.label << ": " << error;
        ASSERT_TRUE(file.append("{\"n\":1}\n").ok()) << c.label;
        {
            // The inner block closes the stream, so the replacement is complete before it is
            // renamed.
            std::ofstream out(dir + "/new");
            out << c.replacement;
        }
        ASSERT_EQ(rename((dir + "/new").c_str(), (dir + "/traps.jsonl").c_str()), 0) << c.label;
        const auto r = file.append("{\"n\":2}\n");
        EXPECT_TRUE(r.ok()) << c.label << ": " << r.why;
        EXPECT_EQ(read_file(dir + "/traps.jsonl"), c.expected) << c.label;
    }
}

// Sixteen threads append 200 lines each to one file, once with each wait, and the file is then
// read back to find all 3200 lines whole.
TEST(JsonlFile, LinesOfManyThreadsStayWholeInBothWaits) {
    for (const auto wait : {trell::JsonlFile::Wait::Synced, trell::JsonlFile::Wait::Written}) {
        const std::string dir = temp_dir();
        trell::JsonlFile file("index.jsonl");
        std::string error;
        ASSERT_TRUE(file.open(dir, &error)) << error;
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            // `t` is captured by value because the loop goes on changing it; the rest is captured
            // by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    // The padding runs from 100 characters for thread 0 to 655 for thread 15, so
                    // lines differ in length and a write landing inside another would break the
                    // braces checked below.
                    const std::string line =
                        "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                        ",\"pad\":\"" + std::string(static_cast<std::size_t>(100 + t * 37), 'x') +
                        "\"}\n";
                    EXPECT_TRUE(file.append(line, wait).ok());
                }
            });
        }
        for (auto& th : threads) th.join();
        // Called after the joins, so no append is still under way when the file is synced and
        // read.
        EXPECT_TRUE(file.sync().ok());
        if (wait == trell::JsonlFile::Wait::Synced) {
            // Shared flushes: fewer than one per line.
            EXPECT_LT(file.rounds(), 16u * 200u);
        }
        std::istringstream in(read_file(dir + "/index.jsonl"));
        std::string line;
        std::set<std::string> seen;
        while (std::getline(in, line)) {
            ASSERT_EQ(line.front(), '{') << line.substr(0, 40);
            ASSERT_EQ(line.back(), '}') << line.substr(0, 40);
            // The part before the padding, such as {"t":3,"i":17, identifies a line, so a lost
            // line leaves the set smaller than 3200.
            seen.insert(line.substr(0, line.find(",\"pad\"")));
        }
        EXPECT_EQ(seen.size(), 16u * 200u);
    }
}

}  // namespace
