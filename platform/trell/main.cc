// trell: the host program that loads the module and drives its exports.
// The command line follows net-snmp's tools where they have a convention
// (-v, -c, -t, -r, -Le, -Lf, -Ls, listening addresses); global options are
// taken before or after the command.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/trell/cli_validators.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/config_file.h"
#include "platform/trell/core_dumps.h"

namespace {

// net-snmp's logging flags glue their kind to the option ("-Lf FILE",
// "-Le", "-Ls daemon"); they are turned into long options first.
std::vector<std::string> with_long_logging_options(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-Le") {
            out.push_back("--log-stderr");
        } else if (a.rfind("-Lf", 0) == 0) {
            out.push_back(a.size() > 3 ? "--log=" + a.substr(3) : "--log");
        } else if (a.rfind("-Ls", 0) == 0) {
            out.push_back(a.size() > 3 ? "--syslog=" + a.substr(3) : "--syslog");
        } else {
            out.push_back(a);
        }
    }
    return out;
}

// The passphrases of -A and -X and the community of -c, overwritten in the
// process's own command line once read (as net-snmp's tools do for the
// passphrases): /proc/PID/cmdline, and so ps, shows zeros from then on.
void wipe_passphrases(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if ((a == "-A" || a == "-X" || a == "-c") && i + 1 < argc) {
            std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
            ++i;
        } else if (a.size() > 2 &&
                   (a.rfind("-A", 0) == 0 || a.rfind("-X", 0) == 0 || a.rfind("-c", 0) == 0)) {
            std::memset(argv[i] + 2, 0, a.size() - 2);
        }
    }
}

// The program's own options: --version, --config FILE, --print-config,
// and how every option takes its value.
void add_program_options(CLI::App& app, bool* print_config) {
    app.set_version_flag("--version", "trell 3.3.0.0");
    // An option given twice takes its last value, as in a script that adds
    // to a command line.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Settings from a configuration file; the command line overrides it.
    // Every option below shows its default in --print-config.
    app.option_defaults()->always_capture_default();
    app.config_formatter(trell::config_format(&app));
    app.allow_config_extras(CLI::config_extras_mode::error);
    app.set_config("--config", trell::default_config_path(),
                   "read settings from FILE (default: the installed trell.conf; no error when "
                   "that is missing)")
        ->type_name("FILE")
        // Before CLI11 opens it: a FIFO would hang the open.
        ->check(CLI::Validator(
            [](std::string& path) {
                trell::check_config_path(path);
                return std::string();
            },
            ""));
    app.add_flag("--print-config", *print_config, "show the effective settings and exit")
        ->configurable(false);
    app.require_subcommand(0, 1);
    app.footer(
        "Exit codes: 0 success, 1 failure (the reason is on standard error), 2 usage error, 3 the "
        "module or an export cannot be loaded.  See trell(1).");
}

// The global options whose being given matters besides their value.
struct GivenOptions {
    CLI::Option* log_level;
    CLI::Option* snmp_version;
};

// The options taken before or after the command, into `globals`.
GivenOptions add_global_options(CLI::App& app, trell::GlobalOptions* globals) {
    auto* g = app.add_option_group("Global options", "taken before or after the command");
    g->add_option("--module", globals->module,
                  "the module (default: $TRELL_MODULE, else Vorlan.so beside trell, else "
                  "../lib/vorlan/Vorlan.so)");
    auto* log_opt = g->add_option("--log", globals->log_file, "log records to FILE (appended)")
                        ->type_name("FILE");
    auto* stderr_opt =
        g->add_flag("--log-stderr", globals->log_stderr, "log records to standard error; -Le too");
    auto* syslog_opt = g->add_option("--syslog", globals->syslog_facility,
                                     "log records to syslog under FACILITY (user, daemon, "
                                     "local0..local7)")
                           ->type_name("FACILITY");
    log_opt->excludes(stderr_opt)->excludes(syslog_opt);
    stderr_opt->excludes(syslog_opt);
    GivenOptions given;
    given.log_level = g->add_option("--log-level", globals->log_level,
                                    "drop log records below level N (1000 trace, 2000 error, "
                                    "3000 walk failure, 4000 warning)")
                          ->type_name("N")
                          ->check(trell::whole_number(0, 100000));
    g->add_option("--log-format", globals->log_format, "log record format")
        ->check(CLI::IsMember({"text", "json"}));
    g->add_flag("-d,--debug", globals->debug, "show every log record on standard error");
    g->add_option("--out", globals->out_dir, "where documents are stored (default ./collected)")
        ->default_str("collected")
        ->type_name("DIR");
    given.snmp_version = g->add_option("--snmp-version", globals->snmp_version,
                                       "SNMP version of collection requests")
                             ->check(CLI::IsMember({"1", "2c", "2", "3"}));
    g->add_flag("--allow-core-dumps", globals->allow_core_dumps,
                "keep the core file size limit trell was started with, for debugging (a core "
                "file holds the communities; by default the limit is 0)");
    g->add_option("--ignore", globals->ignore,
                  "leave attribute ATTR (a name, or a pattern with * ? [...]) out of diff, "
                  "changes and the change test of collect, besides the volatile ones; repeatable")
        ->type_name("ATTR")
        ->expected(1)  // one each time: OLD NEW after it are not taken for more
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    return given;
}

