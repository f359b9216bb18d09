/*
 * Turns text such as "1h30m" into seconds, in one pass from left to right that adds up number and
 * unit pairs: 3600 + 1800 = 5400. A lone number without a unit counts as seconds. The result is
 * stored only on success.
 */
#include "platform/trell/duration.h"

namespace trell {

bool parse_duration(const std::string& text, const DurationBounds& bounds, long long* seconds) {
    constexpr char kOrder[] = "wdhms";  // the units, from the largest down
    if (text.empty()) return false;
    long long total = 0;
    std::size_t i = 0;
    std::size_t last_unit = std::string::npos;
    while (i < text.size()) {
        const std::size_t start = i;
        long long n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            n = n * 10 + (text[i] - '0');
            // Tested at each digit, so a long run of digits is refused early instead of
            // overflowing.
            if (n > bounds.most) return false;
            ++i;
        }
        if (i == start) return false;
        long long unit = 1;
        if (i < text.size()) {
            const std::string order = kOrder;
            const std::size_t at = order.find(text[i++]);
            if (at == std::string::npos) return false;
            // Units must strictly descend: "30m1h" and "1h2h" are both refused.
            if (last_unit != std::string::npos && last_unit >= at) return false;
            last_unit = at;
            const long long units[] = {7 * 86400, 86400, 3600, 60, 1};
            unit = units[at];
        } else if (last_unit != std::string::npos) {
            return false;  // "1h30": the unit of 30 is missing
        }
        total += n * unit;
        if (total > bounds.most) return false;
    }
    if (total == 0 && !bounds.zero_allowed) return false;
    *seconds = total;
    return true;
}

}  // namespace trell
