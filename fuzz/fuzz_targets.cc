// The fleet's target list (platform/trell/collect/targets.cc).
//
// Input: one octet choosing a shard count (1 to 8), then the text of a
// target list.  Checks: parsing never throws; a refused list names a line
// that is in the text, in one line of error, and leaves the caller's list as
// it was; every accepted target has a non-empty agent without NUL, '=',
// '#' or white space, a line number in the text and after the one before,
// and a shard key of its own; the targets written back one a line parse to
// the same targets; every target is in exactly one shard.
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/trell/collect/targets.h"

namespace {

using fuzz_support::fail;

// The lines of `text` as the parser counts them: split at LF, a last line
// without LF counted, none after a final LF.
std::size_t line_count(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += c == '\n';
    if (!text.empty() && text.back() != '\n') ++n;
    return n;
}

bool has_blank(const std::string& s) {
    for (const unsigned char c : s)
        if (std::isspace(c)) return true;
    return false;
}

std::string describe(const trell::Target& t) {
    return "line " + std::to_string(t.line) + ": [" + t.agent + "] name [" + t.name +
           "] community-file [" + t.community_file + "]";
}

std::string written_back(const std::vector<trell::Target>& targets) {
    std::string out;
    for (const auto& t : targets) {
        out += t.agent;
        if (!t.name.empty()) out += " name=" + t.name;
        if (!t.community_file.empty()) out += " community-file=" + t.community_file;
        out += '\n';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned shards = 1u + data[0] % 8u;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t lines = line_count(text);

    const trell::Target sentinel{"before", "", "", 99, ""};
    std::vector<trell::Target> targets = {sentinel};
    std::string error;
    if (!trell::parse_targets(text, &targets, &error)) {
        if (error.rfind("line ", 0) != 0) fail("an error that names no line", error);
        std::size_t digits = 0;
        while (5 + digits < error.size() &&
               std::isdigit(static_cast<unsigned char>(error[5 + digits])))
            ++digits;
        if (digits == 0 || digits > 9 || error.compare(5 + digits, 2, ": ") != 0)
            fail("an error that names no line", error);
        const unsigned long number = std::stoul(error.substr(5, digits));
        if (number < 1 || number > lines)
            fail("an error names a line the text does not have",
                 error + " (" + std::to_string(lines) + " lines)");
        if (error.find('\n') != std::string::npos) fail("an error of more than one line", error);
        if (targets.size() != 1 || targets[0].agent != sentinel.agent)
            fail("a refused list changed the caller's list", error);
        return 0;
    }

    std::set<std::string> keys;
    int last_line = 0;
    for (const auto& t : targets) {
        if (t.agent.empty()) fail("a target without an agent", describe(t));
        if (t.agent.find('\0') != std::string::npos) fail("a NUL in an agent", describe(t));
        if (t.agent.find_first_of("=#") != std::string::npos || has_blank(t.agent))
            fail("an agent with '=', '#' or white space", describe(t));
        for (const std::string* field : {&t.name, &t.community_file}) {
            if (field->find('#') != std::string::npos || has_blank(*field))
                fail("a field with '#' or white space", describe(t));
        }
        if (t.line <= last_line || static_cast<std::size_t>(t.line) > lines)
            fail("a line number out of order or past the text",
                 describe(t) + " (" + std::to_string(lines) + " lines)");
        last_line = t.line;
        if (!keys.insert(trell::shard_key(t)).second) fail("a shard key given twice", describe(t));
    }

    // Written back one a line, the list reads the same.
    std::vector<trell::Target> again;
    if (!trell::parse_targets(written_back(targets), &again, &error))
        fail("the list written back is refused", error + "\n" + written_back(targets));
    if (again.size() != targets.size()) fail("the list written back has another length");
    for (std::size_t i = 0; i < again.size(); ++i) {
        const auto& a = targets[i];
        const auto& b = again[i];
        if (a.agent != b.agent || a.name != b.name || a.community_file != b.community_file ||
            b.line != static_cast<int>(i) + 1)
            fail("the list written back reads otherwise", describe(a) + " / " + describe(b));
    }

    // Every target in exactly one shard, the one its key hashes to.
    std::multiset<std::string> placed;
    for (unsigned i = 0; i < shards; ++i) {
        unsigned index = 0, count = 0;
        if (!trell::parse_shard(std::to_string(i) + "/" + std::to_string(shards), &index, &count) ||
            index != i || count != shards)
            fail("a shard text is refused", std::to_string(i) + "/" + std::to_string(shards));
        for (const auto& t : trell::shard_of(targets, i, shards)) {
            if (trell::fnv1a64(trell::shard_key(t)) % shards != i)
                fail("a target in a shard its key does not hash to", describe(t));
            placed.insert(trell::shard_key(t));
        }
    }
    if (placed.size() != targets.size()) fail("a target in no shard or in two");
    return 0;
}
