// The log service: one record per call, serialised by a mutex.
#include "platform/trelllog/trelllog.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/xml_text.h"
#include "host/log.h"
#include "platform/trelllog/utc_time.h"

namespace {

// Turns printf-style calls into log records and sends each to one destination: an open file,
// syslog or standard error. logMessage shows a record to the thread's watch, applies threshold and
// quiet, then hands it to write_record, which formats and writes it; host_line writes to standard
// error first and goes to write_record only when records go elsewhere. RepeatLog sits on top and
// sums repeated messages before calling logMessage. This mutex guards the destination (g_out,
// g_path, g_syslog) and the writes to it; it is not recursive, so write_record must be called
// without it.
std::mutex g_mutex;
// Owned here and closed on replacement. It is null whenever g_syslog is true, since both setters
// change the two together under g_mutex.
FILE* g_out = nullptr;  // null: standard error
std::string g_path;     // the file g_out was opened from
bool g_syslog = false;
// Quiet, threshold and format are atomics because they are read without g_mutex.
std::atomic<bool> g_quiet{false};
std::atomic<unsigned> g_threshold{0};
std::atomic<trelllog::Format> g_format{trelllog::Format::Text};
thread_local const std::function<void(const std::string&)>* t_watch = nullptr;  // ModuleWatch

// The message as the body of a JSON string.  JSON text is UTF-8, so valid
// UTF-8 sequences are kept as they are; every octet that is not part of one
// is written as \u00XX with that octet's value (0xFF becomes \u00ff), which
// keeps the line valid JSON and the octet visible.
std::string json_escape(const std::string& text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        if (c >= 0x80) {
            // A length of 0 marks an octet that starts no valid sequence; only that octet is
            // escaped, and scanning resumes at the next one.
            const std::size_t length = xmltext::utf8_char_length(p + i, n - i);
            if (length == 0) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// The format attribute lets the compiler check the forwarded format as it
// checks logMessage's own.
__attribute__((format(printf, 1, 0))) std::string vformat(const char* format, va_list args) {
    va_list copy;
    // The first pass uses up the list it is given, so it works on a copy and leaves args for a
    // possible second pass.
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // n excludes the terminator: 511 characters still fit in the 512 bytes, while 512 take the
    // second pass with a buffer of 513.
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), n);
}

// The syslog priority of a record's level: 1000 and below debug, up to
// 2000 error, up to kWarningLevel warning, above that error.
int priority_of(unsigned level) {
    return level <= 1000                      ? LOG_DEBUG
           : level <= 2000                    ? LOG_ERR
           : level <= trelllog::kWarningLevel ? LOG_WARNING
                                              : LOG_ERR;
}

// `text` with "<priority>" before each of its lines, as the journal reads
// priorities on a stream.
std::string with_priority(int priority, const std::string& text) {
    const std::string prefix = "<" + std::to_string(priority) + ">";
    std::string out;
    out.reserve(text.size() + prefix.size());
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // The newline stays with its line, and a last line without one runs to the end. With
        // priority 4, "a\nb\n" becomes "<4>a\n<4>b\n"; empty text stays empty.
        const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        out += prefix;
        out.append(text, start, stop - start);
        start = stop;
    }
    return out;
}

// A decimal number of `text` from `*at` up to `stop` (the end when 0).
bool parse_decimal(const char* text, std::size_t* at, char stop, unsigned long long* value) {
    std::size_t i = *at;
    unsigned long long v = 0;
    while (text[i] >= '0' && text[i] <= '9') {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, so v never wraps. With a 64-bit maximum of
        // 18446744073709551615, v = 1844674407370955161 accepts a next digit 5 and refuses 6.
        if (v > (~0ULL - digit) / 10) return false;
        v = v * 10 + digit;
        ++i;
    }
    // At least one digit is required, and the number must end exactly at `stop`. On failure
    // neither output is changed; on success *at is left on the stop character.
    if (i == *at || text[i] != stop) return false;
    *at = i;
    *value = v;
    return true;
}

