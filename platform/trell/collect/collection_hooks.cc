/*
 * Decides after each target which events happened (change, failure, health) and tells them to the
 * user's commands, a webhook and mail. start() checks the options and notes the documents the
 * latest links name; after_target() then compares, collects paths and texts, and hands each event
 * to run(), which notifies first and runs the command after. Since after_target() only reads what
 * start() stored, several collecting threads can call it at once. The helpers above the class turn
 * links into paths and two health records into lines of text.
 */
#include "platform/trell/collect/collection_hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "host/log.h"
#include "platform/store/store_index.h"
#include "platform/trell/inspect/array_diff.h"
#include "platform/trell/stop_signals.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

std::string joined(const std::vector<std::string>& texts, const char* between) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : between) + t;
    return out;
}

// `path` from the root, for a hook that changes its directory.
std::string absolute(const std::string& path) {
    // An empty path stays empty and one from the root stays as it is; "store/a" in "/var" becomes
    // "/var/store/a". When the working directory cannot be read, the relative path is returned
    // unchanged.
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// The latest links of `store` and the documents they name: link name to
// the document's path.
std::unordered_map<std::string, std::string> latest_documents(const std::string& store) {
    std::unordered_map<std::string, std::string> out;
    // O_NOFOLLOW refuses a `latest` that is itself a symbolic link, and O_DIRECTORY one that is no
    // directory; both count as no documents.
    const int fd =
        open((store + "/latest").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;  // nothing collected yet
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        // Only a failed fdopendir leaves the descriptor to be closed here. After a successful one
        // it belongs to `dir`, and closedir() closes it.
        close(fd);
        return out;
    }
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;  // ., .. and links being made
        char target[PATH_MAX];
        // readlinkat writes no terminating null, so the string below is built from the length it
        // returns.
        const ssize_t n = readlinkat(fd, e->d_name, target, sizeof target - 1);
        // Covers -1, as for an entry that is no link, and a target too short to name anything
        // after "../".
        if (n <= 3) continue;
        const std::string link(target, static_cast<std::size_t>(n));
        // "../DOCUMENT", as the store makes them.
        if (link.compare(0, 3, "../") != 0 || link.find('/', 3) != std::string::npos) continue;
        // A link to "../a" becomes STORE/a, from the root.
        out.emplace(e->d_name, absolute(store + "/" + link.substr(3)));
    }
    closedir(dir);
    return out;
}

std::string count_of(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What names a component across attempts.
std::string component_id(const Component& c) {
    // The line breaks keep the fields apart, so that "ab" and "c" do not equal "a" and "bc". The
    // display name is not part of it: a component whose name alone changed is still the same one.
    return c.controller + "\n" + c.table + "\n" + c.key;
}

// Gives " (column value, column value)", ready to append to a line, or nothing when there are no
// cells.
std::string cells_text(const Component& c) {
    std::string out;
    for (const auto& [column, value] : c.cells)
        out += (out.empty() ? "" : ", ") + column + " " + value;
    return out.empty() ? "" : " (" + out + ")";
}

}  // namespace

// Matches the components of both records by component_id(). The lines come in three steps:
// components whose health differs now, components that are no longer listed, and the array's own
// line only if the first two gave none.
std::vector<std::string> health_changes(const TargetHealth& before, bool existed,
                                        const TargetHealth& after) {
    if (!after.hardware_known) return {};
    // Without an earlier judgement there is nothing to compare with; `before` is then left out of
    // the maps and its health is shown as "none".
    const bool first = !existed || !before.hardware_known;
    if (first && after.hardware == Health::Ok) return {};
    const std::string arrow = " \u2192 ";
    // The maps point into the components of `before` and `after`, which outlive them. Of two
    // components with the same id, the first one is kept.
    std::map<std::string, const Component*> old_ones, new_ones;
    if (!first) {
        for (const auto& c : before.components) old_ones.emplace(component_id(c), &c);
    }
    for (const auto& c : after.components) new_ones.emplace(component_id(c), &c);
    std::vector<std::string> lines;
    // The components not OK now, the worst first as the entry keeps them,
    // then those OK again.
    for (const auto& c : after.components) {
        const auto old = old_ones.find(component_id(c));
        // A component not listed before counts as ok before, also on a first judgement: a drive
        // that is new in the list and degraded reads "ok → degraded".
        const Health was = old == old_ones.end() ? Health::Ok : old->second->health;
        if (old != old_ones.end() && was == c.health) continue;
        std::string where =
            c.name + (c.controller.empty() ? "" : " (controller " + c.controller + ")");
        lines.push_back(where + ": " + health_name(was) + arrow + health_name(c.health) +
                        cells_text(c));
    }
    for (const auto& c : before.components) {
        // One still listed was dealt with in the loop above; one that has left the list is ok
        // again.
        if (first || new_ones.count(component_id(c)) > 0) continue;
        std::string where =
            c.name + (c.controller.empty() ? "" : " (controller " + c.controller + ")");
        lines.push_back(where + ": " + health_name(c.health) + arrow + "ok");
    }
    // The array's health can change without any component telling it, for example "array: ok →
    // degraded", or "array: none → degraded" on a first judgement.
    if (lines.empty() && (first || before.hardware != after.hardware)) {
        lines.push_back(std::string("array: ") + (first ? "none" : health_name(before.hardware)) +
                        arrow + health_name(after.hardware));
    }
    return lines;
}

