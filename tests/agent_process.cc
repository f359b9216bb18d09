#include "tests/agent_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace testing_support {

namespace {

// Process groups of the agents still running, killed at exit whatever way
// the test program leaves through exit().
std::mutex g_mutex;
std::set<pid_t>* g_groups = nullptr;

void kill_groups_at_exit() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_groups == nullptr) return;
    for (pid_t g : *g_groups) kill(-g, SIGKILL);
}

void remember(pid_t group) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_groups == nullptr) {
        g_groups = new std::set<pid_t>;
        std::atexit(kill_groups_at_exit);
    }
    g_groups->insert(group);
}

void forget(pid_t group) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_groups != nullptr) g_groups->erase(group);
}

}  // namespace

AgentProcess::AgentProcess(const std::vector<std::string>& args) {
    // Close-on-exec, so that no other agent started later holds these pipes
    // open and keeps this one waiting for the end of its input.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    const pid_t parent = getpid();
    _pid = fork();
    if (_pid == 0) {
        // A process group of its own, which the agent joins too, and a
        // signal when the test dies: agents.py then stops its agent.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<std::string> all = {"python3", TRELL_AGENTS_SCRIPT};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execvp("python3", argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (_pid < 0) {
        close(in[1]);
        close(out[0]);
        return;
    }
    setpgid(_pid, _pid);  // also here, so that it holds before the child runs
    remember(_pid);
    _stdin = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[256];
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        _peer = line;
        while (!_peer.empty() && (_peer.back() == '\n' || _peer.back() == '\r')) _peer.pop_back();
    }
    if (f != nullptr) std::fclose(f);
}

AgentProcess::~AgentProcess() {
    if (_stdin >= 0) close(_stdin);
    if (_pid <= 0) return;
    // The end of its input makes agents.py stop its agent; whatever of the
    // group is left after that is killed.
    int status = 0;
    bool done = false;
    for (int i = 0; i < 100 && !done; ++i) {
        done = waitpid(_pid, &status, WNOHANG) == _pid;
        if (!done) usleep(50000);
    }
    kill(-_pid, SIGKILL);
    if (!done) waitpid(_pid, &status, 0);
    forget(_pid);
}

}  // namespace testing_support