// Writes one record that passed the threshold: to syslog at `priority`, or
// formatted to the log file or standard error (where the journal gets the
// priority in front).
void write_record(unsigned level, unsigned facility, int priority, const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Syslog is called with the lock held, so a change of destination cannot close it midway.
        // These records ignore g_format and carry no timestamp of their own.
        if (g_syslog) {
            std::string line = message;
            while (!line.empty() && line.back() == '\n') line.pop_back();
            // The message is passed as an argument, so a percent sign in it is not read as a
            // format.
            syslog(priority, "%u %u %s", level, facility, line.c_str());
            return;
        }
    }
    // Formatting happens outside the lock, so threads wait for each other only during the write
    // itself.
    std::string record;
    if (g_format.load() == trelllog::Format::Json) {
        record = "{\"ts\":\"" + trelllog::utc_timestamp() +
                 "\",\"level\":" + std::to_string(level) +
                 ",\"facility\":" + std::to_string(facility) + ",\"msg\":\"" +
                 json_escape(message) + "\"}\n";
    } else {
        record = trelllog::utc_timestamp() + " " + std::to_string(level) + " " +
                 std::to_string(facility) + " " + message;
        // A text record gets a line end only if it lacks one. In JSON the message's own newline is
        // escaped instead, so one record is one line.
        if (message.empty() || message.back() != '\n') record += '\n';
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    FILE* out = g_out != nullptr ? g_out : stderr;
    if (out == stderr && trelllog::stderr_is_journal()) record = with_priority(priority, record);
    // A failed write is dropped: the caller must never be disturbed by it.
    if (std::fwrite(record.data(), 1, record.size(), out) == record.size()) std::fflush(out);
    clearerr(out);
}

}  // namespace

namespace trelllog {

bool is_journal_stream(int fd, const char* journal_stream) {
    if (journal_stream == nullptr) return false;
    std::size_t at = 0;
    unsigned long long device = 0, inode = 0;
    if (!parse_decimal(journal_stream, &at, ':', &device)) return false;
    // Steps over the colon: for "8:123" the first parse leaves `at` at 1, and the inode is read
    // from 2.
    ++at;
    if (!parse_decimal(journal_stream, &at, '\0', &inode)) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

bool stderr_is_journal() {
    // The static is initialised once, even with several threads calling, so later changes to the
    // variable or to standard error go unnoticed.
    static const bool journal = is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
    return journal;
}

void host_line(Priority priority, const std::string& line) {
    const int n = static_cast<int>(priority);
    const std::string text = stderr_is_journal() ? with_priority(n, line + "\n") : line + "\n";
    // Decided under the lock but acted on after it is released, because write_record takes the
    // same mutex. It stays false when standard error is itself the destination, as the line is
    // already there.
    bool record = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (std::fwrite(text.data(), 1, text.size(), stderr) == text.size()) std::fflush(stderr);
        clearerr(stderr);
        // Under systemd, syslog is the journal too: the line is there once.
        record = g_out != nullptr || (g_syslog && !stderr_is_journal());
    }
    if (!record) return;
    const unsigned level = priority == Priority::Error     ? kErrorLevel
                           : priority == Priority::Warning ? kWarningLevel
                                                           : kResultLevel;
    // Quiet is not consulted on this path. The priority is passed on as given: priority_of would
    // turn kResultLevel (2000) into an error.
    if (level >= g_threshold.load()) write_record(level, kHostFacility, n, line);
}

void host_linef(Priority priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = vformat(format, args);
    va_end(args);
    host_line(priority, line);
}

std::string utc_timestamp() {
    return format_utc(std::chrono::system_clock::now());
}

bool set_destination(const std::string& path) {
    FILE* f = nullptr;
    if (!path.empty()) {
        // Opened before the old destination is touched, so a failure changes nothing. Append mode
        // puts each write at the file's end, and "e" keeps the descriptor from programs started
        // later.
        f = std::fopen(path.c_str(), "ae");
        if (f == nullptr) return false;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_out != nullptr) std::fclose(g_out);
    g_out = f;
    g_path = path;
    if (g_syslog) closelog();
    g_syslog = false;
    return true;
}

bool set_syslog(const std::string& facility) {
    static const struct {
        const char* name;
        int value;
    } kFacilities[] = {{"user", LOG_USER},     {"daemon", LOG_DAEMON}, {"local0", LOG_LOCAL0},
                       {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
                       {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},
                       {"local7", LOG_LOCAL7}};
    for (const auto& f : kFacilities) {
        if (facility != f.name) continue;
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_out != nullptr) std::fclose(g_out);
        g_out = nullptr;
        // With no path and no file, reopen has nothing to do while syslog is in use.
        g_path.clear();
        // openlog may keep the pointer to the name rather than copy it, so it must outlive the
        // call, as a string literal does.
        openlog("trell", LOG_PID, f.value);
        g_syslog = true;
        return true;
    }
    return false;
}

bool reopen() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_out == nullptr || g_path.empty()) return true;
    // The new file is opened before the old one is closed, so g_out is valid at every moment.
    FILE* f = std::fopen(g_path.c_str(), "ae");
    if (f == nullptr) return false;  // records go on to the old file
    std::fclose(g_out);
    g_out = f;
    return true;
}

