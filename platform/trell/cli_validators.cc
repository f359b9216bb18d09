/*
 * Builds CLI11 validators around lambdas that return an empty string to accept a text and a
 * message to refuse it. The two number checks parse the text themselves; the others hand it to a
 * parser or predicate declared elsewhere and keep only the verdict. Limits and message parts are
 * captured by value, because a validator runs long after the function that made it has returned.
 */
#include "platform/trell/cli_validators.h"

#include <cstdlib>
#include <string>

#include "platform/store/store_history.h"
#include "platform/trell/collect/hooks.h"
#include "platform/trell/duration.h"
#include "platform/trell/metrics_http.h"
#include "platform/trell/publish/nats_publisher.h"

namespace trell {

CLI::Validator whole_number(unsigned long long low, unsigned long long high) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& text) -> std::string {
            // Nineteen digits stay below 2^64, so std::stoull can't throw for range. Digits only
            // also keeps out signs and blanks: stoull would take "-1" and wrap it to a huge
            // number.
            const bool digits = !text.empty() && text.size() <= 19 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            const unsigned long long v = digits ? std::stoull(text) : 0;
            if (!digits || v < low || v > high) {
                return "must be a whole number from " + range + ", not " + text;
            }
            return std::string();
        },
        range);
}

CLI::Validator seconds_up_to(double high, bool zero_allowed) {
    return CLI::Validator(
        [high, zero_allowed](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // An empty text leaves `end` on its terminator, so it needs its own test; "1.5x" stops
            // at the x. `!(v >= 0)` refuses NaN along with negatives, and "inf" fails against
            // `high`.
            if (text.empty() || *end != '\0' || !(v >= 0) || v > high ||
                (!zero_allowed && v == 0)) {
                return std::string("must be a number of seconds ") +
                       (zero_allowed ? "from 0" : "above 0") + " to " +
                       std::to_string(static_cast<long long>(high)) + ", not " + text;
            }
            return std::string();
        },
        "");
}

CLI::Validator hook_command() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // The parsed command is dropped; parsing it here refuses a bad hook before the command
            // starts.
            HookCommand command;
            std::string error;
            return parse_hook_command(text, &command, &error) ? std::string() : error;
        },
        "");
}

CLI::Validator http_address() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            metrics::HttpAddress address;
            std::string why;
            if (text.empty()) return std::string();  // none, as --print-config shows it
            return metrics::parse_http_address(text, &address, &why) ? std::string() : why;
        },
        "");
}

CLI::Validator nats_url() {
    return CLI::Validator(
        [](std::string& text) {
            std::string why;
            return valid_nats_url(text, &why) ? std::string() : why;
        },
        "nats://HOST:PORT");
}

CLI::Validator subject_prefix() {
    return CLI::Validator(
        [](std::string& text) {
            std::string why;
            return valid_subject_prefix(text, &why) ? std::string() : why;
        },
        "PREFIX");
}

CLI::Validator duration() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            long long seconds = 0;
            return parse_duration(text, kSinceBounds, &seconds)
                       ? std::string()
                       : "must be a DURATION such as 90s, 15m, 24h or 7d, not " + text;
        },
        "");
}

}  // namespace trell
