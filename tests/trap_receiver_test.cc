// The receiver rereads its accepted communities off the receiving thread:
// traps sent while a reread is held up are all received and handed over,
// and the reread's set takes over once it returns (or the old one stays).
#include "platform/trell/listen/trap_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A v2c linkUp as net-snmp's snmptrap sends it, community "public".
const char kV2cLinkUp[] =
    "306802010104067075626c6963a75b0204547d88ba020100020100304d300e06082b060102010103004302303930"
    "17060a2b06010603010104010006092b0601060301010504300f060a2b060102010202010108020108301106092b"
    "06010603120103004004c0a80114";

// The trap under another community of six characters.
std::vector<unsigned char> trap_of(const std::string& community) {
    // Turns the hex text into bytes two digits at a time, then writes the community over "public"
    // in place. The encoding holds the community's length (the 06 before it) and the lengths of
    // what encloses it; none is recomputed, so the replacement must have six characters too.
    std::vector<unsigned char> out;
    for (const char* p = kV2cLinkUp; p[0] != '\0' && p[1] != '\0'; p += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    const std::string old = "public";
    const auto at = std::search(out.begin(), out.end(), old.begin(), old.end());
    EXPECT_EQ(community.size(), old.size());
    std::copy(community.begin(), community.end(), at);
    return out;
}

// Waits up to `limit` for `done`.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Sender {
  public:
    explicit Sender(int port) : _fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        _to.sin_family = AF_INET;
        _to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &_to.sin_addr);
    }
    ~Sender() { close(_fd); }
    void send(const std::vector<unsigned char>& datagram) {
        // A fatal failure here leaves send() alone, not the test that called it.
        ASSERT_EQ(sendto(_fd, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&_to), sizeof _to),
                  static_cast<ssize_t>(datagram.size()));
    }

  private:
    int _fd;
    sockaddr_in _to{};
};

