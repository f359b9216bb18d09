/*
 * Keeps the health of each target of a store in one JSON file in the store's directory, and
 * derives status rows and an exit code from it. Changes go through change_state, which locks a
 * separate file, reads the state, applies a callback, puts a new file in place by rename, and then
 * lets the caller append to the run journal while the lock is held. Readers take no lock, because
 * the rename shows them either the old file or the new one, whole. The conversions to and from
 * text must stay in step, since a state that cannot be parsed is refused and never overwritten.
 */
#include "platform/trell/collect/health.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "platform/store/run_journal.h"
#include "platform/store/unique_fd.h"

namespace trell {

namespace {

// Written as "format" and compared for equality on reading, so raising it makes existing state
// files unreadable until the reader accepts both.
constexpr int kFormat = 1;

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

using trellcollect::Fd;

// Uses errno as it stands, so callers build their message before they close or unlink anything.
std::string errno_text() {
    return std::strerror(errno);
}

// A default WallTime means never and becomes null, which time_of turns back into a default
// WallTime.
nlohmann::ordered_json time_json(WallTime t) {
    if (t == WallTime{}) return nullptr;
    return format_utc(t);
}

// The time in j[key]: null for never; false when neither null nor a time.
bool time_of(const nlohmann::json& j, const char* key, WallTime* t) {
    *t = WallTime{};
    // An absent key counts as never too. A caller that needs the time has to test for the default
    // value, as health_from_text does for last_attempt.
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    return it->is_string() && parse_utc(it->get<std::string>(), t);
}

// The whole number at j[key], `fallback` when absent; throws when it is
// something else (a negative number among them).
unsigned long long count_of(const nlohmann::json& j, const char* key, bool required,
                            unsigned long long fallback = 0) {
    const auto it = j.find(key);
    if (it == j.end() && !required) return fallback;
    // The parser stores whole numbers without a sign as unsigned, so both -1 and 3.0 are refused
    // here.
    if (it == j.end() || !it->is_number_unsigned())
        throw std::invalid_argument(std::string(key) + " is not a whole number");
    return it->get<unsigned long long>();
}

// The text of the file at `name` under `dir_fd`, refusing a symbolic link
// and anything but a regular file.  ENOENT is returned as *missing.
bool read_at(int dir_fd, const std::string& shown, std::string* text, bool* missing,
             std::string* error) {
    *missing = false;
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from waiting
    // for a writer if the name is a FIFO; the fstat below then refuses the FIFO.
    Fd fd(openat(dir_fd, kHealthFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return true;
        }
        *error = errno == ELOOP ? shown + " is a symbolic link; refused"
                                : "cannot read " + shown + ": " + errno_text();
        return false;
    }
    struct stat st;
    // The check is made on the open descriptor, not on the path, so the file checked is the file
    // read.
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = shown + " is not a regular file; refused";
        return false;
    }
    text->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + shown + ": " + errno_text();
            return false;
        }
        if (n == 0) break;
        text->append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// A name of the store's own kind for a temporary file (".health.json.tmp-
// <pid>-XXXXXX"): a crash's leftover is removed by the next run.
std::string temp_name() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string suffix;
    // sizeof counts the ending zero byte, 37 in all, so the index runs from 0 to 35 and never
    // picks that byte.
    for (int i = 0; i < 6; ++i) suffix += kChars[random() % (sizeof kChars - 1)];
    return std::string(".") + kHealthFile + ".tmp-" + std::to_string(getpid()) + "-" + suffix;
}

