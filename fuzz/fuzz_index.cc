// The reader of the store's index (platform/store/store_index_reader.cc).
//
// Input: the contents of OUT/index.jsonl.  Checks: the file reads (it is a
// regular file); every complete, non-empty line is either an entry or a
// skipped line, the skipped numbers rising; a last line without its
// newline is left out and said to be; the file gives what the text gives;
// every entry's path is a name inside the store; and an entry written back
// as a line reads back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/store/store_index_reader.h"

namespace {

using fuzz_support::fail;

// The folder the index file is written to, removed at exit (a plain array:
// no destructor runs before the removal).
char g_store[] = "/tmp/fuzz-index-XXXXXX";

void remove_store() {
    unlink((std::string(g_store) + "/index.jsonl").c_str());
    rmdir(g_store);
}

std::string store() {
    static const bool made = [] {
        if (mkdtemp(g_store) == nullptr) fail("cannot make a folder");
        std::atexit(remove_store);
        return true;
    }();
    (void)made;
    return g_store;
}

std::string line_of(const trell::IndexEntry& e) {
    nlohmann::ordered_json j;
    j["path"] = e.path;
    j["kind"] = e.kind;
    j["agent"] = e.agent;
    j["name"] = e.name;
    j["tag"] = e.tag;
    j["collected_at"] = e.collected_at;
    j["duration"] = e.duration;
    j["bytes"] = e.bytes;
    j["sha256"] = e.sha256;
    j["incomplete"] = e.incomplete;
    return j.dump();
}

bool same(const trell::IndexEntry& a, const trell::IndexEntry& b) {
    return a.path == b.path && a.kind == b.kind && a.agent == b.agent && a.name == b.name &&
           a.tag == b.tag && a.collected_at == b.collected_at && a.sha256 == b.sha256 &&
           a.duration == b.duration && a.bytes == b.bytes && a.incomplete == b.incomplete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(store() + "/index.jsonl", std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) fail("cannot write the index");
    }
    std::vector<trell::IndexEntry> entries;
    std::string error;
    trell::IndexSkipped skipped;
    if (!trell::read_store_index(store(), &entries, &error, &skipped)) fail("not read", error);

    std::size_t lines = 0;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        if (end > start) ++lines;
    }
    if (entries.size() + skipped.lines.size() != lines)
        fail("lines neither taken nor skipped", std::to_string(entries.size()) + " + " +
                                                    std::to_string(skipped.lines.size()) +
                                                    " != " + std::to_string(lines));
    for (std::size_t i = 0; i < skipped.lines.size(); ++i) {
        if (skipped.lines[i] == 0 || (i > 0 && skipped.lines[i] <= skipped.lines[i - 1]))
            fail("skipped line numbers out of order");
    }
    const bool cut = !text.empty() && text.back() != '\n';
    if (skipped.cut_short != cut) fail("a line cut short not told");

    trell::IndexSkipped again;
    const auto from_text = trell::parse_store_index(text, &again);
    if (from_text.size() != entries.size() || again.lines != skipped.lines)
        fail("the file and its text differ");

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (!same(e, from_text[i])) fail("the file and its text differ", e.path);
        if (e.path.empty() || e.path[0] == '.' || e.path.find('/') != std::string::npos)
            fail("a path outside the store", e.path);
        trell::IndexSkipped none;
        const auto back = trell::parse_store_index(line_of(e) + "\n", &none);
        if (back.size() != 1 || !same(back[0], e)) fail("an entry does not read back", line_of(e));
    }
    return 0;
}
