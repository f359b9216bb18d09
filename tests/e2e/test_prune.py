"""trell prune on real stores: documents collected from the simulator and
pruned by age and count, the settings of trell.conf's [prune] section, its
summary line and exit codes; what a prune leaves of index.jsonl and
traps.jsonl (untouched, the lines taken out told by pruned.jsonl, until
half of a file's lines are pruned or --compact asks) and what trell's
readers see of it; a full disk during a prune; and a prune killed with
SIGKILL at several moments of a large store, which must leave files that
are the old ones or the compacted ones, a catalogue that names only
documents on disk, and a store the next prune finishes, whose catalogue
equals the one made again from its files."""
import datetime
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

import common
import installed

SUMMARY = re.compile(
    r"^(removed|would remove) (\d+) documents? \((\d+) not indexed\), (\d+) index lines?, "
    r"(\d+) trap lines?, (\d+) run lines?; kept (\d+) documents? \((\d+) older than (\d+) "
    r"days? as the newest of their target\); left (\d+) files? trell did not make"
    r"(; compacted ((?:index|traps|runs)\.jsonl(?:(?:, | and )(?:index|traps|runs)\.jsonl)*))?"
    r"\n$")


def prune(out, *args, config=None):
    cmd = [common.TRELL] + (["--config", config] if config else []) + ["--out", out, "prune"]
    return subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=300)


def counts(r):
    """(removed, not indexed, index lines, trap lines, kept, kept old, left) of
    the summary line."""
    m = SUMMARY.match(r.stdout)
    assert m, repr(r.stdout)
    return tuple(int(m.group(i)) for i in (2, 3, 4, 5, 7, 8, 10))


def run_lines(r):
    """The run lines the summary line says were taken out."""
    m = SUMMARY.match(r.stdout)
    assert m, repr(r.stdout)
    return int(m.group(6))


def compacted(r):
    """The files the summary line says were compacted."""
    m = SUMMARY.match(r.stdout)
    assert m, repr(r.stdout)
    return re.split(r", | and ", m.group(12)) if m.group(12) else []