void set_quiet(bool quiet) {
    g_quiet = quiet;
}

bool is_quiet() {
    return g_quiet.load();
}

void set_threshold(unsigned threshold) {
    g_threshold = threshold;
}

void set_format(Format format) {
    g_format = format;
}

bool writes_to_stderr() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_out == nullptr && !g_syslog;
}

RepeatLog::RepeatLog(unsigned level, unsigned facility, std::chrono::milliseconds period)
    : _level(level), _facility(facility), _period(period) {}

void RepeatLog::note(const std::string& kind, const std::string& message) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(_mutex);
    ++_total;
    auto it = _kinds.find(kind);
    if (it == _kinds.end()) {
        // Once 64 kinds exist, new ones share the "(other)" entry; emplace returns the existing
        // entry if it is already there. The map thus never exceeds 65 entries.
        it = _kinds.emplace(_kinds.size() < 64 ? kind : std::string("(other)"), Kind{}).first;
    }
    Kind& k = it->second;
    ++k.pending;
    k.message = message;
    while (!k.message.empty() && (k.message.back() == '\n' || k.message.back() == '\r')) {
        k.message.pop_back();
    }
    // With a period of 1000 ms and notes at 0, 300, 600 and 1200 ms, the first is written at once,
    // the next two are counted, and the last writes "(3 times in the last 1.2 s)".
    if (!k.ever || now - k.written >= _period) write(k, now);
}

// When a burst stops, its last count stays pending until another note of that kind or a call to
// this method, so someone must call it for the count to appear.
void RepeatLog::flush(bool all) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& entry : _kinds) {
        Kind& k = entry.second;
        if (k.pending > 0 && (all || now - k.written >= _period)) write(k, now);
    }
}

uint64_t RepeatLog::total() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _total;
}

// The caller must hold _mutex. The count is cleared even if logMessage then drops the line for
// threshold or quiet.
void RepeatLog::write(Kind& k, Clock::time_point now) {
    if (k.pending == 1) {
        logMessage(_level, _facility, "%s\n", k.message.c_str());
    } else {
        // More than one pending implies an earlier line of this kind, so `written` holds a real
        // time here. It must be read before it is updated below.
        const double seconds = std::chrono::duration<double>(now - k.written).count();
        logMessage(_level, _facility, "%s (%llu times in the last %.1f s)\n", k.message.c_str(),
                   static_cast<unsigned long long>(k.pending), seconds);
    }
    k.pending = 0;
    k.written = now;
    k.ever = true;
}

}  // namespace trelllog

trelllog::ModuleWatch::ModuleWatch(std::function<void(const std::string&)> watch)
    : _watch(std::move(watch)), _before(t_watch) {
    // The pointer leads into this object, which must therefore be destroyed on the thread that
    // made it, since only that thread's pointer is put back.
    t_watch = &_watch;
}

trelllog::ModuleWatch::~ModuleWatch() {
    t_watch = _before;
}

void logMessage(unsigned level, unsigned facility, const char* format, ...) {
    // The watch runs before any filter and without g_mutex held. If it logs under another facility
    // than kHostFacility, it is called again for that record.
    const bool watched = t_watch != nullptr && facility != trelllog::kHostFacility;
    if (watched) {
        va_list args;
        va_start(args, format);
        const std::string message = vformat(format, args);
        va_end(args);
        (*t_watch)(message);
    }
    if (level < g_threshold.load()) return;
    // With quiet on, a host record at level 4000 passes and one at 3999 is dropped.
    if (g_quiet.load() &&
        (facility != trelllog::kHostFacility || level < trelllog::kWarningLevel)) {
        return;
    }
    va_list args;
    // The arguments are started afresh, because formatting for the watch used up its own list.
    va_start(args, format);
    const std::string message = vformat(format, args);
    va_end(args);

    write_record(level, facility, priority_of(level), message);
}