// Writes `text` to a new file in `dir_fd` and renames it over the state
// file.  The text is written and synced in an unnamed file where the
// filesystem has them, so that a crash leaves a named temporary file only
// between its link and the rename; else in a named one.
bool replace_at(int dir_fd, const std::string& shown, const std::string& text, std::string* error) {
    std::string temp;
    // O_TMPFILE takes the directory and makes a file in it without a name, which the kernel frees
    // on close if it was never linked.
    int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    const bool unnamed = fd >= 0;
    // These three codes are how a kernel or filesystem without O_TMPFILE answers, and lead to the
    // named file below. Any other error is a real failure.
    if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        *error = "cannot write " + shown + ": " + errno_text();
        return false;
    }
    // Skipped when the unnamed file was opened. O_EXCL refuses a name already taken; only that
    // case is worth another name, so other errors end the loop.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temp_name();
        fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = "cannot write " + shown + ": " + errno_text();
        return false;
    }
    std::size_t done = 0;
    // Cleared so that a write that returns 0 without an error is reported as "short write" and not
    // with an old errno.
    errno = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The text has to be on disk before the rename; otherwise a crash could leave the state file's
    // name on an empty or partial file.
    if (done != text.size() || fsync(fd) != 0) {
        *error = "cannot write " + shown + ": " + (errno != 0 ? errno_text() : "short write");
        ::close(fd);
        if (!unnamed) unlinkat(dir_fd, temp.c_str(), 0);
        return false;
    }
    if (unnamed) {
        // The entry in /proc is a link to the open file, and AT_SYMLINK_FOLLOW makes linkat name
        // the file itself. linkat cannot replace an existing name, so the file first gets a
        // temporary name and is then renamed.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        int rc = -1;
        for (int attempt = 0; attempt < 100 && rc != 0; ++attempt) {
            temp = temp_name();
            rc = linkat(AT_FDCWD, self.c_str(), dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW);
            if (rc != 0 && errno != EEXIST) break;
        }
        if (rc != 0) {
            *error = "cannot write " + shown + ": " + errno_text();
            ::close(fd);
            // Nothing to unlink here: the file has no name yet and goes with its descriptor.
            return false;
        }
    }
    ::close(fd);
    // The rename replaces the old state in one step, so a reader that takes no lock sees one whole
    // state or the other.
    if (renameat(dir_fd, temp.c_str(), dir_fd, kHealthFile) != 0) {
        *error = "cannot replace " + shown + ": " + errno_text();
        unlinkat(dir_fd, temp.c_str(), 0);
        return false;
    }
    // The new name is part of the directory's data, so the directory is synced as well. If that
    // fails the caller gets an error, although the new file is already in place.
    if (fsync(dir_fd) != 0) {
        *error = "cannot sync the directory of " + shown + ": " + errno_text();
        return false;
    }
    return true;
}

nlohmann::ordered_json component_json(const Component& c) {
    nlohmann::ordered_json j;
    j["controller"] = c.controller;
    j["table"] = c.table;
    j["key"] = c.key;
    j["name"] = c.name;
    j["health"] = health_name(c.health);
    j["cells"] = nlohmann::ordered_json::array();
    // Each cell is a pair [column, value], which keeps the order of the cells; hardware_from_json
    // reads them back by positions 0 and 1.
    for (const auto& [column, value] : c.cells) j["cells"].push_back({column, value});
    return j;
}

nlohmann::ordered_json hardware_json(const TargetHealth& e) {
    nlohmann::ordered_json j;
    j["health"] = health_name(e.hardware);
    j["at"] = time_json(e.hardware_at);
    // The full count, which can be larger than the number of components listed below, because
    // apply_attempt cuts the list.
    j["components_not_ok"] = e.components_not_ok;
    j["components"] = nlohmann::ordered_json::array();
    for (const auto& c : e.components) j["components"].push_back(component_json(c));
    return j;
}

// A health word at j[key]; throws when it is none.
Health health_at(const nlohmann::json& j, const char* key) {
    Health h;
    if (!health_from_name(j.at(key).get<std::string>(), &h))
        throw std::invalid_argument(std::string(key) + " is not a health");
    return h;
}

