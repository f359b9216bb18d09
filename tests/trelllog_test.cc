// The log service: formats, threshold, line ends and concurrent callers.
#include "platform/trelllog/trelllog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "host/log.h"

namespace {

class TrellLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/trelllog-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        _path = std::string(dir) + "/log";
        ASSERT_TRUE(trelllog::set_destination(_path));
        trelllog::set_threshold(0);
        trelllog::set_format(trelllog::Format::Text);
    }
    void TearDown() override {
        trelllog::set_destination("");
        unlink(_path.c_str());
        rmdir(_path.substr(0, _path.rfind('/')).c_str());
    }
    std::string contents() {
        std::ifstream in(_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string _path;
};

TEST_F(TrellLogTest, TextRecordsKeepOneLineEnd) {
    logMessage(1000, 2, "> Init() - Call: module\n");
    logMessage(1000, 2, "> Fini() - Call: Vorlan");
    logMessage(3000, 1, "value %d and %s\n", 42, "text");
    const std::string text = contents();
    const std::regex record(
        "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z 1000 2 > Init\\(\\) - Call: module\n"
        "\\S+Z 1000 2 > Fini\\(\\) - Call: Vorlan\n"
        "\\S+Z 3000 1 value 42 and text\n");
    EXPECT_TRUE(std::regex_match(text, record)) << text;
}

TEST_F(TrellLogTest, ThresholdDropsLowerLevels) {
    trelllog::set_threshold(2000);
    logMessage(1000, 2, "dropped\n");
    logMessage(2000, 2, "kept\n");
    logMessage(3000, 2, "kept too\n");
    const std::string text = contents();
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find(" 2000 2 kept\n"), std::string::npos);
    EXPECT_NE(text.find(" 3000 2 kept too\n"), std::string::npos);
}

TEST_F(TrellLogTest, JsonRecordsCarryTheExactMessage) {
    trelllog::set_format(trelllog::Format::Json);
    logMessage(1000, 2, "quote \" back \\ tab\t%s\n", "x");
    logMessage(1000, 2, "no end");
    const std::string text = contents();
    const std::regex record(
        "\\{\"ts\":\"[-0-9T:.]+Z\",\"level\":1000,\"facility\":2,"
        "\"msg\":\"quote \\\\\" back \\\\\\\\ tab\\\\tx\\\\n\"\\}\n"
        "\\{\"ts\":\"[-0-9T:.]+Z\",\"level\":1000,\"facility\":2,\"msg\":\"no end\"\\}\n");
    EXPECT_TRUE(std::regex_match(text, record)) << text;
}

// Each JSON line parses, whatever octets the message holds: valid UTF-8 is
// kept, every other octet comes back as the character of the same number.
TEST_F(TrellLogTest, JsonRecordsAreValidJsonForAnyOctets) {
    trelllog::set_format(trelllog::Format::Json);
    const struct {
        const char* label;
        std::string message, parsed;
    } cases[] = {
        {"FF alone", "\xff", "\xc3\xbf"},
        {"FF inside text",
         "a\xff"
         "b",
         "a\xc3\xbf"
         "b"},
        {"valid two octets", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"valid four octets", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"U+FFFE is a character", "\xef\xbf\xbe", "\xef\xbf\xbe"},
        {"truncated", "\xe2\x82", "\xc3\xa2\xc2\x82"},
        {"lead then ASCII", "\xc3(", "\xc3\x83("},
        {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
        {"overlong", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
        {"control and quote", "\x01\"\\", "\x01\"\\"},
    };
    for (const auto& c : cases) logMessage(1000, 2, "%s", c.message.c_str());
    std::istringstream lines(contents());
    std::string line;
    std::size_t i = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(i, std::size(cases)) << line;
        const auto& c = cases[i++];
        nlohmann::json record;
        try {
            record = nlohmann::json::parse(line);
        } catch (const nlohmann::json::exception& e) {
            ADD_FAILURE() << c.label << ": " << e.what() << "\n" << line;
            continue;
        }
        EXPECT_EQ(record.at("msg").get<std::string>(), c.parsed) << c.label;
        EXPECT_EQ(record.at("level").get<int>(), 1000) << c.label;
    }
    EXPECT_EQ(i, std::size(cases));
}

TEST_F(TrellLogTest, LongMessagesAreWhole) {
    const std::string big(20000, 'x');
    logMessage(1000, 2, "%s\n", big.c_str());
    EXPECT_NE(contents().find(" 1000 2 " + big + "\n"), std::string::npos);
}

TEST_F(TrellLogTest, ConcurrentCallersNeverInterleave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) logMessage(1000, 2, "thread %d record %d end\n", t, i);
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream lines(contents());
    std::string line;
    int count = 0;
    const std::regex one("\\S+Z 1000 2 thread \\d record \\d+ end");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, one)) << line;
        ++count;
    }
    EXPECT_EQ(count, 8 * 500);
}

TEST(TrellLogDestination, UnwritableFileIsRefusedAndWritesNeverCrash) {
    EXPECT_FALSE(trelllog::set_destination("/nonexistent-dir/log"));
    ASSERT_TRUE(trelllog::set_destination("/dev/full"));
    logMessage(1000, 2, "lost on a full disk\n");
    trelllog::set_destination("");
}

}  // namespace
