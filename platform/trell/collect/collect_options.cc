/*
 * Binds the flags of trell collect to the fields of one CollectOptions and turns the parsed result
 * into SNMP settings. add_collect_options calls one helper per topic, and each gives CLI11
 * references into the caller's struct, which must therefore outlive the parse. Single values are
 * checked during parsing, while needs and excludes tie options to one another. The caller then
 * settles snmp_version, and snmp_settings copies the session and read-ahead fields, taking a
 * timeout of 0 and retries of -1 as not given.
 */
#include "platform/trell/collect/collect_options.h"

#include <CLI/CLI.hpp>

#include "platform/trell/cli_validators.h"
#include "platform/trell/publish/publish_options.h"
#include "platform/trellproto/usm.h"

namespace trell {

namespace {

// -v, -c, --community-file, -t and -r: the SNMP session of each request.
void add_session_options(CLI::App* collect, CollectOptions* options) {
    CollectOptions& collect_options = *options;
    // "2" is accepted as well as the listed "2c", and collect turns both into version 2. The field
    // keeps the text as given, so that an empty one still means no -v and the version can come
    // from --snmp-version or snmp.conf.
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
    // Each of the two makes run_collect append a read_community parameter, so the parser refuses
    // them together rather than let the later one win.
    c_opt->excludes(cf_opt);
    // default_str changes only the text shown: without -t the field stays 0, which snmp_settings
    // reads as not given. The check refuses an explicit 0 for that reason, as it could not be told
    // from a missing -t.
    collect->add_option("-t", collect_options.timeout, "seconds each attempt waits (default 1.5)")
        ->default_str("1.5")  // the module's own: 15 s in 10 attempts
        ->check(seconds_up_to(3600, false))
        ->type_name("SECONDS");
    // Here 0 is a real value, the first attempt and no more, so the mark for not given is -1. The
    // field keeps that -1 whatever default_str shows.
    collect
        ->add_option("-r", collect_options.retries,
                     "attempts after the first (default 9: 15 s in 10 attempts)")
        ->default_str("9")
        ->check(whole_number(0, 100))
        ->type_name("RETRIES");
}

// SNMPv3, as snmpwalk takes it: -u, -l, -a, -A, -x, -X, -e, -n and
// --security-file.
void add_v3_options(CLI::App* collect, CollectOptions* options) {
    CollectOptions& collect_options = *options;
    // Makes a validator from a plain yes-or-no function and the list of names for its message.
    // Both are captured by value, since the check runs after this function has returned. A lambda
    // passed as `known` must capture nothing, or it would not convert to the function pointer.
    const auto text_check = [](bool (*known)(const std::string&), std::string what) {
        return CLI::Validator(
            [known, what](std::string& text) -> std::string {
                return known(text) ? std::string() : "must be " + what + ", not " + text;
            },
            "");
    };
    collect->add_option("-u", collect_options.security.name, "SNMPv3 security name (user)")
        ->type_name("NAME");
    // parse_security_level gives 0 for a text that names no level, and the lambda turns that into
    // the bool text_check wants. The option itself stores the text, not the number.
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
    // A text_check here would print the passphrase on a refusal, because its message repeats the
    // text it was given. The same holds for -X below.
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
    // Nothing excludes the flags above, so a file and flags may be given together; run_collect
    // passes the whole options to command_security, which makes one Security of them.
    collect
        ->add_option("--security-file", collect_options.security_file,
                     "read the SNMPv3 user, level, protocols, passphrases, engine ID and context "
                     "from FILE (key = value lines; only its owner may read it)")
        ->type_name("FILE");
}

// --no-bulk, --max-bindings and --max-inflight: the read-ahead.
void add_read_ahead_options(CLI::App* collect, CollectOptions* options) {
    CollectOptions& collect_options = *options;
    collect->add_flag("--no-bulk", collect_options.no_bulk,
                      "no read-ahead with GETBULK: the module's GETNEXT and GET requests only");
    // The default in the help is built from the constant that also initialises the field, so the
    // two can't drift apart. The same goes for --max-inflight.
    collect
        ->add_option("--max-bindings", collect_options.max_bindings,
                     "bindings one GETBULK asks for at most (default " +
                         std::to_string(trellproto::kDefaultMaxBindings) + ")")
        ->check(whole_number(1, 1000))
        ->type_name("N");
    collect
        ->add_option("--max-inflight", collect_options.max_inflight,
                     "read-ahead requests in flight to one agent at most (default " +
                         std::to_string(trellproto::kDefaultMaxInflight) + "; 1: one at a time)")
        ->check(whole_number(1, 256))
        ->type_name("N");
}

// AGENT, or --targets FILE and what a run over a list takes.
void add_target_options(CLI::App* collect, CollectOptions* options) {
    CollectOptions& collect_options = *options;
    // The field is a vector so that address=AGENT and read_community=TEXT fit as separate words.
    // Two plain agents therefore pass the parser and are refused in run_collect. The argument
    // isn't marked required, because --targets can stand in for it; collect itself complains when
    // both are missing, and ignores the targets file when both are there.
    collect->add_option("AGENT", collect_options.targets,
                        "the agent (host, host:port, udp:host:port, udp6:[::1]:port, "
                        "tcp:host:port), or the module's parameters address=AGENT "
                        "read_community=TEXT");
    auto* targets_opt = collect
                            ->add_option("--targets", collect_options.targets_file,
                                         "collect every target of FILE: AGENT [name=LABEL] "
                                         "[community-file=PATH | security-file=PATH] a line")
                            ->type_name("FILE");
    // needs makes the parser refuse the option unless --targets is given too, as for the other
    // options below that carry it. The lower limit of 1 keeps a fleet from being asked to run with
    // no jobs.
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
    // Unlike its neighbours this flag doesn't need --targets, so it is also accepted with a single
    // AGENT, where run_collect does not look at it.
    collect->add_flag("--allow-partial", collect_options.allow_partial,
                      "with --targets: exit 0 when at least one target succeeded; the failed "
                      "ones are still named on standard error, as warnings, and in trell status");
    collect
        ->add_option("--metrics-file", collect_options.metrics_file,
                     "after the run, write its metrics to PATH in node_exporter's textfile "
                     "format (replaced atomically)")
        ->type_name("PATH");
}

// The commands and notifications after each target (collection_hooks.h).
void add_hook_options(CLI::App* collect, HookOptions* hooks) {
    // hook_command parses CMD while the command line is read, so a command it refuses ends the run
    // before any target is collected. The two hooks below have the same check.
    collect
        ->add_option("--on-change", hooks->on_change,
                     "run CMD after a target whose documents changed (volatile attributes left "
                     "out): the changes on its standard input, TRELL_TARGET, TRELL_AGENT, "
                     "TRELL_OLD, TRELL_NEW and TRELL_REASON in its environment")
        ->type_name("CMD")
        ->check(hook_command());
    collect
        ->add_option("--on-failure", hooks->on_failure,
                     "run CMD after a target that failed: the reasons on its standard input")
        ->type_name("CMD")
        ->check(hook_command());
    collect
        ->add_option("--on-health", hooks->on_health,
                     "run CMD after a target whose hardware health (the conditions in its "
                     "documents, the agent status) changed, or was first found not ok: the "
                     "changed components on its standard input, TRELL_HEALTH_OLD and "
                     "TRELL_HEALTH_NEW in its environment")
        ->type_name("CMD")
        ->check(hook_command());
    collect
        ->add_option(
            "--notify-webhook", hooks->webhook.url,
            "POST each change, failure and health event of a target to URL as JSON (http:// or "
            "https://; tried 3 times, 10 s each)")
        ->type_name("URL");
    collect
        ->add_option("--notify-format", hooks->webhook_format,
                     "the body of --notify-webhook: trell (default) or alertmanager (one alert "
                     "of its API: URL/api/v2/alerts)")
        ->check(CLI::IsMember({"trell", "alertmanager"}))
        ->type_name("FORMAT");
    collect
        ->add_option(
            "--notify-mail", hooks->mail.relay,
            "mail each change, failure and health event of a target through the SMTP relay URL "
            "(smtp://HOST[:PORT], STARTTLS when offered, or smtps://), to --mail-to")
        ->type_name("URL");
    // TakeAll keeps the value of every repetition, where other policies would refuse a second
    // --mail-to or pick one of them.
    collect
        ->add_option("--mail-to", hooks->mail.to, "a recipient of --notify-mail (again for more)")
        ->type_name("ADDRESS")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    collect
        ->add_option("--mail-from", hooks->mail.from,
                     "the sender of --notify-mail (default trell@HOSTNAME)")
        ->type_name("ADDRESS");
    // The limit may be a fraction of a second and at most 86400, one day. 0 is refused, so it
    // can't be used to ask for no limit.
    collect
        ->add_option("--hook-timeout", hooks->timeout,
                     "seconds a hook may run before it is killed (default 30)")
        ->check(seconds_up_to(86400, false))
        ->type_name("SECONDS");
}

}  // namespace

void add_collect_options(CLI::App* collect, CollectOptions* options) {
    CollectOptions& collect_options = *options;
    // In this order in --help and --print-config.
    add_session_options(collect, options);
    add_v3_options(collect, options);
    add_read_ahead_options(collect, options);
    add_target_options(collect, options);
    add_hook_options(collect, &options->hooks);
    // History in git (git_history.h).
    collect->add_flag("--git", collect_options.git,
                      "after the run, commit each collected target's newest documents to the "
                      "store's git repository (OUT/.git) as TARGET/TAG.xml");
    // collect reads this flag only as an argument of commit_run, which it calls only with --git;
    // alone the flag is accepted and changes nothing.
    collect->add_flag("--git-stable", collect_options.git_stable,
                      "with --git: the committed copies without the volatile attributes (and "
                      "those of --ignore)");
    add_publish_options(collect, &collect_options.publish);
}

// Reads the number in snmp_version, not the text of -v, so the version must be settled before the
// call. `security` is copied whatever the version; callers without SNMPv3 pass an empty one.
trellproto::Settings snmp_settings(const CollectOptions& options,
                                   const trellproto::Settings::Security& security) {
    trellproto::Settings settings;
    settings.version = options.snmp_version;
    settings.security = security;
    settings.read_ahead = !options.no_bulk;
    settings.max_bindings = options.max_bindings;
    settings.max_inflight = options.max_inflight;
    // With neither option the defaults of Settings stand; with either, both values are set. So -r
    // 2 alone gives three attempts of 1500 ms, 4.5 s in all, and -t 3 alone gives ten of 3000 ms.
    // The cast cuts off decimals, so adding 0.5 rounds to the nearest millisecond: 1.2346 s
    // becomes 1235.
    if (options.timeout > 0 || options.retries >= 0) {
        // -t alone keeps the module's number of attempts; -r alone keeps
        // its time per attempt (1.5 s).
        settings.attempt_ms =
            options.timeout > 0 ? static_cast<long>(options.timeout * 1000 + 0.5) : 1500;
        settings.retries = options.retries >= 0 ? options.retries : 9;
    }
    return settings;
}

}  // namespace trell