// The "hardware" object of an entry into *e; throws when malformed.
void hardware_from_json(const nlohmann::json& j, TargetHealth* e) {
    // Set before anything can throw, and components are appended as they are read. After an
    // exception *e is partly filled and has to be discarded, as health_from_text does with its
    // local entry.
    e->hardware_known = true;
    e->hardware = health_at(j, "health");
    if (!time_of(j, "at", &e->hardware_at)) throw std::invalid_argument("hardware at is malformed");
    for (const auto& cj : j.at("components")) {
        Component c;
        c.controller = cj.at("controller").get<std::string>();
        c.table = cj.at("table").get<std::string>();
        c.key = cj.at("key").get<std::string>();
        c.name = cj.at("name").get<std::string>();
        c.health = health_at(cj, "health");
        for (const auto& cell : cj.at("cells"))
            c.cells.emplace_back(cell.at(0).get<std::string>(), cell.at(1).get<std::string>());
        e->components.push_back(std::move(c));
    }
    // Read after the loop, so that without a stored count the number of components listed takes
    // its place.
    e->components_not_ok = count_of(j, "components_not_ok", false, e->components.size());
}

// {"timeout", "no answer"} gives "timeout; no answer", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
    return out;
}

}  // namespace

std::string hardware_text(const TargetHealth& entry) {
    if (!entry.hardware_known) return std::string();
    // An indent of -1 gives the JSON on a single line. Invalid UTF-8 is replaced, where the
    // default handler would throw.
    return hardware_json(entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool hardware_from_text(const std::string& text, TargetHealth* entry, std::string* error) {
    // With exceptions off, text that is not JSON gives a discarded value, which is no object
    // either, so the one test below covers both cases.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) {
        *error = "hardware is not a JSON object";
        return false;
    }
    try {
        hardware_from_json(j, entry);
    } catch (const nlohmann::json::exception& x) {
        *error = std::string("hardware: ") + x.what();
        return false;
    } catch (const std::invalid_argument& x) {
        *error = std::string("hardware: ") + x.what();
        return false;
    }
    return true;
}

// The key of a target in the state. The target list and record_attempt both build it here; if they
// differed, forget_unlisted would drop targets that are still listed. A target given a new name
// starts a new entry.
std::string health_key(const std::string& name, const std::string& agent) {
    return name.empty() ? agent : name;
}

// Changes the entry in place, so what an attempt does not touch survives: a success keeps the time
// and reason of the last failure, and a failure keeps the time of the last success. Results
// failed, failed, ok, failed give consecutive_failures of 1, 2, 0, 1.
void apply_attempt(const std::string& name, const CallReport& report, WallTime at,
                   TargetHealth* entry) {
    TargetHealth& e = *entry;
    e.name = name;
    e.agent = report.agent;
    e.last_ok = report.succeeded();
    e.last_attempt = at;
    if (e.last_ok) {
        e.last_success = at;
        e.consecutive_failures = 0;
    } else {
        e.last_failure = at;
        ++e.consecutive_failures;
        e.last_failure_reason = joined(report.reasons);
        // Gives a failed entry a reason even if the report has none, since status_rows shows this
        // text.
        if (e.last_failure_reason.empty()) e.last_failure_reason = "collection failed";
    }
    e.documents = report.committed;
    e.requests = report.requests;
    e.incomplete_tables = report.incomplete_tables;
    e.duration = report.seconds;
    // A run that did not judge the hardware leaves the earlier judgement and its time, so
    // hardware_at can be older than last_attempt.
    if (report.hardware_judged) {
        e.hardware_known = true;
        e.hardware = report.hardware.health;
        e.hardware_at = at;
        e.components = report.hardware.not_ok();
        // Counted before the cut. With three components more than kKeptComponents, the count keeps
        // those three and component_lines ends with "... and 3 more".
        e.components_not_ok = e.components.size();
        if (e.components.size() > kKeptComponents) e.components.resize(kKeptComponents);
    }
}

std::vector<std::string> component_lines(const TargetHealth& entry) {
    std::vector<std::string> out;
    for (const auto& c : entry.components) out.push_back(c.text());
    if (entry.components_not_ok > entry.components.size())
        out.push_back("... and " +
                      std::to_string(entry.components_not_ok - entry.components.size()) + " more");
    return out;
}

std::string health_to_text(const HealthState& state) {
    nlohmann::ordered_json doc;
    doc["format"] = kFormat;
    doc["targets"] = nlohmann::ordered_json::object();
    for (const auto& [key, e] : state) {
        nlohmann::ordered_json t;
        t["name"] = e.name;
        t["agent"] = e.agent;
        t["last_result"] = e.last_ok ? "ok" : "failed";
        t["last_attempt"] = time_json(e.last_attempt);
        t["last_success"] = time_json(e.last_success);
        t["last_failure"] = time_json(e.last_failure);
        t["last_failure_reason"] = e.last_failure_reason;
        t["consecutive_failures"] = e.consecutive_failures;
        t["documents"] = e.documents;
        t["requests"] = e.requests;
        t["incomplete_tables"] = e.incomplete_tables;
        // Rounds to whole milliseconds: 1.2346 becomes 1234.6, plus 0.5 is 1235.1, cut to 1235,
        // written as 1.235.
        t["duration"] = static_cast<double>(static_cast<long long>(e.duration * 1000 + 0.5)) / 1000;
        // The key is left out when the hardware is not known, because its mere presence sets
        // hardware_known on reading.
        if (e.hardware_known) t["hardware"] = hardware_json(e);
        doc["targets"][key] = std::move(t);
    }
    // Invalid UTF-8 in a name is replaced rather than refused: the state of
    // the other targets must still be written.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool health_from_text(const std::string& text, HealthState* state, std::string* error) {
    // Targets are added as they are parsed, so after a false return *state may hold those that
    // came before the bad one.
    state->clear();
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *error = text.empty() ? "empty" : "not a JSON object";
        return false;
    }
    const auto format = doc.find("format");
    // The type is tested before get<int>, which would otherwise throw here, outside the try block
    // below.
    if (format == doc.end() || !format->is_number_integer() || format->get<int>() != kFormat) {
        *error = "not of format " + std::to_string(kFormat);
        return false;
    }
    const auto targets = doc.find("targets");
    if (targets == doc.end() || !targets->is_object()) {
        *error = "no targets object";
        return false;
    }
    for (const auto& [key, t] : targets->items()) {
        const std::string where = "target " + key + ": ";
        if (!t.is_object()) {
            *error = where + "not an object";
            return false;
        }
        TargetHealth e;
        try {
            e.name = t.at("name").get<std::string>();
            e.agent = t.at("agent").get<std::string>();
            const std::string result = t.at("last_result").get<std::string>();
            if (result != "ok" && result != "failed") {
                *error = where + "last_result " + result;
                return false;
            }
            e.last_ok = result == "ok";
            e.last_failure_reason = t.value("last_failure_reason", "");
            // Required, like name, agent and last_result. The counts below default to 0 when
            // absent, but a value of the wrong type is still refused.
            e.consecutive_failures = count_of(t, "consecutive_failures", true);
            e.documents = count_of(t, "documents", false);
            e.requests = count_of(t, "requests", false);
            e.incomplete_tables = count_of(t, "incomplete_tables", false);
            e.duration = t.value("duration", 0.0);
            if (const auto hw = t.find("hardware"); hw != t.end()) hardware_from_json(*hw, &e);
        } catch (const nlohmann::json::exception& x) {
            *error = where + x.what();
            return false;
        } catch (const std::invalid_argument& x) {
            *error = where + x.what();
            return false;
        }
        // last_attempt has to be a real time, since an entry exists only after an attempt. The
        // other two may be null: a target that has never succeeded has no last_success.
        if (!time_of(t, "last_attempt", &e.last_attempt) || e.last_attempt == WallTime{} ||
            !time_of(t, "last_success", &e.last_success) ||
            !time_of(t, "last_failure", &e.last_failure)) {
            *error = where + "a time is malformed";
            return false;
        }
        (*state)[key] = std::move(e);
    }
    return true;
}

