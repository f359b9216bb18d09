#include "platform/trell/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/trell/input_file.h"

namespace trell {

namespace {

// (section, name in the file, the option's own name)
struct Alias {
    const char* section;
    const char* file_name;
    const char* option_name;
};
constexpr Alias kAliases[] = {
    {"collect", "timeout", "t"},
    {"collect", "retries", "r"},
    {"collect", "community", "c"},
    {"collect", "version", "v"},
    {"collect", "agent", "AGENT"},
    {"listen", "addresses", "ADDRESS"},
    // SNMPv3, named as in a security file.
    {"collect", "user", "u"},
    {"collect", "level", "l"},
    {"collect", "auth-protocol", "a"},
    {"collect", "auth-passphrase", "A"},
    {"collect", "priv-protocol", "x"},
    {"collect", "priv-passphrase", "X"},
    {"collect", "engine-id", "e"},
    {"collect", "context", "n"},
};

// Settings of the file dropped when one of these options is on the command
// line, besides the ones an option excludes: "--port 1162" listens there
// only, not on the file's addresses as well.  Of collect's, the command
// line wins: an AGENT there collects that one array, not the file's targets
// (nor with the file's fleet settings, which need targets), and --targets
// there collects its list, not the file's agent.  Given on the same side,
// the agent wins (collect_command.cc).
struct Override {
    const char* section;
    const char* option_name;
    const char* given[2];
};
constexpr Override kOverrides[] = {
    {"listen", "ADDRESS", {"--bind", "--port"}},
    {"collect", "AGENT", {"--targets", nullptr}},
    {"collect", "targets", {"AGENT", nullptr}},
    {"collect", "jobs", {"AGENT", nullptr}},
    {"collect", "shard", {"AGENT", nullptr}},
    {"collect", "summary-json", {"AGENT", nullptr}},
    {"collect", "list-targets", {"AGENT", nullptr}},
};

// The names written out as "section.name=value" whose value is masked.
constexpr const char* kSecrets[] = {"collect.c", "collect.A", "collect.X"};

std::string program_directory() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    const std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A refusal of the configuration file itself, printed as it stands.
class ConfigFileRefused : public CLI::ConfigError {
  public:
    explicit ConfigFileRefused(std::string message) : CLI::ConfigError(std::move(message)) {}
};

std::string trimmed(const std::string& text) {
    const char* space = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// "section.name" with the option's own name for a name of kAliases.
std::string option_key(const std::string& full) {
    const auto dot = full.rfind('.');
    if (dot == std::string::npos) return full;
    const std::string section = full.substr(0, dot), name = full.substr(dot + 1);
    for (const auto& a : kAliases) {
        if (section == a.section && name == a.file_name) return section + "." + a.option_name;
    }
    return full;
}

// "section.name" with the file's name for an option's own name of
// kAliases: the inverse of option_key.
std::string file_key(const std::string& full) {
    for (const auto& a : kAliases) {
        if (full == std::string(a.section) + "." + a.option_name) {
            return std::string(a.section) + "." + a.file_name;
        }
    }
    return full;
}

// The first section or setting that the file gives twice, as "line N: ...",
// or "": CLI11 would take the first and say nothing.  The lines are read as
// CLI11's TOML reader reads them (a line under 3 characters says nothing,
// '#' and ';' start comments, a list in brackets may go on over lines).
std::string repeated_setting(const std::string& text) {
    std::istringstream in(text);
    std::string line, section = "default";
    std::map<std::string, int> sections, settings;
    for (int number = 1; std::getline(in, line); ++number) {
        line = trimmed(line);
        const int at = number;
        if (line.size() < 3) continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            if (section.size() > 1 && section.front() == '[' && section.back() == ']') {
                section = section.substr(1, section.size() - 2);
            }
            std::string lower = section;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == "default") section = "default";
            const auto seen = sections.emplace(section, at);
            if (!seen.second) {
                return "line " + std::to_string(at) + ": [" + section + "] appears twice (first " +
                       "on line " + std::to_string(seen.first->second) + ")";
            }
            continue;
        }
        if (line.front() == ';' || line.front() == '#') continue;
        const auto eq = line.find('=');
        std::string name = trimmed(line.substr(0, eq));
        if (eq == std::string::npos) {
            name = trimmed(name.substr(0, name.find('#')));
        } else {
            std::string value = trimmed(line.substr(eq + 1));
            value = trimmed(value.substr(0, value.find('#')));
            for (std::string more; value.size() > 1 && value.front() == '[' &&
                                   value.back() != ']' && std::getline(in, more);) {
                ++number;
                value += trimmed(more);
            }
        }
        if (name.find('.') == std::string::npos && name.size() > 1 &&
            (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
            name = name.substr(1, name.size() - 2);
        }
        const std::string full = section == "default" ? name : section + "." + name;
        const auto seen = settings.emplace(option_key(full), at);
        if (!seen.second) {
            return "line " + std::to_string(at) + ": " + full + " appears twice (first on line " +
                   std::to_string(seen.first->second) + ")";
        }
    }
    return "";
}

class TrellConfig : public CLI::ConfigTOML {
  public:
    explicit TrellConfig(const CLI::App* app) : app_(app) {}

    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        const std::string path = file_path();
        const std::string text((std::istreambuf_iterator<char>(input)),
                               std::istreambuf_iterator<char>());
        const std::string repeated = repeated_setting(text);
        if (!repeated.empty()) throw ConfigFileRefused(path + ": " + repeated);
        std::istringstream again(text);
        std::vector<CLI::ConfigItem> read = CLI::ConfigTOML::from_config(again);
        std::vector<CLI::ConfigItem> kept;
        bool secret = false, passphrase = false;
        for (auto& item : read) {
            const std::string section = item.parents.empty() ? "" : item.parents.front();
            for (const auto& a : kAliases) {
                if (section == a.section && item.name == a.file_name) item.name = a.option_name;
            }
            for (const char* name : kSecrets) {
                const bool given = std::any_of(item.inputs.begin(), item.inputs.end(),
                                               [](const std::string& v) { return !v.empty(); });
                const bool here = item.fullname() == name && given;
                const bool community = std::string(name) == "collect.c";
                secret = secret || here;
                passphrase = passphrase || (here && !community);
                // "********" is what --print-config shows in place of a
                // community or a passphrase, never one.
                const bool masked =
                    here &&
                    std::all_of(item.inputs.begin(), item.inputs.end(), [](const std::string& v) {
                        return v.find_first_not_of('*') == std::string::npos;
                    });
                if (masked && community) {
                    throw ConfigFileRefused(path + ": " + file_key(name) +
                                            " is the mask --print-config writes, not a community; "
                                            "give the community itself or a community-file");
                }
                if (masked) {
                    throw ConfigFileRefused(path + ": " + file_key(name) +
                                            " is the mask --print-config writes, not a "
                                            "passphrase; give the passphrase itself or a "
                                            "security-file");
                }
            }
            if (!overridden(item)) kept.push_back(std::move(item));
        }
        // A community in the file: the file is a secret as a community
        // file is.
        struct stat st {};
        if (secret && stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            if (passphrase) {
                throw ConfigFileRefused(path + " holds an SNMPv3 passphrase and is readable by " +
                                        readers_of(st.st_mode) + "; chmod 600 " + path +
                                        " (or name a security-file instead)");
            }
            throw ConfigFileRefused(path + " holds a community and is readable by " +
                                    readers_of(st.st_mode) + "; chmod 600 " + path +
                                    " (or name a community-file instead)");
        }
        return kept;
    }

