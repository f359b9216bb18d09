#!/usr/bin/env python3
"""Figures for trap documents made durable through the trap journal: for a
few paced rates, 10 s each, into a store on this machine's disk: traps
handled and dropped, handled per second, p50/p99 from a trap's sending to
its document's path printed (reported stored, once the journal holds it;
the trap log maps each path to the trap's ifIndex and so to its sending
time), and the CPU time per trap; snmptrapd at the same rate writing its log to a file
on the same disk without a flush; then system calls per trap of a slower
run under strace -c -f.  Prints figures from one run on this machine;
asserts nothing.

Usage: listen_journal.py [--build DIR] [--seconds S] [--rates R,R,...]
                         [--trell PATH] [--work DIR] [--listen-args="ARGS"]

(--listen-args=--no-trap-files: with the "=", as its value starts with "--".)
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import json
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import agents  # noqa: E402
from listen_vs_snmptrapd import percentile, read_send_log, settle  # noqa: E402

TRAPD_INDEX = re.compile(r"\.1\.3\.6\.1\.2\.1\.2\.2\.1\.1\.1 = INTEGER: (\d+)")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU time of process `pid` and its threads so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class LineCounter:
    """Counts the lines of a growing file, reading only what is new."""

    def __init__(self, path):
        self.path, self.offset, self.lines = path, 0, 0

    def __call__(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return 0
        self.offset += len(data)
        self.lines += data.count(b"\n")
        return self.lines


def printed_latencies(out, printed, sent):
    """Sending to printing, each trap's: its path printed at `printed`
    (path: ns), its trap-log line giving its ifIndex."""
    latencies = []
    with open(os.path.join(out, "traps.jsonl")) as f:
        for line in f:
            t = json.loads(line)
            path = os.path.join(out, t.get("document", ""))
            seq = int(t["bindings"][-1]["value"]) if t.get("bindings") else -1
            if path in printed and seq in sent:
                latencies.append((printed[path] - sent[seq]) / 1e6)
    return latencies


def accept_file(work):
    accept = os.path.join(work, "accept")
    with open(accept, "w") as f:
        f.write("public\n")
    os.chmod(accept, 0o600)  # trell refuses a community file others can read
    return accept


def run_trell(trell, sender, rate, count, work, strace=None, extra=()):
    out = os.path.join(work, "out")
    port = agents.free_udp_port()
    cmd = [trell, "--out", out, "--log", os.path.join(work, "log"), "--log-level", "3000",
           "listen", "--port", str(port), "--accept-community", accept_file(work)] + list(extra)
    if strace:
        cmd = ["strace", "-c", "-f", "-o", strace] + cmd
    listener, watchdog = agents.start(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)
    printed = {}

    def read_paths():
        for line in listener.stdout:
            printed[line.strip()] = time.time_ns()
    reader = threading.Thread(target=read_paths, daemon=True)
    reader.start()
    try:
        listener.stderr.readline()
        pid = listener.pid
        if strace:  # the traced trell is strace's child
            pid = int(open("/proc/%d/task/%d/children" % (pid, pid)).read().split()[0])
        send_log = os.path.join(work, "sent")
        cpu0 = cpu_seconds(pid)
        start = time.monotonic()
        subprocess.run([sender, "127.0.0.1:%d" % port, str(count), "public", str(rate),
                        send_log], capture_output=True, check=True)
        end = settle(LineCounter(os.path.join(out, "traps.jsonl")), count, idle=2.0, limit=600)
        cpu = cpu_seconds(pid) - cpu0
        os.kill(pid, signal.SIGTERM)  # strace follows its child out
        err = listener.stderr.read()
        listener.wait(timeout=300)
        reader.join(60)
    finally:
        agents._stop(listener)
        agents.release(watchdog)
    summary = [l for l in err.splitlines() if "listen stopped" in l][-1]
    logged = int(re.search(r"(\d+) logged", summary).group(1))
    dropped = int(re.search(r"(\d+) dropped", summary).group(1))
    latencies = [] if strace else printed_latencies(out, printed, read_send_log(send_log))
    return {"handled": logged, "dropped": dropped, "seconds": end - start, "cpu": cpu,
            "latencies": latencies, "summary": summary}


def run_snmptrapd(sender, rate, count, work):
    conf = os.path.join(work, "snmptrapd.conf")
    with open(conf, "w") as f:
        f.write("authCommunity log public\n")
    log = os.path.join(work, "snmptrapd.log")
    port = agents.free_udp_port()
    cmd = ["snmptrapd", "-f", "-n", "-On", "-C", "-c", conf, "-Lf", log,
           "-F", "%V|%v\n", "udp:127.0.0.1:%d" % port]
    env = dict(os.environ, MIBS="", MIBDIRS=work)
    trapd, watchdog = agents.start(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=env)
    try:
        time.sleep(1.0)  # no readiness line to wait for
        cpu0 = cpu_seconds(trapd.pid)
        start = time.monotonic()
        subprocess.run([sender, "127.0.0.1:%d" % port, str(count), "public", str(rate),
                        os.path.join(work, "sent")], capture_output=True, check=True)
        end = settle(LineCounter(log), count + 1, idle=2.0, limit=600)  # its first line is its start
        cpu = cpu_seconds(trapd.pid) - cpu0
    finally:
        agents._stop(trapd)
        agents.release(watchdog)
    with open(log, errors="replace") as f:
        handled = sum(1 for line in f if TRAPD_INDEX.search(line))
    return {"handled": handled, "dropped": count - handled, "seconds": end - start, "cpu": cpu}


def strace_calls(path):
    """The total calls and the busiest calls of an strace -c report."""
    total, top = 0, []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] == "total":
                total = int(parts[3])
            elif len(parts) >= 5 and parts[0][0].isdigit():
                calls = int(parts[3])
                top.append((calls, parts[-1]))
    return total, sorted(top, reverse=True)[:8]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--trell", help="the trell to measure (default: BUILD/trell)")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rates", default="20000,40000,100000")
    parser.add_argument("--listen-args", default="", help="more options for trell listen")
    parser.add_argument("--work", default=None, help="where the stores go (default: a "
                        "directory beside this script, on the disk under test)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    trell = os.path.abspath(args.trell or os.path.join(build, "trell"))
    sender = os.path.join(build, "trap_sender")
    base = args.work or os.path.join(HERE, "..", "build")
    print("%-10s %8s %8s %8s %8s %10s %9s %9s %10s" % (
        "receiver", "rate/s", "sent", "handled", "dropped", "handled/s", "p50 ms", "p99 ms",
        "CPU us/trap"))
    for rate in [int(r) for r in args.rates.split(",")]:
        count = int(rate * args.seconds)
        extra = args.listen_args.split()
        runs = [("trell", lambda w: run_trell(trell, sender, rate, count, w, extra=extra))]
        if rate == 20000:
            runs.append(("snmptrapd", lambda w: run_snmptrapd(sender, rate, count, w)))
        for name, run in runs:
            work = tempfile.mkdtemp(prefix="trell-journal-bench-", dir=base)
            try:
                r = run(work)
            finally:
                shutil.rmtree(work, ignore_errors=True)
            lat = r.get("latencies", [])
            print("%-10s %8d %8d %8d %8d %10.0f %9.1f %9.1f %10.1f" % (
                name, rate, count, r["handled"], r["dropped"],
                r["handled"] / r["seconds"] if r["seconds"] > 0 else 0,
                percentile(lat, 50), percentile(lat, 99),
                1e6 * r["cpu"] / max(r["handled"], 1)), flush=True)
            if "summary" in r:
                print("  " + r["summary"], flush=True)
    # System calls per trap: a slower run, every thread traced.
    work = tempfile.mkdtemp(prefix="trell-journal-bench-", dir=base)
    try:
        report = os.path.join(work, "strace")
        r = run_trell(trell, sender, 2000, 10000, work, strace=report, extra=args.listen_args.split())
        total, top = strace_calls(report)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("system calls per trap (strace -c -f, 10000 traps at 2000/s): %.1f (%d calls, %d "
          "traps logged)" % (total / max(r["handled"], 1), total, r["handled"]))
    print("  busiest: " + ", ".join("%s %.2f" % (name, calls / max(r["handled"], 1))
                                    for calls, name in top))


if __name__ == "__main__":
    main()
