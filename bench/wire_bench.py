#!/usr/bin/env python3
"""Figures for collection over far links: the 2- and 8-box arrays
(bench/make_arrays.py) served by the agent simulator behind our UDP relay
(tests/udp_proxy.py) at 0, 20 and 50 ms round trips and at 20 ms with 1%
loss each way; for `trell collect`, `--max-inflight 1`, `--no-bulk`,
`snmpbulkwalk` at its defaults and with -Cr50 (and snmp_exporter when
installed): requests, the critical chain (sequential round trips, as the
relay counts them), bindings per answer (largest and median), seconds,
CPU seconds (user and system, as the kernel counted them) and peak resident
memory of each tool's process, and whether trell's documents are those of
--no-bulk.  Prints figures from
one run on this machine; asserts nothing.

Each array is served by the agent simulator (snmpsimd) and by the native
agent (snmpd, every object as an override line), one after the other.

Usage: wire_bench.py [--build DIR] [--arrays array2,array8]
                     [--links 0,20,50,20/1] [--agents snmpsim,snmpd] [--skip-slow]
                     [--trell-args "--max-inflight 64" ...] [--trell-only] [--repeat N]
  --trell-args adds a run of `trell collect` with those arguments (given
  once for each such run).
  --trell-only runs trell collect and the --trell-args runs only, and
  --no-bulk once without delay or loss, whose documents each run's are
  compared with.
  --repeat runs each link N times (the relay's loss drawn from another seed
  each time), printing each run and, per line, the worst seconds, chain and
  plain GETs on the wire, and in how many runs the documents differed.
  --skip-slow leaves out the runs that take minutes (--no-bulk and
  snmpbulkwalk at its defaults beyond 0 ms; trell's documents are then
  compared with --no-bulk at 0 ms only).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
sys.path.insert(0, HERE)
import agents  # noqa: E402
from native_objects import native_objects  # noqa: E402
from udp_proxy import UdpProxy  # noqa: E402

SUBTREE = ".1.3.6.1.4.1.232"
REQUESTS = re.compile(r"(\d+) SNMP requests")


def community_file(work, community):
    path = os.path.join(work, "community-" + community)
    with open(path, "w") as f:
        f.write(community + "\n")
    os.chmod(path, 0o600)
    return path


def documents(paths, peer):
    docs = {}
    for p in paths:
        tag = re.search(r"-(QOR\d+)-\d{8}T", os.path.basename(p)).group(1)
        with open(p, encoding="utf-8") as f:
            docs[tag] = f.read().replace(peer, "PEER").replace(
                re.sub(r"[^A-Za-z0-9.-]", "_", peer), "PEER")
    return docs


GET = 0xA0


class Run:
    def __init__(self, label, requests, bindings, seconds, cpu, rss_kb, docs=None, chain=0,
                 gets=0):
        self.label, self.requests, self.seconds, self.docs = label, requests, seconds, docs
        self.chain, self.gets = chain, gets
        self.cpu, self.rss_kb = cpu, rss_kb
        self.largest = max(bindings) if bindings else 0
        self.median = statistics.median(bindings) if bindings else 0


GNU_TIME = "/usr/bin/time"


def run_counted(cmd, work):
    """(exit code, standard output, CPU seconds (user + system), peak RSS in
    KiB) of `cmd`, from the kernel's account of that child.  The peak is
    taken through GNU time when there is one: a peak survives exec, so a
    child forked from this (larger) process would report this one's."""
    counted = os.path.join(work, "counted")
    timed = os.access(GNU_TIME, os.X_OK)
    if timed:
        cmd = [GNU_TIME, "-f", "%U %S %M", "-o", counted] + cmd
    with tempfile.TemporaryFile(dir=work) as out, open(os.devnull, "w") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        code = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    cpu, rss = usage.ru_utime + usage.ru_stime, usage.ru_maxrss
    if timed:
        with open(counted) as f:
            user, system, rss = f.read().split()[-3:]
        cpu, rss = float(user) + float(system), int(rss)
    return code, text, cpu, rss


def measure(proxy, label, cmd, work, peer):
    """One run of `cmd` through `proxy`."""
    first_request, first_answer = proxy.requests, len(proxy.answer_bindings)
    first_kind = len(proxy.kinds)
    proxy.reset_chain()
    out = tempfile.mkdtemp(dir=work)
    cmd = [out if c == "@OUT@" else c for c in cmd]
    start = time.monotonic()
    code, stdout, cpu, rss = run_counted(cmd, work)
    seconds = time.monotonic() - start
    docs = None
    if cmd[0].endswith("trell"):
        docs = documents(stdout.split(), peer) if code == 0 else {}
    shutil.rmtree(out, ignore_errors=True)
    return Run(label, proxy.requests - first_request,
               proxy.answer_bindings[first_answer:], seconds, cpu, rss, docs,
               proxy.critical_chain, proxy.kinds[first_kind:].count(GET))


def trell_base(trell, work, peer, array):
    return [trell, "--out", "@OUT@", "--log", os.path.join(work, "log"), "--log-level", "3000",
            "collect", "address=" + peer, "--community-file", community_file(work, array)]


