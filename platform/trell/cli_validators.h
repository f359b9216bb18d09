// The command line's checks of option values, shared by the commands.
#ifndef TRELL_CLI_VALIDATORS_H
#define TRELL_CLI_VALIDATORS_H

#include <CLI/CLI.hpp>

namespace trell {

// A whole number from `low` to `high`, named so in the message ("must be a
// whole number from 1 to 256, not 0").
CLI::Validator whole_number(unsigned long long low, unsigned long long high);

// A number of seconds up to `high`, 0 allowed only when `zero_allowed`
// ("must be a number of seconds above 0 to 3600, not -1").
CLI::Validator seconds_up_to(double high, bool zero_allowed);

// A command for a hook: words a shell would split it into, but no shell
// syntax beyond quotes and variables (hooks.h).
CLI::Validator hook_command();

// An address parse_http_address takes, or "" for none (--metrics).
CLI::Validator http_address();

// A NATS server URL valid_nats_url takes (--publish, consume's URL).
CLI::Validator nats_url();

// A subject prefix or stream name valid_subject_prefix takes (--subject,
// --stream, --durable).
CLI::Validator subject_prefix();

// A duration such as 90s, 15m, 24h or 7d (duration.h).
CLI::Validator duration();

}  // namespace trell

#endif
