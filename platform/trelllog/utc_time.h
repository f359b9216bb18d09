// Times as UTC text: the one spelling of a moment in the store and the log.
#ifndef TRELL_TRELLLOG_UTC_TIME_H
#define TRELL_TRELLLOG_UTC_TIME_H

#include <chrono>
#include <string>

namespace trelllog {

using WallTime = std::chrono::system_clock::time_point;

// "2026-12-22T11:30:37.123Z": milliseconds, truncated, always 24 characters.
std::string format_utc(WallTime t);

// Reads exactly the form format_utc writes into `*t`.  False, leaving `*t`
// alone, for any other text.
bool parse_utc(const std::string& text, WallTime* t);

// "20261222T113037.123Z": the same moment without separators, for names.
std::string compact_utc(WallTime t);

}  // namespace trelllog

#endif
