// trell: the host program that loads the module and drives its exports.
// The command line follows net-snmp's tools where they have a convention
// (-v, -c, -t, -r, -Le, -Lf, -Ls, listening addresses); global options are
// taken before or after the command.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/trell/commands.h"
#include "platform/trell/config_file.h"
#include "platform/trell/core_dumps.h"
#include "platform/trell/health.h"
#include "platform/trellcollect/trellcollect.h"
#include "platform/trelllog/trelllog.h"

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

// A whole number from `low` to `high`, named so in the message.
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

}  // namespace

int main(int argc, char** argv) {
    // Before anything is read: a core file would hold the communities.
    trell::hold_core_dumps();
    CLI::App app{
        "trell collects the configuration of storage arrays over SNMP and translates SNMP traps, "
        "through the Vorlan module.",
        "trell"};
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
        ->type_name("FILE");
    bool print_config = false;
    app.add_flag("--print-config", print_config, "show the effective settings and exit")
        ->configurable(false);
    app.require_subcommand(0, 1);
    app.footer(
        "Exit codes: 0 success, 1 failure (the reason is on standard error), 2 usage error, 3 the "
        "module or an export cannot be loaded.  See trell(1).");

    std::string module_option, log_file, syslog_facility, log_format = "text", out_dir,
                                                          snmp_version = "2c";
    unsigned log_level = 0;
    bool log_stderr = false, debug = false, allow_core_dumps = false;
    auto* g = app.add_option_group("Global options", "taken before or after the command");
    g->add_option("--module", module_option,
                  "the module (default: $TRELL_MODULE, else Vorlan.so beside trell, else "
                  "../lib/vorlan/Vorlan.so)");
    auto* log_opt =
        g->add_option("--log", log_file, "log records to FILE (appended)")->type_name("FILE");
    auto* stderr_opt =
        g->add_flag("--log-stderr", log_stderr, "log records to standard error; -Le too");
    auto* syslog_opt = g->add_option("--syslog", syslog_facility,
                                     "log records to syslog under FACILITY (user, daemon, "
                                     "local0..local7)")
                           ->type_name("FACILITY");
    log_opt->excludes(stderr_opt)->excludes(syslog_opt);
    stderr_opt->excludes(syslog_opt);
    auto* level_opt = g->add_option("--log-level", log_level,
                                    "drop log records below level N (1000 trace, 2000 error, "
                                    "3000 walk failure, 4000 warning)")
                          ->type_name("N")
                          ->check(whole_number(0, 100000));
    g->add_option("--log-format", log_format, "log record format")
        ->check(CLI::IsMember({"text", "json"}));
    g->add_flag("-d,--debug", debug, "show every log record on standard error");
    g->add_option("--out", out_dir, "where documents are stored (default ./collected)")
        ->type_name("DIR");
    g->add_option("--snmp-version", snmp_version, "SNMP version of collection requests")
        ->check(CLI::IsMember({"1", "2c", "2"}));
    g->add_flag("--allow-core-dumps", allow_core_dumps,
                "keep the core file size limit trell was started with, for debugging (a core "
                "file holds the communities; by default the limit is 0)");

    // ---- info
    auto* info = app.add_subcommand("info", "show the module's identity");
    info->fallthrough();

    // ---- collect
    trell::CollectOptions collect_options;
    std::string collect_version;
    auto* collect = app.add_subcommand("collect", "collect the configuration of one storage array");
    collect->fallthrough();
    collect->add_option("-v", collect_version, "SNMP version: 1 or 2c (default 2c)")
        ->check(CLI::IsMember({"1", "2c", "2"}))
        ->type_name("1|2c");
    auto* c_opt = collect
                      ->add_option("-c", collect_options.community,
                                   "the read community (visible in the process list; prefer "
                                   "--community-file)")
                      ->type_name("COMMUNITY");
    auto* cf_opt = collect
                       ->add_option("--community-file", collect_options.community_file,
                                    "read the community from the first line of FILE")
                       ->type_name("FILE");
    c_opt->excludes(cf_opt);
    collect->add_option("-t", collect_options.timeout, "seconds each attempt waits (default 1.5)")
        ->check(seconds_up_to(3600, false))
        ->type_name("SECONDS");
    collect
        ->add_option("-r", collect_options.retries,
                     "attempts after the first (default 9: 15 s in 10 attempts)")
        ->check(whole_number(0, 100))
        ->type_name("RETRIES");
    collect->add_flag("--no-bulk", collect_options.no_bulk,
                      "no read-ahead with GETBULK: the module's GETNEXT and GET requests only");
    collect
        ->add_option("--max-bindings", collect_options.max_bindings,
                     "bindings one GETBULK asks for at most (default 64)")
        ->check(whole_number(1, 1000))
        ->type_name("N");
    collect
        ->add_option("--max-inflight", collect_options.max_inflight,
                     "read-ahead requests in flight to one agent at most (default 16; 1: one at "
                     "a time)")
        ->check(whole_number(1, 256))
        ->type_name("N");
    collect->add_option("AGENT", collect_options.targets,
                        "the agent (host, host:port, udp:host:port, udp6:[::1]:port, "
                        "tcp:host:port), or the module's parameters address=AGENT "
                        "read_community=TEXT");
    auto* targets_opt = collect
                            ->add_option("--targets", collect_options.targets_file,
                                         "collect every target of FILE: AGENT [name=LABEL] "
                                         "[community-file=PATH] a line")
                            ->type_name("FILE");
    collect->add_option("--jobs", collect_options.jobs, "targets collected at once (default 8)")
        ->check(whole_number(1, 256))
        ->needs(targets_opt);
    collect
        ->add_option("--summary-json", collect_options.summary_json,
                     "the fleet's results as JSON in FILE")
        ->type_name("FILE")
        ->needs(targets_opt);
    collect
        ->add_option(
            "--shard", collect_options.shard,
            "only the targets whose FNV-1a 64 hash of their name (else AGENT) modulo N is I")
        ->type_name("I/N")
        ->needs(targets_opt);
    collect
        ->add_flag("--list-targets", collect_options.list_targets,
                   "print the targets kept and collect nothing")
        ->needs(targets_opt);
    collect
        ->add_option("--metrics-file", collect_options.metrics_file,
                     "after the run, write its metrics to PATH in node_exporter's textfile "
                     "format (replaced atomically)")
        ->type_name("PATH");

    // ---- listen
    trell::ListenCommandOptions listen_options;
    auto* listen = app.add_subcommand("listen", "receive SNMP traps and translate them");
    listen->fallthrough();
    listen->add_option("ADDRESS", listen_options.addresses,
                       "where to listen, in snmptrapd's forms: udp:162, udp:0.0.0.0:1162, "
                       "udp6:[::]:1162 (default 127.0.0.1:162)");
    listen->add_option("--bind", listen_options.bind, "listen on this address (with --port)");
    listen->add_option("--port", listen_options.port, "listen on this port (with --bind)")
        ->check(whole_number(1, 65535));
    auto* accept = listen
                       ->add_option("--accept-community", listen_options.accept_file,
                                    "act only on traps with a community listed in FILE, one a "
                                    "line")
                       ->type_name("FILE");
    auto* any = listen->add_flag("--accept-any-community", listen_options.accept_any,
                                 "act on traps of any community");
    accept->excludes(any);
    listen->add_option("--count", listen_options.count, "stop after N traps")
        ->check(whole_number(0, ~0ull >> 1));
    listen->add_option("--duration", listen_options.duration, "stop after S seconds")
        ->check(seconds_up_to(1e9, true));
    listen
        ->add_option("--workers", listen_options.workers,
                     "threads handing traps to the module (default 64)")
        ->check(whole_number(1, 256));
    listen->add_option("--queue", listen_options.queue, "datagrams waiting at most")
        ->check(whole_number(1, 1048576));
    listen
        ->add_option("--receive-buffer", listen_options.receive_buffer,
                     "the socket's receive buffer, octets")
        ->check(whole_number(4096, 1ull << 30));
    listen
        ->add_option("--status-interval", listen_options.status_interval,
                     "print a status line every S seconds")
        ->check(seconds_up_to(86400, true));

    // ---- show, diff
    std::string show_path;
    bool show_json = false;
    auto* show = app.add_subcommand("show", "show a document's blocks as tables");
    show->fallthrough();
    show->add_option("DOC", show_path, "the document")->required();
    show->add_flag("--json", show_json, "as JSON: each block a list of rows");
    std::vector<std::string> diff_paths;
    std::string diff_latest;
    auto* diff = app.add_subcommand("diff", "compare two documents of one controller");
    diff->fallthrough();
    auto* diff_docs = diff->add_option("OLD NEW", diff_paths, "the documents")->expected(2);
    diff->add_option("--latest", diff_latest,
                     "the two newest documents of each controller of the array NAME (its "
                     "name or agent) in the store's index")
        ->type_name("NAME")
        ->excludes(diff_docs);

    // ---- status
    bool status_json = false;
    std::string status_max_age = "26h";
    auto* status = app.add_subcommand(
        "status", "show each target's health in the store; exit 0 when all are fresh and ok");
    status->fallthrough();
    status->add_flag("--json", status_json, "as JSON");
    status
        ->add_option("--max-age", status_max_age,
                     "a target not collected in full within DURATION is stale (default 26h; "
                     "units d, h, m, s)")
        ->type_name("DURATION")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                std::chrono::seconds unused;
                if (trell::parse_duration(text, &unused)) return std::string();
                return "must be a duration such as 26h, 90m or 1d12h, not " + text;
            },
            ""));

    const char* const kGlobalFooter =
        "Global options, before or after the command: --module PATH, --log FILE (-Lf FILE), "
        "--log-stderr (-Le), --syslog FACILITY (-Ls FACILITY), --log-level N, --log-format "
        "text|json, -d, --out DIR, --snmp-version 1|2c, --allow-core-dumps (see trell --help).  "
        "Exit codes: 0 "
        "success, 1 failure (the reason is on standard error), 2 usage error, 3 the module or an "
        "export cannot be loaded.  See trell(1).";
    for (auto* sub : {info, collect, listen, show, diff, status}) sub->footer(kGlobalFooter);

    // ---- help
    std::string help_topic;
    auto* help = app.add_subcommand("help", "show the help of a command");
    help->add_option("COMMAND", help_topic, "info, collect, listen, show, diff or status")
        ->configurable(false);

    std::vector<std::string> args = with_long_logging_options(argc, argv);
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
    trell::settle_core_dumps(allow_core_dumps);
    if (print_config) {
        const auto* file = app.get_config_ptr();
        std::cout << "# configuration file: "
                  << (file->count() > 0 ? file->as<std::string>() : "none read") << "\n"
                  << app.config_to_str(true, true);
        return trell::kExitOk;
    }
    if (*help) {
        if (help_topic.empty()) {
            std::cout << app.get_formatter()->make_help(&app, "trell", CLI::AppFormatMode::Normal);
            return trell::kExitOk;
        }
        for (auto* sub : {info, collect, listen, show, diff, status}) {
            if (sub->get_name() == help_topic) {
                std::cout << sub->help("trell");
                return trell::kExitOk;
            }
        }
        trell::complain("no command " + help_topic + " (see trell --help)");
        return trell::kExitUsage;
    }
    if (app.get_subcommands().empty()) {
        trell::complain(
            "a command is needed: info, collect, listen, show, diff or status (see trell --help)");
        return trell::kExitUsage;
    }
    if (*show) return trell::run_show(show_path, show_json);
    if (*status) {
        std::chrono::seconds max_age;
        trell::parse_duration(status_max_age, &max_age);
        return trell::run_status(out_dir.empty() ? "collected" : out_dir, status_json, max_age);
    }
    if (*diff) {
        if (diff_latest.empty() && diff_paths.size() != 2) {
            trell::complain("diff needs OLD NEW or --latest NAME (see trell diff --help)");
            return trell::kExitUsage;
        }
        return trell::run_diff(diff_paths, diff_latest, out_dir.empty() ? "collected" : out_dir);
    }
    // An AGENT names the one array to collect, also where the configuration
    // file names a targets file (the nightly fleet's): the agent wins.
    if (!collect_options.targets.empty()) collect_options.targets_file.clear();
    const bool fleet = !collect_options.targets_file.empty();
    if (*collect && fleet && collect_options.list_targets)
        return trell::run_list_targets(collect_options);
    if (*collect && !fleet && collect_options.targets.empty()) {
        trell::complain(
            "collect needs an AGENT or the parameters address=AGENT "
            "read_community=TEXT (see trell collect --help)");
        return trell::kExitUsage;
    }

    // Where log records go: a destination given, or standard error with
    // everything (-d, -Le, --log-level), or else only the warnings a person
    // needs: the module's trace stays off the terminal.
    if (!log_file.empty() && !trelllog::set_destination(log_file)) {
        trell::complain("cannot open log file " + log_file + ": " + std::strerror(errno));
        return trell::kExitUsage;
    }
    if (!syslog_facility.empty() && !trelllog::set_syslog(syslog_facility)) {
        trell::complain("--syslog: no facility " + syslog_facility +
                        " (user, daemon, local0 to local7)");
        return trell::kExitUsage;
    }
    const bool destination = !log_file.empty() || !syslog_facility.empty() || log_stderr;
    trelllog::set_quiet(!destination && !debug && level_opt->count() == 0);
    trelllog::set_threshold(log_level);
    trelllog::set_format(log_format == "json" ? trelllog::Format::Json : trelllog::Format::Text);
    // The store exists before the first document: the collect command keeps
    // its index there from the start.
    const std::string store = out_dir.empty() ? trellcollect::directory() : out_dir;
    if ((*collect || *listen || !out_dir.empty()) && !trellcollect::set_directory(store)) {
        trell::complain("cannot create output directory " + store + ": " + std::strerror(errno));
        return trell::kExitUsage;
    }
    const std::string& version = collect_version.empty() ? snmp_version : collect_version;
    collect_options.snmp_version = version == "1" ? 1 : 2;

    trell::Module module;
    std::string error;
    if (!trell::load_module(trell::module_path(module_option), &module, &error)) {
        trell::complain(error);
        return trell::kExitModule;
    }
    if (*info) return trell::run_info(module);
    if (*collect && fleet) return trell::run_fleet(module, collect_options);
    if (*collect) return trell::run_collect(module, collect_options);
    return trell::run_listen(module, listen_options);
}
