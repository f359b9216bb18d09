// Hook commands: split into words without a shell, run with their
// environment and input, killed with everything they started at their
// timeout, and never ending trell when they stop reading.
#include "platform/trell/collect/hooks.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A path that cannot be opened gives an empty string, not an error. The wait for a killed process
// below depends on this: once its /proc entry has gone, it reads as "".
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a directory of its own for its scripts and for the files those scripts write, so
// tests cannot see each other's output.
class HookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
        // pointer to a literal.
        char dir[] = "/tmp/trell-hooks-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        _dir = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + _dir + "'").c_str()); }

    // A shell script, for the command to run (the command itself is never
    // given to a shell).
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = _dir + "/" + name;
        // The unnamed stream is closed at the end of this statement. The script is then complete
        // and no longer open for writing when it is run; Linux refuses to execute a file that is
        // still open for writing (ETXTBSY).
        std::ofstream(path) << "#!/bin/sh\n" << body;
        // The path is executed directly, so it needs the execute bit, and its "#!" line is what
        // brings in the shell.
        chmod(path.c_str(), 0755);
        return path;
    }

    // EXPECT_TRUE rather than ASSERT_TRUE, because a fatal assertion needs a function that returns
    // void. The text goes through the same splitting as a configured command, so a path with a
    // space in it would need quotes.
    trell::HookCommand command(const std::string& text) {
        trell::HookCommand c;
        std::string error;
        EXPECT_TRUE(trell::parse_hook_command(text, &c, &error)) << text << ": " << error;
        return c;
    }

    std::string _dir;
};

TEST(HookCommand, IsSplitIntoWordsWithoutRunningAnything) {
    setenv("TRELL_TEST_WORD", "from the environment", 1);
    // Cleared explicitly, so a value inherited from the caller's environment cannot turn the
    // unset-variable case into a success.
    unsetenv("TRELL_TEST_UNSET");
    struct Case {
        const char* text;
        std::vector<std::string> argv;  // empty: refused
        const char* error;
    };
    // Single quotes keep $(touch x) as plain text, while double quotes still expand a variable.
    // The expanded value stays within its word: "and $TRELL_TEST_WORD" becomes the one argument
    // "and from the environment", although the value itself has spaces.
    const std::vector<Case> cases = {
        {"/usr/lib/trell/hooks/mail-diff ops@example.org",
         {"/usr/lib/trell/hooks/mail-diff", "ops@example.org"},
         ""},
        {"hook 'two words' \"and $TRELL_TEST_WORD\" back\\ slash",
         {"hook", "two words", "and from the environment", "back slash"},
         ""},
        {"hook '$(touch x)' \"a;b\"", {"hook", "$(touch x)", "a;b"}, ""},
        {"hook $(touch x)", {}, "would run a command ($(...) or `...`)"},
        {"hook `touch x`", {}, "would run a command ($(...) or `...`)"},
        {"hook; touch x", {}, "has one of | & ; < > ( ) { } or a line end outside quotes"},
        {"hook | mail", {}, "has one of | & ; < > ( ) { } or a line end outside quotes"},
        {"hook > /tmp/x", {}, "has one of | & ; < > ( ) { } or a line end outside quotes"},
        {"hook &", {}, "has one of | & ; < > ( ) { } or a line end outside quotes"},
        {"hook\ntouch x", {}, "has one of | & ; < > ( ) { } or a line end outside quotes"},
        {"hook 'open", {}, "has a quote that is not closed"},
        {"hook $TRELL_TEST_UNSET", {}, "names a variable that is not set"},
        {"   ", {}, "names no program"},
    };
    for (const auto& c : cases) {
        trell::HookCommand command;
        std::string error;
        const bool ok = trell::parse_hook_command(c.text, &command, &error);
        EXPECT_EQ(ok, !c.argv.empty()) << c.text << ": " << error;
        // On a refusal the expected argv is empty, so this also checks that no partly split words
        // are left in the command.
        EXPECT_EQ(command.argv, c.argv) << c.text;
        if (!ok) {
            // rfind with position 0 can match only at the start, which makes this a prefix test:
            // the command text, ": " and the reason must come first, and more may follow.
            EXPECT_EQ(error.rfind(std::string(c.text) + ": " + c.error, 0), 0u)
                << c.text << ": " << error;
        }
    }
    // A parse that ran one of the commands above would have left x in the working directory.
    EXPECT_EQ(access("x", F_OK), -1);
    // Nothing configured: no command and no error.
    trell::HookCommand none;
    std::string error;
    EXPECT_TRUE(trell::parse_hook_command("", &none, &error));
    EXPECT_TRUE(none.argv.empty());
}