    // The settings in effect, as a file that --config reads back: the
    // global ones first, then a [section] for each command that has any.
    // A setting the file or the command line gives is written as it is; one
    // left at its default is commented out ("# name = default"), as in the
    // shipped trell.conf, and so is a secret that was given, masked: it is
    // never read back as a value.  Positional arguments are settings only
    // where kAliases names them ([collect] agent, [listen] addresses).
    std::string to_config(const CLI::App* app, bool /*default_also*/, bool write_description,
                          std::string /*prefix*/) const override {
        std::ostringstream out;
        write_options(out, app, "", write_description);
        for (const CLI::App* sub : app->get_subcommands({})) {
            if (sub->get_name().empty()) continue;  // an option group: above
            std::ostringstream section;
            write_options(section, sub, sub->get_name(), write_description);
            if (section.tellp() > 0) out << "\n[" << sub->get_name() << "]\n" << section.str();
        }
        return out.str();
    }

  private:
    // The file being read: the one --config names, else the default.
    std::string file_path() const {
        const CLI::Option* option = app_->get_config_ptr();
        return option != nullptr ? option->as<std::string>() : std::string();
    }

    // The item's option, when an option it excludes was given on the
    // command line (the file is read after the command line).
    bool overridden(const CLI::ConfigItem& item) const {
        const CLI::App* where = app_;
        try {
            for (const auto& p : item.parents) where = where->get_subcommand(p);
        } catch (const CLI::Error&) {
            return false;
        }
        const CLI::Option* opt = nullptr;
        for (const std::string& name :
             {"--" + item.name, (item.name.size() == 1 ? "-" : "") + item.name, item.name}) {
            try {
                opt = where->get_option(name);
                break;
            } catch (const CLI::Error&) {
            }
        }
        if (opt == nullptr) return false;
        for (const CLI::Option* other : opt->get_excludes()) {
            if (other->count() > 0) return true;
        }
        const std::string section = item.parents.empty() ? "" : item.parents.front();
        for (const auto& o : kOverrides) {
            if (section != o.section || item.name != o.option_name) continue;
            for (const char* name : o.given) {
                if (name == nullptr) continue;
                try {
                    if (where->get_option(name)->count() > 0) return true;
                } catch (const CLI::Error&) {
                }
            }
        }
        return false;
    }

