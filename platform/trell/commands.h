// The commands of the host program.
#ifndef TRELL_COMMANDS_H
#define TRELL_COMMANDS_H

#include <string>
#include <vector>

#include "platform/trell/module_loader.h"

namespace trell {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModule = 3;

// Prints the module's identity values.
int run_info(const Module& module);

// Runs one configuration request with the parameters in `args` (plus
// --community-file FILE).  Prints committed paths on standard output and a
// summary on standard error.
int run_collect(const Module& module, const std::vector<std::string>& args);

// Receives traps and hands each to the module until stopped.
int run_listen(const Module& module, const std::vector<std::string>& args);

// Prints "trell: <message>" on standard error.
void complain(const std::string& message);

}  // namespace trell

#endif