// Each command of trell::kCommands with its options and callback, and help;
// the callback of the one given runs once the whole command line is
// parsed and checked.
std::vector<CLI::App*> add_commands(CLI::App& app, trell::CommandRun& run) {
    std::vector<CLI::App*> commands;
    for (const auto setup : trell::kCommands) commands.push_back(setup(app, run));
    const char* const kGlobalFooter =
        "Global options, before or after the command: --module PATH, --log FILE (-Lf FILE), "
        "--log-stderr (-Le), --syslog FACILITY (-Ls FACILITY), --log-level N, --log-format "
        "text|json, -d, --out DIR, --snmp-version 1|2c|3, --allow-core-dumps, --ignore ATTR (see "
        "trell --help).  "
        "Exit codes: 0 "
        "success, 1 failure (the reason is on standard error), 2 usage error, 3 the module or an "
        "export cannot be loaded.  See trell(1).";
    for (auto* sub : commands) sub->footer(kGlobalFooter);
    trell::setup_help(app, commands, run);
    return commands;
}

// The commands' names as a sentence: "info, collect, ... or consume".
std::string command_names(const std::vector<CLI::App*>& commands) {
    std::string out;
    for (std::size_t i = 0; i < commands.size(); ++i)
        out += (i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ") + commands[i]->get_name();
    return out;
}

// What a command line CLI11 refused gets: its reason, and kExitUsage.
int refused(const CLI::App& app, const CLI::ParseError& e) {
    if (trell::is_config_file_refusal(e)) {
        trell::complain(e.what());
        return trell::kExitUsage;
    }
    const auto parsed = app.get_subcommands();
    const std::string command = parsed.empty() ? "" : parsed.front()->get_name() + " ";
    std::string what = e.what();
    // "--port: 1 required INT:1 to 65535 missing" says little.
    if (e.get_name() == "ArgumentMismatch" && what.find(" missing") != std::string::npos) {
        what = what.substr(0, what.find(':')) + " needs a value";
    }
    trell::complain(what + " (see trell " + command + "--help)");
    return trell::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is read: a core file would hold the communities.
    trell::hold_core_dumps();
    CLI::App app{
        "trell collects the configuration of storage arrays over SNMP and translates SNMP traps, "
        "through the Vorlan module.",
        "trell"};
    bool print_config = false;
    add_program_options(app, &print_config);
    trell::GlobalOptions globals;
    const GivenOptions given = add_global_options(app, &globals);
    trell::CommandRun run(globals);
    const std::vector<CLI::App*> commands = add_commands(app, run);

    // Before any command's callback.
    app.parse_complete_callback([&] {
        trell::settle_core_dumps(globals.allow_core_dumps);
        globals.log_level_given = given.log_level->count() > 0;
        globals.snmp_version_given = given.snmp_version->count() > 0;
        if (print_config) {
            const auto* file = app.get_config_ptr();
            std::cout << "# configuration file: "
                      << (file->count() > 0 ? file->as<std::string>() : "none read") << "\n"
                      << trell::kPrintedConfigPreamble << app.config_to_str(true, true);
            run.set_exit_code(trell::kExitOk);
        }
    });

    std::vector<std::string> args = with_long_logging_options(argc, argv);
    wipe_passphrases(argc, argv);
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return trell::kExitOk;
    } catch (const CLI::CallForVersion&) {
        std::cout << app.version() << "\n";
        return trell::kExitOk;
    } catch (const CLI::ParseError& e) {
        return refused(app, e);
    }
    if (run.has_exit_code()) return run.exit_code();
    if (app.get_subcommands().empty()) {
        trell::complain("a command is needed: " + command_names(commands) + " (see trell --help)");
        return trell::kExitUsage;
    }
    // A command without a callback: a fault of this program, never a default.
    trell::complain("the command " + app.get_subcommands().front()->get_name() + " did not run");
    return trell::kExitFailed;
}