bool read_health(const std::string& dir, HealthState* state, bool* exists, std::string* error) {
    state->clear();
    *exists = false;
    const std::string shown = dir + "/" + kHealthFile;
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd < 0) {
        *error = "cannot open the store " + dir + ": " + errno_text();
        return false;
    }
    std::string text, why;
    bool missing = false;
    if (!read_at(dir_fd.fd, shown, &text, &missing, error)) return false;
    // A store without a state file is not an error: the result is true, with an empty state and
    // *exists false.
    if (missing) return true;
    *exists = true;
    if (!health_from_text(text, state, &why)) {
        *error = shown + " cannot be read as a health state (" + why + "); left as it is";
        return false;
    }
    return true;
}

namespace {

// Under the store's lock: reads the state, lets `change` change it, and
// replaces the file when `change` says to; then, still under the lock,
// runs `after` (when given) on the store's directory.
bool change_state(const std::string& dir, const std::function<bool(HealthState*)>& change,
                  std::string* error,
                  const std::function<bool(int dir_fd, std::string*)>& after = nullptr) {
    const std::string shown = dir + "/" + kHealthFile;
    // The lock, the state file and its replacement are all reached through this one descriptor, so
    // they stay in the same directory even if the path is renamed meanwhile.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd < 0) {
        *error = "cannot open the store " + dir + ": " + errno_text();
        return false;
    }
    // The lock needs a file of its own. replace_at puts a new file under the state's name, so a
    // lock on the state file would stay with the old one and the next process could lock the new
    // one at once.
    Fd lock(openat(dir_fd.fd, kHealthLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (lock.fd < 0) {
        *error = errno == ELOOP ? dir + "/" + kHealthLock + " is a symbolic link; refused"
                                : "cannot open " + dir + "/" + kHealthLock + ": " + errno_text();
        return false;
    }
    while (flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            *error = "cannot lock " + dir + "/" + kHealthLock + ": " + errno_text();
            return false;
        }
    }
    // The lock goes with the descriptor.
    std::string text, why;
    bool missing = false;
    // Read only once the lock is held; with an earlier read, a change made by another process in
    // between would be overwritten.
    if (!read_at(dir_fd.fd, shown, &text, &missing, error)) return false;
    HealthState state;
    if (!missing && !health_from_text(text, &state, &why)) {
        *error = shown + " cannot be read as a health state (" + why + "); left as it is";
        return false;
    }
    // Nothing to write is a success, and `after` is not run either.
    if (!change(&state)) return true;
    if (!replace_at(dir_fd.fd, shown, health_to_text(state), error)) return false;
    // Runs only once the state is in place. If it fails, the caller gets false but the new state
    // stays.
    return after == nullptr || after(dir_fd.fd, error);
}

}  // namespace

