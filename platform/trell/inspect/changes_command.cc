// trell changes: every array of the store whose newest documents differ
// from the ones before (or from the ones of a time ago), with the changes.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/catalogue/store_catalogue.h"
#include "platform/store/store_index.h"
#include "platform/trell/cli_validators.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/duration.h"
#include "platform/trell/inspect/diff_json.h"
#include "platform/trell/inspect/history_diff.h"

namespace trell {

// Walks the arrays by name, compares each one's history and reports those that differ. The exit
// status tells the outcome: kExitOk when nothing changed, kExitFailed when something did, and
// kExitUsage for a bad option, an unreadable catalogue or any array that could not be compared.
int run_changes(const ChangesOptions& options) {
    std::optional<double> since;
    if (!options.since.empty()) {
        long long seconds = 0;
        if (!parse_duration(options.since, kSinceBounds, &seconds)) {
            complain("--since must be a DURATION such as 90s, 15m, 24h or 7d, not " +
                     options.since);
            return kExitUsage;
        }
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        // A moment in seconds since the epoch: 15m gives now less 900. Without --since it stays
        // unset, which tells compare_history that no time was asked for.
        since = std::chrono::duration<double>(now).count() - static_cast<double>(seconds);
    }
    std::vector<IndexEntry> entries;
    std::string error;
    if (!catalogued_array_documents(options.store, "", &entries, &error)) {
        complain(error);
        return kExitUsage;
    }
    // With --all the filter is built without the --ignore names, so these are compared as well.
    const AttributeFilter hidden =
        options.all ? AttributeFilter() : AttributeFilter::volatile_ones(options.ignore);
    nlohmann::ordered_json json;
    json["since"] = options.since.empty() ? nlohmann::ordered_json(nullptr)
                                          : nlohmann::ordered_json(options.since);
    json["targets"] = nlohmann::ordered_json::array();
    bool trouble = false;
    std::size_t changed = 0;
    // By name: a fleet's report reads like its target list.
    const auto arrays = arrays_in_index(entries);
    // Pointers into `arrays`, which must stay in place and unchanged while `order` is used.
    std::vector<const ArrayHistory*> order;
    for (const auto& a : arrays) order.push_back(&a);
    std::sort(order.begin(), order.end(),
              [](const ArrayHistory* x, const ArrayHistory* y) { return x->target < y->target; });
    for (const ArrayHistory* array_ptr : order) {
        const ArrayHistory& array = *array_ptr;
        ArrayDiff diff;
        std::vector<std::string> alone;
        if (!compare_history(options.store, array, since, hidden, &diff, &alone, &error)) {
            // One array whose documents are gone does not hide the others.
            complain(array.target + ": " + error);
            trouble = true;
            continue;
        }
        // An unchanged array is left out of the text and the JSON alike.
        if (diff.change_count() == 0) continue;
        if (options.json) {
            json["targets"].push_back(array_diff_json(diff));
        } else {
            // `changed` still counts only the arrays before this one, so a blank line goes between
            // reports and none before the first.
            std::printf("%s%s", changed == 0 ? "" : "\n", array_diff_text(diff, true).c_str());
        }
        ++changed;
    }
    // Printed once after the loop, so the output is a single document, with an empty "targets"
    // when nothing differs.
    if (options.json)
        std::printf(
            "%s\n",
            json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    // Trouble outranks changes: a run that reported differences but could not compare one array
    // still returns kExitUsage.
    if (trouble) return kExitUsage;
    return changed == 0 ? kExitOk : kExitFailed;
}

CLI::App* setup_changes(CLI::App& app, CommandRun& run) {
    // The options below are bound to its fields and written during parsing, after this function
    // has returned; the callback's copy of the pointer keeps it alive.
    auto options = std::make_shared<ChangesOptions>();
    auto* changes = app.add_subcommand(
        "changes", "every array of the store whose newest documents differ from the ones before");
    // Lets options this subcommand does not know go up to the program, so global ones may also
    // follow "changes".
    changes->fallthrough();
    changes
        ->add_option("--since", options->since,
                     "compare with the newest documents collected before DURATION ago (90s, "
                     "15m, 24h, 7d)")
        ->type_name("DURATION")
        ->check(duration());
    changes->add_flag("--json", options->json, "as JSON (see trell(1))");
    changes->add_flag("--all", options->all,
                      "compare every attribute, the volatile ones and those of --ignore too");
    // The store and the ignored names are fetched when the command runs, because the command line
    // is not yet parsed during setup. `run` is held by reference and must outlive the callback.
    run.bind(changes, [options, &run]() -> int {
        options->store = run.store();
        options->ignore = run.globals().ignore;
        return run_changes(*options);
    });
    return changes;
}

}  // namespace trell
