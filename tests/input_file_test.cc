// The files trell reads whole: regular files of a bounded size only, read
// without waiting on a FIFO, with the rules of who may read or change them.
#include "platform/trell/input_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Each test gets a fresh directory that SetUp makes and TearDown removes with all it holds, so
// fixed names such as "a" or "fifo" cannot meet those of another test. The rules under test look
// at modes and owners, so a file is made through file(), which sets the mode exactly.
class InputFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/trell-input-XXXXXX";
        // mkdtemp writes the real name over the X's in place, which is why `name` is a writable
        // array and is copied to `dir` only afterwards.
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // A regular file of `text` with `mode`.
    std::string file(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the mode changes and before a caller reads it. An existing file of that name is
        // emptied first.
        std::ofstream(path, std::ios::binary) << text;
        // A mode given at creation would be cut by the umask: under 022, 0664 would become 0644
        // and the "writable by the group" case would test nothing. chmod is not subject to it.
        chmod(path.c_str(), mode);
        return path;
    }

    std::string dir;
};

// Runs one table of files against three rule sets that share a limit of 100 octets: exactly 100 is
// read, 101 is refused. `secret` refuses read permission for group or others, `guarded` refuses
// write permission for them, and `plain` asks for neither, so 0644 passes `plain` and `guarded`
// but not `secret`.
TEST_F(InputFileTest, WhatIsReadAndWhatIsRefused) {
    trell::FileRules plain;
    plain.limit = 100;
    trell::FileRules secret = plain;
    secret.secret = true;
    trell::FileRules guarded = plain;
    guarded.guarded = true;
    const std::string hundred(100, 'x');
    struct Case {
        const char* label;
        // A function rather than a path, so that each file is made when its case runs, not while
        // the table is built.
        std::function<std::string()> make;  // the path
        trell::FileRules rules;
        std::string noun;
        std::string why;  // "" when read; "P" stands for the path
    };
    // A case whose message shows no noun, or that expects none at all, may leave `noun` empty. In
    // `why`, a capital P can stand only for the path: any other one in an expected message would
    // be replaced too.
    const std::vector<Case> cases = {
        {"a private file", [&] { return file("a", "one\n", 0600); }, secret, "community file", ""},
        {"exactly the limit", [&] { return file("b", hundred, 0600); }, secret, "", ""},
        {"one octet over", [&] { return file("c", hundred + "x", 0600); }, secret, "community file",
         "community file P is larger than 100 octets"},
        {"readable by the group", [&] { return file("d", "x\n", 0640); }, secret, "community file",
         "P is readable by its group; chmod 600 P"},
        {"readable by the group and others", [&] { return file("d2", "x\n", 0644); }, secret, "",
         "P is readable by its group and others; chmod 600 P"},
        {"readable by others", [&] { return file("e", "x\n", 0604); }, secret, "",
         "P is readable by others; chmod 600 P"},
        {"readable by others, not secret", [&] { return file("f", "x\n", 0644); }, plain, "", ""},
        {"writable by the group", [&] { return file("g", "x\n", 0664); }, guarded, "target list",
         "target list P is writable by others; chmod go-w P"},
        {"writable by others", [&] { return file("h", "x\n", 0646); }, guarded, "target list",
         "target list P is writable by others; chmod go-w P"},
        {"readable by all, guarded", [&] { return file("i", "x\n", 0644); }, guarded, "", ""},
        {"a FIFO",
         [&] {
             const std::string path = dir + "/fifo";
             // Mode 0600 satisfies `secret`, so only the file's type can cause the refusal. No
             // process opens the other end, so a plain blocking open for reading would hang here.
             mkfifo(path.c_str(), 0600);
             return path;
         },
         secret, "community file", "community file P is a FIFO, not a regular file"},
        {"a directory", [&] { return dir; }, plain, "target list",
         "target list P is a directory, not a regular file"},
        {"a character device", [] { return std::string("/dev/zero"); }, plain, "target list",
         "target list P is a character device, not a regular file"},
        {"missing", [&] { return dir + "/none"; }, plain, "target list",
         "cannot read target list P: No such file or directory"},
        {"a link to a private file",
         [&] {
             // The target is private and the link is read under `secret`, so the rules must be
             // applied to the file the link leads to, not to the link itself.
             const std::string target = file("j", "linked\n", 0600);
             symlink(target.c_str(), (dir + "/link").c_str());
             return dir + "/link";
         },
         secret, "", ""},
    };
    for (const auto& c : cases) {
        const std::string path = c.make();
        std::string want = c.why;
        // Puts the path in place of each P, of which "P is readable by others; chmod 600 P" has
        // two. Stepping on by path.size() skips the text just inserted, since the random part of
        // the directory name may itself contain a P.
        for (std::size_t at = 0; (at = want.find('P', at)) != std::string::npos; at += path.size())
            want.replace(at, 1, path);
        // "before" is a marker: if it is still there after a refusal, the function left the
        // caller's text alone.
        std::string text = "before", why;
        const bool ok = trell::read_input_file(path, c.noun, c.rules, &text, &why);
        EXPECT_EQ(ok, c.why.empty()) << c.label << ": " << why;
        // For a file that is read, `want` is empty, so this also checks that success leaves no
        // message behind.
        EXPECT_EQ(why, want) << c.label;
        if (ok) {
            std::ifstream in(path, std::ios::binary);
            const std::string whole((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            EXPECT_EQ(text, whole) << c.label;
        } else {
            EXPECT_EQ(text, "before") << c.label << ": unchanged on a refusal";
        }
    }
}

// The mode stays 0644 throughout, which `guarded` accepts, so the owner alone decides between the
// first read and the second. The first half runs for every user; the rest needs root, because
// chown to another user does.
TEST_F(InputFileTest, AGuardedFileBelongsToThisUserOrRoot) {
    const std::string path = file("owned", "x\n", 0644);
    trell::FileRules guarded;
    guarded.guarded = true;
    std::string text, why;
    EXPECT_TRUE(trell::read_input_file(path, "target list", guarded, &text, &why)) << why;
    if (geteuid() != 0) GTEST_SKIP() << "only root gives a file away";
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(trell::read_input_file(path, "target list", guarded, &text, &why));
    // rfind from position 0 is a "starts with" test. The owner's name between the two checked
    // pieces is left open, since it depends on the machine's user database.
    EXPECT_EQ(why.rfind("target list " + path + " belongs to ", 0), 0u) << why;
    EXPECT_NE(why.find(", not to root; chown root " + path), std::string::npos) << why;
}

// A child process gives up root and tries the read, then sends its message through a pipe; the
// parent compares it. The child's exit status tells the outcomes apart: 0 refused as expected, 1
// read after all, 2 could not change user.
TEST_F(InputFileTest, AFileThatCannotBeOpenedNamesItsOwnerAndMode) {
    // Root's file, private: another user is refused, and told why.
    if (geteuid() != 0) GTEST_SKIP() << "only root can read as another user";
    const std::string path = file("roots", "x\n", 0600);
    // mkdtemp makes the directory 0700. Without this the child could not even look the file up,
    // and so could not learn the owner and mode the message must name.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // The group goes first: once setuid has given up root, setgid to another group would be
        // refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        trell::FileRules secret;
        secret.secret = true;
        std::string text, why;
        const bool ok = trell::read_input_file(path, "community file", secret, &text, &why);
        (void)!write(pipe_fds[1], why.data(), why.size());
        // _exit ends the child without running the test framework's or the parent's exit handlers
        // a second time.
        _exit(ok ? 1 : 0);
    }
    // The read loop below ends only when no write end is left open, so the parent has to close its
    // own copy.
    close(pipe_fds[1]);
    std::string why;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) why.append(buf, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << why;
    // The message names the user if the system has an entry for 65534 and shows the number
    // otherwise; the expected text follows the same choice.
    const passwd* nobody = getpwuid(65534);
    EXPECT_EQ(why, "cannot read community file " + path +
                       ": Permission denied (owner root, mode 0600; trell runs as " +
                       (nobody != nullptr ? nobody->pw_name : "65534") + ")");
}

// The first line is given without its LF or CR LF, and a missing line end is accepted. An empty
// first line is a valid, empty community, while a file with no octets at all is an error.
TEST_F(InputFileTest, ACommunityFileGivesItsFirstLine) {
    const struct {
        const char* label;
        std::string text;
        bool ok;
        std::string community;
    } cases[] = {
        {"one line", "s3cret\n", true, "s3cret"},
        {"a CR LF line and more", "s3cret\r\nsecond\n", true, "s3cret"},
        {"no line end", "s3cret", true, "s3cret"},
        {"an empty first line", "\nsecond\n", true, ""},
        {"an empty file", "", false, ""},
    };
    for (const auto& c : cases) {
        const std::string path = file("community", c.text, 0600);
        std::string community = "before", why;
        EXPECT_EQ(trell::read_community_file(path, &community, &why), c.ok) << c.label;
        if (c.ok) {
            EXPECT_EQ(community, c.community) << c.label;
        } else {
            EXPECT_EQ(why, "cannot read community file " + path + ": it is empty") << c.label;
        }
    }
    std::string community, why;
    // One octet over the limit and no line end, so the size alone causes the refusal.
    const std::string big = file("big", std::string(trell::kCommunityFileLimit + 1, 'x'), 0600);
    EXPECT_FALSE(trell::read_community_file(big, &community, &why));
    EXPECT_EQ(why, "community file " + big + " is larger than 64 KiB");
}

// A larger unit is used only where it divides the size exactly: 2048 is "2 KiB", but 1536, one and
// a half KiB, stays in octets.
TEST(InputFileSizes, LimitsAsAPersonReadsThem) {
    EXPECT_EQ(trell::size_text(trell::kTargetListLimit), "16 MiB");
    EXPECT_EQ(trell::size_text(trell::kCommunityFileLimit), "64 KiB");
    EXPECT_EQ(trell::size_text(300), "300 octets");
    EXPECT_EQ(trell::size_text(1536), "1536 octets");
    EXPECT_EQ(trell::size_text(2048), "2 KiB");
}

}  // namespace
