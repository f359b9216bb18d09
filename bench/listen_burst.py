#!/usr/bin/env python3
"""Figures for the trap receiver: how fast bursts of v2c traps are turned
into documents, and how many are dropped, for a few queue sizes and worker
counts.  Prints figures from one run on this machine; asserts nothing.

Usage: listen_burst.py [--build DIR] [--traps N]
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import agents  # noqa: E402


def one_run(build, traps, workers, queue):
    work = tempfile.mkdtemp(prefix="trell-bench-")
    accept = os.path.join(work, "accept")
    with open(accept, "w") as f:
        f.write("public\n")
    os.chmod(accept, 0o600)
    port = agents.free_udp_port()
    listener = subprocess.Popen(
        [os.path.join(build, "trell"), "--out", os.path.join(work, "out"), "--log",
         os.path.join(work, "log"), "--log-level", "3000", "listen", "--port", str(port),
         "--accept-community", accept, "--workers", str(workers), "--queue", str(queue)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    listener.stderr.readline()
    start = time.monotonic()
    sent = subprocess.run([os.path.join(build, "trap_sender"), "127.0.0.1:%d" % port,
                           str(traps)], capture_output=True, text=True).stdout.strip()
    out_dir = os.path.join(work, "out")
    # Done when every trap has a document, or none came for a second.
    done, last_change = 0, time.monotonic()
    while time.monotonic() - start < 300:
        now_done = sum(1 for root, _, files in os.walk(out_dir)
                       for f in files if f.endswith(".xml") and not f.startswith("."))
        if now_done != done:
            done, last_change = now_done, time.monotonic()
        if done >= traps or time.monotonic() - last_change > 1.0:
            break
        time.sleep(0.05)
    elapsed = last_change - start
    listener.send_signal(signal.SIGTERM)
    _, err = listener.communicate(timeout=120)
    summary = err.strip().splitlines()[-1]
    dropped = int(re.search(r"(\d+) dropped", summary).group(1))
    committed = int(re.search(r"(\d+) documents committed", summary).group(1))
    return sent, elapsed, committed, dropped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--traps", type=int, default=20000)
    args = parser.parse_args()
    print("%-8s %-8s %-26s %10s %10s %12s %8s" % ("workers", "queue", "sender", "seconds",
                                                  "docs/s", "vs 1 worker", "dropped"))
    base = None
    for workers, queue in ((1, 65536), (4, 65536), (8, 65536), (4, 256)):
        sent, elapsed, committed, dropped = one_run(args.build, args.traps, workers, queue)
        rate = committed / elapsed if elapsed > 0 else 0.0
        base = base or rate
        print("%-8d %-8d %-26s %10.2f %10.0f %12.2f %8d" % (workers, queue, sent, elapsed, rate,
                                                           rate / base, dropped))


if __name__ == "__main__":
    main()
