"""trell prune on real stores: documents collected from the simulator and
pruned by age and count, the settings of trell.conf's [prune] section, its
summary line and exit codes, and a prune killed with SIGKILL at several
moments of a large store, which must leave an index that is the old one or
the new one, whose every line names an existing file, and a store the next
prune finishes."""
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import common
import installed

SUMMARY = re.compile(
    r"^(removed|would remove) (\d+) documents? \((\d+) not indexed\), (\d+) index lines?, "
    r"(\d+) trap lines?; kept (\d+) documents? \((\d+) older than (\d+) days? as the newest of "
    r"their target\); left (\d+) files? trell did not make\n$")


def prune(out, *args, config=None):
    cmd = [common.TRELL] + (["--config", config] if config else []) + ["--out", out, "prune"]
    return subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=300)


def counts(r):
    """(removed, not indexed, index lines, trap lines, kept, kept old, left) of
    the summary line."""
    m = SUMMARY.match(r.stdout)
    assert m, repr(r.stdout)
    return tuple(int(m.group(i)) for i in (2, 3, 4, 5, 6, 7, 9))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def stamp(t, iso):
    if iso:
        return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)
    return t.strftime("%Y%m%dT%H%M%S.") + "%03dZ" % (t.microsecond // 1000)


def index_entries(out):
    """Every line of OUT/index.jsonl as JSON: fails on a line that is not, or
    on a text that does not end a line."""
    text = read(os.path.join(out, "index.jsonl"))
    assert text == "" or text.endswith("\n"), repr(text[-80:])
    return [json.loads(line) for line in text.split("\n")[:-1]]


def latest_targets(out):
    d = os.path.join(out, "latest")
    return {os.readlink(os.path.join(d, n))[3:] for n in os.listdir(d)}


class CollectedStoreTest(common.SimAgentTest):
    work_prefix = "trell-prune-"

    def setUp(self):
        super().setUp()
        self.community = common.community_file(self.work, "demo")
        self.out = os.path.join(self.work, "out")

    def collect(self):
        r = common.trell("collect", "--community-file", self.community, self.peer,
                         work=self.work)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertGreater(len(r.paths), 0)
        return sorted(os.path.basename(p) for p in r.paths)

    def test_collections_pruned_by_count_keep_the_newest_and_what_latest_names(self):
        runs = [self.collect() for _ in range(3)]
        r = prune(self.out, "--keep-days", "0", "--keep-last", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        per_run = len(runs[0])
        self.assertEqual(counts(r), (per_run, 0, per_run, 0, 2 * per_run, 2 * per_run, 0))
        docs = sorted(n for n in os.listdir(self.out) if n.endswith(".xml"))
        self.assertEqual(docs, sorted(runs[1] + runs[2]))
        self.assertEqual(sorted(e["path"] for e in index_entries(self.out)), docs)
        # The two newest of each controller are still there to compare.
        for e in index_entries(self.out):
            if e["name"] or e["agent"]:
                d = subprocess.run([common.TRELL, "--out", self.out, "diff", "--latest",
                                    e["name"] or e["agent"]], capture_output=True, text=True)
                self.assertIn(d.returncode, (0, 1), d.stderr)
                break
        r = prune(self.out, "--keep-days", "0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(counts(r), (per_run, 0, per_run, 0, per_run, per_run, 0))
        docs = sorted(n for n in os.listdir(self.out) if n.endswith(".xml"))
        self.assertEqual(docs, runs[2])
        self.assertEqual(latest_targets(self.out), set(runs[2]))
        for name in docs:
            s = subprocess.run([common.TRELL, "show", os.path.join(self.out, name)],
                               capture_output=True, text=True)
            self.assertEqual(s.returncode, 0, s.stderr)
        # Fresh documents stay by age; a dry run changes nothing.
        self.collect()
        before = sorted(os.listdir(self.out))
        r = prune(self.out, "--keep-days", "1")
        self.assertEqual(counts(r), (0, 0, 0, 0, 2 * per_run, 0, 0))
        r = prune(self.out, "--keep-days", "0", "--dry-run")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("would remove %d documents" % per_run), r.stdout)
        self.assertEqual(sorted(os.listdir(self.out)), before)

    def test_the_policy_from_the_configuration_file(self):
        runs = [self.collect() for _ in range(2)]
        config = os.path.join(self.work, "trell.conf")
        with open(config, "w") as f:
            f.write("[prune]\nkeep-days = 0\nkeep-last = 1\n")
        shown = subprocess.run([common.TRELL, "--config", config, "--print-config"],
                               capture_output=True, text=True)
        printed = installed.printed_settings(shown.stdout)
        self.assertEqual(printed["prune.keep-days"], ("0", True))
        self.assertEqual(printed["prune.keep-last"], ("1", True))
        # The command line overrides the file.
        r = prune(self.out, "--keep-last", "2", config=config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(counts(r)[0], 0)
        r = prune(self.out, config=config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(counts(r)[0], len(runs[0]))
        self.assertEqual(sorted(n for n in os.listdir(self.out) if n.endswith(".xml")), runs[1])


class ShardedTrapStoreTest(unittest.TestCase):
    """Trap documents in the store's shard directories: an old hour's
    documents go by the policy, the shards they leave empty go with them,
    and a shard of the hour writers use now stays even when empty."""

    def test_old_trap_documents_and_their_emptied_shards_go(self):
        from test_listen import LINK, Listener, snmptrap
        lst = Listener()
        self.addCleanup(lst.kill)
        self.addCleanup(shutil.rmtree, lst.work, True)
        for n in range(10):
            snmptrap(lst.peer, "", ".1.3.6.1.6.3.1.1.5.3", LINK + ".1.%d" % n, "i", str(n))
        time.sleep(0.5)
        lst.stop()
        out = lst.out
        docs = common.xml_names(out)
        self.assertEqual(len(docs), 10, docs)
        hours = os.listdir(os.path.join(out, "traps"))
        self.assertEqual(len(hours), 1, hours)
        # The hour made old: its directory, and the times and paths of its lines.
        os.rename(os.path.join(out, "traps", hours[0]), os.path.join(out, "traps", "2020010112"))
        for name, field in (("index.jsonl", "path"), ("traps.jsonl", "document")):
            path = os.path.join(out, name)
            lines = [json.loads(l) for l in read(path).splitlines()]
            for l in lines:
                l[field] = l[field].replace("/%s/" % hours[0], "/2020010112/")
                for key in ("collected_at", "time"):
                    if key in l:
                        l[key] = "2020-01-01T12" + l[key][13:]
            with open(path, "w") as f:
                f.write("".join(json.dumps(l) + "\n" for l in lines))
        now_hour = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d%H")
        in_use = os.path.join(out, "traps", now_hour, "aa")
        os.makedirs(in_use)
        r = prune(out, "--keep-days", "30")
        self.assertEqual(r.returncode, 0, r.stderr)
        # The newest of the target stays; the other nine go.
        self.assertEqual(counts(r)[:4], (9, 0, 9, 9), r.stdout)
        left = common.xml_names(out)
        self.assertEqual(len(left), 1, left)
        self.assertEqual([e["path"] for e in index_entries(out)], left)
        trap_log = [json.loads(l) for l in read(os.path.join(out, "traps.jsonl")).splitlines()]
        self.assertEqual([l["document"] for l in trap_log], left)
        # Of the old hour, only the shard that still holds a document.
        self.assertEqual(os.listdir(os.path.join(out, "traps", "2020010112")),
                         [left[0].split("/")[2]])
        self.assertTrue(os.path.isdir(in_use), "a shard of the current hour stays")
        # Once that one goes too, so does its hour.
        os.unlink(os.path.join(out, left[0]))
        r = prune(out, "--keep-days", "30")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "traps"))), [now_hour])


class FailuresTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-prune-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_each_failure_is_named_and_exits_1(self):
        out = os.path.join(self.work, "out")
        os.makedirs(out)
        old = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=30)
        names = ["QOR-h-QOR1-%s-1-%d.xml" % (stamp(old + datetime.timedelta(hours=i), False), i)
                 for i in range(2)]
        with open(os.path.join(out, "real-index"), "w") as f:
            for n in names:
                open(os.path.join(out, n), "w").close()
                f.write(json.dumps({"path": n, "kind": "QOR", "agent": "h", "tag": "QOR1",
                                    "collected_at": stamp(old, True)}) + "\n")
        os.symlink("real-index", os.path.join(out, "index.jsonl"))
        missing = os.path.join(self.work, "none")
        cases = [
            (out, "trell: %s/index.jsonl is a symbolic link; refusing to rewrite it\n" % out),
            (missing, "trell: no store directory %s: No such file or directory\n" % missing),
        ]
        for store, stderr in cases:
            with self.subTest(store=store):
                r = prune(store, "--keep-days", "1")
                self.assertEqual((r.returncode, r.stderr), (1, stderr))
                self.assertEqual(counts(r)[0], 0)
        for n in names:
            self.assertTrue(os.path.exists(os.path.join(out, n)))


class KilledTest(unittest.TestCase):
    """A large store: 40 targets and 2 tags of 150 documents a day apart,
    a latest link to an older one of some, and a trap log of 60,000 lines ten
    minutes apart."""
    TARGETS, TAGS, PER = 40, 2, 150

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trell-prune-kill-")
        cls.template = os.path.join(cls.work, "template")
        os.makedirs(os.path.join(cls.template, "latest"))
        now = datetime.datetime.now(datetime.timezone.utc)
        index, seq = [], 0
        cls.protected = set()
        for t in range(cls.TARGETS):
            for g in range(cls.TAGS):
                names = []
                for k in range(cls.PER):
                    when = now - datetime.timedelta(days=k + 0.5)
                    seq += 1
                    name = "QOR-10.0.0.%d-QOR%d-%s-77-%d.xml" % (t, g, stamp(when, False), seq)
                    with open(os.path.join(cls.template, name), "w") as f:
                        f.write("<QOR/>\n")
                    index.append(json.dumps({
                        "path": name, "kind": "QOR", "agent": "10.0.0.%d:161" % t, "name": "",
                        "tag": "QOR%d" % g, "collected_at": stamp(when, True), "bytes": 7}))
                    names.append(name)
                # The link names the newest, or for some an older one.
                linked = names[100] if t % 5 == 0 else names[0]
                cls.protected.add(linked)
                os.symlink("../" + linked, os.path.join(
                    cls.template, "latest", "10.0.0.%d-QOR%d.xml" % (t, g)))
        index.reverse()  # oldest first, as written
        with open(os.path.join(cls.template, "index.jsonl"), "w") as f:
            f.write("\n".join(index) + "\n")
        with open(os.path.join(cls.template, "traps.jsonl"), "w") as f:
            for k in range(60000):
                when = now - datetime.timedelta(minutes=10 * k + 5)
                f.write(json.dumps({"time": stamp(when, True), "sender": "192.0.2.1",
                                    "port": 162, "version": "2c", "community": "****",
                                    "trap_oid": ".1.3.6.1.6.3.1.1.5.3", "bindings": [],
                                    "unknown": True}) + "\n")
        cls.original_index = read(os.path.join(cls.template, "index.jsonl"))
        cls.original_traps = read(os.path.join(cls.template, "traps.jsonl"))
        # The outcome of a prune left to finish.
        ref = cls.copy("reference")
        start = time.monotonic()
        r = prune(ref, "--keep-days", "30")
        cls.seconds = time.monotonic() - start
        assert r.returncode == 0, r.stderr
        cls.summary = counts(r)
        cls.final_files = sorted(os.listdir(ref))
        cls.final_index = read(os.path.join(ref, "index.jsonl"))
        cls.final_traps = read(os.path.join(ref, "traps.jsonl"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def copy(cls, name):
        dest = os.path.join(cls.work, name)
        shutil.copytree(cls.template, dest, symlinks=True)
        return dest

    def test_the_reference_prune(self):
        docs = self.TARGETS * self.TAGS * self.PER
        # 30 days a target and tag stay, and the older ones latest names.
        kept = self.TARGETS * self.TAGS * 30 + self.TAGS * len(range(0, self.TARGETS, 5))
        trap_lines = sum(1 for k in range(60000) if 10 * k + 5 > 30 * 24 * 60)
        self.assertEqual(self.summary, (docs - kept, 0, docs - kept, trap_lines, kept,
                                        self.TAGS * len(range(0, self.TARGETS, 5)), 0))
        self.assertEqual(len([n for n in self.final_files if n.endswith(".xml")]), kept)
        self.assertTrue(self.protected <= set(self.final_files))

    def test_sigkill_at_several_moments_leaves_a_consistent_store(self):
        phases = []
        for i, fraction in enumerate((0.0, 0.05, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 1.2)):
            with self.subTest(fraction=fraction):
                out = self.copy("killed-%d" % i)
                p = subprocess.Popen([common.TRELL, "--out", out, "prune", "--keep-days", "30"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(self.seconds * fraction)
                p.send_signal(signal.SIGKILL)
                p.wait()
                index = read(os.path.join(out, "index.jsonl"))
                traps = read(os.path.join(out, "traps.jsonl"))
                # Either file is the old one or the new one, never a mix.
                self.assertIn(index, (self.original_index, self.final_index))
                self.assertIn(traps, (self.original_traps, self.final_traps))
                for e in index_entries(out):
                    self.assertTrue(os.path.isfile(os.path.join(out, e["path"])), e["path"])
                for name in latest_targets(out):
                    self.assertTrue(os.path.isfile(os.path.join(out, name)), name)
                present = set(os.listdir(out))
                phases.append("before the index" if index == self.original_index else
                              "done" if sorted(present) == self.final_files else
                              "removing documents")
                # The next prune finishes the work and leaves no temporary file.
                r = prune(out, "--keep-days", "30")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(os.listdir(out)), self.final_files)
                self.assertEqual(read(os.path.join(out, "index.jsonl")), self.final_index)
                self.assertEqual(read(os.path.join(out, "traps.jsonl")), self.final_traps)
                shutil.rmtree(out)
        # The kills fell before the end of a prune, not only after it.
        self.assertNotEqual(set(phases), {"done"}, phases)
        print("prune of %d documents: %.2f s; killed: %s" % (
            self.TARGETS * self.TAGS * self.PER, self.seconds, ", ".join(phases)))


if __name__ == "__main__":
    unittest.main()
