#!/usr/bin/env python3
"""Figures for collection: wall time and wire requests of `trell collect`
with read-ahead and with --no-bulk, against snmpwalk and snmpbulkwalk of
the same subtree, on large simulated arrays (bench/make_arrays.py) served
by the agent simulator and by the native agent; the same behind our UDP
proxy with 20 ms round trips; and the peak memory of a collection.  Prints
figures and ratios from one run on this machine; asserts nothing.

Usage: collect_bench.py [--build DIR] [--runs N] [--skip-native] [--skip-delay]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
sys.path.insert(0, HERE)
import agents  # noqa: E402
import make_arrays  # noqa: E402
from native_objects import native_objects  # noqa: E402
from udp_proxy import UdpProxy  # noqa: E402

SUBTREE = ".1.3.6.1.4.1.232"
REQUESTS = re.compile(r"(\d+) SNMP requests")


class Bench:
    def __init__(self, build, runs):
        self.build = os.path.abspath(build)
        self.trell = os.path.join(self.build, "trell")
        self.runs = runs
        self.work = tempfile.mkdtemp(prefix="trell-collect-bench-")
        self.hyperfine = shutil.which("hyperfine")

    def community_file(self, community):
        path = os.path.join(self.work, "community-" + community)
        with open(path, "w") as f:
            f.write(community + "\n")
        os.chmod(path, 0o600)  # trell refuses a community file others can read
        return path

    def trell_cmd(self, peer, community, out, *extra):
        return [self.trell, "--out", out, "--log", os.path.join(self.work, "log"),
                "--log-level", "3000", "collect", "address=" + peer, "--community-file",
                self.community_file(community)] + list(extra)

    def wall(self, cmd, runs=None):
        """Mean wall time of `cmd` in seconds (hyperfine when present)."""
        runs = runs or self.runs
        if self.hyperfine:
            export = os.path.join(self.work, "hyperfine.json")
            quoted = " ".join("'%s'" % c for c in cmd)
            subprocess.run([self.hyperfine, "--runs", str(runs), "--style", "none",
                            "--export-json", export, "--", quoted],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            with open(export) as f:
                return json.load(f)["results"][0]["mean"]
        import time
        total = 0.0
        for _ in range(runs):
            start = time.monotonic()
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            total += time.monotonic() - start
        return total / runs

    def collect_once(self, peer, community, *extra):
        """(requests, {tag: normalised document}, peak KiB) of one collection."""
        out = tempfile.mkdtemp(dir=self.work)
        r = subprocess.run(["/usr/bin/time", "-f", "peak %M"] +
                           self.trell_cmd(peer, community, out, *extra),
                           capture_output=True, text=True)
        requests = int(REQUESTS.search(r.stderr).group(1))
        peak = int(re.search(r"peak (\d+)", r.stderr).group(1))
        docs = {}
        for p in r.stdout.split():
            tag = re.search(r"-(QOR\d+)-\d{8}T", os.path.basename(p)).group(1)
            with open(p, encoding="utf-8") as f:
                docs[tag] = f.read().replace(peer, "PEER").replace(
                    re.sub(r"[^A-Za-z0-9.-]", "_", peer), "PEER")
        shutil.rmtree(out, ignore_errors=True)
        return requests, docs, peak

    def walk_requests(self, tool, peer, community, extra=()):
        """Wire requests of one snmpwalk/snmpbulkwalk run, through a proxy."""
        with UdpProxy(peer) as proxy:
            subprocess.run([tool, "-v2c", "-c", community, "-On", "-t", "5"] + list(extra) +
                           [proxy.peer, SUBTREE], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            return proxy.requests

    def objects(self, peer, community):
        r = subprocess.run(["snmpbulkwalk", "-v2c", "-c", community, "-On", "-t", "5", peer,
                            SUBTREE], capture_output=True, text=True)
        return len(r.stdout.splitlines())

    def compare(self, label, peer, community):
        """Section (a) for one agent and array."""
        objects = self.objects(peer, community)
        bulk_req, bulk_docs, _ = self.collect_once(peer, community)
        plain_req, plain_docs, _ = self.collect_once(peer, community, "--no-bulk")
        walk_req = self.walk_requests("snmpwalk", peer, community)
        bulkwalk_req = self.walk_requests("snmpbulkwalk", peer, community)
        out = os.path.join(self.work, "out")
        t_bulk = self.wall(self.trell_cmd(peer, community, out))
        t_plain = self.wall(self.trell_cmd(peer, community, out, "--no-bulk"))
        walk_cmd = ["snmpwalk", "-v2c", "-c", community, "-On", "-t", "5", peer, SUBTREE]
        t_walk = self.wall(walk_cmd, runs=1)
        t_bulkwalk = self.wall(["snmpbulkwalk"] + walk_cmd[1:], runs=1)
        boxes = len(bulk_docs)
        print("%s: %d objects, %d controllers; documents identical with and without "
              "read-ahead: %s" % (label, objects, boxes,
                                  "yes" if bulk_docs == plain_docs and bulk_docs else "NO"))
        print("  %-28s %9s %10s %14s %12s" % ("", "requests", "seconds", "objects/request",
                                             "vs --no-bulk"))
        for name, req, sec in (("trell collect", bulk_req, t_bulk),
                               ("trell collect --no-bulk", plain_req, t_plain),
                               ("snmpwalk", walk_req, t_walk),
                               ("snmpbulkwalk", bulkwalk_req, t_bulkwalk)):
            print("  %-28s %9d %10.2f %14.1f %11.2fx" % (name, req, sec, objects / max(req, 1),
                                                       t_plain / sec if sec else 0))
        print("  requests per controller: %.1f with read-ahead, %.1f without"
              % (bulk_req / max(boxes, 1), plain_req / max(boxes, 1)))
        return bulk_req, plain_req, objects, boxes

    def delayed(self, label, peer, community):
        """Section (b): the same behind the proxy with 20 ms round trips."""
        with UdpProxy(peer) as proxy:
            proxy.delay = 0.02
            out = os.path.join(self.work, "out")
            rows = []
            for name, cmd in (
                    ("trell collect", self.trell_cmd(proxy.peer, community, out)),
                    ("trell collect --no-bulk",
                     self.trell_cmd(proxy.peer, community, out, "--no-bulk")),
                    ("snmpwalk", ["snmpwalk", "-v2c", "-c", community, "-On", "-t", "5",
                                  proxy.peer, SUBTREE]),
                    ("snmpbulkwalk", ["snmpbulkwalk", "-v2c", "-c", community, "-On", "-t",
                                      "5", proxy.peer, SUBTREE])):
                before = proxy.requests
                sec = self.wall(cmd, runs=1)
                rows.append((name, proxy.requests - before, sec))
        print("%s behind the proxy, 20 ms per round trip:" % label)
        base = rows[1][2]
        for name, req, sec in rows:
            print("  %-28s %9d requests %9.2f s %8.2fx faster than --no-bulk"
                  % (name, req, sec, base / sec if sec else 0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--skip-native", action="store_true")
    parser.add_argument("--skip-delay", action="store_true")
    args = parser.parse_args()
    bench = Bench(args.build, args.runs)
    arrays = os.path.join(bench.work, "arrays")
    subprocess.run([sys.executable, os.path.join(HERE, "make_arrays.py"), arrays], check=True,
                   stdout=subprocess.DEVNULL)
    try:
        print("== (a) large arrays, agent simulator (snmpsimd) ==")
        with agents.snmpsim_agent(arrays, probe_community="array2") as peer:
            b2, p2, o2, _ = bench.compare("array2 (2 boxes)", peer, "array2")
            b8, p8, _, _ = bench.compare("array8 (8 boxes)", peer, "array8")
            print("targets: %d objects in %d requests (at most 600 asked for 15,805); "
                  "8 boxes in %d requests (at most 3,000); 8 boxes cost %.2fx 2 boxes "
                  "with read-ahead, %.2fx without"
                  % (o2, b2, b8, b8 / b2, p8 / p2))
            if not args.skip_delay:
                print("== (b) 20 ms round trips ==")
                bench.delayed("array2 on snmpsimd", peer, "array2")
            print("== (d) peak memory of trell collect ==")
            for community in ("rows1030", "array8"):
                for extra in ((), ("--no-bulk",)):
                    req, docs, peak = bench.collect_once(peer, community, *extra)
                    print("  %-10s %-10s %6d requests %3d documents  peak %7.1f MiB"
                          % (community, " ".join(extra) or "read-ahead", req, len(docs),
                             peak / 1024))
        if not args.skip_native:
            print("== (a) array2 on the native agent (snmpd) ==")
            with agents.snmpd_agent(native_objects(os.path.join(arrays, "array2.snmprec")),
                                    community="array2") as peer:
                bench.compare("array2 on snmpd", peer, "array2")
    finally:
        shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == "__main__":
    main()
