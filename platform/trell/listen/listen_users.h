// trell listen's SNMPv3 side: its users, read from a private file of
// createUser lines as snmptrapd.conf writes them, and its own engine, kept
// in the store so that its ID stays the same across restarts.
#ifndef TRELL_LISTEN_LISTEN_USERS_H
#define TRELL_LISTEN_LISTEN_USERS_H

#include <cstdint>
#include <string>

namespace trellproto {
class UsmListener;
}

namespace trell {

// The engine's file in the store.
constexpr char kEngineFile[] = "snmp-engine";

// The engine as kept: its ID (binary) and the boots of its last start.
struct EngineState {
    std::string id;
    uint32_t boots = 0;
};

// Reads DIR/snmp-engine; a missing file gives an empty state.  False with
// one line in *why when it cannot be read or is not of that form.
bool read_engine_state(const std::string& dir, EngineState* state, std::string* why);

// Writes `state` to DIR/snmp-engine (mode 0600, synced, replaced whole).
bool write_engine_state(const std::string& dir, const EngineState& state, std::string* why);

// Starts this process's SNMPv3 engine from the one kept in `dir`: the same
// ID, one boot more (a new ID, boot 1, the first time), and keeps it there
// before it answers anyone.  Null with one line in *why.
trellproto::UsmListener* start_engine(const std::string& dir, std::string* why);

// Reads the users file `path` into `listener`: a private file (neither its
// group nor others may read it) of at most 64 KiB, one
//   createUser [-e ENGINEID] NAME [AUTHPROTO AUTHPASS [PRIVPROTO [PRIVPASS]]]
// a line; blank lines and lines starting with '#' are skipped.  False with
// one line "PATH:LINE: why" (or why the file cannot be read) in *why, never
// holding a passphrase; the file must name at least one user.
bool read_users_file(const std::string& path, trellproto::UsmListener* listener, std::string* why);

}  // namespace trell

#endif
