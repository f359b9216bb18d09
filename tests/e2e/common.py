"""Shared helpers of the end-to-end tests: the built binaries and agents."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("TRELL_SOURCE",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("TRELL_BUILD", os.path.join(SOURCE, "build"))
TRELL = os.path.join(BUILD, "trell")
RECORDINGS = os.path.join(SOURCE, "sim", "recordings")
GOLDEN = os.path.join(SOURCE, "tests", "golden")

sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import agents  # noqa: E402


class Run:
    def __init__(self, proc, seconds, out_dir, log_path):
        self.code = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.seconds = seconds
        self.out_dir = out_dir
        self.log = ""
        if os.path.exists(log_path):
            with open(log_path) as f:
                self.log = f.read()
        self.paths = [line for line in proc.stdout.splitlines() if line]

    def documents(self):
        return read_documents(self.paths)


def read_documents(paths):
    """{path: text} of the documents at `paths`."""
    docs = {}
    for p in paths:
        with open(p, encoding="utf-8") as f:
            docs[p] = f.read()
    return docs


def trell(*args, work=None, timeout=120, stdin=None):
    """Runs trell with its own store and log file; returns a Run."""
    work = work or tempfile.mkdtemp(prefix="trell-e2e-")
    out_dir = os.path.join(work, "out")
    log_path = os.path.join(work, "trell.log")
    start = time.monotonic()
    proc = subprocess.run([TRELL, "--out", out_dir, "--log", log_path] + list(args),
                          capture_output=True, text=True, timeout=timeout, input=stdin)
    return Run(proc, time.monotonic() - start, out_dir, log_path)


SPENT = re.compile(r"(no response from \S+ after )([0-9]+\.[0-9]) s ")


def at_budget(text, budget):
    """`text` with the time each "no response from PEER after N.N s" line
    reports written as `budget` (a float) when N.N is at least that and
    less than ten times it.  That time is measured: a request never gives
    up before its budget is spent, and a busy machine adds tenths after it;
    one that ignored a budget of 1 s takes the default 15 s."""
    def settled(m):
        spent = float(m.group(2))
        if budget <= spent < 10 * budget:
            return "%s%.1f s " % (m.group(1), budget)
        return m.group(0)
    return SPENT.sub(settled, text)


SHARD_HOUR = re.compile(r"^[0-9]{10}$")
SHARD = re.compile(r"^[0-9a-f]{2}$")


def shard_dirs(out):
    """The shard directories of the store `out`, relative to it:
    PREFIX/YYYYMMDDHH/XX, where trap documents go."""
    found = []
    for prefix in sorted(os.listdir(out)):
        top = os.path.join(out, prefix)
        if prefix.startswith(".") or prefix == "latest" or os.path.islink(top) \
                or not os.path.isdir(top):
            continue
        for hour in sorted(os.listdir(top)):
            if not SHARD_HOUR.match(hour) or not os.path.isdir(os.path.join(top, hour)):
                continue
            for shard in sorted(os.listdir(os.path.join(top, hour))):
                if SHARD.match(shard) and os.path.isdir(os.path.join(top, hour, shard)):
                    found.append("%s/%s/%s" % (prefix, hour, shard))
    return found


def index_lines(out, partial=False, missing_ok=False):
    """The entries of the store `out`'s index.jsonl, blank lines skipped.
    A last line without its newline (cut short by a crash, or still being
    written) is left out unless `partial`; a store without an index is an
    error unless `missing_ok`, then no entries."""
    try:
        with open(os.path.join(out, "index.jsonl"), encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        if missing_ok:
            return []
        raise
    lines = text.split("\n")
    if not partial:
        lines = lines[:-1]
    return [json.loads(line) for line in lines if line.strip()]


TEXTFILE_SAMPLE = re.compile(r'^(\w+)(?:\{(.*)\})? (\S+)$')


def textfile_samples(path):
    """{(name, labels text): value} of a metrics file in node_exporter's
    textfile format."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            m = TEXTFILE_SAMPLE.match(line.rstrip("\n"))
            assert m, line
            out[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return out


def xml_names(out):
    """The documents in the store `out` (not its index, trap log or
    temporary files): the names of those in the store directory and the
    paths, relative to it, of those in its shard directories."""
    names = [n for n in os.listdir(out) if n.endswith(".xml") and not n.startswith(".")]
    for shard in shard_dirs(out):
        names += ["%s/%s" % (shard, n) for n in os.listdir(os.path.join(out, shard))
                  if n.endswith(".xml") and not n.startswith(".")]
    return sorted(names)


def listen_traps(out, count, log):
    """trell listen into store `out` (its log at `log`) until it has taken
    `count` traps that the trap sender sends it from 127.0.0.1; fails the
    test when it does not end well."""
    port = agents.free_udp_port()
    proc = subprocess.Popen(
        [TRELL, "--out", out, "--log", log, "listen", "--bind", "127.0.0.1", "--port", str(port),
         "--accept-any-community", "--count", str(count)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        preexec_fn=agents.die_with_parent())
    try:
        line = proc.stderr.readline()
        assert "listening on" in line, line
        subprocess.run([os.path.join(BUILD, "trap_sender"), "127.0.0.1:%d" % port, str(count),
                        "public", "100"], check=True, stdout=subprocess.DEVNULL, timeout=60,
                       preexec_fn=agents.die_with_parent())
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def well_formed(path):
    return subprocess.run(["xmllint", "--noout", path], capture_output=True).returncode == 0


def community_file(work, community):
    path = os.path.join(work, "community")
    with open(path, "w") as f:
        f.write(community + "\n")
    os.chmod(path, 0o600)
    return path


def normalise(text, peer):
    """The document with the agent's port made constant, for golden files."""
    return text.replace(peer, "127.0.0.1:PORT").replace(
        re.sub(r"[^A-Za-z0-9.-]", "_", peer), "127.0.0.1_PORT")


class SimAgentTest(unittest.TestCase):
    """One snmpsimd agent on the recordings for the whole class (cls.peer
    its address), stopped after the class; with `work_prefix`, a fresh work
    folder for each test (self.work), removed after it."""

    work_prefix = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.agent = agents.snmpsim_agent(RECORDINGS)
        cls.peer = cls.agent.__enter__()
        cls.addClassCleanup(cls.agent.__exit__, None, None, None)

    def setUp(self):
        super().setUp()
        if self.work_prefix:
            self.work = tempfile.mkdtemp(prefix=self.work_prefix)
            self.addCleanup(shutil.rmtree, self.work, True)


def by_tag(paths, peer=None):
    """{controller tag: text} of committed documents, from their names
    ("...-QOR1-20260101T..."); with `peer`, the agent's port made constant
    (normalise).  A name without a tag fails the test."""
    docs = {}
    for p in paths:
        tag = re.search(r"-(QOR\d+)-\d{8}T", os.path.basename(p))
        assert tag, "no controller tag in %s" % p
        with open(p, encoding="utf-8") as f:
            text = f.read()
        docs[tag.group(1)] = normalise(text, peer) if peer is not None else text
    return docs
