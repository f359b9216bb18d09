// The log service: formats, threshold, line ends and concurrent callers.
#include "platform/trelllog/trelllog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "host/log.h"
#include "tests/log_file_test.h"

namespace {

using TrellLogTest = testing_support::LogFileTest;

TEST_F(TrellLogTest, TextRecordsKeepOneLineEnd) {
    // The first and third messages bring a line end and the second does not, yet the records must
    // look alike. regex_match covers the whole text, so a doubled or a lacking line end fails.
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
    // The threshold is the lowest level kept: with 2000, level 1000 is dropped and 2000 itself
    // passes.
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
    // Text mode takes a trailing line end as the record's own, but here it belongs to the message
    // and must come back as an escaped \n within msg; the second record shows none because none
    // was given.
    logMessage(1000, 2, "quote \" back \\ tab\t%s\n", "x");
    logMessage(1000, 2, "no end");
    const std::string text = contents();
    // The pattern is read twice: \\\\\" in the source is \\" to the regex, which matches the two
    // characters \" in the file.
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
    // In a sequence that is not valid UTF-8 the octets are converted one by one: E2 82 lacks its
    // third octet, so E2 becomes U+00E2 (C3 A2) and 82 becomes U+0082 (C2 82).
    const struct {
        const char* label;
        // The literals around FF are split because a hex escape takes in as many hex digits as
        // follow, and b is one.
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
    // No message holds a raw line end or a zero octet, so %s passes each one whole and line i of
    // the file belongs to case i.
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
    // The pattern has to fit a whole line, so two records mixed in one line fail here, and a lost
    // or split record changes the count of 4000 below.
    const std::regex one("\\S+Z 1000 2 thread \\d record \\d+ end");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, one)) << line;
        ++count;
    }
    EXPECT_EQ(count, 8 * 500);
}

// The lines of `text` without their time stamps.
std::vector<std::string> messages(const std::string& text) {
    // Cuts after the first space: "STAMP 2000 1 first" gives "2000 1 first". In a line with no
    // space, npos + 1 wraps to 0 and the line stays whole.
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

// The count a summed line carries: N of "(N times in the last S s)", or 1.
uint64_t carried(const std::string& line) {
    std::smatch m;
    // Anchored at the end of the line, so only the closing note counts: a line ending in "(4999
    // times in the last 0.1 s)" gives 4999.
    static const std::regex sum("\\((\\d+) times in the last \\d+\\.\\d s\\)$");
    return std::regex_search(line, m, sum) ? std::stoull(m[1]) : 1;
}

TEST_F(TrellLogTest, RepeatsAreSummedOnceAPeriodPerKind) {
    // (case, notes of kind A, notes of kind B, pause between rounds, rounds,
    // lines of A expected at most)
    struct Case {
        const char* name;
        int a, b;
        int pause_ms, rounds;
        // Two for a flood: the first note is written at once, and the other 4999 come as one
        // summed line from the flush.
        std::size_t most_a_lines;
    };
    const Case cases[] = {
        {"one note", 1, 0, 0, 1, 1},
        {"a flood within one period", 5000, 0, 0, 1, 2},
        {"two kinds apart", 300, 300, 0, 1, 2},
        {"notes a period apart are each written", 1, 0, 120, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(trelllog::set_destination(_path + "." + std::to_string(&c - cases)));
        trelllog::RepeatLog log(2000, 1, std::chrono::milliseconds(100));
        for (int r = 0; r < c.rounds; ++r) {
            for (int i = 0; i < c.a; ++i) log.note("a", "kind a: note " + std::to_string(i));
            for (int i = 0; i < c.b; ++i) log.note("b", "kind b: note " + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        }
        // The argument true writes what is held back although the period has not passed. It has to
        // come before the destination changes, or the last summed line would land in the other
        // file.
        log.flush(true);
        trelllog::set_destination(_path);
        std::ifstream in(_path + "." + std::to_string(&c - cases));
        std::stringstream text;
        text << in.rdbuf();
        uint64_t sum_a = 0, sum_b = 0;
        std::size_t lines_a = 0;
        for (const auto& m : messages(text.str())) {
            ASSERT_EQ(m.rfind("2000 1 kind ", 0), 0u) << m;
            if (m.find("kind a") != std::string::npos) {
                sum_a += carried(m);
                ++lines_a;
            } else {
                sum_b += carried(m);
            }
        }
        EXPECT_EQ(sum_a, static_cast<uint64_t>(c.a) * c.rounds);
        EXPECT_EQ(sum_b, static_cast<uint64_t>(c.b) * c.rounds);
        EXPECT_LE(lines_a, c.most_a_lines);
        // A pause of 120 ms outlasts the period of 100 ms, so the next round's note finds a new
        // period and gets a line at once.
        if (c.pause_ms >= 100) {
            EXPECT_EQ(lines_a, static_cast<std::size_t>(c.rounds));
        }
        EXPECT_EQ(log.total(), static_cast<uint64_t>(c.a + c.b) * c.rounds);
        unlink((_path + "." + std::to_string(&c - cases)).c_str());
    }
}

TEST_F(TrellLogTest, ASummedLineCarriesTheLatestMessage) {
    // A period of 100 s cannot run out during the test, so what the plain flush does is not a
    // matter of timing.
    trelllog::RepeatLog log(2000, 1, std::chrono::milliseconds(100000));
    log.note("k", "first\n");
    log.note("k", "second");
    log.note("k", "third");
    log.flush();  // the period has not passed: nothing more yet
    EXPECT_EQ(messages(contents()), std::vector<std::string>{"2000 1 first"});
    log.flush(true);
    const auto lines = messages(contents());
    ASSERT_EQ(lines.size(), 2u);
    // The count covers the second and third notes only; the first had a line of its own.
    EXPECT_EQ(lines[1].rfind("2000 1 third (2 times in the last ", 0), 0u) << lines[1];
}

TEST_F(TrellLogTest, RepeatsFromManyThreadsAreAllCounted) {
    // A period of 20 ms is short enough to end while the threads are still calling, so sums can be
    // written between notes. Four threads share each of the two kinds.
    trelllog::RepeatLog log(1000, 1, std::chrono::milliseconds(20));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 2000; ++i) log.note(t % 2 ? "odd" : "even", "thread note");
        });
    }
    for (auto& th : threads) th.join();
    log.flush(true);
    uint64_t sum = 0;
    for (const auto& m : messages(contents())) sum += carried(m);
    EXPECT_EQ(sum, 8u * 2000u);
}