bool CollectionHooks::start(const HookOptions& options, const std::string& store,
                            std::string* error) {
    // Each option's text, the member that takes its split command, and the name for the error. The
    // first one that cannot be split ends start().
    for (const auto& [text, command, option] :
         {std::make_tuple(&options.on_change, &_on_change, "--on-change"),
          std::make_tuple(&options.on_failure, &_on_failure, "--on-failure"),
          std::make_tuple(&options.on_health, &_on_health, "--on-health")}) {
        std::string why;
        if (!parse_hook_command(*text, command, &why)) {
            *error = std::string(option) + ": " + why;
            return false;
        }
    }
    if (!options.webhook.url.empty() && !valid_webhook_url(options.webhook.url, error)) {
        *error = "--notify-webhook: " + *error;
        return false;
    }
    if (!options.mail.relay.empty() && !valid_mail_options(options.mail, error)) {
        *error = "--notify-mail: " + *error;
        return false;
    }
    // Recipients without a relay would never get a mail, so this is refused at the start.
    if (options.mail.relay.empty() && !options.mail.to.empty()) {
        *error = "--mail-to needs --notify-mail URL";
        return false;
    }
    _mail = options.mail;
    // Copied before the format is parsed, because the parsed format goes into the copy and would
    // be overwritten the other way round.
    _webhook = options.webhook;
    if (!parse_webhook_format(options.webhook_format, &_webhook.format)) {
        *error = "--notify-format: not trell or alertmanager: " + options.webhook_format;
        return false;
    }
    _timeout = options.timeout;
    _hidden = AttributeFilter::volatile_ones(options.ignore);
    _store = store;
    // Comes after the commands, the webhook and the mail are set, since wants_changes() looks at
    // them. The links are read now, while they still name the documents of earlier runs.
    if (wants_changes()) _previous = latest_documents(store);
    return true;
}

void CollectionHooks::after_target(const std::string& agent, const std::string& name,
                                   const CallReport& report,
                                   const std::vector<trellcollect::Outcome>& outcomes,
                                   const HealthStep& step) const {
    if (stop_signal() != 0) return;
    // The label when there is one, else the agent; it names the target in events and log lines.
    const std::string target = name.empty() ? agent : name;
    if (wants_changes()) {
        ArrayDiff diff;
        diff.target = target;
        diff.agent = agent;
        for (const auto& o : outcomes) {
            // A document cut short, or one the index does not name, is no
            // controller's new state.
            if (!o.committed || o.tag.empty() || !o.incomplete.empty() || !o.not_recorded.empty())
                continue;
            // Looked up by the name of its latest link, as _previous is keyed. What it finds is
            // the document from before the run, whatever this run has committed since.
            const auto previous = _previous.find(latest_name(agent, name, o.tag));
            if (previous == _previous.end()) continue;  // its first document
            DocumentDiff d;
            d.tag = o.tag;
            std::string error;
            // A pair that cannot be compared costs one warning; the target's other controllers are
            // still compared.
            if (!compare_files(previous->second, absolute(o.path), _hidden, &d, &error)) {
                trelllog::host_line(trelllog::Priority::Warning,
                                    "trell: " + target + ": " + o.tag +
                                        ": not compared with its previous document: " + error);
                continue;
            }
            diff.controllers.push_back(std::move(d));
        }
        gather_array_wide(&diff);
        const std::size_t changes = diff.change_count();
        if (changes > 0) {
            std::vector<std::string> old_paths, new_paths;
            for (const auto& c : diff.controllers) {
                // A controller without changes of its own is passed on only when there are
                // array-wide changes. With changes in one of two controllers and none array-wide,
                // the command gets that one's paths alone.
                if (c.changes.empty() && diff.array_wide.empty()) continue;
                old_paths.push_back(c.old_path);
                new_paths.push_back(c.new_path);
            }
            // One event for the whole target, however many controllers changed: the count is its
            // reason and the full diff its input.
            run(_on_change, "--on-change", "change", target, agent, old_paths, new_paths,
                count_of(changes, "change", "changes"), array_diff_text(diff, true));
        }
    }
    if ((!_on_failure.argv.empty() || notifies()) && !report.succeeded()) {
        std::vector<std::string> old_paths, new_paths;
        for (const auto& o : outcomes) {
            // Unlike for a change, a document cut short is included here: whatever was committed
            // may help explain the failure.
            if (!o.committed) continue;
            new_paths.push_back(absolute(o.path));
            const auto previous = _previous.find(latest_name(agent, name, o.tag));
            // An empty text stands for a document without a noted predecessor, so that both
            // vectors have one element for each committed document.
            old_paths.push_back(previous == _previous.end() ? "" : previous->second);
        }
        // The same reasons twice: on one line as "a; b" for the event's reason, and one to a line
        // for the command's input. With none given, both say "failed".
        std::string reason = joined(report.reasons, "; ");
        if (reason.empty()) reason = "failed";
        run(_on_failure, "--on-failure", "failure", target, agent, old_paths, new_paths, reason,
            report.reasons.empty() ? "failed\n" : joined(report.reasons, "\n") + "\n");
    }
    if (!_on_health.argv.empty() || notifies()) {
        const auto lines = health_changes(step.before, step.existed, step.after);
        if (!lines.empty()) {
            // Whether there is an earlier health to name. If not, TRELL_HEALTH_OLD is empty while
            // the reason says "none".
            const bool known = step.existed && step.before.hardware_known;
            std::vector<std::string> new_paths;
            for (const auto& o : outcomes) {
                if (o.committed && !o.tag.empty()) new_paths.push_back(absolute(o.path));
            }
            const std::string old_health = known ? health_name(step.before.hardware) : "";
            const std::string new_health = health_name(step.after.hardware);
            // The reason reads like "ok → degraded: 2 changes", where the number is that of the
            // lines in the input. No old documents are passed for this event.
            run(_on_health, "--on-health", "health", target, agent, {}, new_paths,
                (known ? old_health : "none") + " \u2192 " + new_health + ": " +
                    count_of(lines.size(), "change", "changes"),
                joined(lines, "\n") + "\n",
                {{"TRELL_HEALTH_OLD", old_health}, {"TRELL_HEALTH_NEW", new_health}});
        }
    }
}

