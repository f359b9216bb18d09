// A DURATION as the commands take it ("26h", "1d12h", "7d", "2w", "90").
#ifndef TRELL_DURATION_H
#define TRELL_DURATION_H

#include <string>

namespace trell {

// What a reader of a DURATION takes besides its form.
struct DurationBounds {
    long long most;     // seconds, at most
    bool zero_allowed;  // whether "0" (or "0h") is a duration
};

// status --max-age: above 0, at most 3650 days.
constexpr DurationBounds kMaxAgeBounds{3650LL * 86400, false};
// changes --since: 0 allowed, at most 100 years.
constexpr DurationBounds kSinceBounds{100LL * 366 * 86400, true};

// Whole numbers each with its unit, the largest first and each unit once:
// w, d, h, m, s ("1d12h", "90m", "2w", "1h30m15s"); or a whole number alone
// for seconds ("3600").  True with *seconds; false when malformed or out of
// `bounds`.
bool parse_duration(const std::string& text, const DurationBounds& bounds, long long* seconds);

}  // namespace trell

#endif
