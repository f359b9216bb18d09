/*
 * Xors each octet, taken as unsigned so that char's signedness cannot change the result, into a
 * 64-bit product that wraps around.
 */
#include "platform/store/journal_digest.h"

#include <cstdint>
#include <cstdio>

namespace trell {

std::string journal_digest(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace trell
