// The short digest by which the catalogue's marks and prune's records tell
// a journal's lines from another's.
#ifndef TRELL_STORE_JOURNAL_DIGEST_H
#define TRELL_STORE_JOURNAL_DIGEST_H

#include <string>

namespace trell {

// A 64-bit FNV-1a-shaped hash of `bytes` as 16 lower-case hex digits.  Its
// offset basis is the one stored marks and records were written with, so it
// must not change.
std::string journal_digest(const std::string& bytes);

}  // namespace trell

#endif
