/*
 * Folds repeated traps into one. fold_key reduces a trap to a digest without its time stamps, and
 * TrapFolder keeps one window for each digest. A caller told First handles the trap and must then
 * call settle; callers with the same key block until it does. The folder's thread, or a claim or
 * settle that finds the window over, closes it and reports its count. One mutex guards the shared
 * state, and the callback runs with that mutex released.
 */
#include "platform/trell/listen/trap_fold.h"

#include <netinet/in.h>
#include <openssl/sha.h>

#include <cstring>

#include "platform/trellproto/notification.h"
#include "platform/trellproto/value_text.h"

namespace trell {

namespace {

const uint32_t kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};

bool is_sys_up_time(const AsnObjectIdentifier& name) {
    constexpr uint32_t n = sizeof kSysUpTime / sizeof kSysUpTime[0];
    return name.idLength == n && std::memcmp(name.ids, kSysUpTime, sizeof kSysUpTime) == 0;
}

// Appends a field and its length, so that no two lists of fields give the
// same text.
void field(std::string* out, const void* data, std::size_t size) {
    // With the lengths in front, "ab","c" and "a","bc" give different text.
    const uint32_t n = static_cast<uint32_t>(size);
    out->append(reinterpret_cast<const char*>(&n), sizeof n);
    out->append(static_cast<const char*>(data), size);
}

}  // namespace

std::string fold_key(const trellproto::DecodedTrap& trap, const sockaddr_storage& source) {
    const TrapRecord& r = *trap.record();
    std::string text;
    // Any family but AF_INET6 is read as IPv4. The port is not taken, so a sender that changes
    // ports still folds.
    if (source.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(source).sin6_addr;
        field(&text, &a, sizeof a);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(source).sin_addr;
        field(&text, &a, sizeof a);
    }
    field(&text, r.enterprise.ids, r.enterprise.idLength * sizeof(uint32_t));
    const int32_t kinds[] = {r.genericTrap, r.specificTrap};
    field(&text, kinds, sizeof kinds);
    field(&text, r.AgentIP.stream, r.AgentIP.length);
    for (uint32_t i = 0; i < r.trap.len; ++i) {
        const SnmpVarBind& b = r.trap.list[i];
        // The whole binding is left out, name included. Bindings count in the order they came.
        if (is_sys_up_time(b.name) || b.value.asnType == ASNTYPE_TIMETICKS) continue;
        field(&text, b.name.ids, b.name.idLength * sizeof(uint32_t));
        // The type goes in too, so equal text of two types does not fold.
        field(&text, &b.value.asnType, 1);
        const std::string value = trellproto::render_value(b.value);
        field(&text, value.data(), value.size());
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

TrapFolder::TrapFolder(double window_seconds, Closed closed)
    : _window(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(window_seconds))),
      _closed(std::move(closed)) {
    // Started in the body, when the members that run() uses are already built.
    _thread = std::thread([this] { run(); });
}

TrapFolder::~TrapFolder() {
    // Waits for each open First to be settled, so a claim left without its settle would block
    // here.
    close_all();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ending = true;
    }
    _wake.notify_all();
    _thread.join();
}

TrapFolder::Claim TrapFolder::claim(const std::string& key) {
    std::vector<Report> reports;
    Claim claim = Claim::First;
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            auto at = _windows.find(key);
            if (at == _windows.end()) break;
            if (!at->second.settled) {
                // The wait releases the lock, so the key is looked up afresh afterwards. If the
                // first was not recorded, one waiter becomes First and the others wait for it.
                _settled.wait(lock);
                continue;
            }
            if (Clock::now() >= at->second.end) {
                // Over, and its close not yet come round: closed here.
                close_locked(at, &reports);
                break;
            }
            // With a 10 s window, a first at 0 s and copies at 3 s and 7 s make 3; a trap at 10 s
            // opens a new window.
            ++at->second.copies;
            claim = Claim::Copy;
            break;
        }
        if (claim == Claim::First) {
            Window& w = _windows[key];
            w.end = Clock::now() + _window;
            // The number tells this window from an earlier one of the same key, whose entry may
            // still stand in _ends.
            w.generation = ++_generation;
            _ends.push_back(End{w.end, key, w.generation});
            // Otherwise the thread is already waiting for an earlier end.
            if (_ends.size() == 1) _wake.notify_all();
        }
    }
    report(reports);
    return claim;
}

void TrapFolder::settle(const std::string& key, bool recorded, const std::string& id) {
    std::vector<Report> reports;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto at = _windows.find(key);
        if (at == _windows.end()) return;
        if (!recorded) {
            _windows.erase(at);
        } else {
            at->second.settled = true;
            at->second.id = id;
            // The thread has already dropped this window's end, so it has to be closed here.
            if (at->second.over) close_locked(at, &reports);
        }
    }
    _settled.notify_all();
    report(reports);
}

void TrapFolder::close_locked(std::unordered_map<std::string, Window>::iterator at,
                              std::vector<Report>* reports) {
    // A first without copies is not reported.
    if (at->second.copies > 1) reports->emplace_back(at->second.id, at->second.copies);
    _windows.erase(at);
}

void TrapFolder::report(const std::vector<Report>& reports) {
    for (const auto& r : reports) _closed(r.first, r.second);
}

void TrapFolder::close_all() {
    std::vector<Report> reports;
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // Firsts still being handled are waited for: their copies count.
        _settled.wait(lock, [this] {
            for (const auto& w : _windows) {
                if (!w.second.settled) return false;
            }
            return true;
        });
        for (auto at = _windows.begin(); at != _windows.end();) {
            auto next = std::next(at);
            close_locked(at, &reports);
            at = next;
        }
        // The windows are gone, so their ends are dropped too.
        _ends.clear();
    }
    report(reports);
}

std::size_t TrapFolder::open_windows() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _windows.size();
}

void TrapFolder::run() {
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_ending) {
        if (_ends.empty()) {
            _wake.wait(lock);
            continue;
        }
        // Copied, as _ends may change while the wait has the lock released.
        const End next = _ends.front();
        if (Clock::now() < next.at) {
            _wake.wait_until(lock, next.at);
            continue;
        }
        _ends.pop_front();
        auto at = _windows.find(next.key);
        // The window was closed or erased earlier, or the key has a newer one.
        if (at == _windows.end() || at->second.generation != next.generation) continue;
        if (!at->second.settled) {
            at->second.over = true;  // closed by its settle
            continue;
        }
        std::vector<Report> reports;
        close_locked(at, &reports);
        // The callback runs unlocked, so claims are not held up and it may call open_windows.
        lock.unlock();
        report(reports);
        lock.lock();
    }
}

}  // namespace trell
