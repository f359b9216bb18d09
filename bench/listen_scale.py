#!/usr/bin/env python3
"""Scale figures for `trell listen` against snmptrapd fed by the same
sender: v2c traps at each rate for a number of seconds, with the store on
ext4 (a directory under the build directory or --ext4-dir) and on tmpfs
(/dev/shm).  For each run: traps sent, kept (trell: lines in traps.jsonl;
snmptrapd: lines logged), dropped as counted by trell, p50/p99 from the
moment a trap was sent to its document standing under its final name after
the flush of its contents (the document's inode change time; snmptrapd: its
line read from its output), and CPU per trap (utime + stime of the
listener's process from /proc/PID/stat, over the traps it handled).
Prints figures from one run on this machine; asserts nothing about time.

Usage: listen_scale.py [--build DIR] [--rates 20000,40000,80000]
                       [--seconds 10] [--filesystems ext4,tmpfs]
                       [--ext4-dir DIR] [--receivers trell,snmptrapd]
                       [--trell-args "--publish nats://127.0.0.1:4222 ..."]
                       [--label NAME]

--trell-args are added to the listener's command line after `listen`, so a
variant (another worker count, a sink) runs on the same figures.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import agents  # noqa: E402
from listen_vs_snmptrapd import percentile, read_send_log, settle  # noqa: E402

TRAPD_INDEX = re.compile(r"\.1\.3\.6\.1\.2\.1\.2\.2\.1\.1\.1 = INTEGER: (\d+)")
IF_INDEX_OID = ".1.3.6.1.2.1.2.2.1.1.1"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of process `pid` so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except FileNotFoundError:
        return 0


def send(build, port, traps, rate, send_log):
    subprocess.run([os.path.join(build, "trap_sender"), "127.0.0.1:%d" % port, str(traps),
                    "public", str(rate), send_log], capture_output=True, check=False)


def run_trell(build, traps, rate, work, extra):
    accept = os.path.join(work, "accept")
    with open(accept, "w") as f:
        f.write("public\n")
    os.chmod(accept, 0o600)  # trell refuses a community file others can read
    out = os.path.join(work, "out")
    port = agents.free_udp_port()
    listener, watchdog = agents.start(
        [os.path.join(build, "trell"), "--out", out, "--log", os.path.join(work, "log"),
         "--log-level", "3000", "listen", "--port", str(port), "--accept-community", accept]
        + extra, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        listener.stderr.readline()
        send_log = os.path.join(work, "sent")
        send(build, port, traps, rate, send_log)
        log = os.path.join(out, "traps.jsonl")
        settle(lambda: count_lines(log), traps, idle=2.0, limit=600)
        cpu = cpu_seconds(listener.pid)
        listener.send_signal(signal.SIGTERM)
        _, err = listener.communicate(timeout=300)
    finally:
        agents._stop(listener)
        agents.release(watchdog)
    summary = err.strip().splitlines()[-1] if err.strip() else ""
    m = re.search(r"(\d+) dropped", summary)
    dropped = int(m.group(1)) if m else -1
    sent = read_send_log(send_log)
    latencies, kept = [], 0
    with open(os.path.join(out, "traps.jsonl"), encoding="utf-8", errors="replace") as f:
        for line in f:
            j = json.loads(line)
            if "id" not in j:
                continue
            kept += 1
            doc = j.get("document")
            seq = next((int(b["value"]) for b in j.get("bindings", [])
                        if b.get("oid") == IF_INDEX_OID), None)
            if doc and seq in sent:
                try:
                    ctime = os.stat(os.path.join(out, doc)).st_ctime_ns
                except OSError:
                    continue
                latencies.append((ctime - sent[seq]) / 1e6)
    return len(sent), kept, dropped, latencies, cpu, summary


def run_snmptrapd(build, traps, rate, work):
    conf = os.path.join(work, "snmptrapd.conf")
    with open(conf, "w") as f:
        f.write("authCommunity log public\n")
    port = agents.free_udp_port()
    lines = []
    cmd = ["snmptrapd", "-f", "-n", "-On", "-C", "-c", conf, "-Lo",
           "-F", "%V|%v\n", "udp:127.0.0.1:%d" % port]
    env = dict(os.environ, MIBS="", MIBDIRS=work)
    trapd, watchdog = agents.start(["stdbuf", "-oL"] + cmd, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=env, text=True)

    def reader():
        for line in trapd.stdout:
            m = TRAPD_INDEX.search(line)
            if m:
                lines.append((int(m.group(1)), time.time_ns()))
    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    try:
        time.sleep(1.0)  # no readiness line to wait for
        send_log = os.path.join(work, "sent")
        send(build, port, traps, rate, send_log)
        settle(lambda: len(lines), traps, idle=2.0, limit=600)
        cpu = cpu_seconds(trapd.pid)
    finally:
        agents._stop(trapd)
        agents.release(watchdog)
    sent = read_send_log(send_log)
    latencies = [(t - sent[seq]) / 1e6 for seq, t in lines if seq in sent]
    return len(sent), len(lines), None, latencies, cpu, ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--rates", default="20000,40000,80000")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--filesystems", default="ext4,tmpfs")
    parser.add_argument("--ext4-dir", default=None,
                        help="where ext4 runs put their store (default: under --build)")
    parser.add_argument("--receivers", default="trell,snmptrapd")
    parser.add_argument("--trell-args", default="",
                        help="added to the trell listen command line")
    parser.add_argument("--label", default="trell", help="the name trell's rows carry")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    extra = shlex.split(args.trell_args)
    roots = {"ext4": os.path.abspath(args.ext4_dir or os.path.join(build, "bench-ext4")),
             "tmpfs": "/dev/shm"}
    print("%-10s %-6s %7s %8s %8s %8s %9s %9s %8s" % ("receiver", "fs", "rate/s", "sent", "kept",
                                                      "dropped", "p50 ms", "p99 ms", "µs/trap"))
    for fs in args.filesystems.split(","):
        os.makedirs(roots[fs], exist_ok=True)
        for rate in [int(r) for r in args.rates.split(",")]:
            traps = int(rate * args.seconds)
            for receiver in args.receivers.split(","):
                work = tempfile.mkdtemp(prefix="trell-scale-", dir=roots[fs])
                try:
                    if receiver == "trell":
                        row = run_trell(build, traps, rate, work, extra)
                        name = args.label
                    else:
                        row = run_snmptrapd(build, traps, rate, work)
                        name = receiver
                finally:
                    shutil.rmtree(work, ignore_errors=True)
                sent, kept, dropped, lat, cpu, summary = row
                print("%-10s %-6s %7d %8d %8d %8s %9.1f %9.1f %8.1f"
                      % (name, fs, rate, sent, kept, "-" if dropped is None else dropped,
                         percentile(lat, 50), percentile(lat, 99),
                         cpu * 1e6 / kept if kept else float("nan")), flush=True)
                if summary:
                    print("  %s" % summary, flush=True)


if __name__ == "__main__":
    main()
