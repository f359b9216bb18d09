// The module's Configuration on eight threads against a real simulated
// array, while other threads hand it traps, through the real host
// libraries.  Under the ThreadSanitizer build (make test-tsan) this is where
// a data race between requests, sessions, documents and the log shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module/vorlan.h"
#include "platform/store/trellcollect.h"
#include "platform/trelllog/trelllog.h"
#include "tests/agent_process.h"

namespace {

using testing_support::AgentProcess;

std::string temp_dir() {
    char dir[] = "/tmp/module-threads-XXXXXX";
    return mkdtemp(dir) != nullptr ? dir : "/tmp";
}

// A v2c linkDown (a trap of the dictionary) from 10.0.0.N, one binding.
struct Trap {
    explicit Trap(uint8_t n) {
        agent = {10, 0, 0, n};
        binding.name.ids = if_index.data();
        binding.name.idLength = static_cast<uint32_t>(if_index.size());
        binding.value.asnType = ASNTYPE_INTEGER32;
        binding.value.asnValue.number = n;
        record.enterprise.ids = link_down.data();
        record.enterprise.idLength = static_cast<uint32_t>(link_down.size());
        record.AgentIP.stream = agent.data();
        record.AgentIP.length = 4;
        record.SourceIP.stream = agent.data();
        record.SourceIP.length = 4;
        record.genericTrap = 2;
        record.specificTrap = 0;
        record.community.stream = reinterpret_cast<uint8_t*>(&community[0]);
        record.community.length = static_cast<uint32_t>(community.size());
        record.timeStamp = 100u * n;
        record.trap.list = &binding;
        record.trap.len = 1;
    }
    std::vector<uint32_t> link_down{1, 3, 6, 1, 6, 3, 1, 1, 5, 3};
    std::vector<uint32_t> if_index{1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 7};
    std::vector<uint8_t> agent;
    std::string community = "public";
    SnmpVarBind binding{};
    TrapRecord record{};
};

TEST(ModuleThreads, EightConfigurationsAndTrapsAtOnce) {
    const std::string work = temp_dir();
    ASSERT_TRUE(trellcollect::set_directory(work + "/out"));
    ASSERT_TRUE(trelllog::set_destination(work + "/log"));
    trellcollect::reset();
    // The paths of every document committed, as a sink receives them.
    std::mutex committed_mutex;
    std::vector<std::string> paths;
    const auto recorder = trellcollect::make_sink([&](const trellcollect::Outcome& o) {
        std::lock_guard<std::mutex> lock(committed_mutex);
        paths.push_back(o.path);
        return std::string();
    });
    trellcollect::add_sink(recorder);
    AgentProcess sim({"snmpsim", TRELL_RECORDINGS_DIR, "demo"});
    ASSERT_FALSE(sim.peer().empty()) << "agent simulator did not start";
    ASSERT_TRUE(Init());

    constexpr int kCollectors = 8, kSenders = 2, kTrapsEach = 50;
    std::atomic<int> collected{0}, kept{0};
    std::atomic<bool> collecting{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCollectors; ++i) {
        threads.emplace_back([&] {
            std::string address = "address=" + sim.peer(), community = "read_community=demo";
            char* params[] = {&address[0], &community[0]};
            if (Configuration(params, 2)) ++collected;
        });
    }
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] {
            // At least kTrapsEach each, and on until the collections end.
            for (int n = 0; n < kTrapsEach || collecting.load(); ++n) {
                Trap t(static_cast<uint8_t>(1 + (i * kTrapsEach + n) % 250));
                if (SnmpTrap(&t.record)) ++kept;
            }
        });
    }
    for (auto& t : threads) t.join();
    collecting = false;
    for (auto& t : senders) t.join();
    Fini();
    trellcollect::remove_sink(recorder);
    trelllog::set_destination("");

    EXPECT_EQ(collected.load(), kCollectors);
    EXPECT_GE(kept.load(), kSenders * kTrapsEach);
    // Two controllers a collection, one document a kept trap, and each
    // committed under a name of its own.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(2 * kCollectors + kept.load()));
    EXPECT_EQ(trellcollect::counts().tagged_created, static_cast<std::size_t>(2 * kCollectors));
    EXPECT_EQ(trellcollect::counts().tagged_discarded, 0u);
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (const auto& p : paths) EXPECT_EQ(access(p.c_str(), R_OK), 0) << p;
}

}  // namespace
