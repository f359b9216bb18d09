/*
 * Orders instance suffixes numerically, so ".1.10" follows ".1.9", which a text comparison would
 * reverse.
 */
#include "mib/oid_order.h"

#include <cstdlib>
#include <vector>

namespace {

std::vector<unsigned long long> components(const std::string& suffix) {
    std::vector<unsigned long long> out;
    const char* p = suffix.c_str();
    while (*p != '\0') {
        if (*p == '.') ++p;
        char* end = nullptr;
        out.push_back(std::strtoull(p, &end, 10));
        // The 0 that strtoull returned is already stored, so ".1.x" becomes {1, 0}.
        if (end == p) break;  // not a number: stop, it cannot order further
        p = end;
    }
    return out;
}

}  // namespace

bool suffix_follows(const std::string& later, const std::string& earlier) {
    const auto a = components(later);
    const auto b = components(earlier);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    // Equal suffixes give false, which ends a walk whose answer repeats.
    return a.size() > b.size();
}
