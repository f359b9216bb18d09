/*
 * Turns journal entries into checksummed records and back. Writing appends length-prefixed fields
 * to a buffer and then fills in the header; reading checks mark, length and checksum in that order
 * before it takes the fields apart. A reader walks a segment by calling read_journal_record again
 * and again, moving on by the record size it returns, until it gets End or Torn.
 */
#include "platform/store/journal/journal_record.h"

#include <array>
#include <cstring>

namespace trell {

namespace {

constexpr uint32_t kMark = 0x314a5254;  // "TRJ1" little-endian
constexpr uint32_t kMaxPayload = 64u << 20;

// Evaluated by the compiler, because kCrcTable is constexpr, so a sum can be taken even during
// static initialisation.
constexpr std::array<uint32_t, 256> crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = crc_table();

void put32(std::string* out, uint32_t v) {
    char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                 static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
    out->append(b, 4);
}

void put_field(std::string* out, const std::string& text) {
    put32(out, static_cast<uint32_t>(text.size()));
    out->append(text);
}

uint32_t get32(const char* p) {
    // Read as unsigned, since an octet above 0x7f would otherwise be sign-extended and spoil the
    // higher bits.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
           static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

// Reads one field at *at of the payload [*at, end); false when it overruns.
bool get_field(const char* base, std::size_t end, std::size_t* at, std::string* text) {
    // *at never passes end, so the subtraction cannot wrap; adding a length read from the file to
    // *at instead might.
    if (end - *at < 4) return false;
    const uint32_t n = get32(base + *at);
    *at += 4;
    if (end - *at < n) return false;
    text->assign(base + *at, n);
    *at += n;
    return true;
}

}  // namespace

uint32_t crc32_of(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

void append_journal_record(const JournalEntry& entry, std::string* out) {
    const std::size_t start = out->size();
    // Zeros hold the header's place, because length and checksum are known only once the payload
    // is written. Records already in *out stay as they are.
    out->append(kJournalHeader, '\0');
    put_field(out, entry.log_line);
    put32(out, static_cast<uint32_t>(entry.documents.size()));
    for (const auto& d : entry.documents) {
        put_field(out, d.path);
        put_field(out, d.index_line);
        // Missing contents are written as a field of length 0, so they read back as an empty
        // string and not as a null pointer.
        put_field(out, d.bytes != nullptr ? *d.bytes : std::string());
    }
    // For the log line "cancel ab12\n" and no documents this is 4 + 12 + 4 = 20 octets, a record
    // of 32.
    const std::size_t payload = out->size() - start - kJournalHeader;
    std::string header;
    put32(&header, kMark);
    put32(&header, static_cast<uint32_t>(payload));
    put32(&header, crc32_of(out->data() + start + kJournalHeader, payload));
    out->replace(start, kJournalHeader, header);
}

RecordRead read_journal_record(const char* data, std::size_t size, JournalEntry* entry,
                               std::size_t* record_size) {
    if (size == 0) return RecordRead::End;
    // Less than a header is torn too; this test also keeps the subtraction from size below from
    // wrapping.
    if (size < kJournalHeader || get32(data) != kMark) return RecordRead::Torn;
    const uint32_t payload = get32(data + 4);
    if (payload > kMaxPayload || size - kJournalHeader < payload) return RecordRead::Torn;
    // The sum is checked before anything is parsed, so a half-written payload is not taken for
    // fields. From here on *entry may be left partly filled when the result is Torn; *record_size
    // is set only for Whole.
    if (crc32_of(data + kJournalHeader, payload) != get32(data + 8)) return RecordRead::Torn;
    const std::size_t end = kJournalHeader + payload;
    std::size_t at = kJournalHeader;
    *entry = JournalEntry{};
    if (!get_field(data, end, &at, &entry->log_line) || end - at < 4) return RecordRead::Torn;
    const uint32_t documents = get32(data + at);
    at += 4;
    for (uint32_t i = 0; i < documents; ++i) {
        JournalDocument d;
        std::string bytes;
        if (!get_field(data, end, &at, &d.path) || !get_field(data, end, &at, &d.index_line) ||
            !get_field(data, end, &at, &bytes))
            return RecordRead::Torn;
        d.bytes = std::make_shared<const std::string>(std::move(bytes));
        entry->documents.push_back(std::move(d));
    }
    // The fields must fill the payload exactly; octets left over make the record Torn even though
    // its sum is right.
    if (at != end) return RecordRead::Torn;
    *record_size = end;
    return RecordRead::Whole;
}

std::string line_member(const std::string& line, const char* key) {
    // The pattern allows no space around the colon: {"id":"ab12"} gives ab12 for "id", {"id":
    // "ab12"} gives "".
    const std::string start = std::string("\"") + key + "\":\"";
    const auto at = line.find(start);
    if (at == std::string::npos) return std::string();
    const auto from = at + start.size();
    const auto quote = line.find('"', from);
    return quote == std::string::npos ? std::string() : line.substr(from, quote - from);
}

}  // namespace trell