TEST(TrellLogDestination, UnwritableFileIsRefusedAndWritesNeverCrash) {
    EXPECT_FALSE(trelllog::set_destination("/nonexistent-dir/log"));
    // /dev/full opens like an ordinary file but fails each write with ENOSPC, so the failure
    // happens inside logMessage.
    ASSERT_TRUE(trelllog::set_destination("/dev/full"));
    logMessage(1000, 2, "lost on a full disk\n");
    trelllog::set_destination("");
}

// The host's lines: each on standard error as given, and in the log file
// at its priority's level, subject to the threshold.
TEST_F(TrellLogTest, HostLinesGoToStandardErrorAndTheLogFile) {
    if (trelllog::stderr_is_journal()) GTEST_SKIP() << "standard error is the journal here";
    const std::string err_path = _path + ".stderr";
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
    close(fd);
    // 3000 lies between Warning at 4000 and Notice at 2000, so two of the four lines reach the log
    // file. Standard error gets the four regardless.
    trelllog::set_threshold(3000);
    // (priority, line, its level in the log file; 0: below the threshold)
    const struct {
        trelllog::Priority priority;
        const char* line;
        unsigned level;
    } cases[] = {
        {trelllog::Priority::Error, "trell: an error", 5000},
        {trelllog::Priority::Warning, "trell: a warning", 4000},
        {trelllog::Priority::Notice, "trell: a summary", 0},
        {trelllog::Priority::Info, "a table row", 0},
    };
    std::string expected_stderr;
    for (const auto& c : cases) {
        trelllog::host_line(c.priority, c.line);
        expected_stderr += std::string(c.line) + "\n";
    }
    trelllog::set_threshold(0);
    trelllog::host_linef(trelllog::Priority::Notice, "trell: %s %d", "formatted", 7);
    expected_stderr += "trell: formatted 7\n";
    ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
    close(saved);

    std::ifstream in(err_path);
    std::stringstream err;
    err << in.rdbuf();
    unlink(err_path.c_str());
    EXPECT_EQ(err.str(), expected_stderr);
    const std::string log = contents();
    for (const auto& c : cases) {
        const std::string record = " " + std::to_string(c.level) + " 1 " + c.line + "\n";
        EXPECT_EQ(log.find(record) != std::string::npos, c.level != 0) << c.line << "\n" << log;
        // For a dropped line the record searched for above has level 0 and would be lacking even
        // if the line had been written at another level, so the bare text is searched for too.
        if (c.level == 0) {
            EXPECT_EQ(log.find(c.line), std::string::npos) << c.line;
        }
    }
    EXPECT_NE(log.find(" 2000 1 trell: formatted 7\n"), std::string::npos) << log;
}