TEST_F(HookTest, GetsItsEnvironmentAndInputAndItsStatusIsTold) {
    const std::string out = _dir + "/out";
    // The script writes the variable and its first argument, appends its standard input and exits
    // with its second argument. The words after the path check the splitting too: 'a b' must
    // arrive as $1 in one piece and 0 as $2.
    const auto hook = command(script("env", "printf '%s|%s|' \"$TRELL_TARGET\" \"$1\" > " + out +
                                                "\ncat >> " + out + "\nexit \"$2\"\n") +
                              " 'a b' 0");
    trell::HookRun run;
    // The target holds shell syntax that has to arrive as plain text. PATH is there because the
    // script looks up cat by name.
    run.environment = {{"TRELL_TARGET", "name=$(touch x);x"}, {"PATH", "/usr/bin:/bin"}};
    run.input = "line 1\nline 2\n";
    const auto result = trell::run_hook(hook, run);
    EXPECT_TRUE(result.succeeded()) << trell::hook_failure(result, run.timeout);
    EXPECT_EQ(trell::hook_failure(result, run.timeout), "");
    EXPECT_EQ(slurp(out), "name=$(touch x);x|a b|line 1\nline 2\n");
    // Looked for both beside the script and in the working directory, as a touch that did run
    // would leave x in whichever was current.
    EXPECT_EQ(access((_dir + "/x").c_str(), F_OK), -1);
    EXPECT_EQ(access("x", F_OK), -1);

    struct Case {
        std::string text;
        const char* failure;
    };
    // $$ is the script's own shell, so that case ends by a signal and not by an exit status. The
    // failure text of the missing program contains its path, so it is put together in the loop and
    // left empty here.
    const std::vector<Case> cases = {
        {script("three", "exit 3\n"), "exited with status 3"},
        {script("killed", "kill -TERM $$\n"), "killed by signal 15 (SIGTERM)"},
        {_dir + "/missing", ""},
    };
    for (const auto& c : cases) {
        const auto r = trell::run_hook(command(c.text), trell::HookRun());
        EXPECT_FALSE(r.succeeded()) << c.text;
        if (c.text.find("missing") != std::string::npos) {
            // A program that could not be executed is told apart from one that ran and failed.
            EXPECT_FALSE(r.started);
            EXPECT_EQ(trell::hook_failure(r, 30),
                      "cannot run " + c.text + ": No such file or directory");
        } else {
            EXPECT_EQ(trell::hook_failure(r, 30), c.failure) << c.text;
        }
    }
}

TEST_F(HookTest, AHookThatHangsIsKilledWithWhatItStartedAtItsTimeout) {
    const std::string pid_file = _dir + "/child";
    const auto hook = command(script("hang", "sleep 300 &\necho $! > " + pid_file + "\nwait\n"));
    trell::HookRun run;
    run.timeout = 0.5;
    const auto start = Clock::now();
    const auto result = trell::run_hook(hook, run);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(trell::hook_failure(result, run.timeout), "killed at its timeout of 0.5 s");
    // Without the kill it would wait for the sleep's 300 s: the bound is
    // for that, not for the machine's speed.
    EXPECT_GE(seconds, 0.5);
    EXPECT_LT(seconds, 60.0);
    // The sleep it started is gone too (a zombie until its new parent
    // reaps it, then nothing).
    const pid_t child = std::atoi(slurp(pid_file).c_str());
    ASSERT_GT(child, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        const std::string stat = slurp("/proc/" + std::to_string(child) + "/stat");
        gone = stat.empty() || stat.find(") Z ") != std::string::npos;
        if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone) << "pid " << child << " still runs";
}

TEST_F(HookTest, AHookThatReadsNothingOfALargeInputIsNoFailure) {
    // More than a pipe holds, to a command that never reads it and exits:
    // the write fails (EPIPE) instead of ending the process.
    trell::HookRun run;
    // A write that waited for the reader would last until the timeout of
    // 600 s (and fail there): the bound of 60 s is for that.
    run.input.assign(4 << 20, 'x');
    run.timeout = 600;
    const auto start = Clock::now();
    const auto result = trell::run_hook(command(script("deaf", "exit 0\n")), run);
    EXPECT_TRUE(result.succeeded()) << trell::hook_failure(result, run.timeout);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 60.0);
    // And a command that reads all of it gets all of it.
    const std::string out = _dir + "/count";
    const auto counted = trell::run_hook(command(script("count", "wc -c > " + out + "\n")), run);
    EXPECT_TRUE(counted.succeeded());
    EXPECT_EQ(std::atol(slurp(out).c_str()), 4 << 20);
}

TEST_F(HookTest, AStopKillsItAtOnce) {
    trell::HookRun run;
    // The hook sleeps 600 s with a timeout of 600 s: a stop that waited
    // for either reaches the bound of 60 s, one that kills at once never.
    run.timeout = 600;
    const auto start = Clock::now();
    run.stop = [&] { return Clock::now() - start > std::chrono::milliseconds(300); };
    const auto result = trell::run_hook(command(script("long", "sleep 600\n")), run);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(trell::hook_failure(result, run.timeout), "killed: trell was stopped");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 60.0);
}

}  // namespace
