#include "platform/trell/command_run.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>

#include "platform/store/trellcollect.h"
#include "platform/trell/commands.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

CommandRun::CommandRun(const GlobalOptions& globals) : _globals(globals) {}

std::string CommandRun::store() const {
    return _globals.out_dir.empty() ? "collected" : _globals.out_dir;
}

void CommandRun::bind(CLI::App* command, std::function<int()> action) {
    command->callback([this, action = std::move(action)] {
        if (!_has_code) set_exit_code(action());
    });
}

void CommandRun::set_exit_code(int code) {
    _code = code;
    _has_code = true;
}

int CommandRun::prepare_log() const {
    const GlobalOptions& g = _globals;
    // Where log records go: a destination given, or standard error with
    // everything (-d, -Le, --log-level), or else only the warnings a person
    // needs: the module's trace stays off the terminal.
    if (!g.log_file.empty() && !trelllog::set_destination(g.log_file)) {
        complain("cannot open log file " + g.log_file + ": " + std::strerror(errno));
        return kExitUsage;
    }
    if (!g.syslog_facility.empty() && !trelllog::set_syslog(g.syslog_facility)) {
        complain("--syslog: no facility " + g.syslog_facility +
                 " (user, daemon, local0 to local7)");
        return kExitUsage;
    }
    const bool destination = !g.log_file.empty() || !g.syslog_facility.empty() || g.log_stderr;
    trelllog::set_quiet(!destination && !g.debug && !g.log_level_given);
    trelllog::set_threshold(g.log_level);
    trelllog::set_format(g.log_format == "json" ? trelllog::Format::Json : trelllog::Format::Text);
    return -1;
}

int CommandRun::prepare(bool make_store, Module* module) const {
    const GlobalOptions& g = _globals;
    const int logged = prepare_log();
    if (logged >= 0) return logged;
    // The store exists before the first document: the collect command keeps
    // its index there from the start.
    const std::string store = g.out_dir.empty() ? trellcollect::directory() : g.out_dir;
    if ((make_store || !g.out_dir.empty()) && !trellcollect::set_directory(store)) {
        complain("cannot create output directory " + store + ": " + std::strerror(errno));
        return kExitUsage;
    }
    if (module == nullptr) return -1;  // a command that needs none
    std::string error;
    if (!load_module(module_path(g.module), module, &error)) {
        complain(error);
        return kExitModule;
    }
    return -1;
}

}  // namespace trell
