// trell collect: the configuration of one array (AGENT), or of every target
// of a list (--targets FILE, fleet.cc); both are runs of collection.h.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/store/trellcollect.h"
#include "platform/trell/cli_validators.h"
#include "platform/trell/collection.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/config_file.h"
#include "platform/trell/consume_command.h"
#include "platform/trell/git_history.h"
#include "platform/trell/input_file.h"
#include "platform/trell/security_file.h"
#include "platform/trell/volatile_attributes.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/usm.h"

namespace trell {

namespace {

// The value of the last parameter named `name` ("address=HOST" gives HOST).
std::string parameter_value(const std::vector<std::string>& params, const std::string& name) {
    // A later match overwrites an earlier one. The result is "" both when the name is absent and
    // when its value is empty.
    std::string value;
    for (const auto& p : params) {
        // rfind with position 0 matches only at the start of the text, so "address" is not found
        // inside "myaddress=x". Adding '=' keeps a longer name such as "address2" from matching.
        if (p.rfind(name + "=", 0) == 0) value = p.substr(name.size() + 1);
    }
    return value;
}

}  // namespace

// Declares the options of a collection and ties each one to a field of *options. CLI11 keeps
// references to these fields and writes to them during parsing, so *options must outlive the
// parser's use of it. Values that depend on one another, such as the version and the SNMPv3
// options, are judged later, in setup_collect and run_collect.
void add_collect_options(CLI::App* collect, CollectOptions* options) {
    CollectOptions& collect_options = *options;
    // "2" is accepted besides the names in the help; setup_collect maps it to the same version as
    // "2c". The field stays empty without -v, which is how the search for another source begins.
    collect
        ->add_option("-v", collect_options.version,
                     "SNMP version: 1, 2c or 3 (default: defVersion of snmp.conf, else 2c)")
        ->check(CLI::IsMember({"1", "2c", "2", "3"}))
        ->type_name("1|2c|3");
    auto* c_opt = collect
                      ->add_option("-c", collect_options.community,
                                   "the read community (blanked in the process list once read, "
                                   "but shown there a moment before; prefer --community-file)")
                      ->type_name("COMMUNITY");
    auto* cf_opt = collect
                       ->add_option("--community-file", collect_options.community_file,
                                    "read the community from the first line of FILE")
                       ->type_name("FILE");
    // CLI11 records the exclusion on both options, so one call covers either order on the command
    // line.
    c_opt->excludes(cf_opt);
    // default_str only changes what the help shows. The value in effect without the option comes
    // from CollectOptions, so the two have to be kept in step.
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
    // SNMPv3, as snmpwalk takes it.
    const auto text_check = [](bool (*known)(const std::string&), std::string what) {
        // The lambda copies the function pointer and the text, because the validator is used
        // during parsing, long after this call has returned.
        return CLI::Validator(
            [known, what](std::string& text) -> std::string {
                // An empty result accepts the value. The message repeats what was typed, which is
                // why this check suits names of protocols and levels but not passphrases.
                return known(text) ? std::string() : "must be " + what + ", not " + text;
            },
            "");
    };
    // Stored directly in the Security record, where command_security looks for non-empty fields to
    // lay over those of the file.
    collect->add_option("-u", collect_options.security.name, "SNMPv3 security name (user)")
        ->type_name("NAME");
    // Kept as text in a field of its own, since the record holds the level as a number. An empty
    // text then means that -l was not given.
    collect
        ->add_option("-l", collect_options.security_level,
                     "SNMPv3 security level: noAuthNoPriv, authNoPriv or authPriv")
        ->check(text_check(
            [](const std::string& t) { return trellproto::parse_security_level(t) != 0; },
            "noAuthNoPriv, authNoPriv or authPriv"))
        ->type_name("LEVEL");
    collect
        ->add_option("-a", collect_options.security.auth_protocol,
                     "SNMPv3 authentication protocol: MD5, SHA, SHA-224, SHA-256, SHA-384 or "
                     "SHA-512")
        ->check(text_check(trellproto::known_auth_protocol,
                           "MD5, SHA, SHA-224, SHA-256, SHA-384 or SHA-512"))
        ->type_name("PROTOCOL");
    // Taken without a check, as is -X: a validator's error text could repeat the passphrase on
    // standard error.
    collect
        ->add_option("-A", collect_options.security.auth_passphrase,
                     "SNMPv3 authentication passphrase (seen by others before trell wipes it "
                     "from its command line; prefer --security-file)")
        ->type_name("PASS");
    collect
        ->add_option("-x", collect_options.security.priv_protocol,
                     "SNMPv3 privacy protocol: DES, AES, AES-192 or AES-256")
        ->check(text_check(trellproto::known_priv_protocol, "DES, AES, AES-192 or AES-256"))
        ->type_name("PROTOCOL");
    collect
        ->add_option("-X", collect_options.security.priv_passphrase,
                     "SNMPv3 privacy passphrase (as -A; prefer --security-file)")
        ->type_name("PASS");
    collect
        ->add_option("-e", collect_options.security.engine_id,
                     "SNMPv3 engine ID of the agent, in hexadecimal (default: discovered)")
        ->type_name("ENGINEID");
    collect->add_option("-n", collect_options.security.context, "SNMPv3 context name")
        ->type_name("CONTEXT");
    // Only the path is stored here; command_security opens the file when the command runs.
    collect
        ->add_option("--security-file", collect_options.security_file,
                     "read the SNMPv3 user, level, protocols, passphrases, engine ID and context "
                     "from FILE (key = value lines; only its owner may read it)")
        ->type_name("FILE");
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
    // Collects several texts because the module's parameters come as separate words. Two plain
    // agents also get through the parser and are refused in run_collect.
    collect->add_option("AGENT", collect_options.targets,
                        "the agent (host, host:port, udp:host:port, udp6:[::1]:port, "
                        "tcp:host:port), or the module's parameters address=AGENT "
                        "read_community=TEXT");
    // The pointer is kept for the options below that make sense only for a fleet:
    // needs(targets_opt) makes the parser refuse them without --targets.
    auto* targets_opt = collect
                            ->add_option("--targets", collect_options.targets_file,
                                         "collect every target of FILE: AGENT [name=LABEL] "
                                         "[community-file=PATH | security-file=PATH] a line")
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
        ->add_option("--on-health", collect_options.hooks.on_health,
                     "run CMD after a target whose hardware health (the conditions in its "
                     "documents, the agent status) changed, or was first found not ok: the "
                     "changed components on its standard input, TRELL_HEALTH_OLD and "
                     "TRELL_HEALTH_NEW in its environment")
        ->type_name("CMD")
        ->check(hook_command());
    collect
        ->add_option(
            "--notify-webhook", collect_options.hooks.webhook.url,
            "POST each change, failure and health event of a target to URL as JSON (http:// or "
            "https://; tried 3 times, 10 s each)")
        ->type_name("URL");
    // Stays a text here. The accepted words must match those of parse_webhook_format.
    collect
        ->add_option("--notify-format", collect_options.hooks.webhook_format,
                     "the body of --notify-webhook: trell (default) or alertmanager (one alert "
                     "of its API: URL/api/v2/alerts)")
        ->check(CLI::IsMember({"trell", "alertmanager"}))
        ->type_name("FORMAT");
    collect
        ->add_option(
            "--notify-mail", collect_options.hooks.mail.relay,
            "mail each change, failure and health event of a target through the SMTP relay URL "
            "(smtp://HOST[:PORT], STARTTLS when offered, or smtps://), to --mail-to")
        ->type_name("URL");
    // TakeAll keeps every address when the option is repeated, where another policy could keep
    // just one or refuse the second.
    collect
        ->add_option("--mail-to", collect_options.hooks.mail.to,
                     "a recipient of --notify-mail (again for more)")
        ->type_name("ADDRESS")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    collect
        ->add_option("--mail-from", collect_options.hooks.mail.from,
                     "the sender of --notify-mail (default trell@HOSTNAME)")
        ->type_name("ADDRESS");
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

// Registers the subcommand and binds its action, which runs after parsing. The action settles
// between fleet and single array, works out the SNMP version, prepares the module, runs the
// collection and then commits to git. Usage errors found here return before the module is
// prepared.
CLI::App* setup_collect(CLI::App& app, CommandRun& run) {
    // Shared with the callback below, which keeps the fields alive that the parser writes to.
    auto options = std::make_shared<CollectOptions>();
    auto* collect = app.add_subcommand("collect", "collect the configuration of one storage array");
    // Lets global options stand after "collect" as well, by passing unknown ones to the parent.
    collect->fallthrough();
    add_collect_options(collect, options.get());
    run.bind(collect, [options, &run]() -> int {
        CollectOptions& o = *options;
        // An AGENT names the one array to collect, also where the
        // configuration file names a targets file (the nightly fleet's):
        // the agent wins.
        if (!o.targets.empty()) o.targets_file.clear();
        // Has to come after the targets file may have been cleared, or an AGENT would still start
        // a fleet run.
        const bool fleet = !o.targets_file.empty();
        // Listing comes before the version is worked out and the module is prepared, as it needs
        // neither.
        if (fleet && o.list_targets) return run_list_targets(o);
        if (!fleet && o.targets.empty()) {
            complain(
                "collect needs an AGENT or the parameters address=AGENT "
                "read_community=TEXT (see trell collect --help)");
            return kExitUsage;
        }
        // Copied before the run, so that the hooks and the git filter below leave out the same
        // attributes.
        o.hooks.ignore = run.globals().ignore;
        // The version: -v, else --snmp-version (or the configuration
        // file's), else snmp.conf's defVersion as net-snmp's tools take it,
        // else 3 when SNMPv3 options are given to collect one array, else
        // 2c.  In a fleet the command's SNMPv3 options serve its lines only
        // with version 3.
        const std::string version = !o.version.empty()                 ? o.version
                                    : run.globals().snmp_version_given ? run.globals().snmp_version
                                                                       : "";
        // snmp.conf is asked only when no version was given; 0 means that it names none.
        const int by_conf = version.empty() ? trellproto::snmp_conf_version() : 0;
        // Any given version other than "1" and "3" becomes 2. With nothing given and no
        // defVersion, "-u ops" with an AGENT gives 3, while the same option with --targets gives
        // 2.
        o.snmp_version = version == "1"                      ? 1
                         : version == "3"                    ? 3
                         : !version.empty()                  ? 2
                         : by_conf != 0                      ? by_conf
                         : !fleet && has_security_options(o) ? 3
                                                             : 2;
        // Stops here instead of ignoring the options without a word. It is also reached without
        // -v, when snmp.conf names an older version and an SNMPv3 option is given for one array.
        if (o.snmp_version != 3 && !fleet && has_security_options(o)) {
            complain(
                "-u, -l, -a, -A, -x, -X, -e, -n and --security-file are SNMPv3 options: they "
                "need -v 3 (see trell collect --help)");
            return kExitUsage;
        }
        Module module;
        // A negative code means go on; 0 or more is an exit code, and the command ends with it.
        const int code = run.prepare(true, &module);
        if (code >= 0) return code;
        // Must be taken before the collection begins, because commit_run receives it as the start
        // of the run whose documents it commits.
        const auto run_started = std::chrono::system_clock::now();
        int result = fleet ? run_fleet(module, o) : run_collect(module, o);
        // History in git: one commit of the run's newest documents.
        std::string git_error;
        // The commit is tried whatever the result, so a fleet with some failed targets still
        // records the others. If it fails, kExitFailed replaces the result, even a success or a
        // signal's code. Without --git, the short circuit skips the call.
        if (o.git && !commit_run(trellcollect::directory(), run_started, o.git_stable,
                                 AttributeFilter::volatile_ones(o.hooks.ignore), &git_error)) {
            complain(git_error);
            result = kExitFailed;
        }
        return result;
    });
    return collect;
}

// Collects one array: turns the options into the module's parameters and settings, runs a
// collection with a single target and reports the outcome. options.targets must not be empty,
// since its front is read at once; setup_collect sees to that. Usage errors return before the run
// object exists, so they leave no trace in health, metrics or hooks.
int run_collect(const Module& module, const CollectOptions& options) {
    // One AGENT gives the module's two parameters; texts with '=' are the
    // module's parameters as they stand.
    CollectionTarget target;
    // A reference into target: what is pushed here is what the run receives.
    std::vector<std::string>& params = target.parameters;
    // The first text alone decides the form, so an AGENT followed by a parameter counts as two
    // agents and is refused below.
    const bool raw = options.targets.front().find('=') != std::string::npos;
    if (!raw && options.targets.size() > 1) {
        complain("collect takes one AGENT, not " + std::to_string(options.targets.size()) +
                 " (see trell collect --help)");
        return kExitUsage;
    }
    // Over SNMPv3 the module's community is the security name: the label
    // of the credentials, never sent.
    const bool v3 = options.snmp_version == 3;
    // Stays at its defaults for versions 1 and 2c, and is handed to snmp_settings in either case.
    trellproto::Settings::Security security;
    if (v3) {
        std::string why;
        // The file is read here, so an unreadable or malformed one ends as a usage error with its
        // own message.
        if (!command_security(options, &security, &why)) {
            complain(why);
            return kExitUsage;
        }
        // Runs after the merge, so it judges the credentials that will be used and not the file or
        // the options by themselves. An empty answer means no problem.
        why = trellproto::security_problem(security);
        if (!why.empty()) {
            complain(why);
            return kExitUsage;
        }
    }
    if (raw) {
        params = options.targets;
        // A read_community the user wrote is kept. An empty one counts as missing and gets the
        // security name after it, which parameter_value would then prefer as the later one.
        if (v3 && parameter_value(params, "read_community").empty())
            params.push_back("read_community=" + trellproto::effective_security(security).name);
    } else {
        params.push_back("address=" + options.targets.front());
        if (v3) {
            params.push_back("read_community=" + trellproto::effective_security(security).name);
        } else if (options.community.empty() && options.community_file.empty()) {
            // Asked of the AGENT form only: raw parameters are passed on as they stand, with or
            // without a community.
            complain("collect " + options.targets.front() +
                     " needs a community: -c COMMUNITY or --community-file FILE");
            return kExitUsage;
        }
    }
    // Added for both forms, and in the raw form after the user's own texts. Over SNMPv3 -c is left
    // unused.
    if (!v3 && !options.community.empty()) params.push_back("read_community=" + options.community);
    // The file is not opened over SNMPv3, so a missing one does not stop such a run. The parser
    // has already refused -c together with this option.
    if (!v3 && !options.community_file.empty()) {
        std::string line, why;
        if (!read_community_file(options.community_file, &line, &why)) {
            complain(why);
            return kExitUsage;
        }
        params.push_back("read_community=" + line);
    }
    // Read back from the parameters so that both forms give it the same way. Raw parameters
    // without address= leave it empty.
    target.agent = parameter_value(params, "address");
    target.settings = snmp_settings(options, security);

    // Created once the parameters are complete.
    CollectionRun run(module, options.metrics_file, options.hooks,
                      options.publish);  // health, metrics, hooks
    // Without a start there is nothing to finish, so this return does not go through run.finish as
    // the later ones do.
    if (!run.start()) return kExitUsage;
    // One target in the list and one job, so the first result is the one wanted. report must stay
    // a value: the list it is copied from is a temporary that ends with this statement.
    const CallReport report = run.collect({target}, 1, ProgressView::kRequests).front().report;
    const std::string& agent = report.agent;
    // Printed whatever the outcome, so a run that succeeded can still show reasons.
    for (const auto& r : report.reasons) complain(r);
    // Success is tested first, then a stop by a signal, which is logged as a warning and not as an
    // error. An empty agent leaves out the ": " after it. The cast makes the request count match
    // %llu on every platform.
    trelllog::host_linef(report.succeeded()        ? trelllog::Priority::Notice
                         : report.stop_signal != 0 ? trelllog::Priority::Warning
                                                   : trelllog::Priority::Error,
                         "trell: collect %s: %s%s%zu controllers, %zu documents committed, "
                         "%zu dropped, %llu SNMP requests, %.2f s",
                         report.succeeded() ? "succeeded" : "failed", agent.c_str(),
                         agent.empty() ? "" : ": ", report.controllers, report.committed,
                         report.dropped, static_cast<unsigned long long>(report.requests),
                         run.seconds());
    // Follows the shell's convention for signals: SIGINT (2) gives 130 and SIGTERM (15) gives 143.
    // Tested before success, so that a stopped run reports its signal.
    if (report.stop_signal != 0) return run.finish(128 + report.stop_signal);
    // The exit code passes through finish, which closes the run begun by start; a new return after
    // start has to do the same.
    return run.finish(report.succeeded() ? kExitOk : kExitFailed);
}

}  // namespace trell
