/*
 * Compares pairs of documents and turns the differences into text, for one controller or a whole
 * array. compare_files fills one DocumentDiff; once an ArrayDiff holds those of its controllers,
 * gather_array_wide moves the changes they share into array_wide, and array_diff_text prints both
 * parts. Gathering has to come before counting or printing, or a shared change is told once for
 * each controller.
 */
#include "platform/trell/inspect/array_diff.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace trell {

// Two controllers with the same three changes count 6 before gather_array_wide and 3 after it.
std::size_t ArrayDiff::change_count() const {
    std::size_t n = array_wide.size();
    for (const auto& c : controllers) n += c.changes.size();
    return n;
}

bool compare_files(const std::string& old_path, const std::string& new_path,
                   const AttributeFilter& hidden, DocumentDiff* diff, std::string* error) {
    Document a, b;
    if (!read_documents(old_path, &a, new_path, &b, error)) return false;
    // Checked before *diff is touched, so a failed comparison leaves the caller's diff as it was.
    if (a.root != b.root) {
        *error = "not documents of one kind: " + old_path + " is " + a.root + ", " + new_path +
                 " is " + b.root;
        return false;
    }
    diff->old_path = old_path;
    diff->new_path = new_path;
    diff->changes = compare_documents(a, b, hidden);
    return true;
}

void gather_array_wide(ArrayDiff* diff) {
    auto& controllers = diff->controllers;
    if (controllers.size() < 2) return;
    // Each change as its text, which tells every field of it; counted once
    // a controller.
    std::vector<std::vector<std::string>> texts(controllers.size());
    // The keys are views into `texts`, which must not change from here on.
    std::unordered_map<std::string_view, std::size_t> seen_in;
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        texts[i].reserve(controllers[i].changes.size());
        for (const auto& c : controllers[i].changes) texts[i].push_back(change_text(c));
    }
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        std::unordered_set<std::string_view> own;
        for (const auto& t : texts[i]) {
            // `own` keeps a change repeated within one controller from counting twice, which could
            // pass for a second controller.
            if (own.insert(t).second) ++seen_in[t];
        }
    }
    auto everywhere = [&](const std::string& t) {
        const auto it = seen_in.find(t);
        return it != seen_in.end() && it->second == controllers.size();
    };
    // With controllers holding {x, y}, {x} and {x, z}, x is seen in 3 of 3 and moves to array_wide
    // once, while y and z stay. The first controller supplies the moved copy; the others' copies,
    // and repeats within the first, are dropped.
    std::unordered_set<std::string_view> taken;
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        std::vector<Change> kept;
        for (std::size_t k = 0; k < texts[i].size(); ++k) {
            if (!everywhere(texts[i][k])) {
                kept.push_back(std::move(controllers[i].changes[k]));
            } else if (i == 0 && taken.insert(texts[i][k]).second) {
                diff->array_wide.push_back(std::move(controllers[i].changes[k]));
            }
        }
        controllers[i].changes = std::move(kept);
    }
}

std::string document_diff_text(const DocumentDiff& diff, bool headings) {
    if (diff.changes.empty()) return std::string();
    std::string out;
    if (headings) out = "--- " + diff.old_path + "\n+++ " + diff.new_path + "\n";
    for (const auto& c : conditions_first(diff.changes)) out += change_text(c) + "\n";
    return out;
}

std::string array_diff_text(const ArrayDiff& diff, bool heading) {
    // Tested before the heading is written, so an unchanged array prints nothing at all.
    if (diff.change_count() == 0) return std::string();
    std::string out;
    if (heading) {
        out = "=== " + diff.target;
        if (!diff.agent.empty() && diff.agent != diff.target) out += " (" + diff.agent + ")";
        out += "\n";
    }
    if (!diff.array_wide.empty()) {
        out += "@@ every controller:";
        for (const auto& c : diff.controllers) out += " " + c.tag;
        out += " @@\n";
        for (const auto& c : conditions_first(diff.array_wide)) out += change_text(c) + "\n";
    }
    // The controllers with a condition changed first.
    const auto has_condition = [](const DocumentDiff& d) {
        return std::any_of(d.changes.begin(), d.changes.end(), is_condition_change);
    };
    // Two passes instead of a sort keep the controllers' order within each group. A controller
    // left without changes of its own adds no headings, since document_diff_text gives "" for it.
    for (const bool conditions : {true, false}) {
        for (const auto& c : diff.controllers) {
            if (has_condition(c) == conditions) out += document_diff_text(c, true);
        }
    }
    return out;
}

}  // namespace trell
