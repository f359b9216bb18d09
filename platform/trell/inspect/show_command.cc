// trell show DOC: a document's blocks as aligned tables, or as JSON; or
// one trap of the trap log (OUT/traps.jsonl:LINE).
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"
#include "platform/trell/inspect/document.h"
#include "platform/trell/inspect/trap_line.h"

namespace trell {

namespace {

// Falls back to 100 columns when standard output is no terminal, when the ioctl fails, or when the
// answer is under 20: a width of 80 gives 80, one of 12 gives 100.
std::size_t terminal_width() {
    struct winsize ws {};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20)
        return ws.ws_col;
    return 100;
}

}  // namespace

CLI::App* setup_show(CLI::App& app, CommandRun& run) {
    struct Options {
        std::string path;
        bool json = false;
    };
    // CLI11 writes the parsed values into these fields after this function has returned, so they
    // live on the heap; the action's copy of the pointer keeps them alive.
    auto options = std::make_shared<Options>();
    auto* show = app.add_subcommand("show", "show a document's blocks as tables");
    show->fallthrough();
    show->add_option("DOC", options->path, "the document")->required();
    show->add_flag("--json", options->json, "as JSON: each block a list of rows");
    run.bind(show, [options] { return run_show(options->path, options->json); });
    return show;
}

int run_show(const std::string& path, bool json) {
    std::string error, log, line;
    // Unless a file of that very name exists, "OUT/traps.jsonl:7" gives the log "OUT/traps.jsonl"
    // and the line "7"; an argument that does not split this way is read as a document.
    if (names_trap_line(path, &log, &line)) {
        TrapLine trap;
        if (!read_trap_line(log, line, &trap, &error)) {
            complain(error);
            return kExitFailed;
        }
        print_trap_line(trap, json, stdout);
        return kExitOk;
    }
    Document doc;
    if (!read_document(path, &doc, &error)) {
        complain(error);
        return kExitFailed;
    }
    print_document(doc, json, json ? 0 : terminal_width(), stdout);
    return kExitOk;
}

}  // namespace trell
