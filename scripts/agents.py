"""Real SNMP agents on free loopback ports, for tests and the demo.

snmpsim_agent(recordings) serves a folder of .snmprec files with the agent
simulator; snmpd_agent(objects) serves fixed objects with the native agent.
Both are context managers that wait until the agent answers and always
stop it, also when the body fails.  An agent also dies with the process
that started it: it gets SIGKILL when its parent dies, and a watchdog
process kills it when the parent goes without stopping it (an agent that
changes its user loses the first).
"""
import contextlib
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

LOOPBACK = "127.0.0.1"
_PR_SET_PDEATHSIG = 1

# Waits for a line on standard input: "done" when the agent was stopped;
# the end of input (the parent died) kills the agent PID.
_WATCHDOG = """
import os, signal, sys
line = sys.stdin.readline()
if line.strip() != "done":
    try:
        os.kill(int(sys.argv[1]), signal.SIGKILL)
    except OSError:
        pass
"""


def die_with_parent(sig=signal.SIGKILL):
    """For preexec_fn: the child gets `sig` when its parent dies."""
    def arm():
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
    return arm


def start(cmd, **kwargs):
    """Popen of `cmd` that dies with this process; returns (proc, watchdog)."""
    proc = subprocess.Popen(cmd, preexec_fn=die_with_parent(), **kwargs)
    watchdog = subprocess.Popen([sys.executable, "-c", _WATCHDOG, str(proc.pid)],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, text=True)
    return proc, watchdog


def release(watchdog):
    """Tells the watchdog its agent was stopped."""
    try:
        watchdog.stdin.write("done\n")
        watchdog.stdin.close()
    except (BrokenPipeError, OSError):
        pass
    watchdog.wait()


