// What the commands' callbacks share: the global options, the steps every
// command that reaches the module takes first, and the exit code of the
// command that ran.  main.cc declares the global options; each command's
// setup_<command> (commands.h) binds its callback here.
#ifndef TRELL_COMMAND_RUN_H
#define TRELL_COMMAND_RUN_H

#include <functional>
#include <string>
#include <vector>

#include "platform/trell/module_loader.h"

namespace CLI {
class App;
}  // namespace CLI

namespace trell {

// The global options, taken before or after the command.
struct GlobalOptions {
    std::string module;               // --module PATH; "" for module_path()'s choice
    std::string log_file;             // --log FILE, -Lf FILE
    bool log_stderr = false;          // --log-stderr, -Le
    std::string syslog_facility;      // --syslog FACILITY, -Ls FACILITY
    unsigned log_level = 0;           // --log-level N
    bool log_level_given = false;     // --log-level was given (set once parsed)
    std::string log_format = "text";  // --log-format text|json
    bool debug = false;               // -d
    std::string out_dir;              // --out DIR; "" for the default
    std::string snmp_version = "2c";  // --snmp-version; collect's -v overrides it
    bool snmp_version_given = false;  // --snmp-version was given (set once parsed)
    bool allow_core_dumps = false;    // --allow-core-dumps
    std::vector<std::string> ignore;  // --ignore ATTR: hidden by diff, changes, hooks
};

class CommandRun {
  public:
    // `globals` is filled by the parse and read by the callbacks after it.
    explicit CommandRun(const GlobalOptions& globals);

    const GlobalOptions& globals() const { return _globals; }

    // The store the reading commands (status, diff) read: --out, else
    // "collected".
    std::string store() const;

    // Makes `action` the callback of `command`: once the whole command line
    // is parsed and checked, it runs and its result is the exit code,
    // unless an exit code was set before (--print-config).
    void bind(CLI::App* command, std::function<int()> action);

    // Sets the exit code; a bound callback that comes later does not run.
    void set_exit_code(int code);
    bool has_exit_code() const { return _has_code; }
    int exit_code() const { return _code; }

    // What a command does before it reaches the module: the log's
    // destination, threshold and format from the global options; the store
    // directory (made when `make_store` or when --out is given); and the
    // module, loaded into *module (none when `module` is null).  -1 when all is ready, else the
    // exit code, the reason printed: 2 for a log or store that cannot be opened, 3 for the module.
    int prepare(bool make_store, Module* module) const;

    // Only the log's part of prepare(), for a command that writes no store
    // and needs no module (serve): -1 when ready, else 2, the reason printed.
    int prepare_log() const;

  private:
    const GlobalOptions& _globals;
    bool _has_code = false;
    int _code = 0;
};

}  // namespace trell

#endif
