// Reading a trap document from the trap journal (trap_journal.h), for a
// store whose trap documents have no files (trell listen --no-trap-files)
// or whose file a crash took before the next start wrote it again.
#ifndef TRELL_STORE_JOURNAL_JOURNAL_READER_H
#define TRELL_STORE_JOURNAL_JOURNAL_READER_H

#include <string>

namespace trell {

// The contents of the trap document at `path`, a path in a store ending
// in "traps/<YYYYMMDDHH>/<xx>/<name>.xml", as the journal of that store
// holds it: true with *bytes set when a segment of its hour holds it (and
// its trap was not taken back), else false.  Reads that hour's segments.
bool read_journal_document(const std::string& path, std::string* bytes);

}  // namespace trell

#endif
