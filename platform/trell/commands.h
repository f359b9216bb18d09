// The commands of the host program: each one's options, its setup on the
// command line (setup_<command>: its subcommand, options and callback, next
// to its code) and what it runs.
#ifndef TRELL_COMMANDS_H
#define TRELL_COMMANDS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/trell/collect/collect_options.h"
#include "platform/trell/module_loader.h"

namespace CLI {
class App;
}  // namespace CLI

namespace trell {

class CommandRun;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModule = 3;

// Prints the module's identity values.
int run_info(const Module& module);

// The commands on the command line.  Each adds its subcommand to `app` with
// its options and binds its callback in `run`, and returns the subcommand.
CLI::App* setup_info(CLI::App& app, CommandRun& run);     // info_command.cc
CLI::App* setup_collect(CLI::App& app, CommandRun& run);  // collect/collect_command.cc
CLI::App* setup_listen(CLI::App& app, CommandRun& run);   // listen/listen_command.cc
CLI::App* setup_show(CLI::App& app, CommandRun& run);     // inspect/show_command.cc
CLI::App* setup_diff(CLI::App& app, CommandRun& run);     // inspect/diff_command.cc
CLI::App* setup_status(CLI::App& app, CommandRun& run);   // collect/status_command.cc
CLI::App* setup_changes(CLI::App& app, CommandRun& run);  // inspect/changes_command.cc
CLI::App* setup_prune(CLI::App& app, CommandRun& run);    // inspect/prune_command.cc
CLI::App* setup_serve(CLI::App& app, CommandRun& run);    // web/serve_command.cc
CLI::App* setup_consume(CLI::App& app, CommandRun& run);  // publish/consume_command.cc
CLI::App* setup_reindex(CLI::App& app, CommandRun& run);  // inspect/reindex_command.cc

// The commands' setups, in the order of trell --help.
using CommandSetup = CLI::App* (*)(CLI::App& app, CommandRun& run);
inline constexpr CommandSetup kCommands[] = {
    setup_info,   setup_collect, setup_listen, setup_show,    setup_diff,    setup_changes,
    setup_status, setup_prune,   setup_serve,  setup_consume, setup_reindex,
};

// help COMMAND: the help of one of `commands`, or the program's.
CLI::App* setup_help(CLI::App& app, const std::vector<CLI::App*>& commands,
                     CommandRun& run);  // help_command.cc

// Runs one configuration request, a run of one target (collection.h).  Prints each committed path
// on standard output as it is committed, the reasons of a failure and a summary on standard error.
int run_collect(const Module& module, const CollectOptions& options);

// Collects every target of options.targets_file (see targets.h), `jobs` at
// once; a table of the results on standard error, and as JSON in
// options.summary_json.  0 only when every target succeeded, or with
// options.allow_partial when at least one did (the failed ones are then
// warnings, not errors).
int run_fleet(const Module& module, const CollectOptions& options);

// Prints the targets of options.targets_file that options.shard keeps, one
// a line, without collecting.
int run_list_targets(const CollectOptions& options);

// trell show DOC: each block of a document as a table, or as JSON.
int run_show(const std::string& path, bool json);

struct DiffOptions {
    std::vector<std::string> paths;   // OLD NEW
    std::string latest;               // --latest NAME, else ""
    std::string store;                // where the index is
    bool json = false;                // --json
    bool all = false;                 // --all: no attribute hidden
    std::vector<std::string> ignore;  // --ignore: hidden besides the volatile ones
};

// trell diff OLD NEW, or the two newest documents of each controller of an
// array in the store's index (`latest` its name or agent), the volatile
// attributes hidden unless `all`.  0 equal, 1 different, 2 trouble.
int run_diff(const DiffOptions& options);

struct ChangesOptions {
    std::string store;
    std::string since;  // --since DURATION, else ""
    bool json = false;
    bool all = false;
    std::vector<std::string> ignore;
};

// trell changes: each array of the store's index whose newest documents
// differ from the ones before them (or, with `since`, from the newest ones
// collected before then), with the changes.  0 none, 1 some, 2 trouble.
int run_changes(const ChangesOptions& options);

// trell status: the health of every target in `store` (health.h), as a
// table or JSON on standard output, failing targets first.  0 when every
// target succeeded last and within `max_age`, 1 otherwise (also when the
// state is missing or unreadable, named on standard error).
int run_status(const std::string& store, bool json, std::chrono::seconds max_age);

// trell reindex: the catalogue of `store` made again from its journals;
// prints what it holds.  kExitFailed when it cannot be made or a journal
// cannot be read.
int run_reindex(const std::string& store);

// Prints "trell: <message>" on standard error, an error (trelllog::host_line).
void complain(const std::string& message);

}  // namespace trell

#endif
