/*
 * Turns the text of a store's index.jsonl into entries, checking each line by itself so that one
 * bad line costs only that line. read_store_index loads the file and hands its text to
 * parse_store_index, which splits it at newlines and passes each non-empty line through entry_of,
 * the same check parse_index_line offers for a single line. Numbers of rejected lines gather in an
 * IndexSkipped, which goes to the caller or, when none was passed, into one logged warning.
 */
#include "platform/store/store_index_reader.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "host/log.h"
#include "platform/store/jsonl_file.h"
#include "platform/store/shard_dirs.h"
#include "platform/trelllog/trelllog.h"

namespace trell {

namespace {

// A string field: absent is "", another type makes the line bad.
bool text_field(const nlohmann::json& j, const char* key, std::string* out) {
    const auto it = j.find(key);
    // Absent and null both leave *out untouched, so the "" comes from the fresh entry the caller
    // passes in.
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

// A document's path in the store: one component, not hidden, or a
// document in a shard directory ("traps/2026122211/3f/NAME.xml").
bool store_name(const std::string& path) {
    if (path.find('/') != std::string::npos) return trellcollect::is_document_path(path);
    return !path.empty() && path[0] != '.' && path.find('\0') == std::string::npos;
}

// The entry of one line; false when the line is not an index line.
bool entry_of(const std::string& line, IndexEntry* e) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, so a bad line
    // cannot throw out of the reading loop.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    // The path is in effect required: when absent it stays "", which store_name refuses.
    if (!text_field(j, "path", &e->path) || !store_name(e->path)) return false;
    if (!text_field(j, "kind", &e->kind) || !text_field(j, "agent", &e->agent) ||
        !text_field(j, "name", &e->name) || !text_field(j, "tag", &e->tag) ||
        !text_field(j, "collected_at", &e->collected_at) || !text_field(j, "sha256", &e->sha256))
        return false;
    if (const auto it = j.find("duration"); it != j.end() && !it->is_null()) {
        if (!it->is_number()) return false;
        e->duration = it->get<double>();
    }
    if (const auto it = j.find("bytes"); it != j.end() && !it->is_null()) {
        // Both -1 and 4.0 fail here, since the parser holds neither as an unsigned integer.
        if (!it->is_number_unsigned()) return false;
        e->bytes = it->get<unsigned long long>();
    }
    if (const auto it = j.find("incomplete"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return false;
        e->incomplete = it->get<bool>();
    }
    return true;
}

// "line 3", "lines 3, 7 and 9", "lines 3, 7, 9 and 2 more": the first
// of `count` lines.
std::string line_list(const std::vector<std::size_t>& lines, std::size_t count) {
    constexpr std::size_t kShown = 5;
    std::string out = count == 1 ? "line " : "lines ";
    const std::size_t shown = std::min(lines.size(), kShown);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += i + 1 == shown && count <= kShown ? " and " : ", ";
        out += std::to_string(lines[i]);
    }
    if (count > kShown) out += " and " + std::to_string(count - kShown) + " more";
    return out;
}

}  // namespace

std::string skipped_index_warning(const std::string& index, const std::vector<std::size_t>& first,
                                  std::size_t count) {
    return index + ": skipped " + std::to_string(count) + (count == 1 ? " line" : " lines") +
           " that " + (count == 1 ? "is" : "are") + " not index lines (" + line_list(first, count) +
           ")";
}

// Pass a fresh entry: fields the line lacks keep their old values, and on false the fields read
// before the bad one may already be set.
bool parse_index_line(const std::string& line, IndexEntry* entry) {
    return entry_of(line, entry);
}

std::vector<IndexEntry> parse_store_index(const std::string& text, IndexSkipped* skipped) {
    std::vector<IndexEntry> entries;
    std::size_t start = 0, number = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            skipped->cut_short = true;  // a line cut short
            break;
        }
        ++number;
        const std::string one = text.substr(start, end - start);
        start = end + 1;
        if (one.empty()) continue;
        IndexEntry e;
        if (entry_of(one, &e)) {
            entries.push_back(std::move(e));
        } else {
            skipped->lines.push_back(number);
        }
    }
    return entries;
}

bool read_store_index(const std::string& dir, std::vector<IndexEntry>* entries, std::string* error,
                      IndexSkipped* skipped) {
    const std::string index = dir + "/index.jsonl";
    std::string text;
    const int rc = read_store_file(index, &text, error);
    // Only a positive code is an errno to put into words; for a negative one *error stays as
    // read_store_file left it.
    if (rc > 0) {
        *error = rc == ELOOP ? index + " is a symbolic link; refusing to read through it"
                             : "cannot read " + index + ": " + std::strerror(rc);
    }
    if (rc != 0) return false;
    IndexSkipped own;
    IndexSkipped* out = skipped != nullptr ? skipped : &own;
    *out = IndexSkipped();
    auto read = parse_store_index(text, out);
    // Entries are added after those the caller already holds, and nothing is added when the read
    // fails.
    entries->insert(entries->end(), std::make_move_iterator(read.begin()),
                    std::make_move_iterator(read.end()));
    if (skipped == nullptr && !own.lines.empty()) {
        logMessage(trelllog::kWarningLevel, trelllog::kHostFacility, "trell: %s\n",
                   skipped_index_warning(index, own.lines, own.lines.size()).c_str());
    }
    return true;
}

}  // namespace trell
