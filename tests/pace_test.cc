// The pace of one agent: attempt timeouts from its round trips, the window
// of read-ahead requests in flight, and when GETBULK is given up.
#include "platform/trellproto/pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using trellproto::Pace;

// Feeds round trips, answers and failures to the pace by hand and checks the timeout, window and
// request size that come out, without sending anything. Each object is configured before use, with
// the cap on bindings first and the limit on requests in flight second.
TEST(PaceTest, AttemptTimeoutsFollowTheRoundTrips) {
    const long ceiling = 1500000;
    // A first sample counts half of itself as its spread, and each later attempt doubles the
    // timeout. So 100000 gives 300000, attempt 2 gives 4 x 300000 = 1200000, and attempt 5 would
    // give 9600000, which the ceiling cuts to 1500000.
    const struct {
        const char* label;
        std::vector<long> samples;  // round trips, microseconds
        int attempt;
        long want;
    } cases[] = {
        {"untimed: the caller's time", {}, 0, ceiling},
        {"untimed, later attempt", {}, 3, ceiling},
        {"fast agent: the floor", {1000, 1000, 1000}, 0, Pace::kFloorUs},
        {"fast agent, second attempt doubled", {1000, 1000, 1000}, 1, 2 * Pace::kFloorUs},
        {"one sample of 100 ms: 100 + 4 x 50", {100000}, 0, 300000},
        {"one sample of 100 ms, third attempt", {100000}, 2, 1200000},
        {"never above the caller's time", {100000}, 5, ceiling},
        {"a slow agent: the ceiling", {2000000}, 0, ceiling},
    };
    for (const auto& c : cases) {
        Pace p;
        p.configure(64, 16);
        for (long us : c.samples) p.sample(us);
        EXPECT_EQ(p.timed(), !c.samples.empty()) << c.label;
        EXPECT_EQ(p.attempt_us(c.attempt, ceiling), c.want) << c.label;
    }
}

TEST(PaceTest, TheWindowStartsAtTwoGrowsAndHalves) {
    Pace p;
    p.configure(64, 16);
    EXPECT_EQ(p.window(), 2);
    for (int i = 0; i < 5; ++i) p.grow();
    EXPECT_EQ(p.window(), 7) << "one a fast answer before any halving";
    for (int i = 0; i < 100; ++i) p.grow();
    EXPECT_EQ(p.window(), 16) << "never beyond max_inflight";
    const unsigned epoch = p.epoch();
    // The first halving moves the epoch on, so the second call, still with the old value, leaves
    // the window at 8. Several losses from one burst thus cost one halving.
    p.halve_for(epoch);
    EXPECT_EQ(p.window(), 8);
    p.halve_for(epoch);
    EXPECT_EQ(p.window(), 8) << "a request sent before the halving halves it no more";
    // At a window of 8, seven answers must not be enough for a step; two more bring it to 9.
    for (int i = 0; i < 7; ++i) p.grow();
    EXPECT_EQ(p.window(), 8) << "after a halving, one a window's worth of answers";
    p.grow();
    p.grow();
    EXPECT_EQ(p.window(), 9);
    for (int i = 0; i < 10; ++i) p.halve();
    EXPECT_EQ(p.window(), 1) << "never below one";

    Pace one;
    one.configure(64, 1);
    EXPECT_EQ(one.window(), 1);
    for (int i = 0; i < 10; ++i) one.grow();
    EXPECT_EQ(one.window(), 1) << "--max-inflight 1: one at a time";
}

TEST(PaceTest, WhatAGetbulkMayAskAndWhenItIsGivenUp) {
    Pace p;
    p.configure(64, 16);
    EXPECT_EQ(p.fits(), 64u);
    p.held(40);
    EXPECT_EQ(p.fits(), 40u) << "an answer of 40 where more were asked";
    // A request of 40 that proved too big is halved to 20, and GETBULK itself stays on.
    p.too_big(40);
    EXPECT_EQ(p.fits(), 20u);
    EXPECT_TRUE(p.had_too_big());
    EXPECT_FALSE(p.bulk_off());

    Pace raised;
    raised.configure(200, 16);
    EXPECT_EQ(raised.fits(), 200u) << "--max-bindings raises the cap";

    Pace q;
    q.configure(64, 16);
    q.bulk_failed();
    EXPECT_FALSE(q.bulk_off()) << "one failure is not misbehaviour";
    q.bulk_answered();
    q.bulk_failed();
    EXPECT_FALSE(q.bulk_off()) << "an answer in between starts the count again";
    q.bulk_failed();
    EXPECT_TRUE(q.bulk_off()) << "two in a row";

    Pace r;
    r.configure(64, 16);
    // One row cannot be halved further, so GETBULK goes off at once, without waiting for two
    // failures in a row.
    r.bulk_too_big_at_one_row();
    EXPECT_TRUE(r.bulk_off());
}

}  // namespace