bool record_attempt(const std::string& dir, const std::string& name, const CallReport& report,
                    WallTime at, TargetHealth* updated, std::string* error, TargetHealth* previous,
                    bool* existed) {
    // Filled by the first callback and appended by the second, which change_state runs later under
    // the same lock.
    std::string lines;
    bool begun = true;
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return change_state(
        dir,
        [&](HealthState* state) {
            const std::string key = health_key(name, report.agent);
            // A journal begun now starts with what the state knew.
            begun = dir_fd.fd >= 0 && has_run_journal(dir_fd.fd);
            // Taken before apply_attempt, so these lines hold the state before this run. A store
            // of three known targets and no journal gets three such lines and then the line of
            // this attempt.
            if (!begun)
                for (const auto& [k, e] : *state) lines += run_journal_line(k, e, true);
            // Has to come before operator[], which would insert the key and make the count 1 for a
            // new target.
            const bool had = state->count(key) > 0;
            TargetHealth& entry = (*state)[key];
            // Copied before the attempt is applied; for a target seen for the first time it is a
            // default entry.
            if (previous != nullptr) *previous = entry;
            if (existed != nullptr) *existed = had;
            apply_attempt(name, report, at, &entry);
            *updated = entry;
            lines += run_journal_line(key, entry, false, report.dropped);
            return true;
        },
        error, [&](int, std::string* why) { return append_runs(dir, lines, why); });
}