// JOURNAL_STREAM names a stream by "DEVICE:INODE" in decimal; only the
// very file open on the descriptor matches.
TEST(TrellLogJournal, JournalStreamNamesExactlyTheFileOnTheDescriptor) {
    char dir[] = "/tmp/trelllog-journal-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string a = std::string(dir) + "/a", b = std::string(dir) + "/b";
    const int fa = open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int fb = open(b.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    // The two ends of a pair are sockets with inodes of their own, so one end's name must not
    // match the other.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto name = [](int fd) {
        struct stat st;
        fstat(fd, &st);
        return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
    };
    struct stat st;
    ASSERT_EQ(fstat(fa, &st), 0);
    const std::string dev = std::to_string(static_cast<unsigned long long>(st.st_dev));
    const std::string ino = std::to_string(static_cast<unsigned long long>(st.st_ino));
    // (value of JOURNAL_STREAM, descriptor, matches)
    const struct {
        // Malformed values are built from the right numbers, so only strict parsing refuses them:
        // inode 12 with a 0 added is 120, and the long run of nines exceeds the 64-bit limit of
        // 18446744073709551615.
        std::string value;
        int fd;
        bool matches;
    } cases[] = {
        {name(fa), fa, true},
        {name(pair[0]), pair[0], true},
        {name(fb), fa, false},
        {name(pair[1]), pair[0], false},
        {name(fa), -1, false},
        {"", fa, false},
        {dev, fa, false},
        {dev + ":", fa, false},
        {":" + ino, fa, false},
        {dev + ":" + ino + ":1", fa, false},
        {dev + ":" + ino + " ", fa, false},
        {" " + dev + ":" + ino, fa, false},
        {"+" + dev + ":" + ino, fa, false},
        {dev + ":-" + ino, fa, false},
        {"0x" + dev + ":" + ino, fa, false},
        {"99999999999999999999999:" + ino, fa, false},
        {dev + ":" + ino + "0", fa, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trelllog::is_journal_stream(c.fd, c.value.c_str()), c.matches)
            << "JOURNAL_STREAM=\"" << c.value << "\" fd " << c.fd;
    }
    EXPECT_FALSE(trelllog::is_journal_stream(fa, nullptr));
    close(fa);
    close(fb);
    close(pair[0]);
    close(pair[1]);
    unlink(a.c_str());
    unlink(b.c_str());
    rmdir(dir);
}

}  // namespace

// A watch sees the module's records logged on its thread, also those the
// threshold drops, and nothing of the host's or of other threads; the
// records are written as they would be.
TEST_F(TrellLogTest, AModuleWatchSeesTheModulesRecordsOfItsThreadOnly) {
    trelllog::set_threshold(2000);
    std::vector<std::string> seen;
    {
        trelllog::ModuleWatch watch([&seen](const std::string& line) { seen.push_back(line); });
        logMessage(1000, 2, "> below the threshold %d\n", 1);
        logMessage(3000, 2, "> above it %s\n", "too");
        logMessage(5000, trelllog::kHostFacility, "trell: the host's own\n");
        std::thread other([] { logMessage(3000, 2, "> another thread\n"); });
        other.join();
    }
    logMessage(3000, 2, "> after the watch\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"> below the threshold 1\n", "> above it too\n"}));
    const std::string text = contents();
    EXPECT_EQ(text.find("below the threshold"), std::string::npos) << text;
    for (const char* written :
         {"above it too", "the host's own", "another thread", "after the watch"})
        EXPECT_NE(text.find(written), std::string::npos) << written << "\n" << text;
}
