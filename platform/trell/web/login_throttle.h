// Failed HTTP Basic logins of trell serve, counted per client address: a
// few are free, then each further password from that address waits longer
// (LoginLimits), so that guessing costs real time and holds few threads.
#ifndef TRELL_WEB_LOGIN_THROTTLE_H
#define TRELL_WEB_LOGIN_THROTTLE_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/trell/web/server_limits.h"

namespace trell {

class LoginThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    // Log lines start with "trell: `name`: ".
    LoginThrottle(const LoginLimits& limits, std::string name);
    // Logs the failures and refusals not logged yet.
    ~LoginThrottle();
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // Whether a password from `address` may be checked at `now`: zero when
    // it may (the check is then in progress until done()), else how long
    // the client should wait, at least a second: after free_failures
    // failures, first_wait after the last one, doubling with each further
    // failure up to longest_wait; or while checks_at_once of its passwords
    // are being checked.  Safe from any thread.
    std::chrono::seconds admit(const std::string& address, Clock::time_point now);

    // The end of a check admit() allowed: `accepted` or a failure.  At most
    // one log line per log_every tells the failures and refusals since the
    // last one, and the address that failed most.
    void done(const std::string& address, bool accepted, Clock::time_point now);

    // What an address is counted as: an IPv4 address itself, an IPv6
    // address its /64 ("2001:db8:1:2::/64"), other text itself.
    static std::string client_key(const std::string& address);

  private:
    struct Client {
        unsigned failures = 0;  // since the last quiet spell
        Clock::time_point last_failure;
        unsigned checking = 0;
        Clock::time_point seen;
    };

    Client* find(const std::string& key, Clock::time_point now);  // under _mutex; null when full
    std::chrono::seconds wait_after(unsigned failures) const;     // from the last failure
    void maybe_log(Clock::time_point now);                        // under _mutex
    void log_counts(const char* span);                            // under _mutex

    LoginLimits _limits;
    std::string _name;
    std::mutex _mutex;
    std::map<std::string, Client> _clients;
    unsigned long long _failed = 0, _refused = 0;  // since the last line
    bool _logged = false;
    Clock::time_point _logged_at;
};

}  // namespace trell

#endif
