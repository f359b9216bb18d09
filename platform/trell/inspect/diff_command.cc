// trell diff OLD NEW: two documents of one controller compared block by
// block, rows matched by their index attributes; or the two newest
// documents of each controller of an array in the store's index.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/store_index.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/inspect/diff_json.h"
#include "platform/trell/inspect/history_diff.h"

namespace trell {

namespace {

// Octets that are not valid UTF-8 come out as U+FFFD, since dump() in its default mode would throw
// on them.
void print(const nlohmann::ordered_json& j) {
    std::printf("%s\n",
                j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

// 0 equal, 1 different, 2 trouble; the differences on standard output.
int diff_files(const DiffOptions& options, const AttributeFilter& hidden) {
    // The order of paths carries the meaning: the first is the old side, the second the new. Both
    // are indexed unchecked, so run_diff must come here only with two paths, which the callback in
    // setup_diff makes sure of.
    DocumentDiff d;
    std::string error;
    if (!compare_files(options.paths[0], options.paths[1], hidden, &d, &error)) {
        complain(error);
        return kExitUsage;
    }
    if (options.json) {
        print(document_diff_json(d, false));
    } else {
        std::fputs(document_diff_text(d, false).c_str(), stdout);
    }
    return d.changes.empty() ? kExitOk : kExitFailed;
}

}  // namespace

int run_diff(const DiffOptions& options) {
    // With --all the filter is left as constructed and options.ignore is not looked at, so --all
    // overrides --ignore.
    const AttributeFilter hidden =
        options.all ? AttributeFilter() : AttributeFilter::volatile_ones(options.ignore);
    if (options.latest.empty()) return diff_files(options, hidden);
    std::vector<IndexEntry> entries;
    std::string error;
    if (!catalogued_array_documents(options.store, options.latest, &entries, &error)) {
        complain(error);
        return kExitUsage;
    }
    // Points into `arrays`, which therefore has to stay alive and unchanged until compare_history
    // has returned.
    const ArrayHistory* array = nullptr;
    const auto arrays = arrays_in_index(entries);
    for (const auto& a : arrays) {
        if (a.target == options.latest) array = &a;
    }
    if (array == nullptr) {
        complain("no array document of " + options.latest + " in " + options.store +
                 "/index.jsonl");
        return kExitUsage;
    }
    ArrayDiff diff;
    std::vector<std::string> alone;
    if (!compare_history(options.store, *array, std::nullopt, hidden, &diff, &alone, &error)) {
        complain(error);
        return kExitUsage;
    }
    // A controller with a single document is only complained about: the others are still compared,
    // and they alone decide the exit status. An empty tag adds no space after the name.
    for (const auto& tag : alone) {
        complain(options.latest + (tag.empty() ? "" : " " + tag) +
                 ": only one document, nothing to compare");
    }
    // With no pair compared the change count would be 0 and read as "equal", so this case leaves
    // with the trouble status before anything is printed.
    if (diff.controllers.empty()) return kExitUsage;
    if (options.json) {
        print(array_diff_json(diff));
    } else {
        std::fputs(array_diff_text(diff, false).c_str(), stdout);
    }
    return diff.change_count() == 0 ? kExitOk : kExitFailed;
}

// The parser fills the options only after this function has returned, so they are held by a
// shared_ptr that the callback copies. `run` is captured by reference and has to outlive the
// parse.
CLI::App* setup_diff(CLI::App& app, CommandRun& run) {
    auto options = std::make_shared<DiffOptions>();
    auto* diff = app.add_subcommand("diff", "compare two documents of one controller");
    // Options this subcommand does not know go up to the parent app, so global ones may also
    // follow "diff".
    diff->fallthrough();
    // "--latest NAME" or "--latest ... NAME": the name may come after the
    // other options (trell diff --latest --all NAME).
    diff->add_option("OLD NEW", options->paths, "the documents (or the NAME of --latest)")
        ->expected(1, 2);
    // The value is optional, so count() tells whether --latest was given at all, and an empty
    // string that it came without a name.
    auto* latest = diff->add_option("--latest", options->latest,
                                    "the two newest documents of each controller of the array "
                                    "NAME (its name or agent) in the store's index")
                       ->type_name("NAME")
                       ->expected(0, 1);
    diff->add_flag("--json", options->json, "as JSON (see trell(1))");
    diff->add_flag("--all", options->all,
                   "compare every attribute, the volatile ones and those of --ignore too");
    run.bind(diff, [options, latest, &run]() -> int {
        // For "--latest --all NAME" the name lands in paths as the only positional and is moved
        // over. Without the clear() the exclusion check below would refuse it.
        if (latest->count() > 0 && options->latest.empty() && options->paths.size() == 1) {
            options->latest = options->paths[0];
            options->paths.clear();
        }
        if (latest->count() > 0 && options->latest.empty()) {
            complain("--latest needs a value (see trell diff --help)");
            return kExitUsage;
        }
        if (!options->latest.empty() && !options->paths.empty()) {
            complain("OLD NEW excludes --latest (see trell diff --help)");
            return kExitUsage;
        }
        // The positional accepts a single value for the sake of --latest, so a lone OLD gets past
        // the parser and is caught only here.
        if (options->latest.empty() && options->paths.size() != 2) {
            complain("diff needs OLD NEW or --latest NAME (see trell diff --help)");
            return kExitUsage;
        }
        // Read when the command runs, because the global options have no parsed values yet during
        // setup.
        options->store = run.store();
        options->ignore = run.globals().ignore;
        return run_diff(*options);
    });
    return diff;
}

}  // namespace trell
