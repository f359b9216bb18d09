/*
 * Repeats a caller's attempt until it succeeds, gives up, is stopped or has used up its count, and
 * does libcurl's global set-up once however many threads ask for it.
 */
#include "platform/trell/collect/notify_attempts.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace trell {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool with_attempts(int attempts, double retry_wait, const std::function<bool()>& stop,
                   const std::string& what, const std::function<Attempt(std::string* why)>& attempt,
                   std::string* error) {
    std::string last;
    int made = 0;
    bool done = false;
    double wait = retry_wait;
    while (!done && made < attempts) {
        if (made > 0) {
            // Waits in short steps, so that a stop is not held up.
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(wait));
            while (std::chrono::steady_clock::now() < until && !(stop && stop()))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // A retry_wait of 1 gives waits of 1, 2 and 4 seconds.
            wait *= 2;
        }
        // Also ends a wait cut short by the stop. Before the first attempt it yields "stopped by a
        // signal after 0 attempts".
        if (stop && stop()) {
            last = "stopped by a signal";
            break;
        }
        ++made;
        const Attempt a = attempt(&last);
        done = a == Attempt::kDone;
        if (a == Attempt::kGiveUp) break;
    }
    // `last` may hold the reason of an earlier failed attempt, so *error is written only on
    // failure.
    if (!done) {
        *error = what + ": " + last + " after " + std::to_string(made) +
                 (made == 1 ? " attempt" : " attempts");
    }
    return done;
}

}  // namespace trell
