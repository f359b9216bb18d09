// When a broker's consumer counts as standing behind its stream.
#include "platform/trell/publish/consumer_watch.h"

#include <gtest/gtest.h>

namespace trell {
namespace {

TEST(ConsumerWatch, BehindOnlyWhenNothingIsOwedAndTheStreamEndsLater) {
    // As the cases show, the second number is the stream's end and the third the consumer's
    // position: 40000 against 39994 leaves six. That is behind only if both counts after them are
    // 0 and the flag is true; six pending or three unacknowledged explain the gap.
    struct Case {
        const char* what;
        ConsumerState state;
        bool behind;
    };
    const Case cases[] = {
        {"short of the stream's end, nothing pending", {1, 40000, 39994, 0, 0, true}, true},
        {"caught up", {1, 40000, 40000, 0, 0, true}, false},
        {"still delivering", {1, 40000, 39994, 6, 0, true}, false},
        {"waiting for acknowledgements", {1, 40000, 39994, 0, 3, true}, false},
        {"the stream takes other subjects too", {1, 40000, 39994, 0, 0, false}, false},
        {"an empty stream", {0, 0, 0, 0, 0, true}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(behind_its_stream(c.state), c.behind) << c.what;
}

}  // namespace
}  // namespace trell
