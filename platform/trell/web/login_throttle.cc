/*
 * Slows repeated password guesses by client address, with all state under one mutex: a caller
 * brackets each password check with admit() and done(). admit() turns the address into a key,
 * finds or makes that key's record, and either reserves a check or returns a wait; done() releases
 * the check and, after a failure, counts it and restarts the wait. The records live in a bounded
 * map that makes room by forgetting idle clients. Both calls also feed a rate-limited log line.
 */
#include "platform/trell/web/login_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "host/log.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

constexpr unsigned kMostFailures = 64;  // counted no further: the wait is long by then

}  // namespace

LoginThrottle::LoginThrottle(const LoginLimits& limits, std::string name)
    : _limits(limits), _name(std::move(name)) {}

LoginThrottle::~LoginThrottle() {
    std::lock_guard<std::mutex> lock(_mutex);
    // The first event is logged at once, so counts left here came after a line, as the span says.
    if (_failed + _refused > 0) log_counts("since the last such line");
}

std::string LoginThrottle::client_key(const std::string& address) {
    in6_addr a6;
    if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &a6) != 1)
        return address;
    // The hosts of one /64 share a key, as one client can often pick any address in it:
    // 2001:db8:1:2::7 becomes 2001:db8:1:2::/64.
    std::memset(&a6.s6_addr[8], 0, 8);
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &a6, text, sizeof text);
    return std::string(text) + "/64";
}

LoginThrottle::Client* LoginThrottle::find(const std::string& key, Clock::time_point now) {
    auto it = _clients.find(key);
    if (it == _clients.end()) {
        if (_clients.size() >= _limits.addresses) {
            // Forget the quiet ones, else the one seen longest ago.
            for (auto i = _clients.begin(); i != _clients.end();) {
                // A record with a check in progress stays, as done() must find it; others go once
                // their wait and the quiet time after it are over.
                const bool quiet =
                    i->second.checking == 0 &&
                    now - i->second.last_failure >= wait_after(i->second.failures) + _limits.quiet;
                i = quiet ? _clients.erase(i) : std::next(i);
            }
            auto stalest = _clients.end();
            for (auto i = _clients.begin(); i != _clients.end(); ++i)
                if (i->second.checking == 0 &&
                    (stalest == _clients.end() || i->second.seen < stalest->second.seen))
                    stalest = i;
            if (_clients.size() >= _limits.addresses) {
                // Every record left has a check in progress, so admit() refuses the newcomer.
                if (stalest == _clients.end()) return nullptr;
                _clients.erase(stalest);
            }
        }
        it = _clients.emplace(key, Client()).first;
    }
    Client& c = it->second;
    c.seen = now;
    if (c.failures > 0 && now - c.last_failure >= wait_after(c.failures) + _limits.quiet)
        c.failures = 0;
    return &c;
}

std::chrono::seconds LoginThrottle::wait_after(unsigned failures) const {
    if (failures < _limits.free_failures) return std::chrono::seconds(0);
    // With 3 free failures, a first wait of 2 s and a longest of 10 s, 3 failures give 2 s, 4 give
    // 4, 5 give 8, and 6 reach 16, cut to 10.
    std::chrono::seconds wait = _limits.first_wait;
    for (unsigned i = _limits.free_failures; i < failures && wait < _limits.longest_wait; ++i)
        wait *= 2;
    return std::min(wait, _limits.longest_wait);
}

std::chrono::seconds LoginThrottle::admit(const std::string& address, Clock::time_point now) {
    using std::chrono::seconds;
    std::lock_guard<std::mutex> lock(_mutex);
    Client* c = find(client_key(address), now);
    seconds wait(0);
    if (c == nullptr || c->checking >= _limits.checks_at_once) {
        wait = seconds(1);
    } else if (c->failures >= _limits.free_failures) {
        const auto left = c->last_failure + wait_after(c->failures) - now;
        // Rounded up, so that a client returning on time is not early: 2.3 s left becomes 3.
        if (left > Clock::duration::zero())
            wait = std::max(seconds(1), std::chrono::ceil<seconds>(left));
    }
    if (wait.count() > 0) {
        ++_refused;
        maybe_log(now);
        return wait;
    }
    // Reserved under the lock that tested the limit, so threads cannot overshoot it together.
    ++c->checking;
    return wait;
}

void LoginThrottle::done(const std::string& address, bool accepted, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _clients.find(client_key(address));
    if (it == _clients.end()) return;  // never forgotten while checking
    Client& c = it->second;
    if (c.checking > 0) --c.checking;
    // A success leaves the failures counted; only a quiet spell or the record's removal clears
    // them.
    if (accepted) return;
    if (c.failures < kMostFailures) ++c.failures;
    c.last_failure = now;
    ++_failed;
    maybe_log(now);
}

void LoginThrottle::maybe_log(Clock::time_point now) {
    // Without a timer, counts held back wait for the next failure or refusal past log_every, or
    // for the destructor.
    if (_logged && now - _logged_at < _limits.log_every) return;
    log_counts(_logged ? "since the last such line" : "since the start");
    _logged = true;
    _logged_at = now;
}

void LoginThrottle::log_counts(const char* span) {
    const std::pair<const std::string, Client>* most = nullptr;
    for (const auto& entry : _clients)
        if (most == nullptr || entry.second.failures > most->second.failures) most = &entry;
    std::string line = "trell: " + _name + ": " + std::to_string(_failed) + " failed logins and " +
                       std::to_string(_refused) + " told to wait (429) " + span;
    if (most != nullptr && most->second.failures > 0)
        line += "; most from " + most->first + " (" + std::to_string(most->second.failures) +
                " failures counted)";
    logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "%s\n", line.c_str());
    _failed = 0;
    _refused = 0;
}

}  // namespace trell