void CollectionHooks::run(const HookCommand& command, const char* option, const char* event,
                          const std::string& target, const std::string& agent,
                          const std::vector<std::string>& old_paths,
                          const std::vector<std::string>& new_paths, const std::string& reason,
                          const std::string& input,
                          std::vector<std::pair<std::string, std::string>> extra) const {
    if (notifies()) {
        // The notifiers first: they do not wait for a slow command.
        HookEvent e;
        e.event = event;
        e.target = target;
        e.agent = agent;
        e.reason = reason;
        e.old_paths = old_paths;
        e.new_paths = new_paths;
        e.text = input;
        notify(e);
    }
    // Checked only after the notifiers, because an event can be wanted by the webhook or the mail
    // with no command set.
    if (command.argv.empty()) return;
    HookRun run;
    // What comes from outside (names, agents, reasons) goes here only,
    // never into the command's words.
    run.environment = {
        {"TRELL_EVENT", event},
        {"TRELL_TARGET", target},
        {"TRELL_AGENT", agent},
        {"TRELL_OLD", joined(old_paths, "\n")},
        {"TRELL_NEW", joined(new_paths, "\n")},
        {"TRELL_REASON", reason},
    };
    // `extra` is this call's own copy, so its pairs can be moved out; they follow the variables
    // every event has.
    for (auto& e : extra) run.environment.push_back(std::move(e));
    run.input = input;
    run.timeout = _timeout;
    // Lets run_hook see a stop signal that comes while the command is running, besides the
    // timeout.
    run.stop = [] { return stop_signal() != 0; };
    const HookResult result = run_hook(command, run);
    // Either outcome is only logged. Nothing is returned, so a failed hook cannot change the
    // target's report.
    if (result.succeeded()) {
        logMessage(trelllog::kResultLevel, trelllog::kHostFacility, "trell: %s: %s hook %s ran\n",
                   target.c_str(), option, command.argv[0].c_str());
        return;
    }
    trelllog::host_line(trelllog::Priority::Warning, "trell: " + target + ": " + option + " hook " +
                                                         command.argv[0] + ": " +
                                                         hook_failure(result, _timeout));
}

// The webhook and the mail are tried one after the other and independently: a failed post is
// logged as a warning and the mail is still sent.
void CollectionHooks::notify(const HookEvent& e) const {
    const auto stop = [] { return stop_signal() != 0; };
    std::string error;
    if (!_webhook.url.empty()) {
        if (post_webhook(_webhook, e, stop, &error)) {
            logMessage(trelllog::kResultLevel, trelllog::kHostFacility,
                       "trell: %s: %s event posted to --notify-webhook\n", e.target.c_str(),
                       e.event.c_str());
        } else {
            trelllog::host_line(trelllog::Priority::Warning,
                                "trell: " + e.target + ": --notify-webhook: " + error);
        }
    }
    if (!_mail.relay.empty()) {
        if (send_mail(_mail, e, stop, &error)) {
            logMessage(trelllog::kResultLevel, trelllog::kHostFacility,
                       "trell: %s: %s event mailed through --notify-mail\n", e.target.c_str(),
                       e.event.c_str());
        } else {
            trelllog::host_line(trelllog::Priority::Warning,
                                "trell: " + e.target + ": --notify-mail: " + error);
        }
    }
}

}  // namespace trell
