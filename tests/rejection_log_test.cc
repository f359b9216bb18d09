// The receiver's warnings of rejected traps: the first of a sender and
// reason at once, then at most one line a period with the count since the
// last, each pair on its own.
#include "platform/trell/listen/rejection_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/trelllog/trelllog.h"
#include "tests/log_file_test.h"

namespace {

class RejectionLogTest : public testing_support::LogFileTest {
  protected:
    // The messages of the log's records, time, level and facility aside.
    std::vector<std::string> messages() {
        std::ifstream in(_path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string time, level, facility;
            words >> time >> level >> facility;
            EXPECT_EQ(level, "4000") << line;  // warnings
            std::string rest;
            std::getline(words, rest);
            out.push_back(rest.substr(1));
        }
        return out;
    }
};

const char kA[] = "trell listen: rejected a trap from 10.0.0.1: community not accepted";
const char kB[] = "trell listen: rejected a trap from 10.0.0.2: community not accepted";
const char kD[] = "trell listen: rejected an SNMPv3 message from 10.0.0.1: wrong digest";

TEST_F(RejectionLogTest, OneLineAPeriodPerSenderAndReasonWithTheCount) {
    // A period no test waits for: what follows the first lines is counted.
    trell::RejectionLog log(std::chrono::hours(1));
    for (int i = 0; i < 5; ++i) log.note("10.0.0.1", "community", kA);
    log.note("10.0.0.2", "community", kB);
    log.note("10.0.0.1", "wrong digest", kD);
    log.note("10.0.0.1", "wrong digest", kD);
    log.flush();  // the period has not passed: nothing more
    EXPECT_EQ(messages(), (std::vector<std::string>{kA, kB, kD}));
    log.flush(true);  // the stop: the counts since the last lines
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].rfind(std::string(kA) + " (4 times in the last ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind(std::string(kD) + " (once in the last ", 0), 0u) << lines[4];
    log.flush(true);  // nothing pending: nothing more
    EXPECT_EQ(messages().size(), 5u);
}

TEST_F(RejectionLogTest, ThePeriodPassedTheNextOneIsWrittenAtOnce) {
    trell::RejectionLog log(std::chrono::milliseconds(50));
    log.note("10.0.0.1", "community", kA);
    log.note("10.0.0.1", "community", kA);  // counted
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    log.note("10.0.0.1", "community", kA);  // the period passed: with the two
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind(std::string(kA) + " (2 times in the last ", 0), 0u) << lines[1];
}

TEST_F(RejectionLogTest, PastTheLimitOfSendersTheRestAreSummedAsOne) {
    trell::RejectionLog log(std::chrono::hours(1));
    for (std::size_t i = 0; i < trell::RejectionLog::kSenders + 10; ++i) {
        const std::string sender =
            "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        log.note(sender, "community", "trell listen: rejected a trap from " + sender);
    }
    log.flush(true);
    const auto lines = messages();
    // One line of each sender within the limit, one for all the others
    // (the first of them at once, the nine after it at the stop).
    ASSERT_EQ(lines.size(), trell::RejectionLog::kSenders + 2);
    EXPECT_NE(lines[trell::RejectionLog::kSenders].find("more than 1024 senders"),
              std::string::npos)
        << lines[trell::RejectionLog::kSenders];
    EXPECT_NE(lines.back().find("(9 times in the last "), std::string::npos) << lines.back();
}

}  // namespace
