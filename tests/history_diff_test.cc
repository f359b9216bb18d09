// An array's history compared: two documents whose index lines give one
// SHA-256 are not read, so the documents parsed grow with the documents
// changed, not with the store; what is found is what reading every
// document finds; a document gone is still named.
#include "platform/trell/inspect/history_diff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/store/hex_text.h"
#include "tests/test_files.h"

namespace {

using test_files::write_file;

// A document of controller `tag` with firmware `fw`.
std::string document(const std::string& tag, const std::string& fw) {
    return "<QOR_ARRAY host_ipaddress=\"a\" community=\"****\" >\n"
           "\t<QOR_CNTLR_MODEL controller_model=\"" +
           tag +
           "\" />\n\t<QOR_KIVFCA_CNTLR_ENTRY  mib=\"QOR-KIVFCA-MIB\">\n\t\t<ENTRY  "
           "kivFcaCntlrBoxIndex=\"1\"  kivFcaCntlrBoxIoSlot=\"1\"  kivFcaCntlrFWRev=\"" +
           fw + "\" />\n\t</QOR_KIVFCA_CNTLR_ENTRY>\n</QOR_ARRAY>\n";
}

struct Store {
    std::string dir;
    std::vector<trell::IndexEntry> entries;
};

// `arrays` arrays of controllers A and B collected twice; the second
// collection of the controllers named in `changed` ("array3/B") has new
// firmware.
Store history(int arrays, const std::vector<std::string>& changed) {
    Store s;
    s.dir = test_files::temp_dir("history-diff");
    for (int run = 0; run < 2; ++run)
        for (int a = 0; a < arrays; ++a)
            for (const char* tag : {"A", "B"}) {
                const std::string target = "array" + std::to_string(a);
                bool moved = false;
                for (const auto& c : changed) moved = moved || c == target + "/" + tag;
                const std::string text = document(tag, run == 1 && moved ? "2.0" : "1.0");
                trell::IndexEntry e;
                e.path = target + "-" + tag + "-" + std::to_string(run) + ".xml";
                e.kind = "array";
                e.agent = "192.0.2." + std::to_string(a + 1);
                e.name = target;
                e.tag = tag;
                e.collected_at = run == 0 ? "2026-12-01T00:00:00.000Z" : "2026-12-02T00:00:00.000Z";
                e.sha256 = trellcollect::sha256_hex(text);
                write_file(s.dir + "/" + e.path, text);
                s.entries.push_back(e);
            }
    return s;
}

// Every array's diff as text, and the work it took.
std::string compared(const Store& s, const std::vector<trell::IndexEntry>& entries,
                     trell::HistoryWork* work) {
    std::string out;
    for (const auto& array : trell::arrays_in_index(entries)) {
        trell::ArrayDiff diff;
        std::vector<std::string> alone;
        std::string error;
        EXPECT_TRUE(trell::compare_history(s.dir, array, std::nullopt, trell::AttributeFilter(),
                                           &diff, &alone, &error, work))
            << error;
        out += trell::array_diff_text(diff, true) + "[" + std::to_string(diff.controllers.size()) +
               " controllers]\n";
    }
    return out;
}

TEST(HistoryDiff, DocumentsParsedGrowWithTheDocumentsChanged) {
    // (arrays, controllers changed) → documents parsed: two of each
    // controller changed, none of the rest.
    struct Case {
        int arrays;
        std::vector<std::string> changed;
    };
    const std::vector<Case> cases = {
        {1, {}},
        {1, {"array0/A"}},
        {40, {}},
        {40, {"array3/B"}},
        {40, {"array3/A", "array3/B", "array17/A"}},
        {200, {"array150/B"}},
    };
    for (const auto& c : cases) {
        const std::string label =
            std::to_string(c.arrays) + " arrays, " + std::to_string(c.changed.size()) + " changed";
        const Store s = history(c.arrays, c.changed);
        trell::HistoryWork work;
        const std::string text = compared(s, s.entries, &work);
        EXPECT_EQ(work.documents_read, 2 * c.changed.size()) << label;
        EXPECT_EQ(work.pairs_alike, 2 * c.arrays - c.changed.size()) << label;
        // The same as reading every document (index lines without a digest).
        std::vector<trell::IndexEntry> blind = s.entries;
        for (auto& e : blind) e.sha256.clear();
        trell::HistoryWork all;
        EXPECT_EQ(compared(s, blind, &all), text) << label;
        EXPECT_EQ(all.documents_read, 4u * c.arrays) << label;
        for (const auto& changed : c.changed)
            EXPECT_NE(text.find("=== " + changed.substr(0, changed.find('/'))), std::string::npos)
                << label << ": " << changed;
    }
}

TEST(HistoryDiff, ADocumentGoneIsNamedThoughItsDigestMatches) {
    const Store s = history(2, {});
    unlink((s.dir + "/array1-B-1.xml").c_str());
    const auto arrays = trell::arrays_in_index(s.entries);
    ASSERT_EQ(arrays.size(), 2u);
    trell::ArrayDiff diff;
    std::vector<std::string> alone;
    std::string error;
    EXPECT_FALSE(trell::compare_history(s.dir, arrays[1], std::nullopt, trell::AttributeFilter(),
                                        &diff, &alone, &error));
    EXPECT_NE(error.find("array1-B-1.xml"), std::string::npos) << error;
}

}  // namespace
