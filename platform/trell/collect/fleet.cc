// trell collect --targets FILE: every target of a list, a run of
// collection.h with `--jobs` targets at once, and its table and JSON
// summary.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/trell/collect/collection.h"
#include "platform/trell/collect/security_file.h"
#include "platform/trell/collect/targets.h"
#include "platform/trell/commands.h"
#include "platform/trell/input_file.h"
#include "platform/trell/stop_signals.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/usm.h"

namespace trell {

namespace {

struct Job {
    Target target;
    std::string community;  // over SNMPv3: the security name, a label
    bool v3 = false;
    trellproto::Settings::Security security;
    CallReport report;
    bool run = false;  // false: not started (stopped first)
};

bool same_security(const trellproto::Settings::Security& a,
                   const trellproto::Settings::Security& b) {
    return a.name == b.name && a.level == b.level && a.auth_protocol == b.auth_protocol &&
           a.auth_passphrase == b.auth_passphrase && a.priv_protocol == b.priv_protocol &&
           a.priv_passphrase == b.priv_passphrase && a.engine_id == b.engine_id &&
           a.context == b.context;
}

// The targets of the list that the shard keeps, and the health keys of
// the whole list in *listed when it is not null; false, with the reason
// told, when the list cannot be read or --shard is wrong.
bool read_target_list(const CollectOptions& options, std::vector<Target>* targets,
                      std::set<std::string>* listed) {
    // The list names the community files whose communities go to its
    // agents: only its owner may change it.
    FileRules rules;
    rules.limit = kTargetListLimit;
    rules.guarded = true;
    std::string text, error;
    if (!read_input_file(options.targets_file, "target list", rules, &text, &error)) {
        complain(error);
        return false;
    }
    if (!parse_targets(text, targets, &error)) {
        complain(options.targets_file + ": " + error);
        return false;
    }
    if (listed != nullptr) {
        for (const auto& t : *targets) listed->insert(health_key(t.name, t.agent));
    }
    if (!options.shard.empty()) {
        unsigned index = 0, count = 1;
        if (!parse_shard(options.shard, &index, &count)) {
            complain("--shard must be I/N with 0 <= I < N <= 65536, not " + options.shard);
            return false;
        }
        *targets = shard_of(*targets, index, count);
    }
    return true;
}

// What the command line gives every target that names none of its own:
// the community (of -c or --community-file), or over SNMPv3 its user.
struct CommandCredentials {
    bool v3 = false;
    std::string community;
    trellproto::Settings::Security security;
};

// The command's credentials, each read only when a target of `targets`
// needs it; false, with the reason told, when they cannot be.
bool command_credentials(const CollectOptions& options, const std::vector<Target>& targets,
                         CommandCredentials* c) {
    c->community = options.community;
    c->v3 = options.snmp_version == 3;
    std::string why;
    const bool any_v2 = std::any_of(targets.begin(), targets.end(), [&](const Target& t) {
        return t.security_file.empty() && !c->v3;
    });
    if (any_v2 && !options.community_file.empty() &&
        !read_community_file(options.community_file, &c->community, &why)) {
        complain(why);
        return false;
    }
    if (c->v3 && !command_security(options, &c->security, &why)) {
        complain(why);
        return false;
    }
    return true;
}

// SNMPv3 users by agent and name: the line that named each first and its
// credentials, for net-snmp keeps one set of keys for each agent and user.
using Users = std::map<std::string, std::pair<int, trellproto::Settings::Security>>;

// The SNMPv3 credentials of `job` (its line's security file alone, else
// the command's); false, with the reason told after `where`, when they
// cannot be read, are not whole, or differ from those of an earlier line
// for the same agent and user.
bool v3_credentials(const Target& t, const CommandCredentials& command, const std::string& where,
                    Users* users, Job* job) {
    std::string why;
    job->v3 = true;
    job->security = command.security;
    if (!t.security_file.empty() && !read_security_file(t.security_file, &job->security, &why)) {
        complain(where + why);
        return false;
    }
    why = trellproto::security_problem(job->security);
    if (!why.empty()) {
        complain(where + t.agent + ": " + why);
        return false;
    }
    job->community = trellproto::effective_security(job->security).name;
    const auto seen =
        users->emplace(t.agent + "\n" + job->community, std::make_pair(t.line, job->security));
    if (!seen.second && !same_security(seen.first->second.second, job->security)) {
        complain(where + t.agent + ": user " + job->community + " has other credentials on line " +
                 std::to_string(seen.first->second.first) + " (one set for each agent and user)");
        return false;
    }
    return true;
}

// The community or SNMPv3 user of the target `t` of the list; false, with
// the reason told, when it has none or it cannot be read.
bool credentials(const CollectOptions& options, const Target& t, const CommandCredentials& command,
                 Users* users, Job* job) {
    const std::string where = options.targets_file + ": line " + std::to_string(t.line) + ": ";
    if (!t.security_file.empty() || command.v3)
        return v3_credentials(t, command, where, users, job);
    std::string why;
    if (!t.community_file.empty()) {
        if (read_community_file(t.community_file, &job->community, &why)) return true;
        complain(where + why);
        return false;
    }
    if (options.community.empty() && options.community_file.empty()) {
        complain(where + t.agent +
                 " needs a community: community-file=PATH on its line, or -c "
                 "COMMUNITY or --community-file FILE");
        return false;
    }
    job->community = command.community;
    return true;
}

// The targets of the list that the shard keeps, with their communities
// when `need_communities`, and the health keys of the whole list in
// *listed when it is not null; false, with the reason told, when something
// is wrong (a usage error).
bool load_targets(const CollectOptions& options, bool need_communities, std::vector<Job>* jobs,
                  std::set<std::string>* listed = nullptr) {
    std::vector<Target> targets;
    if (!read_target_list(options, &targets, listed)) return false;
    CommandCredentials command;
    if (need_communities && !command_credentials(options, targets, &command)) return false;
    Users users;
    for (auto& t : targets) {
        Job job;
        job.target = t;
        if (need_communities && !credentials(options, t, command, &users, &job)) return false;
        jobs->push_back(std::move(job));
    }
    return true;
}

// `settings` over SNMPv3 with `security`.
trellproto::Settings snmp_settings_v3(trellproto::Settings settings,
                                      const trellproto::Settings::Security& security) {
    settings.version = 3;
    settings.security = security;
    return settings;
}

std::string label_of(const Target& t) {
    return t.name.empty() ? t.agent : t.name;
}

std::string result_of(const Job& job) {
    if (!job.run || job.report.stop_signal != 0) return "stopped";
    return job.report.succeeded() ? "ok" : "failed";
}

std::string reason_of(const Job& job) {
    if (!job.run) return "not started: stopped";
    std::string out;
    for (const auto& r : job.report.reasons) out += (out.empty() ? "" : "; ") + r;
    return out.empty() ? "-" : out;
}

// The results as an aligned table on standard error: a failed target's line
// is an error (a warning when `failed_is_warning`), a stopped one's a
// warning.
void print_table(const std::vector<Job>& jobs, bool failed_is_warning) {
    std::vector<std::vector<std::string>> rows = {
        {"target", "result", "controllers", "documents", "requests", "seconds", "reason"}};
    for (const auto& j : jobs) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", j.report.seconds);
        rows.push_back({label_of(j.target), result_of(j), std::to_string(j.report.controllers),
                        std::to_string(j.report.committed), std::to_string(j.report.requests),
                        seconds, reason_of(j)});
    }
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        const std::string result = r == 0 ? "" : result_of(jobs[r - 1]);
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            const bool number = c >= 2 && c <= 5;
            const std::string pad(width[c] - row[c].size(), ' ');
            if (c + 1 == row.size()) {
                line += row[c];
            } else {
                line += (number ? pad + row[c] : row[c] + pad) + "  ";
            }
        }
        trelllog::host_line(result == "failed" && !failed_is_warning ? trelllog::Priority::Error
                            : result == "failed" || result == "stopped"
                                ? trelllog::Priority::Warning
                                : trelllog::Priority::Info,
                            line);
    }
}

