// Index attributes of a table row.
#ifndef VORLAN_MIB_INDEX_WRITER_H
#define VORLAN_MIB_INDEX_WRITER_H

#include <string>

// Fills `out` with ` name="component" ` for each component of `suffix`
// (".2.5"), named by the index entry at the same position; a component
// beyond the specs is named index<k>, k its 1-based position.  An empty
// suffix gives an empty text.  `indexColumnCount` bounds the specs read.
void formatIndexAttributes(const char* const* indexColumns, int indexColumnCount,
                           std::string suffix, std::string* out);

// The name of a column or index entry: the text before its first ':'
// ("kivFcaCntlrModel" of "kivFcaCntlrModel:3").
std::string spec_name(const std::string& text);

// The column number of an entry: the text after its first ':', or empty.
std::string spec_number(const std::string& text);

#endif
