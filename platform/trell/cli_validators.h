// Checks of option values shared by the commands' options, each naming
// the range in its message.
#ifndef TRELL_CLI_VALIDATORS_H
#define TRELL_CLI_VALIDATORS_H

#include <CLI/CLI.hpp>

namespace trell {

// A whole number from `low` to `high`: "must be a whole number from 1 to
// 256, not 0".
CLI::Validator whole_number(unsigned long long low, unsigned long long high);

// A number of seconds up to `high`, 0 allowed when `zero_allowed`: "must be
// a number of seconds from 0 to 86400, not -1".
CLI::Validator seconds_up_to(double high, bool zero_allowed);

}  // namespace trell

#endif