// Each case runs its own receiver: one trap before the reread, 200 while it is held, probes until
// its result has taken effect, then five traps of each community. The counts at the end must
// account for every datagram sent.
TEST(ReceiverReread, ReceptionGoesOnWhileTheCommunitiesAreReread) {
    const struct {
        const char* label;
        bool reread_gives_a_set;  // else it fails: null
        std::string accepted_after, rejected_after;
    } cases[] = {
        {"a new set takes over", true, "secret", "public"},
        {"a failed reread keeps the set before", false, "public", "secret"},
    };
    for (const auto& c : cases) {
        trell::ReceiverOptions options;
        // Port 0 has the system choose a free port; getsockname below finds out which.
        options.addresses = {trell::ListenAddress{"127.0.0.1", 0}};
        options.communities =
            std::make_shared<std::set<std::string>>(std::set<std::string>{"public"});
        options.workers = 2;
        std::vector<int> fds;
        std::string error;
        // The asserts that can leave the test stand before the thread starts or after it is
        // joined: returning with a joinable std::thread would end the process.
        ASSERT_TRUE(trell::open_receiver(options, &fds, &error)) << c.label << ": " << error;
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ASSERT_EQ(getsockname(fds[0], reinterpret_cast<sockaddr*>(&bound), &length), 0);
        Sender sender(ntohs(bound.sin_port));

        std::mutex mutex;
        std::vector<std::string> handled;  // the communities handed over, in order
        auto count = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return handled.size();
        };
        std::promise<void> release;
        // The shared future stays ready once set, so a further reread would pass straight through.
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> entered{false}, left{false};
        trell::ReceiverHooks hooks;
        hooks.reload = [&]() -> trell::Communities {
            entered = true;
            released.wait();  // a file on a filesystem that does not answer
            left = true;
            if (!c.reread_gives_a_set) return nullptr;
            return std::make_shared<std::set<std::string>>(std::set<std::string>{"secret"});
        };
        std::atomic<bool> stop{false}, reload{false};
        trell::ReceiverCounts counts;
        // counts is written on this thread and read only after join(), which makes the values
        // visible without a lock.
        std::thread receiver([&] {
            counts = trell::run_receiver(
                fds, options,
                [&](const TrapRecord* r) {
                    std::lock_guard<std::mutex> lock(mutex);
                    // The text is copied by pointer and length, so it needs no terminating null
                    // and does not depend on the record afterwards.
                    handled.emplace_back(reinterpret_cast<const char*>(r->community.stream),
                                         r->community.length);
                    return trell::TrapResult{true, 1};
                },
                stop, &reload, hooks);
        });
        bool released_yet = false;
        // Setting a promise twice throws, so the flag turns the second call, after the join, into
        // nothing.
        auto let_go = [&] {
            if (!released_yet) release.set_value();
            released_yet = true;
        };

        sender.send(trap_of("public"));
        EXPECT_TRUE(wait_for([&] { return count() == 1; })) << c.label;
        // Waiting for entered before sending ensures that the 200 traps go out while the reread is
        // blocked.
        reload = true;
        EXPECT_TRUE(wait_for([&] { return entered.load(); })) << c.label;
        // Held up in the reread: every trap is still received and handed
        // over, under the communities read before.
        for (int i = 0; i < 200; ++i) sender.send(trap_of("public"));
        EXPECT_TRUE(wait_for([&] { return count() == 201; }))
            << c.label << ": " << count() << " of 201 handed over during the reread";
        // With left still false, the 201 traps were handed over before the reread could return.
        EXPECT_FALSE(left.load()) << c.label;

        let_go();
        EXPECT_TRUE(wait_for([&] { return left.load(); })) << c.label;
        // Once it returns, its set (or the one before) decides.
        const std::size_t before = count();
        int tries = 0;
        // left is set before the hook returns, so the new set may take effect a little later.
        // Probes repeat until one gets through, up to 3000 waits of 20 ms, about a minute; tries
        // enters the total of received traps below.
        while (tries < 3000 && count() == before) {
            sender.send(trap_of(c.accepted_after));
            ++tries;
            wait_for([&] { return count() > before; }, 20ms);
        }
        EXPECT_GT(count(), before) << c.label << ": " << c.accepted_after << " not accepted";
        const std::size_t switched = count();
        for (int i = 0; i < 5; ++i) {
            sender.send(trap_of(c.rejected_after));
            sender.send(trap_of(c.accepted_after));
        }
        EXPECT_TRUE(wait_for([&] { return count() >= switched + 5; })) << c.label;
        stop = true;
        // The handler and the hook use locals of this scope and the receiver uses the descriptors,
        // so the join comes before the closing.
        receiver.join();
        let_go();
        for (int fd : fds) close(fd);

        // count() takes this same mutex, which is not recursive, so it must not be called from
        // here to the end of the pass.
        std::lock_guard<std::mutex> lock(mutex);
        // Fatal, because the next check forms begin() + 201, which needs that many elements.
        ASSERT_GE(handled.size(), 201u) << c.label;
        EXPECT_EQ(std::count(handled.begin(), handled.begin() + 201, "public"), 201) << c.label;
        const auto after = handled.begin() + static_cast<long>(before);
        EXPECT_EQ(std::count(after, handled.end(), c.rejected_after), 0) << c.label;
        // The probe that got through and the five traps after it make six.
        EXPECT_GE(std::count(after, handled.end(), c.accepted_after), 6) << c.label;
        // With a single probe the sum is 1 + 200 + 1 + 10 = 212, of which 207 are handed over (201
        // + 1 + 5) and 5 rejected.
        EXPECT_EQ(counts.received, 1u + 200u + static_cast<unsigned>(tries) + 10u) << c.label;
        EXPECT_EQ(counts.handed, handled.size()) << c.label;
        EXPECT_EQ(counts.received, counts.handed + counts.rejected) << c.label;
        EXPECT_GE(counts.rejected, 5u) << c.label;
        EXPECT_EQ(counts.malformed + counts.queue_dropped + counts.kernel_dropped, 0u) << c.label;
    }
}

}  // namespace
