// The store's index as each array's history, and which documents trell
// diff --latest and trell changes compare.
#include "platform/store/store_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/trell/duration.h"

namespace {

// The kind is left at its default here; a test that depends on it sets it afterwards.
trell::IndexEntry entry(const std::string& path, const std::string& agent, const std::string& name,
                        const std::string& tag, const std::string& at) {
    trell::IndexEntry e;
    e.path = path;
    e.agent = agent;
    e.name = name;
    e.tag = tag;
    e.collected_at = at;
    return e;
}

// Entries 1, 3 and 4 share the name array7 and form one array although their agents differ; entry
// 2 has no name, so its agent stands in as the target.
TEST(StoreHistory, ArraysAreKnownByNameElseAgent) {
    const std::vector<trell::IndexEntry> entries = {
        entry("1", "10.0.0.1", "array7", "QOR1", "2026-01-01T00:00:00.000Z"),
        entry("2", "10.0.0.2", "", "QOR1", "2026-01-01T00:00:00.000Z"),
        entry("3", "10.0.0.9", "array7", "QOR2", "2026-01-01T00:00:00.000Z"),
        entry("4", "10.0.0.9", "array7", "QOR1", "2026-01-02T00:00:00.000Z"),
    };
    const auto arrays = trell::arrays_in_index(entries);
    ASSERT_EQ(arrays.size(), 2u);
    EXPECT_EQ(arrays[0].target, "array7");
    EXPECT_EQ(arrays[0].agent, "10.0.0.9");  // of its newest document
    ASSERT_EQ(arrays[0].controllers.size(), 2u);
    EXPECT_EQ(arrays[0].controllers[0].tag, "QOR1");
    // Documents are grouped by tag within the array: QOR1 holds 1 and 4, oldest first, while 3
    // belongs to QOR2.
    ASSERT_EQ(arrays[0].controllers[0].documents.size(), 2u);
    EXPECT_EQ(arrays[0].controllers[0].documents[1]->path, "4");
    EXPECT_EQ(arrays[1].target, "10.0.0.2");
}

TEST(StoreHistory, TrapDocumentsAreOfNoArray) {
    // A listener sharing the store indexes each trap's document under its
    // sender: the array of that address keeps only its own documents, and
    // a sender that is no array is none.
    std::vector<trell::IndexEntry> entries = {
        entry("a1", "10.0.0.1", "", "QOR1", "2026-01-01T00:00:00.000Z"),
        entry("t1", "10.0.0.1", "", "", "2026-01-01T00:00:01.000Z"),
        entry("t2", "127.0.0.1", "", "", "2026-01-01T00:00:02.000Z"),
        entry("a2", "10.0.0.1", "", "QOR1", "2026-01-02T00:00:00.000Z"),
        entry("t3", "127.0.0.1", "", "", "2026-01-01T00:00:03.000Z"),
    };
    // The first letter of the path picks the kind: t1, t2 and t3 become trap documents, a1 and a2
    // ordinary ones.
    for (auto& e : entries) e.kind = e.path[0] == 't' ? trell::kTrapIndexKind : "QOR";
    const auto arrays = trell::arrays_in_index(entries);
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0].target, "10.0.0.1");
    ASSERT_EQ(arrays[0].controllers.size(), 1u);
    EXPECT_EQ(arrays[0].controllers[0].tag, "QOR1");
    ASSERT_EQ(arrays[0].controllers[0].documents.size(), 2u);
    EXPECT_EQ(arrays[0].controllers[0].documents[0]->path, "a1");
    EXPECT_EQ(arrays[0].controllers[0].documents[1]->path, "a2");
}