def catalogue_rows(out, sql):
    """The rows of `sql` on OUT/catalogue.sqlite as it stands."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(out, "catalogue.sqlite"), uri=True)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


def catalogued_documents(out):
    return sorted(r[0] for r in catalogue_rows(out, "SELECT path FROM documents"))


CATALOGUE_TABLES = ("documents", "targets", "traps", "senders", "trap_oids", "trap_line_digests",
                    "skipped_lines", "trap_repeats")


def catalogue_dump(out):
    """Every row of the catalogue but its marks, and the traps its words find."""
    dump = {t: sorted(catalogue_rows(out, "SELECT * FROM " + t)) for t in CATALOGUE_TABLES}
    dump["words"] = sorted(catalogue_rows(
        out, "SELECT rowid FROM trap_words WHERE trap_words MATCH 'bay OR storm'"))
    return dump


def rebuilt_dump(test, out):
    """catalogue_dump of the catalogue made again from the store's files
    (trell reindex), on a copy of the store."""
    copy = tempfile.mkdtemp(prefix="trell-prune-reindex-")
    test.addCleanup(shutil.rmtree, copy, True)
    dest = os.path.join(copy, "out")
    shutil.copytree(out, dest, symlinks=True)
    r = subprocess.run([common.TRELL, "--out", dest, "reindex"], capture_output=True, text=True,
                       timeout=300)
    test.assertEqual(r.returncode, 0, r.stderr)
    return catalogue_dump(dest)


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


def status_answer(out):
    """trell status --json of OUT, without what the clock changes."""
    r = subprocess.run([common.TRELL, "--out", out, "status", "--json"], capture_output=True,
                       text=True, timeout=60)
    doc = json.loads(r.stdout)
    doc.pop("now")
    for t in doc["targets"]:
        t.pop("last_success_age")
    return doc


def run_journal(out):
    """Every line of OUT/runs.jsonl as JSON."""
    return [json.loads(line) for line in read(os.path.join(out, "runs.jsonl")).splitlines()]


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
        attempts = run_journal(self.out)
        status = status_answer(self.out)
        r = prune(self.out, "--keep-days", "0", "--keep-last", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        per_run = len(runs[0])
        self.assertEqual(counts(r), (per_run, 0, per_run, 0, 2 * per_run, 2 * per_run, 0))
        # Of the run journal, the newest attempt of the target stays: what
        # status answers from.
        self.assertEqual(run_lines(r), len(attempts) - 1)
        self.assertEqual(run_journal(self.out), attempts[-1:])
        self.assertEqual(status_answer(self.out), status)
        docs = sorted(n for n in os.listdir(self.out) if n.endswith(".xml"))
        self.assertEqual(docs, sorted(runs[1] + runs[2]))
        # A third of the index lines went: the index stands whole, its
        # readers see what stays; two of three run lines went: runs.jsonl is
        # compacted.
        self.assertEqual(compacted(r), ["runs.jsonl"])
        self.assertEqual(len(index_entries(self.out)), 3 * per_run)
        self.assertEqual(catalogued_documents(self.out), docs)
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
        self.assertEqual(run_lines(r), 0)
        docs = sorted(n for n in os.listdir(self.out) if n.endswith(".xml"))
        self.assertEqual(docs, runs[2])
        # Two thirds of the lines pruned: the index is compacted.
        self.assertEqual(compacted(r), ["index.jsonl"])
        self.assertEqual(sorted(e["path"] for e in index_entries(self.out)), docs)
        self.assertEqual(catalogued_documents(self.out), docs)
        self.assertEqual(catalogue_dump(self.out), rebuilt_dump(self, self.out))
        self.assertEqual(latest_targets(self.out), set(runs[2]))
        for name in docs:
            s = subprocess.run([common.TRELL, "show", os.path.join(self.out, name)],
                               capture_output=True, text=True)
            self.assertEqual(s.returncode, 0, s.stderr)
        # Fresh documents stay by age; a dry run changes nothing.
        self.collect()
        # The catalogue's log files come and go with its connections.
        listed = lambda: sorted(n for n in os.listdir(self.out)
                                if n not in ("catalogue.sqlite-wal", "catalogue.sqlite-shm"))
        before = listed()
        r = prune(self.out, "--keep-days", "1")
        self.assertEqual(counts(r), (0, 0, 0, 0, 2 * per_run, 0, 0))
        r = prune(self.out, "--keep-days", "0", "--dry-run")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("would remove %d documents" % per_run), r.stdout)
        self.assertEqual(listed(), before)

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
            (out, "trell: %s/index.jsonl is a symbolic link; refusing to read through it\n" % out),
            (missing, "trell: no store directory %s: No such file or directory\n" % missing),
        ]
        for store, stderr in cases:
            with self.subTest(store=store):
                r = prune(store, "--keep-days", "1")
                self.assertEqual((r.returncode, r.stderr), (1, stderr))
                self.assertEqual(counts(r)[0], 0)
        for n in names:
            self.assertTrue(os.path.exists(os.path.join(out, n)))


def synthetic_store(out, targets, per, traps, old_traps, day_apart=1.0, trap_days=40):
    """A store of `targets` arrays of `per` documents `day_apart` days apart
    (the newest half a day old), and `traps` traps, the oldest `old_traps`
    of them `trap_days` days old and the rest of the last day; a tenth of
    the traps name a document of their own.  Its trap documents' paths."""
    os.makedirs(out)
    now = datetime.datetime.now(datetime.timezone.utc)
    index, seq = [], 0
    for t in range(targets):
        for k in range(per):
            when = now - datetime.timedelta(days=k * day_apart + 0.5)
            seq += 1
            name = "QOR-10.0.0.%d-QOR1-%s-77-%d.xml" % (t, stamp(when, False), seq)
            with open(os.path.join(out, name), "w") as f:
                f.write("<QOR/>\n")
            index.append((when, json.dumps({
                "path": name, "kind": "QOR", "agent": "10.0.0.%d:161" % t, "name": "",
                "tag": "QOR1", "collected_at": stamp(when, True), "bytes": 7})))
    lines, documents = [], []
    for k in range(traps):
        when = now - (datetime.timedelta(days=trap_days, minutes=k) if k < old_traps
                      else datetime.timedelta(hours=1, minutes=-k))
        trap = {"id": "p-%d" % k, "time": stamp(when, True), "sender": "192.0.2.%d" % (k % 3),
                "port": 162, "version": "2c", "community": "****",
                "trap_oid": ".1.3.6.1.6.3.1.1.5.3",
                "bindings": [{"oid": ".1.3.6.1.2.1.2.2.1.1.%d" % k, "type": "INTEGER",
                              "value": "storm %d" % k}], "unknown": True}
        if k % 10 == 0:
            seq += 1
            name = "trap-192.0.2.%d-%s-77-%d.xml" % (k % 3, stamp(when, False), seq)
            with open(os.path.join(out, name), "w") as f:
                f.write("<trap/>\n")
            trap["document"] = name
            documents.append(name)
            index.append((when, json.dumps({
                "path": name, "kind": "trap", "agent": trap["sender"], "name": "", "tag": "",
                "collected_at": stamp(when, True), "bytes": 8})))
        lines.append((when, json.dumps(trap)))
    with open(os.path.join(out, "index.jsonl"), "w") as f:
        f.write("".join(l + "\n" for _, l in sorted(index, key=lambda p: p[0])))
    with open(os.path.join(out, "traps.jsonl"), "w") as f:
        f.write("".join(l + "\n" for _, l in sorted(lines, key=lambda p: p[0])))
    return documents


