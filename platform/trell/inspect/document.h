// A stored document read back: its blocks, each a list of rows, for
// trell show and trell diff.
#ifndef TRELL_INSPECT_DOCUMENT_H
#define TRELL_INSPECT_DOCUMENT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace trell {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The largest document read: 384 MiB.  The module writes at most 1,024 rows
// in each of its 16 tables; a row is one ENTRY line of its table's index
// attributes (at most the 115 sub-identifiers an OID has room for after a
// column, 10 digits each) and its columns, each value at most 255 octets
// written at worst as 6 bytes an octet (&quot;).  With 64 KiB for the lines
// around the blocks that comes to 351,818,056 bytes (335.5 MiB); a trap
// document, from one datagram, is far smaller.
constexpr std::size_t kMaxDocumentBytes = std::size_t(384) << 20;

struct Row {
    Attributes values;
    // The leading values that name the row: the index attributes.  The
    // writer follows each index value with two spaces and each column value
    // with one (<ENTRY  kivFcaAccelBoxIndex="1"  kivFcaAccelBoxIoSlot="2"
    // kivFcaAccelStatus="4" ... />), so they are read from the line.
    std::size_t index_count = 0;

    // "name=value name=value" of the index attributes.
    std::string key() const;
};

struct Block {
    std::string name;         // QOR_KIVFCA_ACCEL_ENTRY, QOR_CNTLR_MODEL, QOR_SW_TRAP ...
    Attributes own;           // the element's own attributes (mib=..., controller_model=...)
    std::string row_element;  // ENTRY, TRAP_PARAMETER; "" when it has no rows
    std::vector<Row> rows;
    bool failed = false;      // named in QOR_FAILED_BLOCKS: no row read
    bool incomplete = false;  // named in QOR_INCOMPLETE_BLOCKS: cut short
};

struct Document {
    std::string root;  // QOR_ARRAY, QOR_SW
    Attributes own;
    std::vector<Block> blocks;  // in document order; failed blocks not present last
    std::vector<std::string> failed, incomplete;
};

// Reads the document at `path`.  False with a one-line *error, before
// reading anything, when `path` is not a regular file (a directory, a FIFO,
// a device) or is larger than `max_bytes`; and when it cannot be read, turns
// out longer than `max_bytes` while read, or is not well-formed XML.
bool read_document(const std::string& path, Document* doc, std::string* error,
                   std::size_t max_bytes = kMaxDocumentBytes);

// Readies the XML parser for documents read on several threads at once;
// called once before a second thread reads one (any number of calls).
void ready_document_parser();

// read_document of `a_path` into *a and of `b_path` into *b, the two read
// at once.  False with a one-line *error from the first that fails, `a_path`
// before `b_path`.
bool read_documents(const std::string& a_path, Document* a, const std::string& b_path, Document* b,
                    std::string* error);

// Parses the document `text`, named `name` in *error, as read_document does
// the contents of a file.
bool parse_document(const std::string& text, const std::string& name, Document* doc,
                    std::string* error);

// Writes to `out` what trell show prints for `doc`: each block as a table
// folded to `width` columns, or with `json` every block as JSON.
void print_document(const Document& doc, bool json, std::size_t width, std::FILE* out);

// What trell diff --all prints from old document `a` to new document `b`,
// a text for each change, in order: "~ ..." for a changed attribute or
// block state, "- BLOCK: KEY" for a row only in `a`, "+ BLOCK: KEY" for a
// row only in `b`, each row's followed by its other values, one a line
// (see change_text in document_diff.h).  Time linear in the rows of both.
std::vector<std::string> document_differences(const Document& a, const Document& b);

}  // namespace trell

#endif
