// trell help [COMMAND]: the program's help, or one command's.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/trell/command_run.h"
#include "platform/trell/commands.h"

namespace trell {

// The callback runs long after this function returns, so `topic` is shared with it and `commands`
// copied, while `app` is held by reference and must outlive the callback.
CLI::App* setup_help(CLI::App& app, const std::vector<CLI::App*>& commands, CommandRun& run) {
    auto topic = std::make_shared<std::string>();
    auto* help = app.add_subcommand("help", "show the help of a command");
    help->add_option(
            "COMMAND", *topic,
            "info, collect, listen, show, diff, changes, status, prune, serve, consume or reindex")
        ->configurable(false);
    run.bind(help, [&app, commands, topic]() -> int {
        if (topic->empty()) {
            // Goes to the formatter directly: app.help() hands over to the subcommand that was
            // parsed, which here is help itself.
            std::cout << app.get_formatter()->make_help(&app, "trell", CLI::AppFormatMode::Normal);
            return kExitOk;
        }
        // The match is exact, so a shortened or differently cased name ends in the usage error
        // below.
        for (auto* sub : commands) {
            if (sub->get_name() == *topic) {
                std::cout << sub->help("trell");
                return kExitOk;
            }
        }
        complain("no command " + *topic + " (see trell --help)");
        return kExitUsage;
    });
    return help;
}

}  // namespace trell