    // The options of `app` and of its option groups, in their order.
    static void write_options(std::ostringstream& out, const CLI::App* app,
                              const std::string& section, bool write_description) {
        for (const CLI::Option* opt : app->get_options({})) {
            if (!opt->get_configurable()) continue;
            const std::string name = file_name(section, opt);
            if (name.empty()) continue;
            const bool given = opt->count() > 0;
            const bool secret = is_secret(section, opt);
            std::string value =
                given ? written_value(opt, opt->reduced_results()) : default_value(opt);
            if (given && secret) value = "\"********\"";
            if (write_description && opt->has_description()) {
                out << "\n# " << opt->get_description() << "\n";
            }
            if (given && secret) {
                out << "# " << name << " = " << value
                    << "  # given; never written out, nor read back\n";
            } else {
                out << (given ? "" : "# ") << name << " = " << value << "\n";
            }
        }
        for (const CLI::App* group : app->get_subcommands({})) {
            if (group->get_name().empty()) write_options(out, group, section, write_description);
        }
    }

    // The name of `opt` in the file, or "" for an option that is no setting
    // (a positional argument kAliases does not name).
    static std::string file_name(const std::string& section, const CLI::Option* opt) {
        const std::string own = opt->get_single_name();
        for (const auto& a : kAliases) {
            if (section == a.section && own == a.option_name) return a.file_name;
        }
        if (opt->nonpositional()) return own;
        return "";
    }

    static bool is_secret(const std::string& section, const CLI::Option* opt) {
        const std::string full = (section.empty() ? "" : section + ".") + opt->get_single_name();
        return std::any_of(std::begin(kSecrets), std::end(kSecrets),
                           [&](const char* s) { return full == s; });
    }

    // A value as CLI11's reader takes it back: true, false and numbers as
    // they are, other texts in double quotes (single ones when the text
    // holds a double quote: the reader knows no escapes).
    static std::string quoted(const std::string& value) {
        if (value == "true" || value == "false") return value;
        double number = 0;
        if (value.compare(0, 2, "0x") != 0 && value.compare(0, 2, "0X") != 0 &&
            CLI::detail::lexical_cast(value, number)) {
            return value;
        }
        const char quote = value.find('"') == std::string::npos ? '"' : '\'';
        return quote + value + quote;
    }

    // An option that takes a list: written in brackets whatever its length.
    static bool is_list(const CLI::Option* opt) {
        const auto policy = opt->get_multi_option_policy();
        return opt->get_items_expected_max() > 1 || policy == CLI::MultiOptionPolicy::TakeAll ||
               policy == CLI::MultiOptionPolicy::Join;
    }

    static std::string written_value(const CLI::Option* opt,
                                     const std::vector<std::string>& values) {
        if (!is_list(opt)) {
            if (values.empty()) return opt->get_expected_min() == 0 ? "true" : "\"\"";
            return quoted(values.back());
        }
        std::string text = "[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            text += (i == 0 ? "" : ", ") + quoted(values[i]);
        }
        return text + "]";
    }

    // The default as declared (an option whose variable's initial value is
    // a "not given" mark declares the real default with default_str).
    static std::string default_value(const CLI::Option* opt) {
        const std::string shown = opt->get_default_str();
        if (is_list(opt)) {
            std::vector<std::string> values;
            std::string inner = shown;
            if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') {
                inner = inner.substr(1, inner.size() - 2);
            }
            if (!inner.empty()) values = CLI::detail::split(inner, ',');
            for (auto& v : values) v = trimmed(v);
            return written_value(opt, values);
        }
        if (!shown.empty()) return quoted(shown);
        return opt->get_expected_min() == 0 ? "false" : "\"\"";
    }

    const CLI::App* app_;
};

}  // namespace

std::string default_config_path() {
    const std::string dir = program_directory();
    if (access((dir + "/Vorlan.so").c_str(), F_OK) == 0) return dir + "/trell.conf";
    // "/usr/bin/../etc/..." read as "/usr/etc/...": the directory is the
    // resolved one of /proc/self/exe, so ".." after it is its parent.
    return std::filesystem::path(dir + "/" TRELL_BIN_TO_SYSCONF "/trell/trell.conf")
        .lexically_normal()
        .string();
}

const char* const kPrintedConfigPreamble =
    "# The settings in effect, in trell.conf's form (trell --config FILE reads it back):\n"
    "# a setting the file or the command line gives is NAME = VALUE; one commented out\n"
    "# keeps trell's default, shown; a community is never written out.\n";

std::shared_ptr<CLI::Config> config_format(const CLI::App* app) {
    return std::make_shared<TrellConfig>(app);
}

void check_config_path(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    const char* kind = S_ISFIFO(st.st_mode)                         ? "a FIFO"
                       : S_ISDIR(st.st_mode)                        ? "a directory"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "not a regular file";
    throw ConfigFileRefused(path + " is " + kind + "; --config takes a regular file");
}

bool is_config_file_refusal(const std::exception& error) {
    return dynamic_cast<const ConfigFileRefused*>(&error) != nullptr;
}

}  // namespace trell
