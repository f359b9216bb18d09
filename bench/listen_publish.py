#!/usr/bin/env python3
"""Figures for `trell listen` with and without the JetStream sink
(--publish to a local nats-server -js), at a few paced rates for a few
seconds each: traps kept (documents) and dropped (the listener's summary),
p50/p99 from a trap's sending to its document committed in the store (the
document's inode change time) and, with the sink, from its sending to its
trap-log line reaching the stream (a plain NATS subscriber on the trap
subject timestamps each message as the server hands it on), and how long
the outbox took to drain once the sender was done.
Prints figures from one run on this machine; asserts nothing.

Usage: listen_publish.py [--build DIR] [--rates 20000,40000] [--seconds 10]
                         [--dir DIR]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
sys.path.insert(0, HERE)
import agents  # noqa: E402
from listen_vs_snmptrapd import percentile, read_send_log, settle  # noqa: E402

IF_INDEX = re.compile(r'ifIndex="(\d+)"')
IF_INDEX_OID = ".1.3.6.1.2.1.2.2.1.1.1"
SUMMARY = re.compile(r"(\d+) received, .* (\d+) documents committed, .* (\d+) dropped \(")


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NatsServer:
    """nats-server -js on a free loopback port, its store under `work`."""

    def __init__(self, work):
        self.port = free_tcp_port()
        self.url = "nats://127.0.0.1:%d" % self.port
        conf = os.path.join(work, "nats.conf")
        with open(conf, "w") as f:
            f.write('listen: 127.0.0.1:%d\njetstream { store_dir: "%s" }\n'
                    % (self.port, os.path.join(work, "jetstream")))
        self.proc, self.watchdog = agents.start(["nats-server", "-c", conf],
                                                stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.1)
        raise RuntimeError("nats-server did not start")

    def stop(self):
        agents._stop(self.proc)
        agents.release(self.watchdog)


class Arrivals:
    """A plain NATS subscriber of `subject` (the wire protocol by hand):
    {ifIndex: arrival time in ns} of each trap-log line."""

    def __init__(self, port, subject):
        self.times = {}
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b'CONNECT {"verbose":false,"headers":true,"no_responders":false}\r\n'
                          b"SUB " + subject.encode() + b" 1\r\nPING\r\n")
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        buf = b""
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    return
                now = time.time_ns()
                buf += chunk
                while True:
                    end = buf.find(b"\r\n")
                    if end < 0:
                        break
                    head = buf[:end].split()
                    if head and head[0] in (b"MSG", b"HMSG"):
                        total = int(head[-1])
                        if len(buf) < end + 2 + total + 2:
                            break
                        body = buf[end + 2:end + 2 + total]
                        if head[0] == b"HMSG":
                            body = body[int(head[-2]):]
                        buf = buf[end + 2 + total + 2:]
                        self._take(body, now)
                        continue
                    if head and head[0] == b"PING":
                        self.sock.sendall(b"PONG\r\n")
                    buf = buf[end + 2:]
        except OSError:
            return

    def _take(self, body, now):
        try:
            line = json.loads(body)
        except ValueError:
            return
        for b in line.get("bindings", []):
            if b.get("oid") == IF_INDEX_OID:
                self.times.setdefault(int(b["value"]), now)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def make_stream(build, url, work):
    """The stream of subjects bench.>, made the way an operator would: by
    a consumer of it (stopped at once)."""
    subprocess.run([os.path.join(build, "trell"), "--out", os.path.join(work, "consumer"),
                    "--log", os.path.join(work, "consumer.log"), "consume", url, "--subject",
                    "bench", "--stream", "BENCH", "--duration", "1"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   timeout=60)


def run(build, rate, seconds, work, publish):
    """One listener at `rate` for `seconds`; the figures of one row."""
    traps = int(rate * seconds)
    out = os.path.join(work, "out")
    port = agents.free_udp_port()
    nats = arrivals = None
    extra = []
    if publish:
        nats = NatsServer(work)
        make_stream(build, nats.url, work)
        arrivals = Arrivals(nats.port, "bench.trap")
        extra = ["--publish", nats.url, "--subject", "bench"]
    listener, watchdog = agents.start(
        [os.path.join(build, "trell"), "--out", out, "--log", os.path.join(work, "log"),
         "--log-level", "3000", "listen", "--bind", "127.0.0.1", "--port", str(port),
         "--accept-any-community"] + extra,
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        listener.stderr.readline()
        send_log = os.path.join(work, "sent")
        start = time.monotonic()
        subprocess.run([os.path.join(build, "trap_sender"), "127.0.0.1:%d" % port, str(traps),
                        "public", str(rate), send_log], capture_output=True, check=True)
        sent_done = time.monotonic()
        settle(lambda: sum(1 for n in os.listdir(out) if n.endswith(".xml"))
               if os.path.isdir(out) else 0, traps, idle=2.0)
        drained = float("nan")
        if publish:
            box = os.path.join(out, "outbox")
            settle(lambda: traps - len(os.listdir(box)) if os.path.isdir(box) else traps,
                   traps, idle=5.0)
            drained = time.monotonic() - sent_done
        listener.send_signal(signal.SIGTERM)
        _, err = listener.communicate(timeout=300)
        elapsed = time.monotonic() - start
    finally:
        agents._stop(listener)
        agents.release(watchdog)
        if arrivals:
            arrivals.close()
        if nats:
            nats.stop()
    sent = read_send_log(send_log)
    committed = []
    for name in os.listdir(out):
        if not name.endswith(".xml"):
            continue
        path = os.path.join(out, name)
        with open(path, encoding="utf-8", errors="replace") as f:
            m = IF_INDEX.search(f.read())
        if m and int(m.group(1)) in sent:
            committed.append((os.stat(path).st_ctime_ns - sent[int(m.group(1))]) / 1e6)
    streamed = [(t - sent[i]) / 1e6 for i, t in (arrivals.times.items() if arrivals else [])
                if i in sent]
    summary = [l for l in err.strip().splitlines() if "received," in l]
    m = SUMMARY.search(summary[-1]) if summary else None
    dropped = int(m.group(3)) if m else -1
    published = [l for l in err.splitlines() if "published," in l]
    return {"sent": len(sent), "kept": len(committed), "dropped": dropped,
            "p50": percentile(committed, 50), "p99": percentile(committed, 99),
            "in stream": len(streamed), "s50": percentile(streamed, 50),
            "s99": percentile(streamed, 99), "drain": drained, "elapsed": elapsed,
            "published": published[-1].split(": ", 2)[-1] if published else ""}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--rates", default="20000,40000")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--dir", default=None, help="where the stores go (default: the "
                        "system's temporary directory)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    print("%-8s %-9s %8s %8s %8s %9s %9s %9s %9s %9s %8s"
          % ("rate/s", "sink", "sent", "kept", "dropped", "p50 ms", "p99 ms", "streamed",
             "s-p50 ms", "s-p99 ms", "drain s"))
    for rate in (int(r) for r in args.rates.split(",")):
        for publish in (False, True):
            work = tempfile.mkdtemp(prefix="trell-publish-bench-", dir=args.dir)
            try:
                r = run(build, rate, args.seconds, work, publish)
            finally:
                shutil.rmtree(work, ignore_errors=True)
            print("%-8d %-9s %8d %8d %8d %9.1f %9.1f %9s %9s %9s %8s"
                  % (rate, "jetstream" if publish else "none", r["sent"], r["kept"],
                     r["dropped"], r["p50"], r["p99"],
                     r["in stream"] if publish else "-",
                     "%.1f" % r["s50"] if publish else "-",
                     "%.1f" % r["s99"] if publish else "-",
                     "%.1f" % r["drain"] if publish else "-"))
            if r["published"]:
                print("  outbox: %s" % r["published"])
            sys.stdout.flush()


if __name__ == "__main__":
    main()
