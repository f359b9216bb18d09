// trell prune: retiring old documents, index lines and trap log lines from
// a store by the retention policy (store_prune.h).
#ifndef TRELL_INSPECT_PRUNE_COMMAND_H
#define TRELL_INSPECT_PRUNE_COMMAND_H

#include <string>

namespace CLI {
class App;
}

namespace trell {

struct PruneOptions {
    unsigned keep_days = 0;  // --keep-days N: documents of the last N days stay
    unsigned keep_last = 1;  // --keep-last K: the newest K of each target stay
    bool dry_run = false;    // --dry-run: count only
    bool compact = false;    // --compact: rewrite the JSON-lines files without what is pruned
};

// Adds the prune command and its options to `app` (their values go to
// *options); the command's subcommand.
CLI::App* setup_prune(CLI::App* app, PruneOptions* options);

// Prunes `store` by `options`: one summary line on standard output, each
// failure a line on standard error.  0, or 1 when anything failed.
int run_prune(const PruneOptions& options, const std::string& store);

}  // namespace trell

#endif
