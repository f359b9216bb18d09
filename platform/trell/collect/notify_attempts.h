// How a notifier (webhook.h, mail_notifier.h) sends one event: attempt
// after attempt, the wait between them doubling, until one is done, one
// says asking again would not help, or a stop comes.
#ifndef TRELL_COLLECT_NOTIFY_ATTEMPTS_H
#define TRELL_COLLECT_NOTIFY_ATTEMPTS_H

#include <functional>
#include <string>

namespace trell {

// Makes libcurl ready, once in the process, before its first handle.
void init_curl_once();

// What became of one attempt.
enum class Attempt {
    kDone,    // sent
    kAgain,   // failed; another attempt may do better
    kGiveUp,  // failed for good (a permanent refusal)
};

// Calls `attempt` up to `attempts` times, waiting `retry_wait` seconds
// before the second and twice as long before each next one, in short steps
// so that `stop` (may be empty) is heeded at once.  `attempt` sets *why to
// what went wrong when it fails.  True once an attempt is done; else false
// with *error "<what>: <why of the last> after N attempts" ("stopped by a
// signal" when the stop came first).
bool with_attempts(int attempts, double retry_wait, const std::function<bool()>& stop,
                   const std::string& what, const std::function<Attempt(std::string* why)>& attempt,
                   std::string* error);

}  // namespace trell

#endif
