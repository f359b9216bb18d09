// A stored document read back: its blocks, each a list of rows, for
// trell show and trell diff.
#ifndef TRELL_DOCUMENT_H
#define TRELL_DOCUMENT_H

#include <string>
#include <utility>
#include <vector>

namespace trell {

using Attributes = std::vector<std::pair<std::string, std::string>>;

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

// Reads the document at `path`; false with *error on a file that cannot be
// read or is not well-formed XML.
bool read_document(const std::string& path, Document* doc, std::string* error);

}  // namespace trell

#endif
