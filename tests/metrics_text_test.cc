// Prometheus's text format: escaping, values, families, histograms, the
// atomic textfile, and Prometheus's own linter (promtool) on what is written.
#include "platform/trell/metrics_text.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/trell/collect/run_record.h"
#include "platform/trell/commands.h"
#include "tests/test_files.h"

namespace trell::metrics {
namespace {

// mkdtemp fills in the name in place, hence the array. Failure gives an empty string, which the
// fixture's SetUp checks.
std::string make_temp_dir() {
    char dir[] = "/tmp/trell-metrics-XXXXXX";
    return mkdtemp(dir) != nullptr ? dir : "";
}

using test_files::names_in;
using test_files::read_file;

// A code of -1 means there is no exit code to report: the tool is missing, could not be started,
// or did not exit normally.
struct Promtool {
    int code;
    std::string output;
};

// promtool check metrics on the file at `path`: its exit code and what it
// printed (lint problems and parse errors).
Promtool promtool_check(const std::string& path) {
    const std::string tool = TRELL_PROMTOOL;
    // CMake's find_program leaves a value ending in NOTFOUND when it finds nothing. A missing tool
    // fails the test instead of skipping it, so the format checks can't drop out unnoticed.
    if (tool.empty() || tool.find("NOTFOUND") != std::string::npos) {
        ADD_FAILURE() << "promtool is missing: scripts/install-deps installs prometheus";
        return {-1, ""};
    }
    // The file goes in on standard input, and 2>&1 puts complaints into the same pipe as the
    // output. The path stands in single quotes, so it must not contain one itself.
    const std::string command = tool + " check metrics < '" + path + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return {-1, "cannot run " + command};
    std::string output;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Backslash, double quote and line feed are escaped; a tab passes through. Ill-formed UTF-8
// becomes U+FFFD, the bytes EF BF BD, once per bad byte: the three bytes of a surrogate give three
// of them, and a character cut after two bytes gives two.
TEST(MetricsText, LabelValuesAreEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"array7", "array7"},
        {"", ""},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"tab\there", "tab\there"},
        {"udp6:[::1]:1161", "udp6:[::1]:1161"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                            // é stays
        {"\xF0\x9F\x93\xA6", "\xF0\x9F\x93\xA6"},                  // a 4-byte character stays
        {"bad\xFFx", "bad\xEF\xBF\xBDx"},                          // not UTF-8
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},            // cut short
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(escape_label_value(in), want) << in;
    // HELP texts keep their double quotes.
    EXPECT_EQ(escape_help("a \"b\"\\\nc"), "a \"b\"\\\\\\nc");
}

// A value gets as many digits as it needs and no more: 0.1 stays 0.1, and the timestamp keeps its
// milliseconds, which six significant digits would lose. Comparing texts also lets NaN be checked,
// as it equals nothing as a number.
TEST(MetricsText, ValuesAreWrittenAsTheFormatReadsThem) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0"},
        {42, "42"},
        {-3, "-3"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {1767225600.123, "1767225600.123"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(format_value(v), want) << want;
}

// A colon is allowed in a metric name but not in a label name, and __name__ is refused as a label
// although its characters are fine.
TEST(MetricsText, NamesAreChecked) {
    for (const char* good : {"up", "trell_collect_up", "a:b", "_x", "x9"})
        EXPECT_TRUE(valid_metric_name(good)) << good;
    for (const char* bad : {"", "9x", "a-b", "a b", "é"})
        EXPECT_FALSE(valid_metric_name(bad)) << bad;
    for (const char* good : {"target", "_a", "le"}) EXPECT_TRUE(valid_label_name(good)) << good;
    for (const char* bad : {"", "__name__", "a:b", "1a"})
        EXPECT_FALSE(valid_label_name(bad)) << bad;
    Exposition x;
    EXPECT_THROW(x.gauge("bad-name", "h", {}, 1), std::invalid_argument);
    EXPECT_THROW(x.gauge("ok", "h", {{"bad-label", "v"}}, 1), std::invalid_argument);
    // From here on the name ok stands for a gauge with the help text h. Using it again as a
    // counter or with another help text throws, since a family has one type and one help.
    x.gauge("ok", "h", {}, 1);
    EXPECT_THROW(x.counter("ok", "h", {}, 1), std::invalid_argument);
    EXPECT_THROW(x.gauge("ok", "other help", {}, 1), std::invalid_argument);
    // le passes as a label name, but a histogram writes that label itself on its buckets, so a
    // caller may not supply it.
    EXPECT_THROW(x.histogram("lat", "h", {{"le", "1"}}, HistogramValues{}), std::invalid_argument);
    // Two equal bounds are refused, as they would make two buckets with the same le.
    EXPECT_THROW(Histogram({1, 1}), std::invalid_argument);
}

// The two b_gauge samples are added with a_total between them, yet come out under one HELP and
// TYPE. Families appear in the order of their first sample, and labels in the order given.
TEST(MetricsText, FamiliesAreWrittenTogether) {
    Exposition x;
    x.gauge("b_gauge", "B.", {{"target", "one"}}, 1);
    x.counter("a_total", "A \\ counted.", {}, 3);
    x.gauge("b_gauge", "B.", {{"target", "two"}, {"agent", "x\"y"}}, 0.25);
    HistogramValues h;
    h.bounds = {0.1, 1};
    // These counts are already cumulative and cover just the finite bounds. The +Inf bucket is
    // written from count, so 6 against 5 means one observation above 1.
    h.cumulative = {2, 5};
    h.count = 6;
    h.sum = 7.5;
    x.histogram("lat_seconds", "Latency.", {{"kind", "commit"}}, h);
    EXPECT_EQ(x.text(),
              "# HELP b_gauge B.\n"
              "# TYPE b_gauge gauge\n"
              "b_gauge{target=\"one\"} 1\n"
              "b_gauge{target=\"two\",agent=\"x\\\"y\"} 0.25\n"
              "# HELP a_total A \\\\ counted.\n"
              "# TYPE a_total counter\n"
              "a_total 3\n"
              "# HELP lat_seconds Latency.\n"
              "# TYPE lat_seconds histogram\n"
              "lat_seconds_bucket{kind=\"commit\",le=\"0.1\"} 2\n"
              "lat_seconds_bucket{kind=\"commit\",le=\"1\"} 5\n"
              "lat_seconds_bucket{kind=\"commit\",le=\"+Inf\"} 6\n"
              "lat_seconds_sum{kind=\"commit\"} 7.5\n"
              "lat_seconds_count{kind=\"commit\"} 6\n");
    EXPECT_EQ(Exposition().text(), "");
}

// Each thread observes 0.005 and 0.05 2500 times each, and 5 5000 times, so four threads make
// 10000, 10000 and 20000. The value 5 lies above the last bound: it shows in count and sum, while
// the cumulative counts stop at 20000. The test takes no lock, so observe itself must bear
// concurrent calls.
TEST(MetricsText, AHistogramCountsWhatThreadsObserve) {
    Histogram h({0.01, 0.1, 1});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&h] {
            for (int i = 0; i < 10000; ++i) h.observe(i % 4 == 0 ? 0.005 : i % 4 == 1 ? 0.05 : 5);
        });
    }
    for (auto& t : threads) t.join();
    const HistogramValues v = h.values();
    EXPECT_EQ(v.count, 40000u);
    EXPECT_EQ(v.cumulative, (std::vector<uint64_t>{10000, 20000, 20000}));
    // The threads' additions interleave differently from run to run, and so does the rounding,
    // hence a tolerance.
    EXPECT_NEAR(v.sum, 10000 * (0.005 + 0.05 + 5 + 5), 1e-6);
    h.observe(0.1);  // a bound is counted in its own bucket
    EXPECT_EQ(h.values().cumulative[1], 20001u);
}

class TextfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _dir = make_temp_dir();
        ASSERT_FALSE(_dir.empty());
    }
    void TearDown() override {
        // rmdir removes an empty directory only, so the files have to go first.
        for (const auto& n : names_in(_dir)) unlink((_dir + "/" + n).c_str());
        rmdir(_dir.c_str());
    }
    std::string _dir;
};

TEST_F(TextfileTest, TheFileIsReplacedWhole) {
    const std::string path = _dir + "/trell.prom";
    std::string error;
    ASSERT_TRUE(write_textfile(path, "a 1\n", &error)) << error;
    ASSERT_TRUE(write_textfile(path, "a 2\n", &error)) << error;
    EXPECT_EQ(read_file(path), "a 2\n");
    // The listing shows that two writes leave no temporary file beside the target.
    EXPECT_EQ(names_in(_dir), std::vector<std::string>{"trell.prom"});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Comparing with the whole mask demands both read bits, the group's and the others'; a mere
    // nonzero test would accept one of them.
    EXPECT_EQ(st.st_mode & 0044, 0044u) << "the collector must be able to read it";
    EXPECT_FALSE(write_textfile(_dir + "/missing/trell.prom", "a 1\n", &error));
    EXPECT_NE(error.find(_dir + "/missing/trell.prom"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_FALSE(write_textfile(_dir + "/", "a 1\n", &error));
}

// Everything the helper can write passes Prometheus's own parser and linter.
TEST_F(TextfileTest, PromtoolAcceptsWhatIsWritten) {
    Exposition x;
    // The label values cover the three escapes, an invalid byte and a valid two-byte character.
    for (const char* target :
         {"plain", "with \"quotes\"", "back\\slash", "new\nline", "bad\xFF", "caf\xC3\xA9"}) {
        x.gauge("trell_test_up", "Whether it is up.", {{"target", target}}, 1);
    }
    x.counter("trell_test_events_total", "Events, with a \\ and a\nline feed.", {}, 12);
    Histogram h({0.001, 0.01, 0.1, 1});
    // 0.02 falls in the 0.1 bucket and 3 above all bounds, so promtool sees empty buckets, filled
    // ones and a +Inf count larger than the last finite one.
    h.observe(0.02);
    h.observe(3);
    x.histogram("trell_test_latency_seconds", "Latency.", {{"stage", "commit"}}, h.values());
    x.gauge("trell_test_inf", "Unbounded.", {}, std::numeric_limits<double>::infinity());
    const std::string path = _dir + "/ok.prom";
    std::string error;
    ASSERT_TRUE(write_textfile(path, x.text(), &error)) << error;
    const Promtool r = promtool_check(path);
    EXPECT_EQ(r.code, 0) << r.output << read_file(path);
    EXPECT_EQ(r.output, "") << read_file(path);

    // The check is real: a quote left unescaped, or a counter without its
    // suffix, is refused.
    ASSERT_TRUE(write_textfile(path, "x{target=\"a\"b\"} 1\n", &error)) << error;
    EXPECT_NE(promtool_check(path).code, 0);
    ASSERT_TRUE(write_textfile(path, "# HELP x X.\n# TYPE x counter\nx 1\n", &error)) << error;
    EXPECT_NE(promtool_check(path).code, 0);
}

// The collection's textfile, for targets that never succeeded too.
TEST_F(TextfileTest, TheCollectionsTextfilePassesPromtool) {
    const WallTime end = WallTime{} + std::chrono::seconds(1767225600);
    // One target that succeeded, one that never did, and one that was stopped. Fields not set here
    // keep their defaults, so the run's totals of 2 documents and 130 requests come from the first
    // target alone.
    std::vector<TargetRun> runs(3);
    runs[0].target = "array7";
    runs[0].report.agent = "udp:192.0.2.7:161";
    runs[0].report.ok = true;
    runs[0].report.committed = 2;
    runs[0].report.requests = 130;
    runs[0].report.seconds = 3.5;
    runs[0].health.last_success = end;
    // The quotes in the name take the escaping through the whole path, from the run record to the
    // label.
    runs[1].target = "never \"up\"";
    runs[1].report.agent = "192.0.2.8";
    runs[1].report.incomplete_tables = 3;
    runs[1].health.consecutive_failures = 4;
    runs[2].target = "192.0.2.9";
    runs[2].report.agent = "192.0.2.9";
    runs[2].report.ok = true;
    runs[2].report.stop_signal = 15;  // stopped: not up
    // The exit code passed in makes trell_collect_run_success 0. Two targets count as failed: the
    // second, and the third, whose stop signal outweighs its ok.
    const std::string text = collect_metrics_text(runs, end, 9.25, kExitFailed);
    const std::string path = _dir + "/collect.prom";
    std::string error;
    ASSERT_TRUE(write_textfile(path, text, &error)) << error;
    const Promtool r = promtool_check(path);
    EXPECT_EQ(r.code, 0) << r.output << text;
    EXPECT_EQ(r.output, "") << text;
    for (const char* line :
         {"trell_collect_up{target=\"array7\",agent=\"udp:192.0.2.7:161\"} 1\n",
          "trell_collect_up{target=\"never \\\"up\\\"\",agent=\"192.0.2.8\"} 0\n",
          "trell_collect_up{target=\"192.0.2.9\",agent=\"192.0.2.9\"} 0\n",
          "trell_collect_last_success_timestamp_seconds{target=\"array7\",agent=\"udp:192.0.2.7:"
          "161\"} 1767225600\n",
          "trell_collect_requests{target=\"array7\",agent=\"udp:192.0.2.7:161\"} 130\n",
          "trell_collect_documents{target=\"array7\",agent=\"udp:192.0.2.7:161\"} 2\n",
          "trell_collect_duration_seconds{target=\"array7\",agent=\"udp:192.0.2.7:161\"} 3.5\n",
          "trell_collect_incomplete_tables{target=\"never \\\"up\\\"\",agent=\"192.0.2.8\"} 3\n",
          "trell_collect_consecutive_failures{target=\"never \\\"up\\\"\",agent=\"192.0.2.8\"} "
          "4\n",
          "trell_collect_run_success 0\n", "trell_collect_run_targets 3\n",
          "trell_collect_run_failed_targets 2\n", "trell_collect_run_documents 2\n",
          "trell_collect_run_requests 130\n", "trell_collect_run_duration_seconds 9.25\n",
          "trell_collect_run_timestamp_seconds 1767225600\n"}) {
        // The line feed at the end of each expected line pins the value, so that 130 would not
        // match 1300.
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    // A target that never succeeded has no last-success sample.
    EXPECT_EQ(text.find("trell_collect_last_success_timestamp_seconds{target=\"never"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace trell::metrics
