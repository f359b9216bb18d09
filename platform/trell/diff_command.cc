// trell diff OLD NEW: two documents of one controller compared block by
// block, rows matched by their index attributes.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/trell/commands.h"
#include "platform/trell/document.h"
#include "platform/trell/store_index.h"

namespace trell {

namespace {

const std::string kNone = "(none)";

const std::string* find(const Attributes& attrs, const std::string& name) {
    for (const auto& a : attrs)
        if (a.first == name) return &a.second;
    return nullptr;
}

// Lines "<where>: ATTR: old → new" for every attribute that differs.
void compare_attributes(const std::string& where, const Attributes& old_attrs,
                        const Attributes& new_attrs, std::vector<std::string>* out) {
    for (const auto& [name, value] : old_attrs) {
        const std::string* other = find(new_attrs, name);
        if (other == nullptr || *other != value)
            out->push_back("~ " + where + ": " + name + ": " + value + " \u2192 " +
                           (other == nullptr ? kNone : *other));
    }
    for (const auto& [name, value] : new_attrs) {
        if (find(old_attrs, name) == nullptr)
            out->push_back("~ " + where + ": " + name + ": " + kNone + " \u2192 " + value);
    }
}

// Rows by key; a key seen again gets "#2", "#3".
std::vector<std::pair<std::string, const Row*>> keyed(const Block* b) {
    std::vector<std::pair<std::string, const Row*>> out;
    if (b == nullptr) return out;
    std::map<std::string, int> seen;
    for (const auto& r : b->rows) {
        std::string k = r.key();
        const int n = ++seen[k];
        if (n > 1) k += " #" + std::to_string(n);
        out.emplace_back(k, &r);
    }
    return out;
}

const Row* row_of(const std::vector<std::pair<std::string, const Row*>>& rows,
                  const std::string& key) {
    for (const auto& [k, r] : rows)
        if (k == key) return r;
    return nullptr;
}

std::string status_of(const Block* b) {
    if (b == nullptr) return "absent";
    if (b->failed) return "failed";
    if (b->incomplete) return "cut short";
    return "complete";
}

std::vector<std::string> differences(const Document& a, const Document& b) {
    std::vector<std::string> out;
    compare_attributes(a.root, a.own, b.own, &out);
    std::vector<std::string> names;
    for (const auto* d : {&a, &b})
        for (const auto& blk : d->blocks)
            if (std::find(names.begin(), names.end(), blk.name) == names.end())
                names.push_back(blk.name);
    auto block = [](const Document& d, const std::string& name) -> const Block* {
        for (const auto& blk : d.blocks)
            if (blk.name == name) return &blk;
        return nullptr;
    };
    for (const auto& name : names) {
        const Block* ob = block(a, name);
        const Block* nb = block(b, name);
        if (status_of(ob) != status_of(nb))
            out.push_back("~ " + name + ": " + status_of(ob) + " \u2192 " + status_of(nb));
        if (ob != nullptr && nb != nullptr) compare_attributes(name, ob->own, nb->own, &out);
        const auto old_rows = keyed(ob), new_rows = keyed(nb);
        for (const auto& [k, r] : old_rows) {
            const Row* other = row_of(new_rows, k);
            if (other == nullptr) {
                out.push_back("- " + name + ": " + k);
            } else {
                compare_attributes(name + ": " + k, r->values, other->values, &out);
            }
        }
        for (const auto& [k, r] : new_rows) {
            if (row_of(old_rows, k) == nullptr) out.push_back("+ " + name + ": " + k);
        }
    }
    return out;
}

// 0 equal, 1 different, 2 trouble; the differences on standard output.
int diff_files(const std::string& old_path, const std::string& new_path, bool headings) {
    Document a, b;
    std::string error;
    if (!read_document(old_path, &a, &error) || !read_document(new_path, &b, &error)) {
        complain(error);
        return kExitUsage;
    }
    if (a.root != b.root) {
        complain("not documents of one kind: " + old_path + " is " + a.root + ", " + new_path +
                 " is " + b.root);
        return kExitUsage;
    }
    const auto lines = differences(a, b);
    if (headings && !lines.empty())
        std::printf("--- %s\n+++ %s\n", old_path.c_str(), new_path.c_str());
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
    return lines.empty() ? kExitOk : kExitFailed;
}

}  // namespace

int run_diff(const std::vector<std::string>& paths, const std::string& latest,
             const std::string& store) {
    if (latest.empty()) return diff_files(paths[0], paths[1], false);
    std::vector<IndexEntry> entries;
    std::string error;
    if (!read_store_index(store, &entries, &error)) {
        complain(error);
        return kExitUsage;
    }
    // The two newest documents of each controller (tag), in index order.
    std::vector<std::string> tags;
    std::map<std::string, std::vector<const IndexEntry*>> by_tag;
    for (const auto& e : entries) {
        if (e.name != latest && !(e.name.empty() && e.agent == latest)) continue;
        if (by_tag.find(e.tag) == by_tag.end()) tags.push_back(e.tag);
        by_tag[e.tag].push_back(&e);
    }
    if (tags.empty()) {
        complain("no document of " + latest + " in " + store + "/index.jsonl");
        return kExitUsage;
    }
    int result = kExitOk;
    bool compared = false;
    for (const auto& tag : tags) {
        const auto& list = by_tag[tag];
        if (list.size() < 2) {
            complain(latest + (tag.empty() ? "" : " " + tag) +
                     ": only one document, nothing to "
                     "compare");
            continue;
        }
        compared = true;
        const int r = diff_files(store + "/" + list[list.size() - 2]->path,
                                 store + "/" + list.back()->path, true);
        if (r == kExitUsage) return r;
        if (r == kExitFailed) result = kExitFailed;
    }
    return compared ? result : kExitUsage;
}

}  // namespace trell