def links(args, kind, array, agent, trell, work, exporter):
    """The runs of one array on one agent at each link."""
    reference = None
    if args.trell_only:
        # The documents every run is compared with: --no-bulk's, once,
        # without delay or loss.
        with UdpProxy(agent, seed=11) as proxy:
            proxy.bulk_limit = None
            reference = measure(proxy, "trell --no-bulk",
                                trell_base(trell, work, proxy.peer, array) + ["--no-bulk"],
                                work, proxy.peer)
    for link in args.links.split(","):
        worst = {}
        for repeat in range(args.repeat):
            one_link(args, kind, array, agent, trell, work, exporter, link, repeat, worst,
                     reference)
        if args.repeat > 1:
            print("  worst of %d runs:" % args.repeat)
            for label, (seconds, chain, gets, differ) in worst.items():
                print("  %-26s %9.2f s, chain %d, GETs on the wire %d, documents differ in %d"
                      % (label, seconds, chain, gets, differ))


def one_link(args, kind, array, agent, trell, work, exporter, link, repeat, worst, reference):
    """The runs of one array on one agent at one link; the `repeat`th time
    (the relay's loss drawn from a seed of its own)."""
    rtt_ms, _, loss = link.partition("/")
    rtt, loss = float(rtt_ms) / 1000, float(loss or 0) / 100
    slow = args.skip_slow and rtt > 0
    with UdpProxy(agent, seed=11 + repeat) as proxy:
        proxy.bulk_limit = None  # -Cr50 asks for 50, others more
        proxy.delay = rtt
        proxy.loss_up = proxy.loss_down = loss
        peer = proxy.peer
        base = trell_base(trell, work, peer, array)
        walk = ["-v2c", "-c", array, "-On", peer, SUBTREE]
        runs = [measure(proxy, "trell collect", base, work, peer)]
        for extra in args.trell_args:
            runs.append(measure(proxy, "trell " + extra, base + extra.split(), work, peer))
        if not args.trell_only:
            runs.append(measure(proxy, "trell --max-inflight 1",
                                base + ["--max-inflight", "1"], work, peer))
        if not slow and not args.trell_only:
            runs.append(measure(proxy, "trell --no-bulk", base + ["--no-bulk"],
                                work, peer))
            runs.append(measure(proxy, "snmpbulkwalk", ["snmpbulkwalk"] + walk,
                                work, peer))
        if not args.trell_only:
            runs.append(measure(proxy, "snmpbulkwalk -Cr50",
                                ["snmpbulkwalk", "-Cr50"] + walk, work, peer))
    plain = next((r for r in runs if r.label == "trell --no-bulk"), reference)
    print("%s on %s, %s ms round trips%s%s:" % (array, kind, rtt_ms,
                                                ", %g%% loss each way" % (loss * 100)
                                                if loss else "",
                                                ", run %d" % (repeat + 1)
                                                if args.repeat > 1 else ""))
    print("  %-26s %9s %6s %5s %8s %7s %9s %8s %8s  %s"
          % ("", "requests", "chain", "GETs", "largest", "median", "seconds", "CPU s",
             "RSS MiB", "documents"))
    for r in runs:
        same = ""
        if r.docs is not None:
            if plain is None or plain.docs is None:
                same = "%d" % len(r.docs)
            else:
                same = "%d, %s" % (len(r.docs), "same as --no-bulk"
                                   if r.docs == plain.docs else "DIFFER")
        print("  %-26s %9d %6d %5d %8d %7g %9.2f %8.2f %8.1f  %s"
              % (r.label, r.requests, r.chain, r.gets, r.largest, r.median, r.seconds,
                 r.cpu, r.rss_kb / 1024.0, same))
        seconds, chain, gets, differ = worst.get(r.label, (0, 0, 0, 0))
        worst[r.label] = (max(seconds, r.seconds), max(chain, r.chain), max(gets, r.gets),
                          differ + (1 if same.endswith("DIFFER") else 0))
    if exporter is None:
        print("  (snmp_exporter is not installed)")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--arrays", default="array2,array8")
    parser.add_argument("--links", default="0,20,50,20/1")
    parser.add_argument("--agents", default="snmpsim,snmpd")
    parser.add_argument("--skip-slow", action="store_true")
    parser.add_argument("--trell-args", action="append", default=[])
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--trell-only", action="store_true",
                        help="only trell collect and the --trell-args runs (and --no-bulk "
                             "once at 0 ms, whose documents each run is compared with)")
    args = parser.parse_args()
    trell = os.path.join(os.path.abspath(args.build), "trell")
    work = tempfile.mkdtemp(prefix="trell-wire-bench-")
    arrays = os.path.join(work, "arrays")
    subprocess.run([sys.executable, os.path.join(HERE, "make_arrays.py"), arrays], check=True,
                   stdout=subprocess.DEVNULL)
    os.remove(os.path.join(arrays, "rows1030.snmprec"))
    exporter = shutil.which("prometheus-snmp-exporter") or shutil.which("snmp_exporter")
    try:
        for kind in args.agents.split(","):
            for array in args.arrays.split(","):
                if kind == "snmpd":
                    serving = agents.snmpd_agent(
                        native_objects(os.path.join(arrays, array + ".snmprec")), community=array)
                else:
                    serving = agents.snmpsim_agent(arrays, probe_community=array)
                with serving as agent:
                    links(args, kind, array, agent, trell, work, exporter)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