def free_udp_port(host=LOOPBACK):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _wait_for_agent(peer, community, oid, proc, seconds=30.0, version="2c"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("agent exited with code %s" % proc.returncode)
        r = subprocess.run(["snmpget", "-v" + version, "-c", community, "-t", "0.3", "-r", "0",
                            "-On", peer, oid], capture_output=True, text=True)
        if r.returncode == 0:
            return
        time.sleep(0.2)
    raise RuntimeError("agent at %s did not answer" % peer)


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@contextlib.contextmanager
def _running(cmd, peer, community, oid, env=None):
    """Runs the agent `cmd` until the body ends; waits until `peer` answers."""
    proc, watchdog = start(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        _wait_for_agent(peer, community, oid, proc)
        yield peer
    finally:
        _stop(proc)
        release(watchdog)


@contextlib.contextmanager
def snmpsim_agent(recordings, probe_community="demo", probe_oid=".1.3.6.1.4.1.232.16.1.3.0",
                  port=None, v2c_arch=False):
    """Serves the .snmprec files of folder `recordings` on `port` (a free one
    when None); yields "127.0.0.1:PORT".  With `v2c_arch` the simulator runs
    its older v1/v2c engine (--v2c-arch)."""
    work = tempfile.mkdtemp(prefix="trell-sim-")
    try:
        data = os.path.join(work, "data")
        cache = os.path.join(work, "cache")
        shutil.copytree(recordings, data)
        os.makedirs(cache)
        for d in (work, data, cache):
            os.chmod(d, 0o777)
        for f in os.listdir(data):
            os.chmod(os.path.join(data, f), 0o666)
        port = port or free_udp_port()
        cmd = ["snmpsimd", "--data-dir=" + data, "--cache-dir=" + cache,
               "--agent-udpv4-endpoint=%s:%d" % (LOOPBACK, port),
               "--logging-method=file:" + os.path.join(work, "snmpsimd.log")]
        if v2c_arch:
            cmd.append("--v2c-arch")
        if os.geteuid() == 0:
            cmd += ["--process-user=nobody", "--process-group=nogroup"]
        with _running(cmd, "%s:%d" % (LOOPBACK, port), probe_community, probe_oid) as peer:
            yield peer
    finally:
        shutil.rmtree(work, ignore_errors=True)


@contextlib.contextmanager
def snmpd_agent(objects, community="public", host=LOOPBACK, users=()):
    """Serves `objects` [(oid, type, value)] with snmpd's override directive;
    yields the peer name ("127.0.0.1:PORT" or "udp6:[::1]:PORT").  Each of
    `users` (name, level, createUser's arguments after the name) is an
    SNMPv3 user that may read at `level` (noauth, auth or priv); the agent
    keeps its engine ID and users in its own folder."""
    work = tempfile.mkdtemp(prefix="trell-snmpd-")
    try:
        conf = os.path.join(work, "snmpd.conf")
        with open(conf, "w") as f:
            f.write("rocommunity %s %s\n" % (community, "::1" if ":" in host else host))
            if ":" in host:
                f.write("rocommunity6 %s ::1\n" % community)
            for name, level, arguments in users:
                f.write("createUser %s %s\n" % (name, arguments))
                f.write("rouser %s %s\n" % (name, level))
            for oid, typ, value in objects:
                f.write("override %s %s %s\n" % (oid, typ, value))
        port = free_udp_port(host)
        endpoint = "udp6:[%s]:%d" % (host, port) if ":" in host else "udp:%s:%d" % (host, port)
        env = dict(os.environ, SNMPCONFPATH=work, MIBS="", MIBDIRS=work,
                   SNMP_PERSISTENT_DIR=os.path.join(work, "state"))
        cmd = ["snmpd", "-f", "-C", "-c", conf, "-Lf", os.path.join(work, "snmpd.log"), "-p",
               os.path.join(work, "snmpd.pid"), endpoint]
        peer = endpoint if ":" in host else "%s:%d" % (host, port)
        with _running(cmd, peer, community, ".1.3.6.1.2.1.1.3.0", env) as peer:
            yield peer
    finally:
        shutil.rmtree(work, ignore_errors=True)


@contextlib.contextmanager
def toobig_agent(limit, log_path):
    """Our own agent that answers a GET of more than `limit` bindings with
    tooBig; yields "127.0.0.1:PORT"."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                          "toobig_agent.py")
    port = free_udp_port()
    proc, watchdog = start([sys.executable, script, str(limit), str(port), log_path])
    try:
        peer = "%s:%d" % (LOOPBACK, port)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            r = subprocess.run(["snmpget", "-v2c", "-c", "x", "-t", "0.3", "-r", "0", peer,
                                ".1.3.6.1.2.1.1.1.0"], capture_output=True, text=True)
            if "Timeout" not in r.stderr:  # any answer, tooBig included
                break
            time.sleep(0.1)
        open(log_path, "w").close()
        yield peer
    finally:
        _stop(proc)
        release(watchdog)


@contextlib.contextmanager
def bulk_agent(mode, recordings, log_path, probe_version="2c", upstream=None):
    """Our own agent serving the .snmprec files of folder `recordings` (the
    community names the file), whose GETBULK answers follow `mode` (see
    tests/bulk_agent.py); yields "127.0.0.1:PORT".  With `upstream` (an
    agent's "HOST:PORT") it serves nothing itself but passes every request
    there, changing only that agent's GETBULK answers."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                          "bulk_agent.py")
    files = sorted(os.path.join(recordings, f) for f in os.listdir(recordings)
                   if f.endswith(".snmprec"))
    community = os.path.basename(files[0])[:-len(".snmprec")]
    port = free_udp_port()
    serve = files if upstream is None else ["--upstream", upstream]
    proc, watchdog = start([sys.executable, script, mode, str(port), log_path] + serve)
    try:
        peer = "%s:%d" % (LOOPBACK, port)
        _wait_for_agent(peer, community, ".1.3.6.1.4.1.232.16.1.3.0", proc, seconds=10,
                        version=probe_version)
        open(log_path, "w").close()
        yield peer
    finally:
        _stop(proc)
        release(watchdog)


def main(argv):
    """agents.py snmpd OBJECTS.json [HOST] | snmpsim DIR | toobig N LOGFILE

    Starts the agent, prints its peer name on a line, and keeps it running
    until standard input closes."""
    import json
    # A SIGTERM (also the one sent when the parent dies) stops the agent
    # through the context's clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    kind = argv[1]
    if kind == "snmpd":
        objects = json.load(open(argv[2]))
        ctx = snmpd_agent([tuple(o) for o in objects], host=argv[3] if len(argv) > 3 else LOOPBACK)
    elif kind == "snmpsim":
        ctx = snmpsim_agent(argv[2], probe_community=argv[3] if len(argv) > 3 else "demo")
    elif kind == "toobig":
        ctx = toobig_agent(int(argv[2]), argv[3])
    else:
        raise SystemExit(main.__doc__)
    with ctx as peer:
        print(peer, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main(sys.argv)
