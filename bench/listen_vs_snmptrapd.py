#!/usr/bin/env python3
"""Figures for `trell listen` against the native trap receiver (snmptrapd)
fed by the same sender: an unpaced burst of 20,000 v2c traps and a few
paced rates.  For each: traps handled (documents for trell, lines logged
for snmptrapd), lost, the rate, and the p50/p99 latency from the moment a
trap was sent to its document being linked under its name, after the flush
of its contents (the inode change time, trell) or its line being
written (snmptrapd).
Prints figures from one run on this machine; asserts nothing.

Usage: listen_vs_snmptrapd.py [--build DIR] [--traps N]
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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import agents  # noqa: E402

IF_INDEX = re.compile(r'ifIndex="(\d+)"')
TRAPD_INDEX = re.compile(r"\.1\.3\.6\.1\.2\.1\.2\.2\.1\.1\.1 = INTEGER: (\d+)")


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def read_send_log(path):
    sent = {}
    with open(path) as f:
        for line in f:
            seq, ns = line.split()
            sent[int(seq)] = int(ns)
    return sent


def document_paths(out):
    """The documents in the store `out`, in its shard directories (trap
    documents) or at its top."""
    paths = []
    for root, dirs, files in os.walk(out):
        dirs[:] = [d for d in dirs if d != "latest" and not d.startswith(".")]
        paths += [os.path.join(root, f) for f in files
                  if f.endswith(".xml") and not f.startswith(".")]
    return paths


def settle(count_fn, expected, idle=1.0, limit=300):
    """Waits until count_fn() reaches `expected` or stops growing for `idle` s."""
    start = time.monotonic()
    last, last_change = -1, time.monotonic()
    while time.monotonic() - start < limit:
        now = count_fn()
        if now != last:
            last, last_change = now, time.monotonic()
        if now >= expected or time.monotonic() - last_change > idle:
            return last_change
        time.sleep(0.05)
    return time.monotonic()


def run_trell(build, traps, rate, work):
    accept = os.path.join(work, "accept")
    with open(accept, "w") as f:
        f.write("public\n")
    os.chmod(accept, 0o600)  # trell refuses a community file others can read
    out = os.path.join(work, "out")
    port = agents.free_udp_port()
    listener, watchdog = agents.start(
        [os.path.join(build, "trell"), "--out", out, "--log", os.path.join(work, "log"),
         "--log-level", "3000", "listen", "--port", str(port), "--accept-community", accept],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        listener.stderr.readline()
        send_log = os.path.join(work, "sent")
        start = time.monotonic()
        subprocess.run([os.path.join(build, "trap_sender"), "127.0.0.1:%d" % port, str(traps),
                        "public", str(rate), send_log], capture_output=True, check=True)
        end = settle(lambda: len(document_paths(out)), traps)
        listener.send_signal(signal.SIGTERM)
        _, err = listener.communicate(timeout=120)
    finally:
        agents._stop(listener)
        agents.release(watchdog)
    sent = read_send_log(send_log)
    latencies = []
    for path in document_paths(out):
        with open(path, encoding="utf-8", errors="replace") as f:
            m = IF_INDEX.search(f.read())
        if m and int(m.group(1)) in sent:
            latencies.append((os.stat(path).st_ctime_ns - sent[int(m.group(1))]) / 1e6)
    return len(latencies), end - start, latencies, err.strip().splitlines()[-1]


def run_snmptrapd(traps, rate, work):
    conf = os.path.join(work, "snmptrapd.conf")
    with open(conf, "w") as f:
        f.write("authCommunity log public\n")
    port = agents.free_udp_port()
    lines = []
    cmd = ["stdbuf", "-oL", "snmptrapd", "-f", "-n", "-On", "-C", "-c", conf, "-Lo",
           "-F", "%V|%v\n", "udp:127.0.0.1:%d" % port]
    env = dict(os.environ, MIBS="", MIBDIRS=work)
    trapd, watchdog = agents.start(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=env, text=True)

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
        start = time.monotonic()
        subprocess.run([os.path.join(BUILD, "trap_sender"), "127.0.0.1:%d" % port, str(traps),
                        "public", str(rate), send_log], capture_output=True, check=True)
        end = settle(lambda: len(lines), traps)
    finally:
        agents._stop(trapd)
        agents.release(watchdog)
    sent = read_send_log(send_log)
    latencies = [(t - sent[seq]) / 1e6 for seq, t in lines if seq in sent]
    return len(latencies), end - start, latencies


BUILD = None


def main():
    global BUILD
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--traps", type=int, default=20000)
    args = parser.parse_args()
    BUILD = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    print("%-10s %-10s %8s %8s %8s %10s %10s %10s" % ("receiver", "rate/s", "sent", "handled",
                                                     "lost", "handled/s", "p50 ms", "p99 ms"))
    for rate, count in ((0, args.traps), (500, 2000), (2000, 5000)):
        rows = []
        work = tempfile.mkdtemp(prefix="trell-listen-bench-")
        try:
            done, secs, lat, summary = run_trell(BUILD, count, rate, work)
            rows.append(("trell", done, secs, lat))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        work = tempfile.mkdtemp(prefix="trell-listen-bench-")
        try:
            done, secs, lat = run_snmptrapd(count, rate, work)
            rows.append(("snmptrapd", done, secs, lat))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        for name, done, secs, lat in rows:
            print("%-10s %-10s %8d %8d %8d %10.0f %10.2f %10.2f"
                  % (name, rate or "unpaced", count, done, count - done,
                     done / secs if secs > 0 else 0, percentile(lat, 50), percentile(lat, 99)))
        print("  trell: %s" % summary)
        print("  trell/snmptrapd handled per second: %.2f"
              % ((rows[0][1] / rows[0][2]) / max(rows[1][1] / rows[1][2], 1e-9)))


if __name__ == "__main__":
    main()
