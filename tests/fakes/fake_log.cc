/*
 * Records each log call as a formatted line in the shared state, cut to 8191 characters, and hands
 * tests copies taken under the mutex.
 */
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "host/log.h"
#include "tests/fakes/fake_state.h"
#include "tests/fakes/fakes.h"

void logMessage(unsigned level, unsigned facility, const char* format, ...) {
    char buf[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(fakes::state().mutex);
    fakes::state().log.push_back(fakes::LogLine{level, facility, buf});
}

namespace fakes {

std::vector<LogLine> log_lines() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().log;
}

// Adds no separators, so line ends appear only where the logged texts have them.
std::string log_text() {
    std::string out;
    for (const auto& l : log_lines()) out += l.text;
    return out;
}

}  // namespace fakes
