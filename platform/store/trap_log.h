// The trap log: OUT/traps.jsonl, one JSON line for every trap trell listen
// accepts, known to the module or not, appended and synced before an
// inform is acknowledged.
#ifndef TRELL_STORE_TRAP_LOG_H
#define TRELL_STORE_TRAP_LOG_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/store/jsonl_file.h"

namespace trellproto {
class DecodedTrap;
}

namespace trell {

// One binding as the log shows it: the value in the module's value text.
struct TrapLogBinding {
    std::string oid;    // ".1.3.6.1.2.1.2.2.1.1.7"
    std::string type;   // "INTEGER"
    std::string value;  // "7"
};

// One accepted trap.
struct TrapLogEntry {
    std::chrono::system_clock::time_point time;  // when it was received
    std::string sender;                          // "192.0.2.1", "2001:db8::1"
    int port = 0;
    int version = 2;        // 1, 2 for v2c, or 3
    std::string community;  // as received; the line masks it
    std::string trap_oid;   // ".1.3.6.1.6.3.1.1.5.3"
    uint32_t uptime = 0;    // the trap's sysUpTime (v1: its time-stamp), ticks
    std::vector<TrapLogBinding> bindings;
    std::string document;  // the document's path in the store; "" for none
    bool kept = true;      // what the module returned
};

// The entry of `trap`, received from `source` at `time`.  The trap's OID
// is snmpTrapOID.0 for v2c; for v1 it is made as RFC 3584 3.1 says: the
// standard trap's OID for generic traps 0 to 5, else enterprise.0.specific.
// The bindings are those handed to the module (for v2c, those after
// sysUpTime.0 and snmpTrapOID.0).
TrapLogEntry trap_log_entry(const trellproto::DecodedTrap& trap, const sockaddr_storage& source,
                            std::chrono::system_clock::time_point time);

// ISO-8601 UTC with milliseconds: "2026-12-22T11:30:37.123Z".
std::string iso_time(std::chrono::system_clock::time_point time);

// The line of `entry` under `id`, '\n' at its end:
// {"id","time","sender","port","version","community" (one '*' a
// character),"trap_oid","uptime","bindings":[{"oid","type","value"}],
// then "document" when there is one, "unknown": true when the module kept
// it and wrote none, "refused": true when the module returned false}.
std::string trap_log_line(const TrapLogEntry& entry, const std::string& id);

// The line that gives the trap of line `id` its count when its fold window
// closes: {"time","repeat_of": id,"repeats": copies in all, the first one
// included}.
std::string repeats_line(const std::string& id, uint64_t repeats,
                         std::chrono::system_clock::time_point time);

class TrapLog {
  public:
    TrapLog();

    // Makes `dir` the store of the log (see JsonlFile::open).
    bool open(const std::string& dir, std::string* error);

    // Appends the line of `entry` under a new id, unique in the store, and
    // gives it in *line (with its '\n'); with Wait::Synced it returns once
    // the line is on disk (a flush shared with the lines other workers
    // append at the same moment).
    JsonlResult append(const TrapLogEntry& entry, std::string* id, JsonlFile::Wait wait,
                       std::string* line = nullptr);

    // The line of `entry` under a new id, unique in the store, as append
    // would write it, without writing it: for a trap made durable in the
    // journal first, whose line append_line writes after.
    std::string make_line(const TrapLogEntry& entry, std::string* id);

    // Appends `line` (whole lines made by make_line, each with its '\n').
    JsonlResult append_line(const std::string& line, JsonlFile::Wait wait);

    // Appends the count of the trap of line `id`, given in *line.
    JsonlResult append_repeats(const std::string& id, uint64_t repeats,
                               std::string* line = nullptr);

    // From now on every append returns once its line is on disk, whatever
    // its wait: for a log whose lines are published, which must never hold
    // less than the stream.
    void sync_every_line() { _sync_all = true; }

    // Waits until every line written so far is on disk.
    JsonlResult sync() { return _file.sync(); }

    // Writes so far (each for every line waiting at that moment).
    std::size_t rounds() const { return _file.rounds(); }

  private:
    JsonlFile _file;
    std::atomic<bool> _sync_all{false};
    std::string _run;  // this run's part of every id: 16 random hex digits
    std::atomic<uint64_t> _sequence{0};
};

}  // namespace trell

#endif
