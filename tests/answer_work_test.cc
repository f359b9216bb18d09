// The work of answering the module from the answer store, counted: a whole
// Configuration of a simulated array with several boxes, through the real
// module and host libraries, and the store's searches per object it holds.
// Each controller's walk reads every row of every table (its box filter
// applies after the row was read); a row found from the row before costs
// no search, so the searches stay below one and a half per object however
// many controllers read the array.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "module/vorlan.h"
#include "platform/store/trellcollect.h"
#include "platform/trelllog/trelllog.h"
#include "platform/trellproto/call_scope.h"
#include "tests/agent_process.h"

namespace {

using testing_support::AgentProcess;

std::string temp_dir() {
    char dir[] = "/tmp/answer-work-XXXXXX";
    return mkdtemp(dir) != nullptr ? dir : "/tmp";
}

TEST(AnswerWork, SearchesPerObjectStayBelowOneAndAHalfForEveryController) {
    const std::string work = temp_dir();
    ASSERT_TRUE(trellcollect::set_directory(work + "/out"));
    ASSERT_TRUE(trelllog::set_destination(work + "/log"));
    AgentProcess sim({"snmpsim", TRELL_RECORDINGS_DIR, "boxes"});
    ASSERT_FALSE(sim.peer().empty()) << "agent simulator did not start";
    ASSERT_TRUE(Init());
    const struct {
        const char* community;
        int max_bindings;
        int max_inflight;
    } cases[] = {
        {"boxes", 64, 16},  // several boxes, a controller in each
        {"demo", 64, 16},
        {"boxes", 10, 2},  // small answers: more column streams a table
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.community) + " max_bindings " +
                                  std::to_string(c.max_bindings) + " max_inflight " +
                                  std::to_string(c.max_inflight);
        trellproto::Settings settings;
        settings.max_bindings = c.max_bindings;
        settings.max_inflight = c.max_inflight;
        trellproto::CallScope scope(settings);
        std::string address = "address=" + sim.peer();
        std::string community = std::string("read_community=") + c.community;
        char* params[] = {&address[0], &community[0]};
        EXPECT_TRUE(Configuration(params, 2)) << label;
        const trellproto::CallScope::AnswerWork done = scope.answer_work();
        std::printf("%s: %llu searches for %llu objects, %llu bindings answered\n", label.c_str(),
                    static_cast<unsigned long long>(done.searches),
                    static_cast<unsigned long long>(done.objects),
                    static_cast<unsigned long long>(done.answered));
        ASSERT_GT(done.objects, 100u) << label;
        // The store answered the controllers' walks, most of them whole:
        // every controller after the first reads each object from it.
        EXPECT_GE(done.answered, done.objects) << label;
        EXPECT_LE(2 * done.searches, 3 * done.objects)
            << label << ": " << done.searches << " searches for " << done.objects << " objects, "
            << done.answered << " bindings answered";
    }
    Fini();
    trelllog::set_destination("");
}

}  // namespace
