// Failed logins of trell serve: the free ones, the waits that double up to
// the cap, forgetting after a quiet spell, checks at once from one
// address, IPv6 clients by their /64, the table's bound; and the users
// file's check of an unknown user.
#include "platform/trell/web/login_throttle.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/trell/web/web_auth.h"

namespace {

using std::chrono::seconds;
using trell::LoginLimits;
using trell::LoginThrottle;
using Clock = LoginThrottle::Clock;

// One failed login from `address` at `now`; false when it was not admitted.
bool fail(LoginThrottle* t, const std::string& address, Clock::time_point now) {
    // A count of zero means the check is admitted and stays open until done. On a wait there is no
    // open check to close and no failure to record.
    if (t->admit(address, now).count() != 0) return false;
    t->done(address, false, now);
    return true;
}

// Time is an argument to admit and done, so the test moves now along instead of sleeping. The five
// free failures share one instant; the next attempt is asked to wait 1 s, and the waits then
// double, with 64 s cut to 60 s.
TEST(LoginThrottle, WaitsDoubleAfterTheFreeFailuresUpToTheCap) {
    LoginLimits limits;  // 5 free, then 1 s, 2 s, 4 s ... up to 60 s
    LoginThrottle t(limits, "test");
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail(&t, "192.0.2.1", now)) << "free failure " << i;
    // Each row: the wait asked for right after the failure before it.
    const std::vector<long> waits = {1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(t.admit("192.0.2.1", now).count(), waits[i]) << "failure " << 5 + i;
        // For a wait of 4 s the clock moves 3 s here and 1 s below; for a wait of 1 s this step is
        // zero. Asking early must not lengthen the wait, or the failure below would not be
        // admitted.
        now += seconds(waits[i]) - seconds(1);
        EXPECT_GT(t.admit("192.0.2.1", now).count(), 0) << "a second early, failure " << 5 + i;
        now += seconds(1);
        ASSERT_TRUE(fail(&t, "192.0.2.1", now)) << "after the wait, failure " << 5 + i;
    }
    // Another address is not held up meanwhile.
    EXPECT_EQ(t.admit("192.0.2.2", now).count(), 0);
    t.done("192.0.2.2", true, now);
}

TEST(LoginThrottle, FailuresAreForgottenAfterAQuietSpell) {
    LoginLimits limits;
    LoginThrottle t(limits, "test");
    Clock::time_point now = Clock::now();
    // The count goes up only when a failure is recorded; a turn that meets a wait just moves the
    // clock past it. Seven failures are five free ones, one after 1 s and one after 2 s, which
    // leaves 4 s to wait.
    for (int failures = 0; failures < 7;) {
        const seconds wait = t.admit("192.0.2.1", now);
        if (wait.count() > 0) {
            now += wait;
            continue;
        }
        t.done("192.0.2.1", false, now);
        ++failures;
    }
    const seconds wait = t.admit("192.0.2.1", now);
    EXPECT_EQ(wait.count(), 4);
    // The quiet spell is counted from the end of the wait, not from the failure. This lands one
    // second before it is over, so the next failure is still the eighth and asks for 8 s.
    now += wait + limits.quiet - seconds(1);
    EXPECT_EQ(t.admit("192.0.2.1", now).count(), 0) << "a second before the quiet spell ends";
    EXPECT_TRUE(fail(&t, "192.0.2.1", now));
    EXPECT_EQ(t.admit("192.0.2.1", now).count(), 8) << "not forgotten";
    now += seconds(8) + limits.quiet;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(fail(&t, "192.0.2.1", now)) << "free again " << i;
    EXPECT_EQ(t.admit("192.0.2.1", now).count(), 1);
}

// Four failures, three successes and a fifth failure must give 1 s. Had a success counted as a
// failure, the second admission in the loop would be refused; had it wiped them, the last failure
// would be a free one with no wait after it.
TEST(LoginThrottle, ASuccessNeitherCountsNorWipesTheFailures) {
    LoginThrottle t(LoginLimits(), "test");
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(&t, "192.0.2.1", now));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(t.admit("192.0.2.1", now).count(), 0) << i;
        t.done("192.0.2.1", true, now);
    }
    ASSERT_TRUE(fail(&t, "192.0.2.1", now));
    EXPECT_EQ(t.admit("192.0.2.1", now).count(), 1);
}

