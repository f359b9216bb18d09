// trell collect: the configuration of one array (AGENT), or of every target
// of a list (--targets FILE, fleet.cc); both are runs of collection.h.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/trell/cli_validators.h"
#include "platform/trell/collection.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/config_file.h"
#include "platform/trell/consume_command.h"
#include "platform/trell/git_history.h"
#include "platform/trell/input_file.h"
#include "platform/trell/volatile_attributes.h"
#include "platform/trellcollect/trellcollect.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

// The value of the last parameter named `name` ("address=HOST" gives HOST).
std::string parameter_value(const std::vector<std::string>& params, const std::string& name) {
    std::string value;
    for (const auto& p : params) {
        if (p.rfind(name + "=", 0) == 0) value = p.substr(name.size() + 1);
    }
    return value;
}

}  // namespace

void add_collect_options(CLI::App* collect, CollectOptions* options) {
    CollectOptions& collect_options = *options;
    collect->add_option("-v", collect_options.version, "SNMP version: 1 or 2c (default 2c)")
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
        ->default_str("1.5")  // the module's own: 15 s in 10 attempts
        ->check(seconds_up_to(3600, false))
        ->type_name("SECONDS");
    collect
        ->add_option("-r", collect_options.retries,
                     "attempts after the first (default 9: 15 s in 10 attempts)")
        ->default_str("9")
        ->check(whole_number(0, 100))
        ->type_name("RETRIES");
    collect->add_flag("--no-bulk", collect_options.no_bulk,
                      "no read-ahead with GETBULK: the module's GETNEXT and GET requests only");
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
    collect->add_flag("--allow-partial", collect_options.allow_partial,
                      "with --targets: exit 0 when at least one target succeeded; the failed "
                      "ones are still named on standard error, as warnings, and in trell status");
    collect
        ->add_option("--metrics-file", collect_options.metrics_file,
                     "after the run, write its metrics to PATH in node_exporter's textfile "
                     "format (replaced atomically)")
        ->type_name("PATH");
    collect
        ->add_option("--on-change", collect_options.hooks.on_change,
                     "run CMD after a target whose documents changed (volatile attributes left "
                     "out): the changes on its standard input, TRELL_TARGET, TRELL_AGENT, "
                     "TRELL_OLD, TRELL_NEW and TRELL_REASON in its environment")
        ->type_name("CMD")
        ->check(hook_command());
    collect
        ->add_option("--on-failure", collect_options.hooks.on_failure,
                     "run CMD after a target that failed: the reasons on its standard input")
        ->type_name("CMD")
        ->check(hook_command());
    collect
        ->add_option("--hook-timeout", collect_options.hooks.timeout,
                     "seconds a hook may run before it is killed (default 30)")
        ->check(seconds_up_to(86400, false))
        ->type_name("SECONDS");
    // History in git (git_history.h).
    collect->add_flag("--git", collect_options.git,
                      "after the run, commit each collected target's newest documents to the "
                      "store's git repository (OUT/.git) as TARGET/TAG.xml");
    collect->add_flag("--git-stable", collect_options.git_stable,
                      "with --git: the committed copies without the volatile attributes (and "
                      "those of --ignore)");
    add_publish_options(collect, &collect_options.publish);
}

CLI::App* setup_collect(CLI::App& app, CommandRun& run) {
    auto options = std::make_shared<CollectOptions>();
    auto* collect = app.add_subcommand("collect", "collect the configuration of one storage array");
    collect->fallthrough();
    add_collect_options(collect, options.get());
    run.bind(collect, [options, &run]() -> int {
        CollectOptions& o = *options;
        // An AGENT names the one array to collect, also where the
        // configuration file names a targets file (the nightly fleet's):
        // the agent wins.
        if (!o.targets.empty()) o.targets_file.clear();
        const bool fleet = !o.targets_file.empty();
        if (fleet && o.list_targets) return run_list_targets(o);
        if (!fleet && o.targets.empty()) {
            complain(
                "collect needs an AGENT or the parameters address=AGENT "
                "read_community=TEXT (see trell collect --help)");
            return kExitUsage;
        }
        o.hooks.ignore = run.globals().ignore;
        o.snmp_version =
            (o.version.empty() ? run.globals().snmp_version : o.version) == "1" ? 1 : 2;
        Module module;
        const int code = run.prepare(true, &module);
        if (code >= 0) return code;
        const auto run_started = std::chrono::system_clock::now();
        int result = fleet ? run_fleet(module, o) : run_collect(module, o);
        // History in git: one commit of the run's newest documents.
        std::string git_error;
        if (o.git && !commit_run(trellcollect::directory(), run_started, o.git_stable,
                                 AttributeFilter::volatile_ones(o.hooks.ignore), &git_error)) {
            complain(git_error);
            result = kExitFailed;
        }
        return result;
    });
    return collect;
}

int run_collect(const Module& module, const CollectOptions& options) {
    // One AGENT gives the module's two parameters; texts with '=' are the
    // module's parameters as they stand.
    CollectionTarget target;
    std::vector<std::string>& params = target.parameters;
    const bool raw = options.targets.front().find('=') != std::string::npos;
    if (!raw && options.targets.size() > 1) {
        complain("collect takes one AGENT, not " + std::to_string(options.targets.size()) +
                 " (see trell collect --help)");
        return kExitUsage;
    }
    if (raw) {
        params = options.targets;
    } else {
        params.push_back("address=" + options.targets.front());
        if (options.community.empty() && options.community_file.empty()) {
            complain("collect " + options.targets.front() +
                     " needs a community: -c COMMUNITY or --community-file FILE");
            return kExitUsage;
        }
    }
    if (!options.community.empty()) params.push_back("read_community=" + options.community);
    if (!options.community_file.empty()) {
        std::string line, why;
        if (!read_community_file(options.community_file, &line, &why)) {
            complain(why);
            return kExitUsage;
        }
        params.push_back("read_community=" + line);
    }
    target.agent = parameter_value(params, "address");
    target.settings = snmp_settings(options);

    CollectionHooks hooks;  // --on-change, --on-failure
    std::string hook_error;
    if (!hooks.start(options.hooks, trellcollect::directory(), &hook_error)) {
        complain(hook_error);
        return kExitUsage;
    }
    CollectionRun run(module, options.metrics_file, &hooks,
                      options.publish);  // health, metrics, hooks
    if (!run.start()) return kExitUsage;
    const CallReport report = run.collect({target}, 1, ProgressView::kRequests).front().report;
    const std::string& agent = report.agent;
    for (const auto& r : report.reasons) complain(r);
    trelllog::host_linef(report.succeeded()        ? trelllog::Priority::Notice
                         : report.stop_signal != 0 ? trelllog::Priority::Warning
                                                   : trelllog::Priority::Error,
                         "trell: collect %s: %s%s%zu controllers, %zu documents committed, "
                         "%zu dropped, %llu SNMP requests, %.2f s",
                         report.succeeded() ? "succeeded" : "failed", agent.c_str(),
                         agent.empty() ? "" : ": ", report.controllers, report.committed,
                         report.dropped, static_cast<unsigned long long>(report.requests),
                         run.seconds());
    if (report.stop_signal != 0) return run.finish(128 + report.stop_signal);
    return run.finish(report.succeeded() ? kExitOk : kExitFailed);
}

}  // namespace trell
