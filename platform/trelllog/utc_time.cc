/*
 * Converts between system_clock time points and UTC text with milliseconds. Both writers go
 * through broken_down and differ only in their separators; parse_utc goes the other way and stores
 * its result only after its checks have passed. No state is shared.
 */
#include "platform/trelllog/utc_time.h"

#include <cstdio>
#include <ctime>

namespace trelllog {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The broken-down UTC time of `t` and its milliseconds, rounded down.
struct tm broken_down(WallTime t, int* ms_out) {
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Division truncates toward zero, so a negative count is shifted first to round down: -1 ms
    // gives second -1 and 999 ms, which keeps the remainder within 0 to 999.
    const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    *ms_out = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    struct tm tm;
    gmtime_r(&secs, &tm);
    return tm;
}

}  // namespace

std::string format_utc(WallTime t) {
    int ms = 0;
    const struct tm tm = broken_down(t, &ms);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

std::string compact_utc(WallTime t) {
    int ms = 0;
    const struct tm tm = broken_down(t, &ms);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

bool parse_utc(const std::string& text, WallTime* t) {
    int year, month, day, hour, minute, second, ms, used = 0;
    // %n is stored only after the Z has matched, so a missing Z leaves `used` at 0 and fails.
    if (text.size() != 24 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &year, &month, &day, &hour,
                    &minute, &second, &ms, &used) != 7 ||
        used != 24) {
        return false;
    }
    // Second 60 passes; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        ms < 0) {
        return false;
    }
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t secs = timegm(&tm);
    *t = WallTime{} + seconds(secs) + milliseconds(ms);
    return true;
}

}  // namespace trelllog
