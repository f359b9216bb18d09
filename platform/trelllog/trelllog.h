// Host-side settings of the log service (logMessage is in host/log.h).
#ifndef TRELL_TRELLLOG_H
#define TRELL_TRELLLOG_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace trelllog {

enum class Format { Text, Json };

// The current time in UTC with milliseconds, as log records carry it:
// "2026-12-22T11:30:37.123Z".
std::string utc_timestamp();

// Sends records to `path` (appended; created if missing), or to standard
// error when `path` is empty.  False when the file cannot be opened; the
// destination is then unchanged.
bool set_destination(const std::string& path);

// Records with a level below `threshold` are dropped before formatting.
void set_threshold(unsigned threshold);

void set_format(Format format);

// True while records go to standard error.
bool writes_to_stderr();

// Sends records to the system log (syslog) under `facility`: "user",
// "daemon" or "local0" to "local7".  Levels map to priorities: 1000 and
// below debug, 2000 error, 3000 warning, kWarningLevel warning, above that
// error.  False for another facility name; the destination is then
// unchanged.
bool set_syslog(const std::string& facility);

// Opens the log file again under its name, so that after a rotation moved
// it, records go to the new file.  True when there is no file destination.
bool reopen();

// Quiet: only the host's own records (facility kHostFacility) at
// kWarningLevel or above are written; the module's trace and the host's
// routine records are dropped.  The default for a terminal without a log
// destination.
void set_quiet(bool quiet);
bool is_quiet();

// Facility of the host program's own records; the module uses 2.
constexpr unsigned kHostFacility = 1;

// Level of the host's records that a person watching must see (an unknown
// trap, a document that could not be stored), also when quiet.
constexpr unsigned kWarningLevel = 4000;

// Levels of the host's lines (host_line) in the log: results and summaries,
// and errors (a failure and its reasons, a refused option).
constexpr unsigned kResultLevel = 2000;
constexpr unsigned kErrorLevel = 5000;

// Priorities of lines on standard error, as sd-daemon(3) numbers them.
enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// True when `journal_stream` (a $JOURNAL_STREAM value: "DEVICE:INODE" in
// decimal, as the service manager sets it) names the file open on `fd`.
// False for a null or malformed value.
bool is_journal_stream(int fd, const char* journal_stream);

// True when standard error is the journal's stream ($JOURNAL_STREAM names
// it); then each line written there starts with its priority, "<N>", which
// the journal takes as the line's priority.  Decided at the first call.
bool stderr_is_journal();

// One line of the host program for the person or service manager watching
// (a result, a reason, a summary): written to standard error with its line
// end ("<N>" first when standard error is the journal), and, while log
// records go to a file or to syslog (not when standard error is the
// journal: the line would be there twice), also as a record of
// kHostFacility at the priority's level (kErrorLevel, kWarningLevel, else
// kResultLevel), subject to the threshold.  Thread-safe.
void host_line(Priority priority, const std::string& line);

// host_line with a printf-style line (no line end).
void host_linef(Priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Shows each record of the module (any facility but kHostFacility) logged
// on the constructing thread while it lives to `watch`, formatted, whatever
// the threshold and quiet say: for the host to read what the module tells
// only its log (the agent status of a configuration request).  The record
// is then written or dropped as it would be.  Watches do not nest.
class ModuleWatch {
  public:
    explicit ModuleWatch(std::function<void(const std::string&)> watch);
    ~ModuleWatch();
    ModuleWatch(const ModuleWatch&) = delete;
    ModuleWatch& operator=(const ModuleWatch&) = delete;

  private:
    std::function<void(const std::string&)> _watch;
    const std::function<void(const std::string&)>* _before;
};

// Records that may repeat thousands of times a second (dropped datagrams,
// the SNMP stack's complaints) are summed per kind: at most one line per
// second for each kind.  A record of a kind not written for a second is
// written at once; the ones that follow within the second are counted, and
// the next line of that kind carries the count and the latest message:
// "<message> (N times in the last S s)".  Thread-safe.
class RepeatLog {
  public:
    RepeatLog(unsigned level, unsigned facility,
              std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    RepeatLog(const RepeatLog&) = delete;
    RepeatLog& operator=(const RepeatLog&) = delete;

    // One occurrence of `kind` with its message (one line, no line end
    // needed).  Kinds beyond the first 64 are summed as one.
    void note(const std::string& kind, const std::string& message);

    // Writes the pending sums whose second has passed, or every pending
    // sum when `all`.
    void flush(bool all = false);

    // Occurrences noted in all, over the life of this object.
    uint64_t total() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Kind {
        Clock::time_point written{};
        bool ever = false;
        uint64_t pending = 0;  // noted since the last line
        std::string message;   // the latest one
    };
    void write(Kind& k, Clock::time_point now);

    const unsigned _level, _facility;
    const Clock::duration _period;
    mutable std::mutex _mutex;
    std::map<std::string, Kind> _kinds;
    uint64_t _total = 0;
};

}  // namespace trelllog

#endif
