#!/usr/bin/env python3
"""Figures for a large store read through its catalogue: a store of
ARRAYS arrays of two controllers collected RUNS times (each attempt a line
of runs.jsonl; one array in 25 with new firmware in its last collection)
and TRAPS traps (a tenth of them with a document's index line; files for
the first 1,000), its catalogue made (trell reindex, and its cost a line),
then the time to the first
byte and to the last of every page and /api route of trell serve, the
server's resident memory after them, the times of status, changes
--since 1d, diff --latest, show of a trap by line and by id, and of a
prune that removes nine traps in ten.  Prints figures from one run on
this machine; asserts nothing.

Usage: store_bench.py [--build DIR] [--arrays N] [--runs N] [--traps N] [--keep DIR] [--no-serve]
"""
import argparse
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "..", "tests", "golden")
DAY = 86400


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def stamp(t):
    return time.strftime("%Y%m%dT%H%M%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def index_line(path, kind, agent, name, tag, t, sha):
    return json.dumps({"path": path, "kind": kind, "agent": agent, "name": name, "tag": tag,
                       "collected_at": iso(t), "duration": 1.5, "version": "3.3.0.0",
                       "bytes": 13933, "sha256": sha, "incomplete": False},
                      separators=(",", ":")) + "\n"


def build_store(out, arrays, runs, traps):
    os.makedirs(out)
    now = time.time()
    sources = [os.path.join(GOLDEN, "demo-QOR1.xml"), os.path.join(GOLDEN, "demo-QOR2.xml")]
    # The new firmware of one array in 25, in its last collection.
    changed = os.path.join(out, ".changed-QOR1.xml")
    with open(sources[0]) as f:
        text = f.read()
    with open(changed, "w") as f:
        f.write(text.replace('kivFcaCntlrFWRev="FCACNTLRFW-30"', 'kivFcaCntlrFWRev="FCACNTLRFW-31"'))
    digests = {}
    for src in sources + [changed]:
        with open(src, "rb") as f:
            digests[src] = hashlib.sha256(f.read()).hexdigest()
    health = {"format": 1, "targets": {}}
    seq = 0
    with open(os.path.join(out, "index.jsonl"), "w") as index, \
            open(os.path.join(out, "runs.jsonl"), "w") as runs_log:
        for run in range(runs):
            t = now - (runs - run) * 6 * 3600
            for a in range(arrays):
                name = "array%03d" % a
                agent = "10.1.%d.%d" % (a // 250, a % 250 + 1)
                for c, tag in enumerate(("QOR1", "QOR2")):
                    seq += 1
                    path = "%s-%s-%s-1-%d.xml" % (name, tag, stamp(t + a * 0.01), seq)
                    src = changed if c == 0 and run == runs - 1 and a % 25 == 0 else sources[c]
                    os.link(src, os.path.join(out, path))
                    index.write(index_line(path, "array", agent, name, tag, t + a * 0.01,
                                           digests[src]))
                entry = {
                    "name": name, "agent": agent, "last_result": "ok",
                    "last_attempt": iso(t), "last_success": iso(t), "last_failure": None,
                    "last_failure_reason": "", "consecutive_failures": 0, "documents": 2,
                    "requests": 40, "incomplete_tables": 0, "duration": 1.5}
                runs_log.write(json.dumps({
                    "time": iso(t), "target": name, "name": name, "agent": agent, "result": "ok",
                    "reason": "", "requests": 40, "committed": 2, "dropped": 0,
                    "incomplete_tables": 0, "duration": 1.5, "last_success": iso(t),
                    "last_failure": None, "last_failure_reason": "", "consecutive_failures": 0},
                    separators=(",", ":")) + "\n")
                if run == runs - 1:
                    health["targets"][name] = entry
        # Traps over thirty days, oldest first; a tenth with a document.
        trap_doc = open(os.path.join(GOLDEN, "demo-QOR1.xml")).read()[:600]
        with open(os.path.join(out, "traps.jsonl"), "w") as log:
            lines = []
            for i in range(1, traps + 1):
                t = now - 30 * DAY + 30 * DAY * i / traps
                trap = {"id": "bench-%d" % i, "time": iso(t), "sender": "10.2.%d.%d" % (i % 40, i % 250),
                        "port": 162, "version": "2c", "community": "******",
                        "trap_oid": ".1.3.6.1.4.1.232.0.%d" % (11000 + i % 60), "uptime": i,
                        "bindings": [{"oid": ".1.3.6.1.4.1.232.11.2.%d" % (i % 7), "type": "OCTET STRING",
                                      "value": "drive %d in bay %d %s" % (i % 16, i % 8,
                                                                          "failed" if i % 97 == 0 else "ok")}]}
                if i % 10 == 0:
                    hour = time.strftime("%Y%m%d%H", time.gmtime(t))
                    path = "traps/%s/%02x/trap-%s-1-%d.xml" % (hour, i % 256, stamp(t), i)
                    trap["document"] = path
                    index.write(index_line(path, "trap", trap["sender"], "", "", t, "%064x" % (10**7 + i)))
                    if i <= 10000:
                        os.makedirs(os.path.join(out, os.path.dirname(path)), exist_ok=True)
                        with open(os.path.join(out, path), "w") as f:
                            f.write(trap_doc)
                else:
                    trap["unknown"] = True
                lines.append(json.dumps(trap, separators=(",", ":")) + "\n")
                if i % 1000 == 0:
                    lines.append(json.dumps({"time": iso(t), "repeat_of": "bench-%d" % (i - 1),
                                             "repeats": 12}, separators=(",", ":")) + "\n")
                if len(lines) >= 10000:
                    log.write("".join(lines))
                    lines = []
            log.write("".join(lines))
    with open(os.path.join(out, "health.json"), "w") as f:
        json.dump(health, f)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def timed(cmd):
    start = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, text=True)
    return time.monotonic() - start, r


def fetch(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    start = time.monotonic()
    conn.request("GET", path)
    resp = conn.getresponse()
    first = resp.read(1)
    ttfb = time.monotonic() - start
    body = first + resp.read()
    total = time.monotonic() - start
    conn.close()
    return resp.status, ttfb, total, len(body)


def browser_times(port, pages):
    """Full page load (navigation start to the load event) of each page in
    headless Chromium, in ms; {} when Chromium or its driver is missing."""
    if not shutil.which("chromedriver") or not os.path.exists("/usr/bin/chromium"):
        return {}
    import warnings
    try:
        from selenium import webdriver
    except ImportError:  # Debian's python3-selenium, under another interpreter
        sys.path.append("/usr/lib/python3/dist-packages")
        from selenium import webdriver
    driver_port = free_port()
    driver_proc = subprocess.Popen(["chromedriver", "--port=%d" % driver_port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    profile = tempfile.mkdtemp(prefix="chromium-")
    try:
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless", "--disable-gpu", "--no-first-run", "--disable-sync",
                    "--disable-background-networking", "--user-data-dir=" + profile):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", driver_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            b = webdriver.Remote(command_executor="http://127.0.0.1:%d" % driver_port,
                                 options=options)
        out = {}
        try:
            for path in pages:
                b.get("http://127.0.0.1:%d%s" % (port, path))  # once, then timed
                b.get("http://127.0.0.1:%d%s" % (port, path))
                out[path] = b.execute_script(
                    "var t = performance.getEntriesByType('navigation')[0];"
                    "return t.loadEventEnd - t.startTime;")
        finally:
            b.quit()
        return out
    finally:
        driver_proc.kill()
        driver_proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return -1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--arrays", type=int, default=500)
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--traps", type=int, default=1000000)
    p.add_argument("--keep", help="build the store in this directory and leave it")
    p.add_argument("--no-serve", action="store_true", help="leave out trell serve's pages")
    a = p.parse_args()
    trell = os.path.join(os.path.abspath(a.build), "trell")
    work = a.keep or tempfile.mkdtemp(prefix="trell-store-bench-")
    out = os.path.join(work, "out")
    if os.path.exists(out):
        shutil.rmtree(out)
    start = time.monotonic()
    build_store(out, a.arrays, a.runs, a.traps)
    size = sum(os.path.getsize(os.path.join(out, n)) for n in ("index.jsonl", "traps.jsonl"))
    print("store: %d arrays x %d runs, %d traps; index.jsonl + traps.jsonl %.1f MB; made in %.1f s"
          % (a.arrays, a.runs, a.traps, size / 1e6, time.monotonic() - start))
    base = ["--out", out, "--log", os.path.join(work, "log")]
    lines = 0
    for name in ("index.jsonl", "traps.jsonl", "runs.jsonl"):
        with open(os.path.join(out, name), "rb") as f:
            lines += sum(1 for _ in f)
    took, r = timed([trell] + base + ["reindex"])
    print("reindex (catalogue made from the journals): %.2f s, %.1f us a line of %d: %s"
          % (took, took * 1e6 / lines, lines, r.stdout.strip() or r.stderr.strip()))
    print("catalogue: %.1f MB" % (os.path.getsize(os.path.join(out, "catalogue.sqlite")) / 1e6))

    target = "array%03d" % (a.arrays // 2)
    if not a.no_serve:
        serve_figures(trell, base, a, target)
    command_figures(trell, base, a, out, target)
    if not a.keep:
        shutil.rmtree(work)


def serve_figures(trell, base, a, target):
    port = free_port()
    serve = subprocess.Popen([trell] + base + ["serve", "--listen", "127.0.0.1:%d" % port],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        pages = ["/", "/fleet", "/array?target=" + target, "/history?target=" + target,
                 "/traps", "/traps?sender=10.2.7.7", "/traps?trap=.1.3.6.1.4.1.232.0.11007",
                 "/traps?q=failed", "/traps?before=%d" % (a.traps // 2),
                 "/document?path=" + target + "-QOR1-",  # 404: not indexed
                 "/api/fleet", "/api/array?target=" + target, "/api/history?target=" + target,
                 "/api/traps", "/api/traps?limit=1000", "/api/traps?sender=10.2.7.7&before=%d" % (a.traps // 2),
                 "/api/traps?q=failed+bay"]
        print("%-52s %6s %10s %10s %10s" % ("serve page", "status", "first ms", "full ms", "bytes"))
        for path in pages:
            fetch(port, path)  # the page once, then timed
            status, ttfb, total, n = fetch(port, path)
            print("%-52s %6d %10.1f %10.1f %10d" % (path[:52], status, ttfb * 1000, total * 1000, n))
        print("serve RSS after the pages: %.1f MB" % rss_mb(serve.pid))
        shown = ["/", "/array?target=" + target, "/history?target=" + target, "/traps",
                 "/traps?q=failed", "/traps?before=%d" % (a.traps // 2)]
        for path, ms in browser_times(port, shown).items():
            print("%-52s full page in headless Chromium %8.1f ms" % (path[:52], ms))
        print("serve RSS after Chromium: %.1f MB" % rss_mb(serve.pid))
    finally:
        serve.send_signal(signal.SIGTERM)
        serve.wait(timeout=60)


def command_figures(trell, base, a, out, target):
    with open(os.path.join(out, "traps.jsonl")) as f:
        for n, _ in enumerate(f, 1):
            pass
    for label, cmd in [
            ("status", ["status"]),
            ("changes --since 1d", ["changes", "--since", "1d"]),
            ("diff --latest " + target, ["diff", "--latest", target]),
            ("show traps.jsonl:%d (the last trap)" % (n - 1), ["show", os.path.join(out, "traps.jsonl:%d" % (n - 1))]),
            ("show traps.jsonl:bench-%d (by id)" % (a.traps // 2),
             ["show", os.path.join(out, "traps.jsonl:bench-%d" % (a.traps // 2))])]:
        took, r = timed([trell] + base + cmd)
        print("%-44s %8.1f ms (exit %d)" % (label, took * 1000, r.returncode))
    took, r = timed([trell] + base + ["prune", "--keep-days", "3"])
    print("prune --keep-days 3: %.2f s: %s" % (took, r.stdout.strip() or r.stderr.strip()))
    took, r = timed([trell] + base + ["status"])
    print("status after the prune: %.1f ms" % (took * 1000))


if __name__ == "__main__":
    main()
