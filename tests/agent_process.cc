#include "tests/agent_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace testing_support {

AgentProcess::AgentProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    _pid = fork();
    if (_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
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
    if (_pid > 0) {
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(_pid, &status, WNOHANG) == _pid) return;
            usleep(50000);
        }
        kill(_pid, SIGTERM);
        waitpid(_pid, &status, 0);
    }
}

}  // namespace testing_support