bool write_summary_json(const std::string& path, const std::vector<Job>& jobs, double seconds,
                        std::size_t failed) {
    nlohmann::ordered_json doc;
    doc["targets"] = nlohmann::ordered_json::array();
    for (const auto& j : jobs) {
        nlohmann::ordered_json t;
        t["target"] = label_of(j.target);
        t["agent"] = j.target.agent;
        t["name"] = j.target.name;
        t["line"] = j.target.line;
        t["result"] = result_of(j);
        t["controllers"] = j.report.controllers;
        t["documents"] = j.report.committed;
        t["dropped"] = j.report.dropped;
        t["requests"] = j.report.requests;
        t["seconds"] = j.report.seconds;
        t["reasons"] = j.run ? j.report.reasons : std::vector<std::string>{"not started: stopped"};
        doc["targets"].push_back(std::move(t));
    }
    doc["total"] = jobs.size();
    doc["succeeded"] = jobs.size() - failed;
    doc["failed"] = failed;
    doc["seconds"] = seconds;
    const std::string temp = path + ".tmp-" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << doc.dump(2) << "\n";
        out.flush();
        if (!out) {
            std::remove(temp.c_str());
            return false;
        }
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int run_list_targets(const CollectOptions& options) {
    std::vector<Job> jobs;
    if (!load_targets(options, false, &jobs)) return kExitUsage;
    for (const auto& j : jobs) {
        std::printf("%s%s%s\n", j.target.agent.c_str(),
                    j.target.name.empty() ? "" : " name=", j.target.name.c_str());
    }
    return kExitOk;
}

int run_fleet(const Module& module, const CollectOptions& options) {
    std::vector<Job> jobs;
    std::set<std::string> listed;
    if (!load_targets(options, true, &jobs, &listed)) return kExitUsage;
    std::vector<CollectionTarget> targets;
    const trellproto::Settings settings = snmp_settings(options);
    for (const auto& j : jobs) {
        // An SNMPv3 line: version 3 with its own credentials.
        targets.push_back(CollectionTarget{
            j.target.agent, j.target.name, agent_parameters(j.target.agent, j.community),
            j.v3 ? snmp_settings_v3(settings, j.security) : settings});
    }

    CollectionRun run(module, options.metrics_file, options.hooks,
                      options.publish);  // health, metrics, hooks
    if (!run.start()) return kExitUsage;
    const std::vector<TargetResult> results =
        run.collect(targets, options.jobs, ProgressView::kTargets);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].report = results[i].report;
        jobs[i].run = results[i].started;
    }

    const int signal = stop_signal();
    // A whole run: the targets taken off the list leave the health state.
    if (signal == 0) run.forget_unlisted(listed, !options.shard.empty());
    std::size_t not_ok = 0;
    for (const auto& j : jobs) not_ok += result_of(j) == "ok" ? 0 : 1;
    const double seconds = run.seconds();
    // --allow-partial: some targets up is a warning, not a failed run.
    const bool partial = signal == 0 && not_ok > 0 && not_ok < jobs.size() && options.allow_partial;
    print_table(jobs, partial);
    trelllog::host_linef(not_ok == 0 && signal == 0 ? trelllog::Priority::Notice
                         : signal != 0 || partial   ? trelllog::Priority::Warning
                                                    : trelllog::Priority::Error,
                         "trell: fleet %s: %zu targets, %zu succeeded, %zu failed, %.2f s",
                         not_ok == 0 && signal == 0 ? "succeeded"
                         : partial                  ? "partly succeeded"
                                                    : "failed",
                         jobs.size(), jobs.size() - not_ok, not_ok, seconds);
    if (!options.summary_json.empty() &&
        !write_summary_json(options.summary_json, jobs, seconds, not_ok)) {
        complain("cannot write " + options.summary_json);
        if (signal == 0) return run.finish(kExitFailed);
    }
    if (signal != 0) return run.finish(128 + signal);
    return run.finish(not_ok == 0 || partial ? kExitOk : kExitFailed);
}

}  // namespace trell
