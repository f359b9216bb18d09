// Checks shared by the fuzz targets: the invariants every run must keep,
// whatever its input.  A broken invariant prints what broke and aborts, so
// that libFuzzer keeps the input as a crash.
#ifndef VORLAN_FUZZ_FUZZ_SUPPORT_H
#define VORLAN_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_support {

// Prints `what` and `detail` to standard error and aborts.
[[noreturn]] void fail(const std::string& what, const std::string& detail = std::string());

// True when `text` parses as a well-formed XML document (libxml2).
bool well_formed_xml(const std::string& text);

// Every document the doubles recorded was ended exactly once, nothing was
// printed into it after its end, it was deleted, and each committed one
// parses as XML.  Returns the number of documents.
std::size_t check_documents();

// The walks sent no more requests than `documents` runs over `tables`
// tables may: per run one connection test and, per table, at most 1024 rows of a GETNEXT and a GET
// each and the GETNEXT that ends the walk.  Fails the run otherwise.
void check_request_bound(std::size_t documents, std::size_t tables);

// What a run left behind in the doubles: each document (state, names and
// text) and the log, in order; two runs that differ only in the community
// must leave the same.
std::string outcome();

// `secret` with every octet but NUL and '=' changed into another, so that a
// run with it differs from a run with `secret` only in the secret's value.
std::string other_secret(const std::string& secret);

// Reads an input front to back; past its end every read gives zeros.
class Reader {
  public:
    Reader(const uint8_t* data, std::size_t size) : _p(data), _n(size) {}
    bool empty() const { return _n == 0; }
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    std::string bytes(std::size_t n);
    std::string rest();

  private:
    const uint8_t* _p;
    std::size_t _n;
};

}  // namespace fuzz_support

#endif
