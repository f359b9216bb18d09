// Commands trell runs on an event (a target's documents changed, a target
// failed): split into words once, when configured, and run without a
// shell, with what they are told in their environment and on their
// standard input, for at most a given time.
#ifndef TRELL_COLLECT_HOOKS_H
#define TRELL_COLLECT_HOOKS_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace trell {

// A configured command: its text as given and its words.
struct HookCommand {
    std::string text;
    std::vector<std::string> argv;  // the program first; empty when none is configured
};

// Splits `text` into words as the shell does (quotes, backslashes,
// $VARIABLES of trell's environment, ~), never running a command:
// `...` and $(...) are refused, as are | & ; < > ( ) { } and line ends
// outside quotes, and an unset variable.  False with a one-line *error.
bool parse_hook_command(const std::string& text, HookCommand* command, std::string* error);

struct HookRun {
    // Added to trell's environment (replacing a variable of that name).
    std::vector<std::pair<std::string, std::string>> environment;
    std::string input;    // written to the command's standard input, then closed
    double timeout = 30;  // seconds
    // Asked about ten times a second; true kills the command at once.
    std::function<bool()> stop;
};

struct HookResult {
    bool started = false;
    std::string start_error;  // why it did not start
    bool exited = false;      // exited by itself (else killed)
    int status = 0;           // its exit status when it exited
    int signal = 0;           // the signal that ended it
    bool timed_out = false;   // killed at the timeout
    bool stopped = false;     // killed because `stop` said so

    bool succeeded() const { return started && exited && status == 0; }
};

// Runs `command` in a process group of its own, its standard output and
// error on trell's standard error, and waits for it; kills the whole group
// with SIGKILL at the timeout.  The input is written while the command
// runs; a command that does not read it all is no failure.  Thread-safe.
HookResult run_hook(const HookCommand& command, const HookRun& run);

// What went wrong in a few words ("exited with status 3", "killed at its
// timeout of 30 s", "cannot run /x: No such file or directory"); "" when
// it succeeded.
std::string hook_failure(const HookResult& result, double timeout);

}  // namespace trell

#endif
