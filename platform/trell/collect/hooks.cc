#include "platform/trell/collect/hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>

extern char** environ;

namespace trell {

namespace {

using Clock = std::chrono::steady_clock;

// trell's environment with `extra` set in it.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::set<std::string> replaced;
    for (const auto& e : extra) replaced.insert(e.first);
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        if (replaced.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Blocks SIGPIPE on the calling thread while it lives, so that writing to
// a command that has stopped reading fails with EPIPE instead of ending
// trell; a SIGPIPE raised meanwhile is taken away before it is unblocked.
class NoSigpipe {
  public:
    NoSigpipe() {
        sigemptyset(&_pipe);
        sigaddset(&_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
    }
    ~NoSigpipe() {
        if (sigismember(&_old, SIGPIPE) == 0) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec none{0, 0};
                sigtimedwait(&_pipe, nullptr, &none);
            }
        }
        pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }

  private:
    sigset_t _pipe, _old;
};

int milliseconds_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000000));
}

}  // namespace

bool parse_hook_command(const std::string& text, HookCommand* command, std::string* error) {
    command->text = text;
    command->argv.clear();
    if (text.empty()) return true;
    wordexp_t words{};
    const int r = wordexp(text.c_str(), &words, WRDE_NOCMD | WRDE_UNDEF);
    if (r != 0) {
        if (r == WRDE_NOSPACE) wordfree(&words);
        switch (r) {
            case WRDE_BADCHAR:
                *error =
                    "has one of | & ; < > ( ) { } or a line end outside quotes: give a "
                    "program and its arguments (a pipeline goes in a script)";
                break;
            case WRDE_CMDSUB:
                *error = "would run a command ($(...) or `...`)";
                break;
            case WRDE_BADVAL:
                *error = "names a variable that is not set";
                break;
            case WRDE_SYNTAX:
                *error = "has a quote that is not closed";
                break;
            default:
                *error = "cannot be split into words";
                break;
        }
        *error = text + ": " + *error;
        return false;
    }
    for (std::size_t i = 0; i < words.we_wordc; ++i) command->argv.push_back(words.we_wordv[i]);
    wordfree(&words);
    if (command->argv.empty()) {
        *error = text + ": names no program";
        return false;
    }
    return true;
}

namespace {

// Starts `command` with `environment` in a process group of its own, its
// standard input the read end of a pipe whose write end (non-blocking) is
// *input, its standard output trell's standard error.  False with
// *error (the program's name and why) when it cannot be started.
bool spawn_hook(const HookCommand& command,
                const std::vector<std::pair<std::string, std::string>>& environment, pid_t* pid,
                int* input, std::string* error) {
    std::vector<std::string> argv_texts = command.argv;
    std::vector<std::string> env_texts = environment_with(environment);
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<char*> envp = pointers_to(env_texts);

    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // Its standard output on trell's standard error: trell's own standard
    // output is the list of committed documents.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const int err = posix_spawnp(pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    if (err != 0) {
        close(in[1]);
        *error = command.argv[0] + ": " + std::strerror(err);
        return false;
    }
    *input = in[1];
    return true;
}

// Writes run.input to `input` as the hook `pid` reads it, until it ends,
// its timeout passes or run.stop() says so (result->timed_out,
// result->stopped).  True when it ended and was reaped, with *status.
bool wait_for_hook(pid_t pid, int input, const HookRun& run, int* status, HookResult* result) {
    // Told of its end through a descriptor where the kernel has them, else
    // by asking often.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(run.timeout, 0.0)));
    std::size_t written = 0;
    if (run.input.empty()) {
        close(input);
        input = -1;
    }
    bool reaped = false;
    for (;;) {
        const pid_t w = waitpid(pid, status, WNOHANG);
        if (w == pid) {
            reaped = true;
            break;
        }
        if (Clock::now() >= deadline) {
            result->timed_out = true;
            break;
        }
        if (run.stop && run.stop()) {
            result->stopped = true;
            break;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
        const nfds_t input_slot = n;
        if (input >= 0) fds[n++] = {input, POLLOUT, 0};
        int wait_ms = milliseconds_until(deadline);
        if (pidfd < 0) wait_ms = std::min(wait_ms, 20);
        if (run.stop) wait_ms = std::min(wait_ms, 100);
        if (poll(fds, n, wait_ms) < 0 && errno != EINTR) wait_ms = 0;
        if (input >= 0 && (fds[input_slot].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t k = write(input, run.input.data() + written, run.input.size() - written);
            if (k > 0) written += static_cast<std::size_t>(k);
            // All written, or the command stopped reading (EPIPE).
            if (written == run.input.size() || (k < 0 && errno != EAGAIN && errno != EINTR)) {
                close(input);
                input = -1;
            }
        }
    }
    if (input >= 0) close(input);
    if (pidfd >= 0) close(pidfd);
    return reaped;
}

}  // namespace

HookResult run_hook(const HookCommand& command, const HookRun& run) {
    HookResult result;
    if (command.argv.empty()) {
        result.start_error = "no command";
        return result;
    }
    // While it runs: writing to a hook that stopped reading fails with
    // EPIPE (the hook itself starts with no signal blocked).
    const NoSigpipe no_sigpipe;
    pid_t pid = -1;
    int input = -1;
    if (!spawn_hook(command, run.environment, &pid, &input, &result.start_error)) return result;
    result.started = true;
    int status = 0;
    const bool reaped = wait_for_hook(pid, input, run, &status, &result);
    if (!reaped) {
        kill(-pid, SIGKILL);  // the whole group: what it started too
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status) && reaped) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string hook_failure(const HookResult& r, double timeout) {
    if (!r.started) return "cannot run " + r.start_error;
    std::ostringstream out;
    if (r.timed_out) {
        out << "killed at its timeout of " << timeout << " s";
    } else if (r.stopped) {
        out << "killed: trell was stopped";
    } else if (!r.exited) {
        out << "killed by signal " << r.signal;
        const char* name = sigabbrev_np(r.signal);
        if (name != nullptr) out << " (SIG" << name << ")";
    } else if (r.status != 0) {
        out << "exited with status " << r.status;
    }
    return out.str();
}

}  // namespace trell