def show(out, what):
    return subprocess.run([common.TRELL, "--out", out, "show", os.path.join(out, what)],
                          capture_output=True, text=True, timeout=120)


class PrunedWithoutRewriteTest(unittest.TestCase):
    """What a prune leaves of the JSON-lines files: untouched while less
    than half of a file is pruned, the lines taken out told by pruned.jsonl
    and hidden from trell's readers; compacted at half, or with --compact."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-prune-lines-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_a_small_prune_leaves_the_files_and_readers_see_what_stays(self):
        out = os.path.join(self.work, "out")
        # 4 arrays of 12 documents a day apart (two of each older than 10
        # days), and 60 traps, 6 of them 40 days old; a document for every
        # tenth trap, of three senders.
        trap_docs = synthetic_store(out, 4, 12, 60, 6)
        files = {n: (read(os.path.join(out, n)), os.stat(os.path.join(out, n)).st_ino)
                 for n in ("index.jsonl", "traps.jsonl")}
        r = prune(out, "--keep-days", "10")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        # Days 10.5 and 11.5 of each array and the old trap's document (its
        # sender has newer ones); the 6 old traps.
        self.assertEqual(counts(r), (9, 0, 9, 6, 4 * 10 + 5, 0, 0))
        self.assertEqual(compacted(r), [])
        for n, (text, inode) in files.items():
            self.assertEqual(read(os.path.join(out, n)), text, n)
            self.assertEqual(os.stat(os.path.join(out, n)).st_ino, inode, n)
        records = [json.loads(l) for l in read(os.path.join(out, "pruned.jsonl")).splitlines()]
        self.assertEqual(len(records), 2, records)  # the run's, and its documents removed
        self.assertEqual(records[0]["files"]["traps.jsonl"]["lines"], [[1, 6]])
        self.assertEqual(records[1], {"removed": records[0]["run"]})
        # Readers: the catalogue names what stays, every one on disk.
        docs = catalogued_documents(out)
        self.assertEqual(len(docs), 45)
        for name in docs:
            self.assertTrue(os.path.isfile(os.path.join(out, name)), name)
        self.assertFalse(os.path.exists(os.path.join(out, trap_docs[0])))
        self.assertEqual(catalogue_rows(out, "SELECT count(*) FROM traps"), [(54,)])
        # show of a pruned trap says so, by line and by id; a kept one shows.
        for what in ("traps.jsonl:1", "traps.jsonl:p-0", "traps.jsonl:6"):
            s = show(out, what)
            self.assertEqual(s.returncode, 1, what)
            self.assertRegex(s.stderr, r"traps\.jsonl line \d: pruned\n$", what)
        s = show(out, "traps.jsonl:7")
        self.assertEqual(s.returncode, 0, s.stderr)
        self.assertIn("storm 6", s.stdout)
        self.assertEqual(catalogue_dump(out), rebuilt_dump(self, out))
        # A second run finds nothing more; --compact rewrites both files.
        r = prune(out, "--keep-days", "10")
        self.assertEqual(counts(r)[:4], (0, 0, 0, 0), r.stdout)
        self.assertEqual(compacted(r), [])
        r = prune(out, "--keep-days", "10", "--compact")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(counts(r)[:4], (0, 0, 0, 0), r.stdout)
        self.assertEqual(compacted(r), ["index.jsonl", "traps.jsonl"])
        self.assertFalse(os.path.exists(os.path.join(out, "pruned.jsonl")))
        self.assertEqual(sorted(e["path"] for e in index_entries(out)), docs)
        traps = [json.loads(l) for l in read(os.path.join(out, "traps.jsonl")).splitlines()]
        self.assertEqual([t["id"] for t in traps], ["p-%d" % k for k in range(6, 60)])
        self.assertIn("storm 6", show(out, "traps.jsonl:1").stdout)
        self.assertEqual(catalogue_dump(out), rebuilt_dump(self, out))

    def test_a_file_half_pruned_is_compacted(self):
        out = os.path.join(self.work, "out")
        # 20 traps, 12 old; documents all fresh but those of traps 0 and 10,
        # each the only one of its sender (so they stay, and their traps).
        synthetic_store(out, 2, 1, 20, 12)
        index = read(os.path.join(out, "index.jsonl"))
        r = prune(out, "--keep-days", "10")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(counts(r)[:4], (0, 0, 0, 10), r.stdout)
        self.assertEqual(compacted(r), ["traps.jsonl"])
        self.assertEqual(read(os.path.join(out, "index.jsonl")), index)
        traps = [json.loads(l) for l in read(os.path.join(out, "traps.jsonl")).splitlines()]
        self.assertEqual([t["id"] for t in traps], ["p-10", "p-0"] + ["p-%d" % k for k in range(12, 20)])
        # Nothing is left for pruned.jsonl to tell.
        self.assertFalse(os.path.exists(os.path.join(out, "pruned.jsonl")))
        self.assertEqual(catalogue_dump(out), rebuilt_dump(self, out))


def mount_small_store(path, size):
    """A tiny filesystem at `path`, or None when this machine does not let
    the test mount one."""
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0777" % size, "tmpfs", path],
                       capture_output=True)
    return path if r.returncode == 0 else None


class FullDiskTest(unittest.TestCase):
    """A prune on a store whose filesystem is full: it fails with the
    reason, reports nothing removed and removes nothing; once there is room,
    the next prune does the work."""

    def test_a_full_disk_fails_the_prune_and_loses_nothing(self):
        work = tempfile.mkdtemp(prefix="trell-prune-full-")
        self.addCleanup(shutil.rmtree, work, True)
        # Pages left free on the full filesystem: with none the record
        # cannot be written; with more it can, and then the catalogue's
        # transaction or the removal may not.  Whatever fails, nothing is
        # reported removed that is not, and nothing is lost.
        modes = []
        for free in (0, 2, 8, 24, 64):
            with self.subTest(free=free):
                mnt = mount_small_store(os.path.join(work, "m%d" % free), "4m")
                if mnt is None:
                    self.skipTest("this machine does not let the test mount a small filesystem")
                self.addCleanup(subprocess.run, ["umount", "-l", mnt])
                out = os.path.join(mnt, "out")
                synthetic_store(out, 3, 12, 40, 4)
                r = subprocess.run([common.TRELL, "--out", out, "reindex"], capture_output=True,
                                   text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                before = sorted(os.listdir(out))
                docs = catalogued_documents(out)
                filler = os.path.join(mnt, "filler")
                try:
                    with open(filler, "wb") as f:
                        while True:
                            f.write(b"x" * 4096)
                            f.flush()
                except OSError:
                    pass
                size = os.path.getsize(filler)
                os.truncate(filler, max(0, size - free * 4096))
                r = prune(out, "--keep-days", "10")
                modes.append("%d pages: %s" % (free, r.stderr.strip().split(": ")[-1] or "done"))
                self.assertIn(r.returncode, (0, 1), r.stderr)
                removed = counts(r)[0]
                if r.returncode == 1:
                    self.assertRegex(r.stderr, r"No space left on device|database or disk is full")
                # What the catalogue names is on disk; what is gone it no
                # longer names; what the line says was removed is gone.
                named = catalogued_documents(out)
                on_disk = sorted(n for n in os.listdir(out) if n.endswith(".xml"))
                self.assertTrue(set(named) <= set(on_disk), sorted(set(named) - set(on_disk)))
                self.assertEqual(len(set(docs) - set(on_disk)), removed, r.stdout)
                if counts(r)[2] == 0:
                    self.assertEqual(named, docs)
                # Room again: the next prune does it all.
                os.unlink(os.path.join(mnt, "filler"))
                r = prune(out, "--keep-days", "10")
                self.assertEqual(r.returncode, 0, r.stderr)
                left = catalogued_documents(out)
                self.assertEqual(len(left), len(docs) - 7)
                for name in left:
                    self.assertTrue(os.path.isfile(os.path.join(out, name)), name)
                self.assertEqual(sorted(n for n in os.listdir(out) if n.endswith(".xml")), left)
                self.assertEqual(catalogue_dump(out), rebuilt_dump(self, out))
        print("prune on a full disk: " + "; ".join(modes))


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
        # Catalogued beforehand, so that the kills fall in the prune's own work.
        r = subprocess.run([common.TRELL, "--out", cls.template, "reindex"], capture_output=True,
                           text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        cls.original_index = read(os.path.join(cls.template, "index.jsonl"))
        cls.original_traps = read(os.path.join(cls.template, "traps.jsonl"))
        # The outcome of a prune left to finish.
        ref = cls.copy("reference")
        start = time.monotonic()
        r = prune(ref, "--keep-days", "30")
        cls.seconds = time.monotonic() - start
        assert r.returncode == 0, r.stderr
        cls.summary = counts(r)
        cls.compacted = compacted(r)
        cls.final_files = sorted(os.listdir(ref))
        cls.final_index = read(os.path.join(ref, "index.jsonl"))
        cls.final_traps = read(os.path.join(ref, "traps.jsonl"))
        cls.final_catalogue = catalogue_dump(ref)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def copy(cls, name):
        dest = os.path.join(cls.work, name)
        shutil.copytree(cls.template, dest, symlinks=True)
        return dest

    def test_the_reference_prune(self):
        # Most of both files went: both are compacted, and pruned.jsonl
        # keeps nothing of them.
        self.assertEqual(self.compacted, ["index.jsonl", "traps.jsonl"])
        self.assertNotIn("pruned.jsonl", self.final_files)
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
                # Either file is the old one or the compacted one, never a mix.
                self.assertIn(index, (self.original_index, self.final_index))
                self.assertIn(traps, (self.original_traps, self.final_traps))
                for name in latest_targets(out):
                    self.assertTrue(os.path.isfile(os.path.join(out, name)), name)
                # The catalogue as the kill left it, and as its next reader
                # brings it level (applying a record not yet applied), names
                # only documents on disk.
                for when in ("as left", "caught up"):
                    if os.path.exists(os.path.join(out, "catalogue.sqlite")):
                        for name in catalogued_documents(out):
                            self.assertTrue(os.path.isfile(os.path.join(out, name)),
                                            "%s: %s" % (when, name))
                    show(out, "traps.jsonl:1")
                present = set(os.listdir(out))
                recorded = os.path.exists(os.path.join(out, "pruned.jsonl"))
                phases.append("before the record" if not recorded else
                              "done" if sorted(present) == self.final_files else
                              "recorded, not finished")
                # The next prune finishes the work and leaves no temporary file.
                r = prune(out, "--keep-days", "30")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(os.listdir(out)), self.final_files)
                self.assertEqual(read(os.path.join(out, "index.jsonl")), self.final_index)
                self.assertEqual(read(os.path.join(out, "traps.jsonl")), self.final_traps)
                self.assertEqual(catalogue_dump(out), self.final_catalogue)
                self.assertEqual(catalogue_dump(out), rebuilt_dump(self, out))
                shutil.rmtree(out)
        # The kills fell before the end of a prune, not only after it.
        self.assertNotEqual(set(phases), {"done"}, phases)
        print("prune of %d documents: %.2f s; killed: %s" % (
            self.TARGETS * self.TAGS * self.PER, self.seconds, ", ".join(phases)))


if __name__ == "__main__":
    unittest.main()
