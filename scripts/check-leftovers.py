"""Fails when a process started by this test run is still running.

`make test` gives every process it starts the environment variable
VORLAN_TEST_RUN with a value of its own; the processes that carry it and
are an agent (snmpsimd, snmpd, snmptrapd, our own test agent), trell or the
Prometheus server of the metrics tests are
what the tests left behind.  Other test runs on the same machine carry
another value and are left alone.  Found ones are listed, killed, and the
exit code is 1.

check-leftovers.py [--wait SECONDS]
"""
import os
import signal
import sys
import time

NAMES = {"snmpsimd", "snmpd", "snmptrapd", "trell", "prometheus", "agents.py", "toobig_agent.py"}


def leftovers(marker):
    found = []
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            with open("/proc/%s/stat" % entry) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue  # gone, or not ours to read
        if state == "Z" or ("VORLAN_TEST_RUN=" + marker).encode() not in env or not argv:
            continue
        # A program, or a script run by an interpreter.
        names = {os.path.basename(a) for a in argv[:2]}
        if names & NAMES:
            found.append((int(entry), " ".join(argv)))
    return found


def main(argv):
    marker = os.environ.get("VORLAN_TEST_RUN")
    if not marker:
        print("check-leftovers: VORLAN_TEST_RUN is not set; nothing to check", file=sys.stderr)
        return 0
    wait = float(argv[argv.index("--wait") + 1]) if "--wait" in argv else 5.0
    deadline = time.monotonic() + wait
    found = leftovers(marker)
    while found and time.monotonic() < deadline:
        time.sleep(0.2)  # an agent may still be on its way out
        found = leftovers(marker)
    if not found:
        print("check-leftovers: no test process is left running", file=sys.stderr)
        return 0
    for pid, cmd in found:
        print("check-leftovers: still running: %d %s" % (pid, cmd), file=sys.stderr)
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
