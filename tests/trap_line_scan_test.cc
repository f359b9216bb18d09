// The catalogue's reading of a trap-log line without a JSON tree: every
// line it reads at all it reads as the JSON parser and parse_trap_json
// do (a table of lines, odd ones among them), and the lines trell listen
// writes are read by it, not left to the parser.
#include "platform/store/catalogue/trap_line_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/store/trap_log.h"

namespace {

using trell::ScannedLine;
using trell::ScannedTrap;

// What the JSON parser makes of the line, in the scanner's terms.
ScannedLine parsed(const std::string& text, ScannedTrap* out) {
    // With exceptions off, text that is not JSON yields a discarded value, which fails is_object()
    // just as an array does.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return ScannedLine::NotATrap;
    // The mere presence of repeat_of settles the kind: a line that has it without a usable count
    // is not a trap, and is not tried as an ordinary one.
    if (const auto of = j.find("repeat_of"); of != j.end()) {
        const auto repeats = j.find("repeats");
        // The parser holds 3 as unsigned but -3 as a signed integer, so a negative count is turned
        // away here, as a missing one is.
        if (!of->is_string() || repeats == j.end() || !repeats->is_number_unsigned())
            return ScannedLine::NotATrap;
        out->repeat_of = of->get<std::string>();
        out->repeats = repeats->get<uint64_t>();
        return ScannedLine::Repeat;
    }
    if (!trell::parse_trap_json(j, &out->record)) return ScannedLine::NotATrap;
    // An id of another type, such as 7, leaves the line a trap without an id.
    const auto id = j.find("id");
    out->has_id = id != j.end() && id->is_string();
    if (out->has_id) out->id = id->get<std::string>();
    return ScannedLine::Trap;
}

// Flattens a reading to one string, so a single comparison covers it and a failure prints both
// sides. A repeat shows no record, and the id shows only when has_id is set, so leftovers there in
// a reused ScannedTrap make no difference.
std::string fields(ScannedLine kind, const ScannedTrap& t) {
    if (kind == ScannedLine::NotATrap) return "not a trap";
    if (kind == ScannedLine::Repeat)
        return "repeat " + t.repeat_of + " " + std::to_string(t.repeats);
    const auto& r = t.record;
    std::string out = "trap " + (t.has_id ? t.id : "(no id)") + "|" + r.time + "|" + r.sender +
                      "|" + std::to_string(r.port) + "|" + r.version + "|" + r.community + "|" +
                      r.trap_oid + "|" + r.document + "|" + std::to_string(r.repeats) + "|" +
                      (r.unknown ? "unknown" : "known");
    for (const auto& b : r.bindings) out += "|" + b.oid + "=" + b.type + ":" + b.value;
    return out;
}

// Lines trell listen writes, by its own writer.
std::vector<std::string> written_lines() {
    std::vector<std::string> out;
    const auto at = std::chrono::system_clock::time_point() + std::chrono::hours(500000);
    // Even i gives an IPv4 sender and a document path, odd i an IPv6 sender and no document.
    // Versions run 1, 2, 3, 1, 2, 3; entry i carries i bindings, so the first has none; only i = 5
    // has kept false.
    for (int i = 0; i < 6; ++i) {
        trell::TrapLogEntry e;
        e.time = at + std::chrono::milliseconds(i * 1234);
        e.sender = i % 2 == 0 ? "192.0.2." + std::to_string(i) : "2001:db8::" + std::to_string(i);
        e.port = 1024 + i;
        e.version = i % 3 + 1;
        e.community = "public";
        e.trap_oid = ".1.3.6.1.4.1.232.0." + std::to_string(11000 + i);
        e.uptime = static_cast<uint32_t>(i * 1000);
        // The quotes, backslash and tab in the value have to be escaped in JSON, so these lines
        // exercise the scanner's unescaping.
        for (int b = 0; b < i; ++b)
            e.bindings.push_back({".1.3.6.1.4.1.232.11.2." + std::to_string(b), "OCTET STRING",
                                  "drive " + std::to_string(b) + " \"quoted\" \\ tab\there"});
        e.document = i % 2 == 0 ? "traps/2027010108/0a/trap-" + std::to_string(i) + ".xml" : "";
        e.kept = i != 5;
        std::string line = trell::trap_log_line(e, "id-" + std::to_string(i));
        // The writer's last character comes off, so the line has the form a reader that splits on
        // line ends would pass on.
        line.pop_back();
        out.push_back(line);
    }
    std::string repeat = trell::repeats_line("id-1", 40, at);
    repeat.pop_back();
    out.push_back(repeat);
    return out;
}

// Unsure is an accepted answer for a line here, since it leaves the line to the parser; whatever
// else the scanner answers must match the parser in kind and in fields.
TEST(TrapLineScan, WhatItReadsItReadsAsTheJsonParser) {
    std::vector<std::string> lines = written_lines();
    const std::size_t written = lines.size();
    // Some entries turn on the parser's own rules: of two time keys the last wins,
    // 18446744073709551615 is the largest uint64 and 99999999999999999999 no longer fits one, 01
    // and 1. are not JSON numbers, and a raw control character may not stand in a string. The last
    // entry has repeats without repeat_of, so it is tried as a trap.
    const std::vector<std::string> odd = {
        "",
        "not json",
        "[1,2]",
        "{}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\"}",
        "  {\"time\" : \"t\" , \"sender\":\"s\",\"trap_oid\":\"o\"}  ",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\"} trailing",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",}",
        "{\"time\":\"t\",\"sender\":\"s\"}",
        "{\"time\":1,\"sender\":\"s\",\"trap_oid\":\"o\"}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"port\":-1}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"port\":1.5}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"port\":01}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"port\":18446744073709551615}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"port\":99999999999999999999}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"port\":1e2}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"unknown\":1}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"unknown\":null}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"document\":null}",
        "{\"id\":7,\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\"}",
        "{\"time\":\"t\",\"time\":\"u\",\"sender\":\"s\",\"trap_oid\":\"o\"}",
        "{\"time\":\"t\\u00e9\",\"sender\":\"s\",\"trap_oid\":\"o\"}",
        "{\"time\":\"t\xc3\xa9\",\"sender\":\"s\",\"trap_oid\":\"o\"}",
        "{\"time\":\"t\xff\",\"sender\":\"s\",\"trap_oid\":\"o\"}",
        "{\"time\":\"t\\q\",\"sender\":\"s\",\"trap_oid\":\"o\"}",
        "{\"time\":\"t\\/\\n\",\"sender\":\"s\",\"trap_oid\":\"o\"}",
        "{\"time\":\"t\x01\",\"sender\":\"s\",\"trap_oid\":\"o\"}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"extra\":{\"a\":1}}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"extra\":[1]}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"extra\":-0.5e+3,\"more\":null}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"extra\":1.}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"bindings\":[]}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"bindings\":{}}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"bindings\":[{\"type\":\"x\"}]}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"bindings\":[{\"oid\":\"1\"}]}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"bindings\":[{\"oid\":\"1\",\"x\":1}]"
        "}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"bindings\":[{\"oid\":\"1\"},]}",
        "{\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\",\"bindings\":[1]}",
        "{\"time\":\"t\",\"repeat_of\":\"a\",\"repeats\":3}",
        "{\"time\":\"t\",\"repeat_of\":\"a\"}",
        "{\"time\":\"t\",\"repeat_of\":5,\"repeats\":3}",
        "{\"time\":\"t\",\"repeat_of\":\"a\",\"repeats\":-3}",
        "{\"repeats\":3,\"time\":\"t\",\"sender\":\"s\",\"trap_oid\":\"o\"}",
    };
    lines.insert(lines.end(), odd.begin(), odd.end());
    std::size_t read = 0;
    for (const auto& line : lines) {
        ScannedTrap fast, slow;
        const ScannedLine kind = trell::scan_trap_line(line, &fast);
        const ScannedLine want = parsed(line, &slow);
        if (kind == ScannedLine::Unsure) continue;
        // Counting the lines read keeps the test from passing on Unsure alone: with seven written
        // lines, the final check needs at least 16 readings.
        ++read;
        EXPECT_EQ(fields(kind, fast), fields(want, slow)) << line;
    }
    // Odd lines plain enough to be read are read, and so compared.
    EXPECT_GT(read, written + 8);
}

// Unsure is a failure here. As t is carried from line to line, a member not reset would show: the
// second line has no document, right after one that has.
TEST(TrapLineScan, TheLinesListenWritesAreReadWithoutTheParser) {
    ScannedTrap t;  // reused, as the ingest reuses it
    for (const auto& line : written_lines()) {
        ScannedTrap slow;
        const ScannedLine kind = trell::scan_trap_line(line, &t);
        EXPECT_NE(kind, ScannedLine::Unsure) << line;
        // parsed() fills slow while the arguments are evaluated and fields() takes slow by
        // reference, so it sees the filled record in whatever order they are evaluated.
        EXPECT_EQ(fields(kind, t), fields(parsed(line, &slow), slow)) << line;
    }
}

}  // namespace
