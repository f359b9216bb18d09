// The SNMP library's own messages reach our log with the host's facility,
// summed when they repeat, and nothing of them reaches standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/trellproto.h"

namespace {

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SnmpLogBridge, LibraryMessagesGoToTheLogOnly) {
    char dir[] = "/tmp/snmp-log-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/log", err = std::string(dir) + "/stderr";
    ASSERT_TRUE(trelllog::set_destination(log));
    trelllog::set_threshold(0);
    // Standard error goes to a file for the length of the test.
    fflush(stderr);
    const int saved = dup(2);
    const int file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 2);
    close(file);

    trellproto::initialise();
    // (priority, message, times): what the library logs, as it logs it.
    struct Case {
        int priority;
        const char* text;
        int times;
        const char* level;
    };
    const Case cases[] = {
        {LOG_ERR, "bad parse of a test message", 500, "2000"},
        {LOG_CRIT, "a critical test message", 1, "2000"},
        {LOG_WARNING, "a test warning", 3, "1000"},
        {LOG_DEBUG, "a test debug line", 1, "1000"},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < c.times; ++i) snmp_log(c.priority, "%s\n", c.text);
    }
    trellproto::flush_library_log();

    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    trelllog::set_destination("");

    EXPECT_EQ(read(err), "");
    const std::string text = read(log);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream lines(text);
        std::string line;
        uint64_t total = 0;
        int count = 0;
        const std::regex one(std::string("\\S+Z ") + c.level + " 1 SNMP library: " + c.text +
                             "( \\((\\d+) times in the last \\d+\\.\\d s\\))?");
        while (std::getline(lines, line)) {
            if (line.find(c.text) == std::string::npos) continue;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, one)) << line;
            total += m[2].matched ? std::stoull(m[2]) : 1;
            ++count;
        }
        EXPECT_EQ(total, static_cast<uint64_t>(c.times));
        EXPECT_LE(count, 2);  // the first at once, the sum of the rest
    }
    unlink(log.c_str());
    unlink(err.c_str());
    rmdir(dir);
}

}  // namespace
