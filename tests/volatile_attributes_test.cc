// The default list of volatile attributes: every one a column of its table
// in the catalogue, the manual listing exactly these, and what a filter
// hides.
#include "platform/trell/inspect/volatile_attributes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// A file that cannot be opened gives an empty string and no error. The callers notice by what they
// then fail to find: the 16 tables, or the manual's heading.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The catalogue's columns, by table: read from its source, as the
// simulator's recordings are made.
std::map<std::string, std::set<std::string>> catalogue_columns() {
    const std::string src = slurp(std::string(TRELL_SOURCE_DIR) + "/mib/table_catalogue.cc");
    std::map<std::string, std::string> arrays;
    // Group 1 is the array's name, group 2 its text up to the first closing brace. [^}] also
    // matches line ends, so an array may span lines.
    const std::regex array(R"(const char\* const (\w+)\[\] = \{([^}]*)\};)");
    for (std::sregex_iterator it(src.begin(), src.end(), array), end; it != end; ++it)
        arrays[(*it)[1]] = (*it)[2];
    std::map<std::string, std::set<std::string>> out;
    // The delimiter "re" is needed because the pattern itself contains a parenthesis followed by a
    // quote, which would end a plain raw string. Group 1 is the table's name, group 2 the array
    // that SPECS names.
    const std::regex entry(R"re(\{kMib, \d, "[.\d]+", "(\w+)", SPECS\((\w+)\))re");
    const std::regex name(R"re("(\w+):\d+")re");
    for (std::sregex_iterator it(src.begin(), src.end(), entry), end; it != end; ++it) {
        // A named string, since the regex iterators point into it. An array name that was not
        // found gives an empty text, and its table then stays out of the result.
        const std::string columns = arrays[(*it)[2]];
        for (std::sregex_iterator c(columns.begin(), columns.end(), name); c != end; ++c)
            out[(*it)[1]].insert((*c)[1]);
    }
    return out;
}

TEST(VolatileAttributes, EachIsAColumnOfItsTableOnce) {
    const auto columns = catalogue_columns();
    // Guards the patterns above: if the catalogue's layout changes and entries no longer match,
    // the count drops and the test stops here.
    ASSERT_EQ(columns.size(), 16u);
    std::set<std::string> seen;
    for (const auto& a : trell::default_volatile_attributes()) {
        const std::string name(a.name), block(a.block), kind(a.kind);
        const auto table = columns.find(block);
        // Stops before the end iterator would be dereferenced in the next check.
        ASSERT_NE(table, columns.end()) << name << ": no table " << block;
        EXPECT_EQ(table->second.count(name), 1u) << name << " is no column of " << block;
        EXPECT_TRUE(seen.insert(name).second) << name << " listed twice";
        EXPECT_TRUE(
            std::set<std::string>({"counter", "time", "progress", "reading", "usage"}).count(kind))
            << name << ": kind " << kind;
    }
    // What the diffs of real arrays drown in: a disk's I/O and error
    // counters and hours; not what describes the hardware.
    for (const char* name : {"kivFcaPhyDrvReads", "kivFcaPhyDrvWrites", "kivFcaPhyDrvRefHours",
                             "kivFcaPhyDrvMediaErrs", "kivSsChassisTime"})
        EXPECT_TRUE(seen.count(name)) << name;
    for (const char* name : {"kivFcaPhyDrvSerialNum", "kivFcaPhyDrvModel", "kivFcaCntlrFWRev",
                             "kivFcaPhyDrvStatus", "kivFcaPhyDrvHotPlug", "kivFcaPhyDrvSize"})
        EXPECT_FALSE(seen.count(name)) << name;
}

TEST(VolatileAttributes, TheManualListsExactlyTheDefaultOnes) {
    const std::string page = slurp(std::string(TRELL_SOURCE_DIR) + "/doc/trell.1.scd");
    // The line ends on both sides make this match a whole heading line and not a mention in the
    // text.
    const auto start = page.find("\n# VOLATILE ATTRIBUTES\n");
    ASSERT_NE(start, std::string::npos);
    // The search starts one past the line end found above, or it would find the same heading
    // again. For a last section end is npos, and substr then runs to the end of the page.
    const auto end = page.find("\n# ", start + 1);
    const std::string section = page.substr(start, end - start);
    std::set<std::string> listed;
    const std::regex name(R"(\bkiv\w+)");
    for (std::sregex_iterator it(section.begin(), section.end(), name), e; it != e; ++it)
        listed.insert((*it)[0]);
    std::set<std::string> defaults;
    for (const auto& a : trell::default_volatile_attributes()) defaults.emplace(a.name);
    // Equal sets fail in both directions: a default the manual lacks, and a name in the manual
    // that is no default.
    EXPECT_EQ(listed, defaults);
}

TEST(VolatileAttributes, WhatAFilterHides) {
    const trell::AttributeFilter none;
    const auto defaults = trell::AttributeFilter::volatile_ones();
    // The patterns add to the defaults, so kivFcaPhyDrvReads stays hidden. [HL] takes one letter:
    // "LimitValue" and "HysteresisValue" match after the common part, "Status" does not.
    const auto extended = trell::AttributeFilter::volatile_ones(
        {"kivFcaPhyDrvSerialNum", "kivSsFan*", "kivSsTempSensor[HL]*Value"});
    struct Case {
        const char* name;
        bool by_none, by_defaults, by_extended;
    };
    const Case cases[] = {
        {"kivFcaPhyDrvReads", false, true, true},
        {"kivSsChassisTime", false, true, true},
        {"kivFcaPhyDrvSerialNum", false, false, true},
        {"kivFcaPhyDrvSerialNumber", false, false, false},  // names match whole
        {"kivSsFanModuleStatus", false, false, true},
        {"kivSsTempSensorLimitValue", false, false, true},
        {"kivSsTempSensorHysteresisValue", false, false, true},
        {"kivSsTempSensorStatus", false, false, false},
        {"kivFcaCntlrFWRev", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(none.hides(c.name), c.by_none) << c.name;
        EXPECT_EQ(defaults.hides(c.name), c.by_defaults) << c.name;
        EXPECT_EQ(extended.hides(c.name), c.by_extended) << c.name;
    }
    EXPECT_TRUE(none.hides_nothing());
    EXPECT_FALSE(defaults.hides_nothing());
    // A copy keeps the names it was given after the original is gone.
    trell::AttributeFilter copy;
    {
        // Forty characters do not fit the short-string buffer of the usual libraries, so the text
        // lies on the heap. A copy that kept only pointers into the original would refer to freed
        // memory after this block.
        const auto original = trell::AttributeFilter::volatile_ones({std::string(40, 'x')});
        copy = original;
    }
    EXPECT_TRUE(copy.hides(std::string(40, 'x')));
}

}  // namespace
