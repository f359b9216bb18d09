#include "platform/trell/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <sstream>
#include <utility>
#include <vector>

namespace trell {

namespace {

// (section, name in the file, the option's own name)
struct Alias {
    const char* section;
    const char* file_name;
    const char* option_name;
};
constexpr Alias kAliases[] = {
    {"collect", "timeout", "t"}, {"collect", "retries", "r"},   {"collect", "community", "c"},
    {"collect", "version", "v"}, {"collect", "agent", "AGENT"}, {"listen", "addresses", "ADDRESS"},
};

// Settings of the file dropped when one of these options is on the command
// line, besides the ones an option excludes: "--port 1162" listens there
// only, not on the file's addresses as well.
struct Override {
    const char* section;
    const char* option_name;
    const char* given[2];
};
constexpr Override kOverrides[] = {
    {"listen", "ADDRESS", {"--bind", "--port"}},
};

// The names written out as "section.name=value" whose value is masked.
constexpr const char* kSecrets[] = {"collect.c"};

std::string program_directory() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    const std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

class TrellConfig : public CLI::ConfigTOML {
  public:
    explicit TrellConfig(const CLI::App* app) : app_(app) {}

    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        std::vector<CLI::ConfigItem> read = CLI::ConfigTOML::from_config(input);
        std::vector<CLI::ConfigItem> kept;
        for (auto& item : read) {
            const std::string section = item.parents.empty() ? "" : item.parents.front();
            for (const auto& a : kAliases) {
                if (section == a.section && item.name == a.file_name) item.name = a.option_name;
            }
            if (!overridden(item)) kept.push_back(std::move(item));
        }
        return kept;
    }

    std::string to_config(const CLI::App* app, bool default_also, bool write_description,
                          std::string prefix) const override {
        std::istringstream in(
            CLI::ConfigTOML::to_config(app, default_also, write_description, std::move(prefix)));
        std::ostringstream out;
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (!line.empty() && line[0] != '#' && eq != std::string::npos) {
                std::string name = line.substr(0, eq);
                std::string value = line.substr(eq + 1);
                for (const char* secret : kSecrets) {
                    if (name == secret && value != "\"\"") value = "\"********\"";
                }
                for (const auto& a : kAliases) {
                    if (name == std::string(a.section) + "." + a.option_name) {
                        name = std::string(a.section) + "." + a.file_name;
                    }
                }
                line = name + "=" + value;
            }
            out << line << "\n";
        }
        return out.str();
    }

  private:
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
                try {
                    if (where->get_option(name)->count() > 0) return true;
                } catch (const CLI::Error&) {
                }
            }
        }
        return false;
    }

    const CLI::App* app_;
};

}  // namespace

std::string default_config_path() {
    const std::string dir = program_directory();
    if (access((dir + "/Vorlan.so").c_str(), F_OK) == 0) return dir + "/trell.conf";
    return dir + "/" TRELL_BIN_TO_SYSCONF "/trell/trell.conf";
}

std::shared_ptr<CLI::Config> config_format(const CLI::App* app) {
    return std::make_shared<TrellConfig>(app);
}

bool private_file(const std::string& path, std::string* why) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return true;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return true;
    *why = path + " is readable by others; chmod 600 " + path;
    return false;
}

}  // namespace trell
