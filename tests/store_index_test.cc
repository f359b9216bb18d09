// The store's index: lines that are not index lines are skipped with their
// numbers, a line cut short is dropped before the next append, and a store
// whose index or latest folder was replaced by a link is refused.
#include "platform/store/store_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_files.h"

namespace {

using test_files::read_file;
using test_files::write_file;

std::string temp_dir() {
    return test_files::temp_dir("store-index");
}

// The raw strings join into one line that ends without a newline, so each use adds its own "\n".
// The reader test checks several of these values again (agent h:161, 120 bytes, duration 0.5), so
// a change here has to be made there too.
const char kGood[] =
    R"({"path":"QOR-h-QOR1-20260101T000000.000Z-1-1.xml","kind":"QOR","agent":"h:161",)"
    R"("name":"","tag":"QOR1","collected_at":"2026-01-01T00:00:00.000Z","duration":0.5,)"
    R"("version":"3.3.0.0","bytes":120,"sha256":"ab","incomplete":false})";

// All rows go into one text and are parsed in a single call, so a row's place in the table is also
// its line number: row i, counted from 0, is line i + 1. Adding or moving a row needs no other
// change as long as kGood stays first, since entries[0] is compared with its values.
TEST(StoreIndexReader, BadLinesAreSkippedWithTheirNumbers) {
    const struct {
        const char* line;
        bool taken;
    } cases[] = {
        {kGood, true},
        {R"({"path": 1})", false},
        {R"({"path": "a.xml", "kind": 7})", false},
        {R"({"path": "a.xml", "agent": {"x": 1}})", false},
        {R"({"path": "a.xml", "name": false})", false},
        {R"({"path": "a.xml", "tag": ["QOR1"]})", false},
        {R"({"path": "a.xml", "collected_at": 1.5})", false},
        {R"({"path": "a.xml", "sha256": 0})", false},
        {R"({"path": "a.xml", "duration": "1"})", false},
        {R"({"path": "a.xml", "bytes": -1})", false},
        {R"({"path": "a.xml", "bytes": 1.5})", false},
        {R"({"path": "a.xml", "bytes": "12"})", false},
        {R"({"path": "a.xml", "incomplete": 1})", false},
        {R"({"path": "../a.xml"})", false},
        {R"({"path": "/etc/passwd"})", false},
        {R"({"path": ".hidden"})", false},
        {R"({"path": ""})", false},
        {R"({"path": null})", false},
        {R"({})", false},
        {R"([1, 2])", false},
        {R"("a string")", false},
        {R"(42)", false},
        {"not json", false},
        {"{\"path\": \"a\xff.xml\"}", false},  // not UTF-8
        {R"({"path": "a.xml"})", true},        // every other field may be absent
        {R"({"path": "a.xml", "tag": null, "bytes": 0, "duration": 3})", true},
    };
    std::string text;
    for (const auto& c : cases) text += std::string(c.line) + "\n";
    text += "\n";                // an empty line is no line
    text += R"({"path": "QOR)";  // cut short
    trell::IndexSkipped skipped;
    const auto entries = trell::parse_store_index(text, &skipped);
    std::vector<std::size_t> expected_skipped;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (cases[i].taken) {
            ++taken;
        } else {
            expected_skipped.push_back(i + 1);
        }
    }
    EXPECT_EQ(entries.size(), taken);
    EXPECT_EQ(skipped.lines, expected_skipped);
    EXPECT_TRUE(skipped.cut_short);
    // Stops the test here if nothing was parsed, as entries[0] of an empty vector must not be
    // read.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].path, "QOR-h-QOR1-20260101T000000.000Z-1-1.xml");
    EXPECT_EQ(entries[0].agent, "h:161");
    EXPECT_EQ(entries[0].tag, "QOR1");
    EXPECT_EQ(entries[0].bytes, 120u);
    EXPECT_DOUBLE_EQ(entries[0].duration, 0.5);
    for (std::size_t i = 0, e = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (!cases[i].taken) continue;
        EXPECT_FALSE(entries[e++].path.empty()) << cases[i].line;
    }
}

