// trell reindex: the store's catalogue made again from index.jsonl,
// traps.jsonl and runs.jsonl, in one transaction.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "platform/store/catalogue/store_catalogue.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"

namespace trell {

// A failure to open or to rebuild ends the command before anything is counted or printed as a
// summary.
int run_reindex(const std::string& store) {
    StoreCatalogue catalogue(store);
    std::string error;
    CatchUpResult read;
    if (!catalogue.open(&error, false) || !catalogue.rebuild(&error, &read)) {
        complain(error);
        return kExitFailed;
    }
    // Opened after the rebuild, so the document, target and trap counts are those of the new
    // catalogue, while the line counts in the summary are what the rebuild read.
    CatalogueReader reader(catalogue);
    std::size_t documents = 0, traps = 0, targets = 0;
    if (!reader.ok(&error) || !reader.counts(&documents, &traps, &targets)) {
        complain(error.empty() ? "cannot count the catalogue " + catalogue.uri() : error);
        return kExitFailed;
    }
    std::printf(
        "reindexed %s: %zu documents of %zu targets and %zu traps, from %zu index lines "
        "and %zu trap-log lines\n",
        store.c_str(), documents, targets, traps, read.index_lines, read.trap_lines);
    // These messages do not hold back the summary, which is already printed; either one still
    // turns the exit code into a failure.
    for (const std::string& why : {catalogue.index_error(), catalogue.traps_error()})
        if (!why.empty()) complain(why);
    return catalogue.index_error().empty() && catalogue.traps_error().empty() ? kExitOk
                                                                              : kExitFailed;
}

CLI::App* setup_reindex(CLI::App& app, CommandRun& run) {
    auto* reindex = app.add_subcommand(
        "reindex", "make the store's catalogue again from index.jsonl, traps.jsonl and runs.jsonl");
    reindex->fallthrough();
    // `run` is captured by reference and must outlive the action; the store is asked for when the
    // action runs, not during this setup.
    run.bind(reindex, [&run] { return run_reindex(run.store()); });
    return reindex;
}

}  // namespace trell
