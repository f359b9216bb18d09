/*
 * Keeps the listener's SNMPv3 engine identity in a small text file and loads its users from a
 * createUser file. start_engine reads the kept state, starts the UsmListener with the next boot
 * count and writes back the ID and boots it reports; the caller gets the listener only once that
 * write has succeeded. read_users_file needs such a listener and hands it one user per line. Both
 * readers skip blank and # lines and stop at the first line they can't accept.
 */
#include "platform/trell/listen/listen_users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/store/hex_text.h"
#include "platform/store/replace_file.h"
#include "platform/trell/input_file.h"
#include "platform/trellproto/usm_listener.h"

namespace trell {

namespace {

constexpr std::size_t kUsersFileLimit = 64 * 1024;

std::string errno_text() {
    return std::strerror(errno);
}

// Strips \r as well as blanks, so a file with CRLF line ends reads the same; text of blanks alone
// comes back empty.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Two digits make one byte: "80001f" gives the three bytes 80, 00 and 1f. Empty text or an odd
// length is refused, and *out may hold part of the bytes after a failure.
bool from_hex(const std::string& text, std::string* out) {
    if (text.empty() || text.size() % 2 != 0) return false;
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        // Checked before std::stoi, which would take a sign or a leading space and throws when it
        // finds no digit.
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        out->push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    }
    return true;
}

}  // namespace

bool read_engine_state(const std::string& dir, EngineState* state, std::string* why) {
    *state = EngineState{};
    const std::string path = dir + "/" + kEngineFile;
    std::ifstream in(path);
    if (!in) {
        // A first start has no file yet: the empty ID left in *state tells start_engine to begin
        // at boot 1.
        if (errno == ENOENT) return true;
        *why = "cannot read " + path + ": " + errno_text();
        return false;
    }
    std::string line;
    bool has_id = false, has_boots = false;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string key, value, extra;
        words >> key >> value;
        // A third word empties the value, so that neither branch below accepts the line.
        if (words >> extra) value.clear();
        if (key == "engine-id" && from_hex(value, &state->id) && state->id.size() >= 5 &&
            state->id.size() <= 32) {
            has_id = true;
        } else if (key == "engine-boots" && !value.empty() &&
                   value.find_first_not_of("0123456789") == std::string::npos &&
                   value.size() <= 10 && std::stoull(value) < 2147483647ull) {
            // At most ten digits get here, so std::stoull cannot overflow, and the bound leaves
            // room for start_engine to add one.
            state->boots = static_cast<uint32_t>(std::stoull(value));
            has_boots = true;
        } else {
            *why = path + ": not a line of trell listen's SNMPv3 engine: " + line;
            return false;
        }
    }
    if (!has_id || !has_boots) {
        *why = path + " does not hold an engine-id and engine-boots line";
        return false;
    }
    return true;
}

bool write_engine_state(const std::string& dir, const EngineState& state, std::string* why) {
    const std::string path = dir + "/" + kEngineFile;
    const std::string text =
        "# trell listen's SNMPv3 engine: the ID senders are configured with stays;\n"
        "# the boots count its starts.\n"
        "engine-id " +
        trellcollect::hex_text(state.id) + "\nengine-boots " + std::to_string(state.boots) + "\n";
    return replace_file(path, text, 0600, why);
}

trellproto::UsmListener* start_engine(const std::string& dir, std::string* why) {
    EngineState state;
    if (!read_engine_state(dir, &state, why)) return nullptr;
    // net-snmp's rule: the boots grow by one each start, and a new ID starts
    // at 1.
    const uint32_t boots = state.id.empty() ? 1 : state.boots + 1;
    std::string problem;
    trellproto::UsmListener* listener = trellproto::UsmListener::start(state.id, boots, &problem);
    if (listener == nullptr) {
        *why = problem;
        return nullptr;
    }
    state.id = listener->engine_id();
    state.boots = listener->boots();
    // Without the new count on disk the next start would use the same boots again, so a failed
    // write fails the start.
    if (!write_engine_state(dir, state, why)) return nullptr;
    return listener;
}

bool read_users_file(const std::string& path, trellproto::UsmListener* listener, std::string* why) {
    FileRules rules;
    rules.limit = kUsersFileLimit;
    rules.secret = true;
    std::string text;
    if (!read_input_file(path, "users file", rules, &text, why)) return false;
    std::istringstream in(text);
    std::string line;
    std::size_t number = 0, users = 0;
    while (std::getline(in, line)) {
        ++number;
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const auto space = line.find_first_of(" \t");
        const std::string keyword = line.substr(0, space);
        // The message leaves the line's text out, since it may hold a passphrase.
        if (keyword != "createUser") {
            *why = where + "only createUser lines are taken";
            return false;
        }
        // A bare createUser passes an empty string, leaving add_user to judge it. Users added
        // before a refused line are not taken back here.
        const std::string problem =
            listener->add_user(space == std::string::npos ? "" : trimmed(line.substr(space)));
        if (!problem.empty()) {
            *why = where + problem;
            return false;
        }
        ++users;
    }
    if (users == 0) {
        *why = path + " lists no user";
        return false;
    }
    return true;
}

}  // namespace trell