// One folder goes through four states in order: no index, a link, a FIFO, a regular file. Each
// step removes what the last one put at index.jsonl, because symlink, mkfifo and the like fail on
// a name that exists.
TEST(StoreIndexReader, ReadsTheFileAndRefusesALinkOrAFifo) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::vector<trell::IndexEntry> entries;
    std::string error;
    EXPECT_FALSE(trell::read_store_index(dir, &entries, &error));
    EXPECT_EQ(error, "cannot read " + dir + "/index.jsonl: No such file or directory");

    write_file(dir + "/real.jsonl", std::string(kGood) + "\n" + R"({"path": 1})" + "\n");
    // The target is relative to the link's own folder and holds a readable index, so the refusal
    // can only be due to the link.
    ASSERT_EQ(symlink("real.jsonl", (dir + "/index.jsonl").c_str()), 0);
    EXPECT_FALSE(trell::read_store_index(dir, &entries, &error));
    EXPECT_EQ(error, dir + "/index.jsonl is a symbolic link; refusing to read through it");

    unlink((dir + "/index.jsonl").c_str());
    // Nobody writes to this FIFO. A plain blocking open for reading would wait for a writer, and
    // the test would hang instead of failing.
    ASSERT_EQ(mkfifo((dir + "/index.jsonl").c_str(), 0600), 0);
    EXPECT_FALSE(trell::read_store_index(dir, &entries, &error));
    EXPECT_EQ(error, dir + "/index.jsonl is not a regular file");

    unlink((dir + "/index.jsonl").c_str());
    // The same bytes that were refused behind the link are now accepted as a regular file.
    ASSERT_EQ(rename((dir + "/real.jsonl").c_str(), (dir + "/index.jsonl").c_str()), 0);
    trell::IndexSkipped skipped;
    ASSERT_TRUE(trell::read_store_index(dir, &entries, &error, &skipped)) << error;
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(skipped.lines, std::vector<std::size_t>{2});
    EXPECT_FALSE(skipped.cut_short);
}

trellcollect::Outcome outcome_of(const std::string& dir, const std::string& name) {
    trellcollect::Outcome o;
    o.kind = "QOR";
    o.agent = "h";
    o.tag = "QOR1";
    // The path carries the store's folder, while the index line is expected to hold the bare file
    // name.
    o.path = dir + "/" + name;
    o.committed = true;
    o.bytes = 5;
    o.sha256 = std::string(64, 'a');
    return o;
}

TEST(StoreIndexWriter, ALineCutShortIsDroppedBeforeTheNextAppend) {
    const struct {
        const char* label;
        std::string before;  // the index as an earlier run left it
        std::string kept;    // what of it stays
    } cases[] = {
        {"empty", "", ""},
        {"whole lines", std::string(kGood) + "\n", std::string(kGood) + "\n"},
        {"a line cut short after whole ones", std::string(kGood) + "\n{\"path\":\"QOR-h",
         std::string(kGood) + "\n"},
        {"only a line cut short", "{\"path\":\"QOR-h", ""},
        {"a long line cut short", std::string(kGood) + "\n" + std::string(10000, 'x'),
         std::string(kGood) + "\n"},
    };
    for (const auto& c : cases) {
        const std::string dir = temp_dir();
        ASSERT_FALSE(dir.empty());
        // An empty "before" leaves index.jsonl absent, so that row also covers opening a store
        // that has no index yet.
        if (!c.before.empty()) write_file(dir + "/index.jsonl", c.before);
        std::string error;
        ASSERT_TRUE(trell::open_store_index(dir, &error)) << c.label << ": " << error;
        for (const char* name : {"QOR-h-QOR1-a.xml", "QOR-h-QOR1-b.xml"}) {
            EXPECT_EQ(trell::append_index_line(outcome_of(dir, name)), "") << c.label;
        }
        const std::string text = read_file(dir + "/index.jsonl");
        // What was whole must stay byte for byte. The check is fatal because substr below throws
        // if the text is shorter than c.kept.
        ASSERT_EQ(text.compare(0, c.kept.size(), c.kept), 0) << c.label;
        std::istringstream rest(text.substr(c.kept.size()));
        std::string line;
        std::vector<std::string> paths;
        while (std::getline(rest, line)) {
            // With exceptions off, a line that does not parse gives a discarded value, which
            // is_object() rejects. Remains of the cut line glued to a new one would show here.
            const auto j = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(j.is_object()) << c.label << ": " << line;
            paths.push_back(j["path"]);
            EXPECT_EQ(j["kind"], "QOR") << c.label;
            EXPECT_EQ(j["tag"], "QOR1") << c.label;
            EXPECT_EQ(j["bytes"], 5) << c.label;
            EXPECT_EQ(j["sha256"], std::string(64, 'a')) << c.label;
        }
        EXPECT_EQ(paths, (std::vector<std::string>{"QOR-h-QOR1-a.xml", "QOR-h-QOR1-b.xml"}))
            << c.label;
        EXPECT_EQ(text.back(), '\n') << c.label;
    }
}

