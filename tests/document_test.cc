// Reading a stored document back: what is refused before it is read, the
// bounded read, the index attributes of rows past any line number the XML
// tree keeps, and the same document from a file and from memory.
#include "platform/trell/inspect/document.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs trell's document readers over XML text built here and over two golden documents, comparing
// the exact error on refusal, and blocks, rows and row keys on success. Tests that need files use
// a fixture that gives each its own temporary directory and removes it afterwards; tests of plain
// text call parse_document directly. Each reader returns a bool and fills a Document and an error
// string passed by pointer. The helper here returns a file's octets unchanged, so the same
// document can also be parsed from memory.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DocumentTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal. If this assertion fails, googletest skips the test body but still runs
    // TearDown, with _dir empty.
    void SetUp() override {
        char dir[] = "/tmp/trell-document-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        _dir = dir;
    }
    // Clears one level only. unlink comes first because it removes files, FIFOs and symlinks, the
    // link itself and not its target; what it cannot remove, such as dir.xml, is tried as an empty
    // directory. The final rmdir works only once nothing is left inside.
    void TearDown() override {
        if (DIR* d = opendir(_dir.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                const std::string path = _dir + "/" + name;
                if (unlink(path.c_str()) != 0) rmdir(path.c_str());
            }
            closedir(d);
        }
        rmdir(_dir.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = _dir + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is returned to a reader.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string _dir;
};

// One block with one row, keyed by two index attributes and followed by one plain column. The size
// test expects exactly one block and one row, so a change here must keep those counts.
const char kSmall[] =
    "<QOR_ARRAY host_ipaddress=\"h\" community=\"****\" >\n"
    "\t<QOR_KIVFCA_SPARE_ENTRY  mib=\"QOR-KIVFCA-MIB\">\n"
    "\t\t<ENTRY  kivFcaSpareBoxIndex=\"1\"  kivFcaSparePhyDrvIndex=\"2\"  "
    "kivFcaSpareStatus=\"3\" />\n"
    "\t</QOR_KIVFCA_SPARE_ENTRY>\n"
    "</QOR_ARRAY>\n";

TEST_F(DocumentTest, WhatIsNotARegularFileIsRefusedWithoutReadingIt) {
    const std::string fifo = _dir + "/fifo.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = _dir + "/dir.xml";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string link = _dir + "/zero.xml";
    // The link's name looks like any stored document; it is refused because of what it points to.
    // The error still gives the path that was asked for, not the target.
    ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
    // A FIFO with no writer would block an open or a read for ever; /dev/zero
    // would never end.
    for (const std::string& path :
         {fifo, dir, std::string("/dev/zero"), std::string("/dev/null"), link}) {
        trell::Document doc;
        std::string error;
        EXPECT_FALSE(trell::read_document(path, &doc, &error)) << path;
        EXPECT_EQ(error, path + ": not a regular file") << path;
    }
}

TEST_F(DocumentTest, TheSizeBoundHoldsWhateverTheFileTellsOfItsSize) {
    const std::string doc_text = kSmall;
    struct Case {
        std::string path;
        std::size_t max;
        std::string error;  // "" when read
    };
    // The document padded with a comment to exactly the bound, and one octet
    // more; a file under /proc tells a size of 0 and holds more.
    const std::size_t bound = doc_text.size() + 100;
    // The comment's own marks take 7 octets, 4 to open and 3 to close, so 93 x's bring the padding
    // to 100. XML allows a comment after the root element, so the text stays well-formed.
    const std::string padded = doc_text + "<!--" + std::string(100 - 7, 'x') + "-->";
    ASSERT_EQ(padded.size(), bound);
    const std::string at = write("at.xml", padded);
    // White space after the root is allowed too, so this file is refused at the bound for its size
    // alone, and the same file is read when the bound is one larger.
    const std::string over = write("over.xml", padded + " ");
    const std::string proc = "/proc/self/status";
    struct stat st {};
    ASSERT_EQ(stat(proc.c_str(), &st), 0);
    // The /proc cases mean something only while stat tells 0 here: a bound of 64 can then be
    // enforced only by counting the octets read. Under the full bound the same file gets as far as
    // the parser, which rejects its first character.
    ASSERT_EQ(st.st_size, 0);
    const std::string larger = " bytes, more than any document holds";
    const std::vector<Case> cases = {
        {at, bound, ""},
        {over, bound, over + ": larger than " + std::to_string(bound) + larger},
        {over, bound + 1, ""},
        {proc, 64, proc + ": larger than 64" + larger},
        {proc, trell::kMaxDocumentBytes,
         proc + ": not a well-formed document: line 1: Start tag expected, '<' not found"},
    };
    for (const auto& c : cases) {
        trell::Document doc;
        std::string error;
        const bool read = trell::read_document(c.path, &doc, &error, c.max);
        EXPECT_EQ(read, c.error.empty()) << c.path << " " << c.max << ": " << error;
        EXPECT_EQ(error, c.error) << c.path << " " << c.max;
        if (read) {
            ASSERT_EQ(doc.blocks.size(), 1u) << c.path;
            EXPECT_EQ(doc.blocks[0].rows.size(), 1u) << c.path;
        }
    }
    EXPECT_EQ(trell::kMaxDocumentBytes, std::size_t(384) * 1024 * 1024);
}

TEST_F(DocumentTest, AMissingFileCannotBeRead) {
    trell::Document doc;
    std::string error;
    const std::string path = _dir + "/missing.xml";
    EXPECT_FALSE(trell::read_document(path, &doc, &error));
    EXPECT_EQ(error, "cannot read " + path);
}

// The missing and the malformed file are given in both orders, which shows that the order of the
// arguments decides the error told, not its kind. A good first document does not hide the second
// one's error.
TEST_F(DocumentTest, OfTwoDocumentsTheFirstErrorIsTold) {
    const std::string good = write("good.xml", kSmall);
    const std::string bad = write("bad.xml", "<QOR_ARRAY>");
    const std::string missing = _dir + "/missing.xml";
    struct Case {
        std::string a, b, error;
    };
    const std::vector<Case> cases = {
        {good, good, ""},
        {missing, bad, "cannot read " + missing},
        {bad, missing,
         bad + ": not a well-formed document: line 1: "
               "Premature end of data in tag QOR_ARRAY line 1"},
        {good, missing, "cannot read " + missing},
        {good, "/dev/zero", "/dev/zero: not a regular file"},
    };
    for (const auto& c : cases) {
        trell::Document a, b;
        std::string error;
        EXPECT_EQ(trell::read_documents(c.a, &a, c.b, &b, &error), c.error.empty())
            << c.a << " " << c.b;
        EXPECT_EQ(error, c.error) << c.a << " " << c.b;
    }
}

TEST(DocumentText, ErrorsAreOneLine) {
    // The parser's message for a text that is not UTF-8 runs on a second
    // line with the octets it found.
    const std::vector<std::string> cases = {"<a>\xff</a>", "<a b='\xfe\xff'/>", "<a>", ""};
    for (const auto& text : cases) {
        trell::Document doc;
        std::string error;
        EXPECT_FALSE(trell::parse_document(text, "t.xml", &doc, &error)) << text;
        // rfind with position 0 can match only at the start, so this is a prefix test: the name
        // given to the parser comes first, then the line number.
        EXPECT_EQ(error.rfind("t.xml: not a well-formed document: line 1: ", 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    trell::Document doc;
    std::string error;
    EXPECT_FALSE(trell::parse_document("<a>\xff</a>", "t.xml", &doc, &error));
    // The octets stand on the second line of the parser's message, so finding them shows that the
    // lines were joined and not cut at the first line break.
    EXPECT_NE(error.find("indicate encoding ! Bytes: 0xFF"), std::string::npos) << error;
}

// The key of every row is read from its own line, also after line 65535,
// past which the XML tree keeps no line number: rows there with one index
// attribute follow 70,000 rows with two.
TEST_F(DocumentTest, RowsPastLine65535KeepTheirOwnIndexAttributes) {
    std::string text = "<QOR_ARRAY host_ipaddress=\"h\" community=\"****\" >\n";
    text += "\t<QOR_KIVFCA_SPARE_ENTRY  mib=\"QOR-KIVFCA-MIB\">\n";
    const int two = 70000;
    for (int i = 1; i <= two; ++i) {
        text += "\t\t<ENTRY  kivFcaSpareBoxIndex=\"1\"  kivFcaSparePhyDrvIndex=\"" +
                std::to_string(i) + "\"  kivFcaSpareStatus=\"3\" />\n";
    }
    text += "\t</QOR_KIVFCA_SPARE_ENTRY>\n\t<QOR_KIVFCA_CHASSIS_ENTRY  mib=\"QOR-KIVFCA-MIB\">\n";
    for (int i = 1; i <= 3; ++i) {
        // The spacing is that of a written ENTRY line: an index attribute has a space on both
        // sides, a column only one before it. Two spaces therefore follow the chassis index and
        // one follows the serial number, which makes one index attribute.
        text += "\t\t<ENTRY  kivSsChassisIndex=\"" + std::to_string(i) +
                "\"  kivSsChassisSerialNumber=\"S\" kivSsChassisName=\"N\" />\n";
    }
    text += "\t</QOR_KIVFCA_CHASSIS_ENTRY>\n</QOR_ARRAY>\n";
    trell::Document doc;
    std::string error;
    ASSERT_TRUE(trell::read_document(write("long.xml", text), &doc, &error)) << error;
    ASSERT_EQ(doc.blocks.size(), 2u);
    ASSERT_EQ(doc.blocks[0].rows.size(), static_cast<std::size_t>(two));
    for (const int i : {1, 65533, 65534, 65535, 65536, two}) {
        const auto& row = doc.blocks[0].rows[static_cast<std::size_t>(i - 1)];
        EXPECT_EQ(row.key(), "kivFcaSpareBoxIndex=1 kivFcaSparePhyDrvIndex=" + std::to_string(i))
            << "row " << i;
    }
    ASSERT_EQ(doc.blocks[1].rows.size(), 3u);
    for (int i = 1; i <= 3; ++i) {
        const auto& row = doc.blocks[1].rows[static_cast<std::size_t>(i - 1)];
        EXPECT_EQ(row.index_count, 1u) << "chassis row " << i;
        EXPECT_EQ(row.key(), "kivSsChassisIndex=" + std::to_string(i)) << "chassis row " << i;
    }
}

// A document read from its file and the same text parsed from memory.
TEST_F(DocumentTest, AFileAndItsTextGiveOneDocument) {
    for (const char* name : {"demo-QOR1.xml", "demo-QOR2.xml"}) {
        const std::string path = std::string(TRELL_GOLDEN_DIR) + "/" + name;
        trell::Document from_file, from_text;
        std::string error;
        ASSERT_TRUE(trell::read_document(path, &from_file, &error)) << error;
        // The path is passed only as the document's name here; the text comes from memory.
        ASSERT_TRUE(trell::parse_document(slurp(path), path, &from_text, &error)) << error;
        EXPECT_EQ(from_file.root, from_text.root) << name;
        EXPECT_EQ(from_file.own, from_text.own) << name;
        ASSERT_EQ(from_file.blocks.size(), from_text.blocks.size()) << name;
        std::size_t rows = 0;
        for (std::size_t i = 0; i < from_file.blocks.size(); ++i) {
            const auto& a = from_file.blocks[i];
            const auto& b = from_text.blocks[i];
            EXPECT_EQ(a.name, b.name) << name;
            ASSERT_EQ(a.rows.size(), b.rows.size()) << name << " " << a.name;
            for (std::size_t r = 0; r < a.rows.size(); ++r) {
                EXPECT_EQ(a.rows[r].values, b.rows[r].values) << name << " " << a.name;
                EXPECT_EQ(a.rows[r].key(), b.rows[r].key()) << name << " " << a.name;
                // Two empty keys would compare equal above, so each key must also hold something.
                EXPECT_FALSE(a.rows[r].key().empty()) << name << " " << a.name;
            }
            rows += a.rows.size();
        }
        // Two documents without rows would pass every comparison in the loop; this makes sure that
        // there was something to compare.
        EXPECT_GT(rows, 20u) << name;
        // The document against itself: nothing differs.
        EXPECT_TRUE(trell::document_differences(from_file, from_text).empty()) << name;
    }
}

}  // namespace
