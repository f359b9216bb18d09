// Invariants of the trap dictionary over the whole table.
#include "trap/trap_dictionary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Every entry the writer's lookup finds for a text.
std::vector<std::size_t> lookup(const std::string& id) {
    std::vector<std::size_t> found;
    // Each search starts one past the last hit, so an identifier listed twice would give two rows.
    // A result that is not below trapListLength ends the loop.
    for (std::size_t i = findTrap(id.c_str(), 0); i < trapListLength;
         i = findTrap(id.c_str(), i + 1)) {
        found.push_back(i);
    }
    return found;
}

// strpbrk gives null when none of the listed characters occurs: line breaks and characters that
// have a meaning in XML markup.
bool clean(const char* text) {
    return std::strpbrk(text, "\r\n&<>\"") == nullptr;
}

TEST(TrapDictionary, HoldsSixtyThreeDistinctCleanEntries) {
    // A wrong length stops the test here, because trapList[62] is read after the loop.
    ASSERT_EQ(trapListLength, 63u);
    std::set<std::string> oids, names;
    std::set<const void*> lists;
    for (std::size_t i = 0; i < trapListLength; ++i) {
        const TrapDefinition& t = trapList[i];
        const std::string row = "row " + std::to_string(i + 1) + " " + t.trapName;
        EXPECT_TRUE(oids.insert(t.trapOid).second) << row;
        EXPECT_TRUE(names.insert(t.trapName).second) << row;
        // A null list and a count of zero must go together, or a loop over the count would read
        // through a null pointer.
        EXPECT_EQ(t.expectedParameters == 0, t.parameters == nullptr) << row;
        if (t.parameters != nullptr) {
            // This compares the addresses of the lists, not their texts: two rows may name the
            // same parameters but may not share one array.
            EXPECT_TRUE(lists.insert(t.parameters).second) << row;
        }
        for (const char* text : {t.mib, t.trapName, t.trapOid, t.description}) {
            EXPECT_TRUE(clean(text)) << row << ": " << text;
            EXPECT_GT(std::strlen(text), 0u) << row;
        }
        for (std::size_t k = 0; k < t.expectedParameters; ++k) {
            EXPECT_TRUE(clean(t.parameters[k])) << row;
            // strspn measures the leading run of letters and digits, which equals the whole length
            // only when no other character occurs. A name such as "a-b" would give 1 against 3.
            EXPECT_EQ(std::strspn(t.parameters[k],
                                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
                      std::strlen(t.parameters[k]))
                << row << ": not an attribute name: " << t.parameters[k];
        }
        EXPECT_EQ(t.trapOid[0], '.') << row;
        EXPECT_EQ(std::string(t.trapOid).back() == '.', false) << row;
        // The lookup must find this row alone, which rules out a second row with the same
        // identifier and a match on a mere prefix.
        EXPECT_EQ(lookup(t.trapOid), std::vector<std::size_t>{i}) << row;
        // Sorted by MIB, then by identifier, with the one FCMGMT-MIB entry last.
        if (i > 0 && i + 1 < trapListLength) {
            EXPECT_LE(std::strcmp(trapList[i - 1].mib, t.mib), 0) << row;
        }
    }
    EXPECT_STREQ(trapList[62].mib, "FCMGMT-MIB");
}

TEST(TrapDictionary, KnownIdentifiersFindTheirRows) {
    // The match is exact: .1.3.6.1.3.94 finds row 63, but one arc more, one arc less or no leading
    // dot finds nothing.
    const struct {
        const char* id;
        int row;  // 1-based, 0 for none
        const char* name;
        std::size_t count;
    } cases[] = {
        {".1.3.6.1.6.3.1.1.5.3", 54, "linkDown", 4},
        {".1.3.6.1.3.94", 63, "connUnitStatusChange", 2},
        {".1.3.6.1.6.3.1.1.5.1", 58, "coldStart", 0},
        {".1.3.6.1.4.1.9.9.96.2.1.1", 2, "ccCopyCompletion", 6},
        {".1.3.6.1.3.94.1", 0, "", 0},
        {".1.3.6.1.3", 0, "", 0},
        {"1.3.6.1.3.94", 0, "", 0},
    };
    for (const auto& c : cases) {
        const auto found = lookup(c.id);
        if (c.row == 0) {
            EXPECT_TRUE(found.empty()) << c.id;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.id;
        EXPECT_EQ(found[0] + 1, static_cast<std::size_t>(c.row)) << c.id;
        EXPECT_STREQ(trapList[found[0]].trapName, c.name);
        EXPECT_EQ(trapList[found[0]].expectedParameters, c.count) << c.id;
    }
    EXPECT_STREQ(trapList[62].description,
                 "The overall status of the connectivity unit has changed.");
}

TEST(TrapDictionary, NamelessEntriesAreExactlyTheFour) {
    std::set<std::string> nameless;
    for (std::size_t i = 0; i < trapListLength; ++i) {
        if (trapList[i].expectedParameters == 0) nameless.insert(trapList[i].trapName);
    }
    // Comparing whole sets fails on a missing name as well as on an extra one.
    EXPECT_EQ(nameless, (std::set<std::string>{"entConfigChange", "coldStart", "warmStart",
                                               "authenticationFailure"}));
}

}  // namespace