TEST(StoreIndexWriter, AStoreWithALinkOrAStrangerInPlaceIsRefused) {
    const struct {
        const char* label;
        // Lambdas without captures convert to this plain function pointer, so each row can carry
        // its own setup.
        void (*plant)(const std::string& dir);
        const char* error;  // after "DIR/"
    } cases[] = {
        {"index is a link",
         [](const std::string& d) { (void)!symlink("/tmp/x", (d + "/index.jsonl").c_str()); },
         "index.jsonl is a symbolic link; refusing to write through it"},
        {"index is a dangling link",
         [](const std::string& d) { (void)!symlink("nowhere", (d + "/index.jsonl").c_str()); },
         "index.jsonl is a symbolic link; refusing to write through it"},
        {"index is a folder",
         [](const std::string& d) { mkdir((d + "/index.jsonl").c_str(), 0755); },
         "index.jsonl is not a regular file"},
        {"latest is a link",
         [](const std::string& d) { (void)!symlink("/tmp", (d + "/latest").c_str()); },
         "latest is a symbolic link; refusing to write through it"},
        {"latest is a file", [](const std::string& d) { write_file(d + "/latest", "x"); },
         "latest is not a directory"},
    };
    for (const auto& c : cases) {
        const std::string dir = temp_dir();
        ASSERT_FALSE(dir.empty());
        c.plant(dir);
        std::string error;
        EXPECT_FALSE(trell::open_store_index(dir, &error)) << c.label;
        // The whole message is compared, so a refusal for another reason fails the row.
        EXPECT_EQ(error, dir + "/" + c.error) << c.label;
    }
    std::string error;
    EXPECT_FALSE(trell::open_store_index("/nonexistent/store", &error));
    EXPECT_EQ(error, "no store directory /nonexistent/store");
}

TEST(StoreIndexWriter, AnIndexSwappedForALinkAfterTheStartIsNotWrittenThrough) {
    const std::string dir = temp_dir();
    const std::string victim = temp_dir() + "/victim";
    write_file(victim, "not trell's\n");
    std::string error;
    ASSERT_TRUE(trell::open_store_index(dir, &error)) << error;
    // symlink fails if the name is taken, so this also shows that opening the store did not create
    // index.jsonl.
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/index.jsonl").c_str()), 0);
    // The append reports failure through its returned text, where an empty string means success.
    EXPECT_EQ(trell::append_index_line(outcome_of(dir, "QOR-h-QOR1-a.xml")),
              "index not written: " + dir +
                  "/index.jsonl is a symbolic link; refusing to write through it");
    EXPECT_EQ(read_file(victim), "not trell's\n");
}

}  // namespace