// The newer document is the latest one. The older is the one just before it or, when a time is
// given, the last one collected at or before that time.
TEST(StoreHistory, WhichTwoDocumentsAreCompared) {
    std::vector<trell::IndexEntry> entries;
    for (int day = 1; day <= 4; ++day)
        entries.push_back(entry(std::to_string(day), "a", "", "QOR1",
                                "2026-01-0" + std::to_string(day) + "T12:00:00.000Z"));
    // The controller is copied because the vector returned here is gone after this statement. Its
    // documents are pointers to index entries, so entries must stay alive and unchanged in size
    // while they are used.
    const auto controller = trell::arrays_in_index(entries)[0].controllers[0];
    double noon_2nd = 0, noon_3rd = 0;
    ASSERT_TRUE(trell::parse_collected_at("2026-01-02T12:00:00.000Z", &noon_2nd));
    ASSERT_TRUE(trell::parse_collected_at("2026-01-03T12:00:00.000Z", &noon_3rd));
    EXPECT_EQ(noon_3rd - noon_2nd, 86400);
    struct Case {
        const char* what;
        std::optional<double> since;
        const char *older, *newer;  // "" for nothing
    };
    // Documents 1 to 4 are from noon on the 1st to the 4th. One second after noon on the 2nd still
    // selects 2, while one second before falls back to 1. Three days before that noon precedes
    // every document, so the first is used. Two days after noon on the 3rd is the 5th, later than
    // document 4, so there is no pair.
    const Case cases[] = {
        {"the one before", std::nullopt, "3", "4"},
        {"since the 2nd at noon", noon_2nd, "2", "4"},
        {"since a second later", noon_2nd + 1, "2", "4"},
        {"since a second before", noon_2nd - 1, "1", "4"},
        {"since before them all: from the first", noon_2nd - 3 * 86400, "1", "4"},
        {"since after the newest: nothing", noon_3rd + 2 * 86400, "", ""},
    };
    for (const auto& c : cases) {
        const auto [older, newer] = trell::documents_to_compare(controller, c.since);
        // A null pointer is turned into an empty string, to match the cases that expect nothing.
        EXPECT_EQ(older ? older->path : "", c.older) << c.what;
        EXPECT_EQ(newer ? newer->path : "", c.newer) << c.what;
    }
    // A single document has nothing before it, so the older side is null.
    trell::ControllerHistory one;
    one.documents.push_back(&entries[0]);
    EXPECT_EQ(trell::documents_to_compare(one, std::nullopt).first, nullptr);
}

TEST(StoreHistory, DurationsAndTimes) {
    struct Case {
        const char* text;
        double seconds;  // < 0: refused
    };
    // A bare number counts as seconds, and combined units add up: 1d12h is 86400 + 43200 = 129600.
    // In 1h30 the trailing number has no unit and is refused, although 90 alone is accepted.
    // 999999999999d is well formed and its seconds would fit in 64 bits, so it takes a limit on
    // size to refuse it.
    const Case durations[] = {
        {"90", 90},
        {"90s", 90},
        {"15m", 900},
        {"24h", 86400},
        {"7d", 604800},
        {"2w", 1209600},
        {"0", 0},
        {"", -1},
        {"h", -1},
        {"1.5h", -1},
        {"-1h", -1},
        {"24 h", -1},
        {"24hh", -1},
        {"3y", -1},
        {"999999999999d", -1},
        // The same form as status --max-age: units together, largest first.
        {"1d12h", 129600},
        {"1w2d", 777600},
        {"2d1w", -1},
        {"1h30", -1},
    };
    for (const auto& c : durations) {
        long long seconds = -1;
        // The return value alone tells whether the text was accepted; the parsed seconds are
        // compared only in that case.
        EXPECT_EQ(trell::parse_duration(c.text, trell::kSinceBounds, &seconds), c.seconds >= 0)
            << c.text;
        if (c.seconds >= 0) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
    double at = 0;
    EXPECT_TRUE(trell::parse_collected_at("1970-01-01T00:01:00.250Z", &at));
    // One minute and 250 milliseconds after the epoch is 60.25, which a double holds exactly, so
    // plain equality is sound here.
    EXPECT_EQ(at, 60.25);
    // Each text breaks the fixed form in one way: empty, no milliseconds, a space for the T, a
    // plus sign for the Z, and a letter among the month's digits.
    for (const char* bad : {"", "2026-01-01T00:00:00Z", "2026-01-01 00:00:00.000Z",
                            "2026-01-01T00:00:00.000+", "2026-0a-01T00:00:00.000Z"}) {
        EXPECT_FALSE(trell::parse_collected_at(bad, &at)) << bad;
    }
}

}  // namespace
