#include "platform/trell/cli_validators.h"

#include <cstdlib>
#include <string>

namespace trell {

CLI::Validator whole_number(unsigned long long low, unsigned long long high) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& text) -> std::string {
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

}  // namespace trell
