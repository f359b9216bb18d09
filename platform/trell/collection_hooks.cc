#include "platform/trell/collection_hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "host/log.h"
#include "platform/trell/array_diff.h"
#include "platform/trell/stop_signals.h"
#include "platform/trell/store_index.h"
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
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    // If the working directory cannot be read, the path is returned relative as it was. Otherwise
    // "store/x" under /srv becomes "/srv/store/x"; dots in the path are not resolved.
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// The latest links of `store` and the documents they name: link name to
// the document's path.
std::unordered_map<std::string, std::string> latest_documents(const std::string& store) {
    std::unordered_map<std::string, std::string> out;
    const int fd =
        open((store + "/latest").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;  // nothing collected yet
    // On success the DIR owns `fd`: it stays usable for readlinkat below and is closed by
    // closedir. Only when fdopendir fails does it have to be closed here.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return out;
    }
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;  // ., .. and links being made
        char target[PATH_MAX];
        const ssize_t n = readlinkat(fd, e->d_name, target, sizeof target - 1);
        // Covers a failed read (-1), such as an entry that is no link, and a target too short to
        // name anything after "../". readlinkat writes no terminator, so the text below is built
        // from the length.
        if (n <= 3) continue;
        const std::string link(target, static_cast<std::size_t>(n));
        // "../DOCUMENT", as the store makes them.
        if (link.compare(0, 3, "../") != 0 || link.find('/', 3) != std::string::npos) continue;
        out.emplace(e->d_name, absolute(store + "/" + link.substr(3)));
    }
    closedir(dir);
    return out;
}

std::string count_of(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool CollectionHooks::start(const HookOptions& options, const std::string& store,
                            std::string* error) {
    for (const auto& [text, command, option] :
         {std::make_tuple(&options.on_change, &_on_change, "--on-change"),
          std::make_tuple(&options.on_failure, &_on_failure, "--on-failure")}) {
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
    if (options.mail.relay.empty() && !options.mail.to.empty()) {
        *error = "--mail-to needs --notify-mail URL";
        return false;
    }
    _mail = options.mail;
    _webhook = options.webhook;
    if (!parse_webhook_format(options.webhook_format, &_webhook.format)) {
        *error = "--notify-format: not trell or alertmanager: " + options.webhook_format;
        return false;
    }
    _timeout = options.timeout;
    _hidden = AttributeFilter::volatile_ones(options.ignore);
    _store = store;
    if (wants_changes()) _previous = latest_documents(store);
    return true;
}

void CollectionHooks::after_target(const std::string& agent, const std::string& name,
                                   const CallReport& report,
                                   const std::vector<trellcollect::Outcome>& outcomes) const {
    if (stop_signal() != 0) return;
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
            const auto previous = _previous.find(latest_name(agent, name, o.tag));
            if (previous == _previous.end()) continue;  // its first document
            DocumentDiff d;
            d.tag = o.tag;
            std::string error;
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
                if (c.changes.empty() && diff.array_wide.empty()) continue;
                old_paths.push_back(c.old_path);
                new_paths.push_back(c.new_path);
            }
            run(_on_change, "--on-change", "change", target, agent, old_paths, new_paths,
                count_of(changes, "change", "changes"), array_diff_text(diff, true));
        }
    }
    if ((!_on_failure.argv.empty() || notifies()) && !report.succeeded()) {
        std::vector<std::string> old_paths, new_paths;
        for (const auto& o : outcomes) {
            if (!o.committed) continue;
            new_paths.push_back(absolute(o.path));
            const auto previous = _previous.find(latest_name(agent, name, o.tag));
            old_paths.push_back(previous == _previous.end() ? "" : previous->second);
        }
        std::string reason = joined(report.reasons, "; ");
        if (reason.empty()) reason = "failed";
        run(_on_failure, "--on-failure", "failure", target, agent, old_paths, new_paths, reason,
            report.reasons.empty() ? "failed\n" : joined(report.reasons, "\n") + "\n");
    }
}

void CollectionHooks::run(const HookCommand& command, const char* option, const char* event,
                          const std::string& target, const std::string& agent,
                          const std::vector<std::string>& old_paths,
                          const std::vector<std::string>& new_paths, const std::string& reason,
                          const std::string& input) const {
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
    run.input = input;
    run.timeout = _timeout;
    run.stop = [] { return stop_signal() != 0; };
    const HookResult result = run_hook(command, run);
    if (result.succeeded()) {
        logMessage(trelllog::kResultLevel, trelllog::kHostFacility, "trell: %s: %s hook %s ran\n",
                   target.c_str(), option, command.argv[0].c_str());
        return;
    }
    trelllog::host_line(trelllog::Priority::Warning, "trell: " + target + ": " + option + " hook " +
                                                         command.argv[0] + ": " +
                                                         hook_failure(result, _timeout));
}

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