TEST(LoginThrottle, OnlySoManyChecksOfOneAddressAtOnce) {
    LoginLimits limits;
    LoginThrottle t(limits, "test");
    const Clock::time_point now = Clock::now();
    // No done follows these admissions, so they stay open and use up the address's share. The
    // refusal after the loop comes from that alone, since no failure was recorded.
    for (unsigned i = 0; i < limits.checks_at_once; ++i)
        ASSERT_EQ(t.admit("192.0.2.1", now).count(), 0) << i;
    EXPECT_EQ(t.admit("192.0.2.1", now).count(), 1);
    EXPECT_EQ(t.admit("192.0.2.9", now).count(), 0) << "another address";
    t.done("192.0.2.1", true, now);
    EXPECT_EQ(t.admit("192.0.2.1", now).count(), 0) << "one check done";
}

TEST(LoginThrottle, ClientKeys) {
    const struct {
        const char* address;
        const char* key;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"", ""},
    };
    // An IPv4 address is its own key, while an IPv6 address keeps its first four groups, so ::1
    // becomes ::/64.
    for (const auto& c : cases) EXPECT_EQ(LoginThrottle::client_key(c.address), c.key) << c.address;
}

TEST(LoginThrottle, OneIpv6NetworkIsOneClient) {
    LoginThrottle t(LoginLimits(), "test");
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(fail(&t, "2001:db8:0:7::" + std::to_string(i + 1), now)) << i;
    EXPECT_EQ(t.admit("2001:db8:0:7::99", now).count(), 1);
    EXPECT_EQ(t.admit("2001:db8:0:8::1", now).count(), 0) << "another /64";
}

TEST(LoginThrottle, TheTableForgetsTheStalestWhenFull) {
    LoginLimits limits;
    limits.addresses = 2;
    LoginThrottle t(limits, "test");
    Clock::time_point now = Clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail(&t, "192.0.2.1", now));
    ASSERT_GT(t.admit("192.0.2.1", now).count(), 0);
    // Makes the first address the one seen longest ago, a second before the other, by the time the
    // third needs room.
    now += seconds(1);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail(&t, "192.0.2.2", now));
    // A third address takes the place of the one seen longest ago.
    now += seconds(1);
    EXPECT_EQ(t.admit("192.0.2.3", now).count(), 0);
    t.done("192.0.2.3", true, now);
    EXPECT_EQ(t.admit("192.0.2.1", now).count(), 0) << "forgotten: free again";
    t.done("192.0.2.1", true, now);
}

// A users file of `lines`, private to its owner.
std::string users_file(const std::string& lines) {
    // mkstemp writes the name over the X's, so this must be a writable array, and it creates the
    // file for its owner alone.
    char path[] = "/tmp/trell-users-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(fd);
    return path;
}

std::string hash_of(const std::string& password, const char* prefix) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting), nullptr);
    // crypt_r wants this zeroed before first use. Its result points into data, so the return
    // copies the hash into a string before data goes away.
    crypt_data data{};
    return crypt_r(password.c_str(), setting, &data);
}

TEST(WebUsers, OnlyAListedUserWithItsPasswordPasses) {
    const std::string path = users_file("# who\nadmin:" + hash_of("right horse", "$2b$") +
                                        "\nother:" + hash_of("other", "$6$") + "\n");
    trell::WebUsers users;
    std::string error;
    ASSERT_TRUE(users.load(path, &error)) << error;
    // The file goes before the checks run, so they rest on what load kept.
    std::remove(path.c_str());
    const struct {
        const char* user;
        const char* password;
        bool passes;
    } cases[] = {
        {"admin", "right horse", true},
        {"other", "other", true},
        {"admin", "wrong", false},
        {"other", "right horse", false},
        {"nobody", "right horse", false},  // the stand-in hash's own password
        {"nobody", "", false},
        {"admin", "", false},
        {"", "right horse", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(users.check(c.user, c.password), c.passes) << c.user << ":" << c.password;
}

}  // namespace
