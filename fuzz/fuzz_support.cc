/*
 * Turns what the recording doubles hold after a run into pass or fail, and cuts raw input into
 * typed values. The document and request checks and the outcome text read the doubles' current
 * state, so a caller takes them after a run and before the next reset. A failed check ends in an
 * abort, so code after it can rely on the condition.
 */
#include "fuzz/fuzz_support.h"

#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>

#include "tests/fakes/fakes.h"

namespace fuzz_support {

namespace {

void ignore_xml_errors(void*, const char*, ...) {}

}  // namespace

void fail(const std::string& what, const std::string& detail) {
    std::fprintf(stderr, "INVARIANT BROKEN: %s\n%s\n", what.c_str(), detail.c_str());
    std::abort();
}

bool well_formed_xml(const std::string& text) {
    static const bool quiet = [] {
        xmlInitParser();
        xmlSetGenericErrorFunc(nullptr, ignore_xml_errors);
        return true;
    }();
    (void)quiet;
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "doc.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return false;
    xmlFreeDoc(doc);
    return true;
}

std::size_t check_documents() {
    const auto docs = fakes::documents();
    for (const auto& d : docs) {
        if (d->ends != 1)
            fail("a document was ended " + std::to_string(d->ends) + " times", d->text);
        if (d->prints_after_end != 0) fail("a document was printed into after its end", d->text);
        if (!d->deleted) fail("a document was never deleted", d->text);
        // Only documents in the Closed state have to parse; one that ended in another state may
        // hold partial text.
        if (d->state == fakes::Document::Closed && !well_formed_xml(d->text)) {
            fail("a committed document is not well-formed XML", d->text);
        }
    }
    return docs.size();
}

void check_request_bound(std::size_t documents, std::size_t tables) {
    constexpr std::size_t kRequestsPerTable = 2 * 1024 + 1;
    const std::size_t requests = fakes::requests().size();
    // One document over 2 tables may send 1 + 2 * 2049 = 4099 requests; with no documents, a
    // single request fails.
    const std::size_t bound = documents * (1 + tables * kRequestsPerTable);
    if (requests > bound) {
        fail("more requests than the walks may send",
             std::to_string(requests) + " > " + std::to_string(bound));
    }
}

std::string outcome() {
    std::string out;
    for (const auto& d : fakes::documents()) {
        out += "document " + std::to_string(static_cast<int>(d->state)) + " " + d->kind + " " +
               d->address + " " + d->tag + "\n" + d->text + "\n";
    }
    for (const auto& l : fakes::log_lines()) {
        out += "log " + std::to_string(l.level) + " " + std::to_string(l.facility) + " " + l.text;
    }
    return out;
}

std::string other_secret(const std::string& secret) {
    std::string out = secret;
    for (char& c : out) {
        // NUL and '=' stay because they decide where a text ends or splits; "aQ=b" becomes "QR=Q",
        // the same length.
        if (c == '\0' || c == '=') continue;
        c = c == 'Q' ? 'R' : 'Q';
    }
    return out;
}

uint8_t Reader::u8() {
    if (_n == 0) return 0;
    --_n;
    return *_p++;
}

uint16_t Reader::u16() {
    // The high octet is read in its own statement because C++ leaves the operand order of | open.
    // With only 0x12 left, the result is 0x1200.
    const uint16_t hi = u8();
    return static_cast<uint16_t>(hi << 8 | u8());
}

uint32_t Reader::u32() {
    const uint32_t hi = u16();
    return hi << 16 | u16();
}

std::string Reader::bytes(std::size_t n) {
    // A request past the end is cut to what is left, so the string comes back shorter, not padded.
    if (n > _n) n = _n;
    std::string out(reinterpret_cast<const char*>(_p), n);
    _p += n;
    _n -= n;
    return out;
}

std::string Reader::rest() {
    return bytes(_n);
}

}  // namespace fuzz_support
