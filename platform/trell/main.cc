// trell: the host program that loads the module and drives its exports.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/trell/commands.h"
#include "platform/trellcollect/trellcollect.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/trellproto.h"

namespace {

const char kUsage[] =
    "usage: trell [options] COMMAND [args]\n"
    "\n"
    "commands:\n"
    "  info                      show the module's identity\n"
    "  collect PARAM...          collect an array's configuration; parameters are\n"
    "                            address=HOST[:PORT] and read_community=TEXT\n"
    "      --community-file FILE read the community from the first line of FILE\n"
    "  listen [options]          receive SNMP traps and translate them\n"
    "      --bind ADDR --port N  where to listen (127.0.0.1, 162)\n"
    "      --accept-community FILE | --accept-any-community\n"
    "      --count N --duration S  stop after N traps or S seconds\n"
    "      --workers N --queue N   worker threads and queue size\n"
    "\n"
    "options:\n"
    "  --module PATH             the module (default: $TRELL_MODULE, else Vorlan.so\n"
    "                            beside trell, else ../lib/vorlan/Vorlan.so)\n"
    "  --log FILE                log to FILE (default: standard error)\n"
    "  --log-level N             drop log records below level N\n"
    "  --log-format text|json    log record format (default: text)\n"
    "  --out DIR                 where documents are stored (default: ./collected)\n"
    "  --snmp-version 1|2c       SNMP version of collection requests (default: 2c)\n"
    "  --help, --version\n";

bool parse_unsigned(const std::string& text, unsigned long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-') return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string module_option;
    std::size_t i = 0;
    auto value_of = [&](const std::string& name, std::string* out) {
        if (i + 1 >= args.size()) {
            trell::complain(name + " needs a value");
            return false;
        }
        *out = args[++i];
        return true;
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return trell::kExitOk;
        } else if (a == "--version") {
            std::printf("trell 3.3.0.0\n");
            return trell::kExitOk;
        } else if (a == "--module") {
            if (!value_of(a, &module_option)) return trell::kExitUsage;
        } else if (a == "--log") {
            if (!value_of(a, &v)) return trell::kExitUsage;
            if (!trelllog::set_destination(v)) {
                trell::complain("cannot open log file " + v + ": " + std::strerror(errno));
                return trell::kExitUsage;
            }
        } else if (a == "--log-level") {
            unsigned long n = 0;
            if (!value_of(a, &v)) return trell::kExitUsage;
            if (!parse_unsigned(v, &n)) {
                trell::complain("--log-level needs a number, not " + v);
                return trell::kExitUsage;
            }
            trelllog::set_threshold(static_cast<unsigned>(n));
        } else if (a == "--log-format") {
            if (!value_of(a, &v)) return trell::kExitUsage;
            if (v == "text") {
                trelllog::set_format(trelllog::Format::Text);
            } else if (v == "json") {
                trelllog::set_format(trelllog::Format::Json);
            } else {
                trell::complain("--log-format is text or json, not " + v);
                return trell::kExitUsage;
            }
        } else if (a == "--out") {
            if (!value_of(a, &v)) return trell::kExitUsage;
            if (!trellcollect::set_directory(v)) {
                trell::complain("cannot create output directory " + v + ": " +
                                std::strerror(errno));
                return trell::kExitUsage;
            }
        } else if (a == "--snmp-version") {
            if (!value_of(a, &v)) return trell::kExitUsage;
            if (v == "1") {
                trellproto::set_version(1);
            } else if (v == "2c" || v == "2") {
                trellproto::set_version(2);
            } else {
                trell::complain("--snmp-version is 1 or 2c, not " + v);
                return trell::kExitUsage;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            trell::complain("unknown option " + a + " (see trell --help)");
            return trell::kExitUsage;
        } else {
            break;
        }
    }
    if (i >= args.size()) {
        std::fputs(kUsage, stderr);
        return trell::kExitUsage;
    }
    const std::string command = args[i];
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (command != "info" && command != "collect" && command != "listen") {
        trell::complain("unknown command " + command + " (see trell --help)");
        return trell::kExitUsage;
    }

    trell::Module module;
    std::string error;
    if (!trell::load_module(trell::module_path(module_option), &module, &error)) {
        trell::complain(error);
        return trell::kExitModule;
    }
    if (command == "info") return trell::run_info(module);
    if (command == "collect") return trell::run_collect(module, rest);
    return trell::run_listen(module, rest);
}
