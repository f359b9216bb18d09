// The records of the trap journal (trap_journal.h) as they lie in a
// segment file: each a header of three little-endian 32-bit words (the
// mark "TRJ1", the payload's length, its CRC-32) and the payload, one trap's
// log line and its documents, each field a 32-bit length and its octets.
#ifndef TRELL_STORE_JOURNAL_JOURNAL_RECORD_H
#define TRELL_STORE_JOURNAL_JOURNAL_RECORD_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trell {

// One document of a trap, as the journal holds it.
struct JournalDocument {
    std::string path;        // relative to the store: "traps/2026122211/3f/NAME.xml"
    std::string index_line;  // its line of index.jsonl, '\n' at its end
    std::shared_ptr<const std::string> bytes;  // its contents
};

// One trap: its line of traps.jsonl ('\n' at its end) and its documents;
// or, when the line is kCancelLine and the id, a trap taken back.
constexpr char kCancelLine[] = "cancel ";
struct JournalEntry {
    std::string log_line;
    std::vector<JournalDocument> documents;
};

// The octets of a header.
constexpr std::size_t kJournalHeader = 12;

// The CRC-32 (IEEE, as zlib computes it) of `size` octets at `data`.
uint32_t crc32_of(const void* data, std::size_t size);

// Appends the record of `entry` to *out.
void append_journal_record(const JournalEntry& entry, std::string* out);

// How reading a record went.
enum class RecordRead {
    Whole,  // *entry holds it, *size its octets, header included
    End,    // no octet left
    Torn,   // what is left is no whole record: cut short, or its sum is wrong
};

// Reads the record at `data` (`size` octets left in the segment).
RecordRead read_journal_record(const char* data, std::size_t size, JournalEntry* entry,
                               std::size_t* record_size);

// The value of the first string member `key` of the JSON line `line`
// ("id" of a trap-log line, "path" of an index line), as the store's
// lines write them (a plain value, no escapes in it); "" when missing.
std::string line_member(const std::string& line, const char* key);

}  // namespace trell

#endif
