// A real SNMP agent for one test group, run by scripts/agents.py.
#ifndef VORLAN_TESTS_AGENT_PROCESS_H
#define VORLAN_TESTS_AGENT_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// Starts `python3 agents.py ARGS...` and reads the peer name it prints once
// the agent answers.  The agent stops when this object goes, also when a
// test fails: closing the pipe ends it, and its process group is killed.
// It runs in a process group of its own that is killed at exit too, and
// agents.py stops it when this process dies in any other way.
class AgentProcess {
  public:
    explicit AgentProcess(const std::vector<std::string>& args);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // The peer name ("127.0.0.1:PORT"), empty when the agent did not start.
    const std::string& peer() const { return _peer; }

  private:
    pid_t _pid = -1;
    int _stdin = -1;
    std::string _peer;
};

}  // namespace testing_support

#endif
