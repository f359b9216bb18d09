/*
 * Defines the prune subcommand, runs it against the store and reports the outcome in one line.
 * Parsing fills a PruneOptions, which run_prune turns into a policy for prune_store; the counts
 * that come back make up the summary. The options must outlive the parse, because CLI11 writes
 * into them and the bound function reads them afterwards.
 */
#include "platform/trell/inspect/prune_command.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/store/store_prune.h"
#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"

namespace trell {

namespace {

constexpr unsigned kMostDays = 36500;
constexpr unsigned kMostKept = 1000000;

// A whole number from `low` to `high`, named so in the message.
CLI::Validator count_from(unsigned low, unsigned high) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& text) -> std::string {
            // At most nine digits are accepted before converting, so stoul cannot overflow:
            // 999999999 fits even in 32 bits. Signs, spaces and empty text fail the digit test.
            const bool digits = !text.empty() && text.size() <= 9 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            const unsigned long v = digits ? std::stoul(text) : 0;
            if (!digits || v < low || v > high) {
                return "must be a whole number from " + range + ", not " + text;
            }
            return std::string();
        },
        range);
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

CLI::App* setup_prune(CLI::App* app, PruneOptions* options) {
    auto* prune = app->add_subcommand(
        "prune",
        "remove documents, index lines, trap log lines and run lines older than the retention "
        "policy; the newest document and the newest run of each target stay");
    // Options that prune itself does not know are passed up to the parent command.
    prune->fallthrough();
    prune
        ->add_option("--keep-days", options->keep_days,
                     "keep what was collected or received in the last N days ([prune] "
                     "keep-days in trell.conf)")
        ->type_name("N")
        ->required()
        ->check(count_from(0, kMostDays));
    prune
        ->add_option("--keep-last", options->keep_last,
                     "keep the newest K documents of each target and tag whatever their age "
                     "(default 1)")
        ->type_name("K")
        ->check(count_from(1, kMostKept));
    // Not configurable, so a config file cannot switch it on; the same holds for --compact.
    prune->add_flag("--dry-run", options->dry_run, "say what would be removed and change nothing")
        ->configurable(false);
    prune
        ->add_flag(
            "--compact", options->compact,
            "rewrite index.jsonl, traps.jsonl and runs.jsonl without the lines pruned now or "
            "before "
            "(done anyway once half of a file's lines are)")
        ->configurable(false);
    return prune;
}

int run_prune(const PruneOptions& options, const std::string& store) {
    PrunePolicy policy;
    // 0 days puts the cutoff at the present moment. The upper limit of 36500 days is about 3.2e18
    // nanoseconds, which still fits a signed 64-bit count.
    policy.cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * options.keep_days;
    policy.keep_last = options.keep_last;
    policy.dry_run = options.dry_run;
    policy.compact = options.compact;
    PruneResult r;
    const bool ok = prune_store(store, policy, &r);
    // Failures are reported first, and the summary still follows with what was done; only the exit
    // code depends on `ok`.
    for (const auto& failure : r.failures) complain(failure);
    std::string line = options.dry_run ? "would remove " : "removed ";
    line += plural(r.documents, "document", "documents") + " (" + std::to_string(r.unindexed) +
            " not indexed), " + plural(r.index_lines, "index line", "index lines") + ", " +
            plural(r.trap_lines, "trap line", "trap lines") + ", " +
            plural(r.run_lines, "run line", "run lines") + "; kept " +
            plural(r.kept, "document", "documents") + " (" + std::to_string(r.kept_old) +
            " older than " + plural(options.keep_days, "day", "days") +
            " as the newest of their target); left " + plural(r.left, "file", "files") +
            " trell did not make";
    if (!r.compacted.empty()) {
        line += "; compacted";
        // Joins the names as a sentence would: "a", "a and b", "a, b and c".
        for (std::size_t i = 0; i < r.compacted.size(); ++i)
            line += (i == 0 ? " " : i + 1 == r.compacted.size() ? " and " : ", ") + r.compacted[i];
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return ok ? kExitOk : kExitFailed;
}

CLI::App* setup_prune(CLI::App& app, CommandRun& run) {
    // Shared with the bound function, which keeps the options alive after this setup returns. The
    // store is asked for only when that function runs, not here.
    auto options = std::make_shared<PruneOptions>();
    auto* prune = setup_prune(&app, options.get());
    run.bind(prune, [options, &run]() -> int { return run_prune(*options, run.store()); });
    return prune;
}

}  // namespace trell
