// trell diff OLD NEW: two documents of one controller compared block by
// block, rows matched by their index attributes.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/document.h"
#include "platform/trell/store_index.h"

namespace trell {

namespace {

// 0 equal, 1 different, 2 trouble; the differences on standard output.
int diff_files(const std::string& old_path, const std::string& new_path, bool headings) {
    Document a, b;
    std::string error;
    if (!read_documents(old_path, &a, new_path, &b, &error)) {
        complain(error);
        return kExitUsage;
    }
    // Documents with different roots, such as QOR_ARRAY and QOR_SW, end as trouble, not as a long
    // list of unrelated differences.
    if (a.root != b.root) {
        complain("not documents of one kind: " + old_path + " is " + a.root + ", " + new_path +
                 " is " + b.root);
        return kExitUsage;
    }
    const auto lines = document_differences(a, b);
    if (headings && !lines.empty())
        std::printf("--- %s\n+++ %s\n", old_path.c_str(), new_path.c_str());
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
    return lines.empty() ? kExitOk : kExitFailed;
}

}  // namespace

// With `latest` empty, `paths` must hold two elements, since they are indexed unchecked; the
// callback in setup_diff tests this before it calls.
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
    // The lists point into `entries`, which must not grow or be reordered while they are in use.
    std::map<std::string, std::vector<const IndexEntry*>> by_tag;
    for (const auto& e : entries) {
        // The agent counts only for an entry without a name: one with name "a1" and agent "h1" is
        // found by "a1", not by "h1".
        if (e.name != latest && !(e.name.empty() && e.agent == latest)) continue;
        // The map sorts its keys, so `tags` keeps the order in which the index first mentions each
        // controller.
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
        // Trouble ends the run at once, with the differences of earlier controllers already
        // printed; a plain difference is remembered, and a later equal pair does not reset it.
        if (r == kExitUsage) return r;
        if (r == kExitFailed) result = kExitFailed;
    }
    // When no controller had two documents nothing was compared, and 0 would claim equality.
    return compared ? result : kExitUsage;
}

CLI::App* setup_diff(CLI::App& app, CommandRun& run) {
    struct Options {
        std::vector<std::string> paths;
        std::string latest;
    };
    // CLI11 fills these fields during parsing, after this function has returned, so the callback's
    // copy of the shared pointer keeps them alive; `run` is captured by reference and must outlive
    // the callback.
    auto options = std::make_shared<Options>();
    auto* diff = app.add_subcommand("diff", "compare two documents of one controller");
    diff->fallthrough();
    auto* diff_docs = diff->add_option("OLD NEW", options->paths, "the documents")->expected(2);
    diff->add_option("--latest", options->latest,
                     "the two newest documents of each controller of the array NAME (its "
                     "name or agent) in the store's index")
        ->type_name("NAME")
        ->excludes(diff_docs);
    run.bind(diff, [options, &run]() -> int {
        // The parser already refuses OLD NEW together with --latest; this catches a call that
        // gives neither.
        if (options->latest.empty() && options->paths.size() != 2) {
            complain("diff needs OLD NEW or --latest NAME (see trell diff --help)");
            return kExitUsage;
        }
        return run_diff(options->paths, options->latest, run.store());
    });
    return diff;
}

}  // namespace trell