bool forget_unlisted(const std::string& dir, const std::set<std::string>& listed, bool shard,
                     WallTime now, std::vector<std::string>* dropped, std::string* error) {
    dropped->clear();
    return change_state(
        dir,
        [&](HealthState* state) {
            for (auto it = state->begin(); it != state->end();) {
                // A listed target stays. With `shard`, an unlisted one also stays until
                // kUnlistedKept has passed since its last attempt, and goes once that time is
                // reached; without it, it goes at once.
                const bool kept = listed.count(it->first) > 0 ||
                                  (shard && it->second.last_attempt + kUnlistedKept > now);
                if (kept) {
                    ++it;
                } else {
                    dropped->push_back(it->first);
                    it = state->erase(it);
                }
            }
            // When nothing was dropped, neither the state file nor the journal is written.
            return !dropped->empty();
        },
        error,
        [&](int dir_fd, std::string* why) {
            // A store without a journal keeps none of the targets dropped.
            if (!has_run_journal(dir_fd)) return true;
            std::string lines;
            for (const auto& key : *dropped) {
                RunLine r;
                r.time = format_utc(now);
                r.target = key;
                // The journal is only appended to, so a dropped target gets a line that marks it
                // forgotten, while its earlier lines stay.
                r.forgotten = true;
                lines += run_line_text(r) + "\n";
            }
            return append_runs(dir, lines, why);
        });
}

const char* verdict_name(Verdict verdict) {
    // Without a default case, a compiler that checks switches can point to a verdict added later
    // and not handled here.
    switch (verdict) {
        case Verdict::Failing:
            return "failing";
        case Verdict::Stale:
            return "stale";
        case Verdict::Ok:
            break;
    }
    return "ok";
}

std::vector<StatusRow> status_rows(const HealthState& state, WallTime now, seconds max_age) {
    std::vector<StatusRow> rows;
    for (const auto& [key, e] : state) {
        StatusRow row;
        row.target = key;
        row.health = e;
        // Failing is tested first, so a target whose last attempt failed is never shown as stale,
        // however old its last success is.
        if (!e.last_ok) {
            row.verdict = Verdict::Failing;
            row.reason = e.last_failure_reason;
        } else if (e.last_success == WallTime{} || now - e.last_success > max_age) {
            // The limit itself still counts as fresh: with a max_age of 3600 s, a success 3600 s
            // ago passes and one 3601 s ago is stale.
            row.verdict = Verdict::Stale;
            row.reason = "no success within " + format_age(max_age);
        }
        rows.push_back(std::move(row));
    }
    // Sorts by the numeric value of the verdicts, so the order of the enumerators sets the order
    // of the rows. The sort is stable: rows of equal verdict keep the order of the state.
    std::stable_sort(rows.begin(), rows.end(), [](const StatusRow& a, const StatusRow& b) {
        return static_cast<int>(a.verdict) < static_cast<int>(b.verdict);
    });
    return rows;
}

int status_exit_code(const std::vector<StatusRow>& rows) {
    // A store with no targets recorded counts as a problem, not as all well.
    if (rows.empty()) return 1;
    for (const auto& r : rows) {
        if (r.verdict != Verdict::Ok) return 1;
    }
    return 0;
}

std::string format_age(seconds age) {
    // A time in the future, for instance after the clock was set back, gives a negative age, which
    // is shown as "0s".
    long long s = std::max<long long>(0, age.count());
    // Joins the two largest units and leaves out the smaller one when it is zero, so 7200 s is
    // "2h" and not "2h0m".
    const auto two = [](long long big, const char* a, long long small, const char* b) {
        std::string out = std::to_string(big) + a;
        if (small > 0) out += std::to_string(small) + b;
        return out;
    };
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return two(s / 60, "m", s % 60, "s");
    // The rest is cut, not rounded: for 3725 s, 3725 / 3600 is 1 and 3725 % 3600 / 60 is 125 / 60,
    // or 2, which gives "1h2m" without the last 5 seconds. In the same way 90000 s gives "1d1h".
    if (s < 86400) return two(s / 3600, "h", s % 3600 / 60, "m");
    return two(s / 86400, "d", s % 86400 / 3600, "h");
}

}  // namespace trell
