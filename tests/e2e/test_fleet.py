"""trell collect --targets: a fleet served by one snmpsimd, each target a
copy of a recording under its own community, and one port nobody answers.
Every document must be the one a single collection of the same recording
gives; the table and the JSON summary must say for each target what a
single collection says; the index must match the files on disk, even after
a SIGKILL."""
import hashlib
import json
import os
import re
import shutil
import socket
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import common

# Copies of each recording under communities as long as the recording's own
# name, so that the masked community, and so the document, is the same.
COPIES = [("demo", "d%03d", 36), ("failed", "fail%02d", 2), ("nocontroller", "nocontrol%03d", 2)]
# Each request's attempts: two of 10 s, so that one agent serving sixteen
# collections at once, each with its requests fetched ahead, still answers
# each in time on a busy machine (the silent target costs 20 s).
BUDGET = ["-t", "10", "-r", "1"]
SUMMARY = re.compile(r"trell: collect (succeeded|failed): [^:]+:\d+: (\d+) controllers, "
                     r"(\d+) documents committed")


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()




def table_rows(stderr):
    """{target: {column: value}} from the results table on standard error."""
    lines = stderr.splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("target "))
    header = re.split(r"\s{2,}", lines[start].strip())
    rows = {}
    for line in lines[start + 1:]:
        if line.startswith("trell: "):
            break
        cells = re.split(r"\s{2,}", line.strip(), maxsplit=len(header) - 1)
        rows[cells[0]] = dict(zip(header, cells))
    return rows


class FleetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trell-fleet-")
        data = os.path.join(cls.work, "recordings")
        os.makedirs(data)
        cls.recording_of = {}  # community -> recording
        for recording, pattern, count in COPIES:
            src = os.path.join(common.RECORDINGS, recording + ".snmprec")
            shutil.copy(src, os.path.join(data, recording + ".snmprec"))
            for i in range(count):
                community = pattern % i
                assert len(community) == len(recording)
                shutil.copy(src, os.path.join(data, community + ".snmprec"))
                cls.recording_of[community] = recording
        cls.agent = common.agents.snmpsim_agent(data)
        cls.peer = cls.agent.__enter__()
        try:
            cls.prepare()
        except BaseException:
            cls.agent.__exit__(None, None, None)
            raise

    @classmethod
    def prepare(cls):
        # The agent builds an index of each recording on its first use:
        # every one is used once before anything is timed.
        for community in cls.recording_of:
            subprocess.run(["snmpget", "-v2c", "-c", community, "-t", "5", "-r", "1", cls.peer,
                            ".1.3.6.1.4.1.232.16.1.3.0"], capture_output=True, check=True)
        # What a single collection of each recording gives.
        cls.single = {}
        for recording, _, _ in COPIES:
            w = tempfile.mkdtemp(dir=cls.work)
            r = common.trell("collect", *BUDGET, "--community-file",
                             common.community_file(w, recording), cls.peer, work=w)
            m = SUMMARY.search(r.stderr)
            assert m, r.stderr
            reasons = [l[len("trell: "):] for l in r.stderr.splitlines()
                       if l.startswith("trell: ") and not SUMMARY.search(l)]
            docs = {}
            for p in r.paths:
                tag = re.search(r"-(QOR\d+)-\d{8}T", os.path.basename(p)).group(1)
                with open(p, "rb") as f:
                    docs[tag] = f.read()
            cls.single[recording] = {"code": r.code, "controllers": int(m.group(2)),
                                     "documents": int(m.group(3)), "reasons": reasons,
                                     "docs": docs}
        # The list: every copy with a community file of its own, the agent
        # under its own name with the command's community file, and a port
        # nobody answers.
        # The silent target is a socket of the test's own that never
        # answers: when its requests arrived tells which targets ran
        # beside it.
        cls.silent_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.silent_socket.bind(("127.0.0.1", 0))
        cls.silent = "127.0.0.1:%d" % cls.silent_socket.getsockname()[1]
        cls.silent_arrivals = []

        def listen():
            while True:
                try:
                    cls.silent_socket.recv(65536)
                except OSError:
                    return
                cls.silent_arrivals.append(time.time_ns())
        threading.Thread(target=listen, daemon=True).start()
        lines = ["# the fleet", ""]
        for community in sorted(cls.recording_of):
            path = os.path.join(cls.work, "community-" + community)
            with open(path, "w") as f:
                f.write(community + "\n")
            os.chmod(path, 0o600)  # trell refuses a community file others can read
            lines.append("%s name=%s community-file=%s" % (cls.peer, community, path))
        lines.append("%s   # the recording itself, the command's community" % cls.peer)
        lines.append("%s name=silent community-file=%s" % (cls.silent, path))
        cls.expected = dict(cls.recording_of)
        cls.expected[cls.peer] = "demo"
        cls.targets = os.path.join(cls.work, "targets")
        with open(cls.targets, "w") as f:
            f.write("\n".join(lines) + "\n")
        cls.demo_community = common.community_file(cls.work, "demo")
        cls.runs = {}
        cls.silent_from = {}  # jobs -> the first request the silent target got
        for jobs in (16, 1):
            arrived = len(cls.silent_arrivals)
            w = tempfile.mkdtemp(dir=cls.work)
            summary = os.path.join(w, "summary.json")
            r = common.trell("collect", "--targets", cls.targets, "--jobs", str(jobs),
                             "--community-file", cls.demo_community, *BUDGET,
                             "--summary-json", summary, work=w, timeout=300)
            with open(summary) as f:
                r.summary = json.load(f)
            cls.runs[jobs] = r
            cls.silent_from[jobs] = cls.silent_arrivals[arrived]
        print("fleet of %d targets: --jobs 1 %.2f s, --jobs 16 %.2f s (ratio %.2f)" % (
            len(cls.expected) + 1, cls.runs[1].seconds, cls.runs[16].seconds,
            cls.runs[16].seconds / cls.runs[1].seconds))

    @classmethod
    def tearDownClass(cls):
        cls.agent.__exit__(None, None, None)
        cls.silent_socket.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_every_document_is_that_of_a_single_collection(self):
        for jobs, r in self.runs.items():
            entries = common.index_lines(r.out_dir)
            self.assertEqual(sorted(os.path.join(r.out_dir, e["path"]) for e in entries),
                             sorted(r.paths), jobs)
            got = {}
            for e in entries:
                with open(os.path.join(r.out_dir, e["path"]), "rb") as f:
                    got.setdefault(e["name"] or e["agent"], {})[e["tag"]] = f.read()
            for target, recording in self.expected.items():
                want = self.single[recording]["docs"]
                self.assertEqual(got.get(target, {}), want, "%s (%s), --jobs %d" % (
                    target, recording, jobs))
            self.assertNotIn("silent", got)

    def test_table_and_summary_say_what_a_single_collection_says(self):
        for jobs, r in self.runs.items():
            self.assertEqual(r.code, 1, r.stderr)
            rows = table_rows(r.stderr)
            by_target = {t["target"]: t for t in r.summary["targets"]}
            self.assertEqual(set(rows), set(self.expected) | {"silent"}, jobs)
            self.assertEqual(set(by_target), set(rows), jobs)
            for target, recording in self.expected.items():
                s = self.single[recording]
                result = "ok" if s["code"] == 0 else "failed"
                where = "%s (%s), --jobs %d" % (target, recording, jobs)
                row, j = rows[target], by_target[target]
                self.assertEqual(row["result"], result, where)
                self.assertEqual(int(row["controllers"]), s["controllers"], where)
                self.assertEqual(int(row["documents"]), s["documents"], where)
                self.assertEqual(row["reason"], "; ".join(s["reasons"]) or "-", where)
                self.assertEqual((j["result"], j["controllers"], j["documents"], j["reasons"]),
                                 (result, s["controllers"], s["documents"], s["reasons"]), where)
                self.assertGreater(j["requests"], 0, where)
                self.assertEqual(int(row["requests"]), j["requests"], where)
            silent = by_target["silent"]
            self.assertEqual(silent["result"], "failed")
            self.assertEqual(silent["agent"], self.silent)
            self.assertRegex(silent["reasons"][0], r"^no response from 127\.0\.0\.1:\d+ after")
            failed = [t for t in r.summary["targets"] if t["result"] != "ok"]
            self.assertEqual(r.summary["failed"], len(failed))
            self.assertGreater(len(failed), 1)
            self.assertRegex(r.stderr, r"trell: fleet failed: %d targets, %d succeeded, %d failed"
                             % (len(rows), len(rows) - len(failed), len(failed)))

    def test_targets_run_at_once(self):
        # Told by the order of events, not by seconds: the silent target is
        # the last of the list, so one by one every document is committed
        # before its first request; at once, other targets commit theirs
        # after it started (it waits out its budget on a thread of its own
        # while they go on).
        for jobs, r in self.runs.items():
            committed = [os.stat(p).st_mtime_ns for p in r.paths]
            self.assertTrue(committed, jobs)
            later = [t for t in committed if t > self.silent_from[jobs]]
            if jobs == 1:
                self.assertEqual(later, [], "one by one, a document after the last target began")
            else:
                self.assertGreater(len(later), 1, "--jobs %d: nothing ran beside the silent "
                                   "target" % jobs)

    def test_one_agent_and_a_list_of_one_are_one_collection(self):
        """trell collect AGENT and trell collect --targets with that one line
        (no name): the same exit code, documents, committed paths, index
        lines, latest links, health entry and metrics (times and durations
        aside), and summaries that say the same."""
        # A document's name holds its time and the writer's process id.
        stamp = re.compile(r"\d{8}T\d{6}(\.\d+)?Z-\d+-")
        untimed_metric = re.compile(r"timestamp|duration|requests")

        def names(paths):
            return [stamp.sub("TIME-PID-", os.path.basename(p)) for p in paths]

        def store_view(run):
            out = run.out_dir
            # No document, no index.
            index = common.index_lines(out) if run.paths else []
            for e in index:
                self.assertGreaterEqual(e.pop("duration"), 0)
                self.assertTrue(e.pop("collected_at"))
                e["path"] = stamp.sub("TIME-PID-", e["path"])
            latest = os.path.join(out, "latest")
            links = {n: stamp.sub("TIME-PID-", os.readlink(os.path.join(latest, n)))
                     for n in sorted(os.listdir(latest))} if os.path.isdir(latest) else {}
            with open(os.path.join(out, "health.json")) as f:
                health = json.load(f)
            for entry in health["targets"].values():
                for key in ("last_attempt", "last_success", "last_failure"):
                    entry[key] = entry[key] is not None  # when: a time of its own
                if "hardware" in entry:
                    entry["hardware"]["at"] = entry["hardware"]["at"] is not None
                self.assertGreaterEqual(entry.pop("duration"), 0)
                self.assertGreater(entry.pop("requests"), 0)  # a retry may add one
            with open(run.metrics) as f:
                metrics = sorted(l for l in f.read().splitlines()
                                 if not l.startswith("#") and not untimed_metric.search(l))
            docs = []
            for p in run.paths:
                with open(p, "rb") as f:
                    docs.append(f.read())
            return {"code": run.code, "paths": names(run.paths), "documents": docs,
                    "index": index, "latest": links, "health": health, "metrics": metrics}

        cases = [(recording, self.peer) for recording, _, _ in COPIES]
        cases.append(("demo", self.silent))
        for recording, agent in cases:
            where = "%s at %s" % (recording, agent)
            runs = {}
            for form in ("agent", "list"):
                w = tempfile.mkdtemp(dir=self.work)
                community = common.community_file(w, recording)
                metrics = os.path.join(w, "metrics.prom")
                if form == "agent":
                    args = [agent]
                else:
                    targets = os.path.join(w, "targets")
                    with open(targets, "w") as f:
                        f.write("%s community-file=%s\n" % (agent, community))
                    args = ["--targets", targets]
                r = common.trell("collect", *BUDGET, "--community-file",
                                 community, "--metrics-file", metrics, *args, work=w)
                r.metrics = metrics
                runs[form] = r
            one, listed = runs["agent"], runs["list"]
            self.assertEqual(store_view(listed), store_view(one), where)
            self.assertIn(one.code, (0, 1), where)

            # The summaries: the single line against the table's one row.
            m = re.search(r"^trell: collect (succeeded|failed): (\S+): (\d+) controllers, "
                          r"(\d+) documents committed, (\d+) dropped, (\d+) SNMP requests, "
                          r"[\d.]+ s$", one.stderr, re.M)
            self.assertTrue(m, "%s: %s" % (where, one.stderr))
            self.assertEqual(m.group(2), agent, where)
            self.assertEqual(m.group(1) == "succeeded", one.code == 0, where)
            reasons = [l[len("trell: "):] for l in one.stderr.splitlines()
                       if l.startswith("trell: ") and l != m.group(0)]
            rows = table_rows(listed.stderr)
            self.assertEqual(list(rows), [agent], where)
            row = rows[agent]
            self.assertEqual(row["result"], "ok" if one.code == 0 else "failed", where)
            self.assertEqual((int(row["controllers"]), int(row["documents"])),
                             (int(m.group(3)), int(m.group(4))), where)
            self.assertEqual(row["reason"], "; ".join(reasons) or "-", where)
            self.assertGreater(int(row["requests"]), 0, where)
            self.assertGreater(int(m.group(6)), 0, where)
            ok = one.code == 0
            self.assertRegex(listed.stderr, r"trell: fleet %s: 1 targets, %d succeeded, %d failed"
                             % ("succeeded" if ok else "failed", ok, not ok), where)

    def test_latest_points_at_the_newest_complete_document(self):
        for jobs, r in self.runs.items():
            entries = common.index_lines(r.out_dir)
            newest = {}
            for e in entries:
                newest["%s-%s.xml" % (re.sub(r"[^A-Za-z0-9.-]", "_", e["name"] or e["agent"]),
                                      e["tag"])] = e["path"]
            latest = os.path.join(r.out_dir, "latest")
            self.assertEqual(sorted(os.listdir(latest)), sorted(newest), jobs)
            for link, path in newest.items():
                target = os.readlink(os.path.join(latest, link))
                self.assertEqual(target, "../" + path)
                with open(os.path.join(latest, link), encoding="utf-8") as f:
                    self.assertTrue(f.read().endswith("</QOR_ARRAY>\n"), link)

    def test_index_lines_describe_the_files(self):
        r = self.runs[16]
        for e in common.index_lines(r.out_dir):
            path = os.path.join(r.out_dir, e["path"])
            with open(path, "rb") as f:
                body = f.read()
            self.assertEqual(e["bytes"], len(body), path)
            self.assertEqual(e["sha256"], hashlib.sha256(body).hexdigest(), path)
            self.assertEqual(e["incomplete"], b"\n<QOR_INCOMPLETE_BLOCKS " in body, path)
            self.assertEqual(e["kind"], "QOR")
            self.assertRegex(e["collected_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertGreater(e["duration"], 0)
            self.assertRegex(e["version"], r"^\d+\.\d+\.\d+\.\d+$")

    def test_shards_are_disjoint_and_cover_the_list(self):
        everything = common.trell("collect", "--targets", self.targets, "--list-targets")
        self.assertEqual(everything.code, 0, everything.stderr)
        listed = everything.stdout.splitlines()
        self.assertEqual(len(listed), len(self.expected) + 1)
        for n in (1, 2, 3, 5):
            seen, used = [], 0
            for i in range(n):
                r = common.trell("collect", "--targets", self.targets, "--list-targets",
                                 "--shard", "%d/%d" % (i, n))
                self.assertEqual(r.code, 0, r.stderr)
                seen += r.stdout.splitlines()
                used += 1 if r.stdout else 0
            self.assertEqual(sorted(seen), sorted(listed), n)
            self.assertEqual(len(seen), len(set(seen)), n)
            self.assertEqual(used, n, "%d shards of %d targets" % (n, len(listed)))
        for bad in ("3/3", "1", "x/2"):
            r = common.trell("collect", "--targets", self.targets, "--list-targets", "--shard",
                             bad)
            self.assertEqual(r.code, 2, bad)
            self.assertIn("--shard", r.stderr)

    def test_a_malformed_line_stops_before_anything_is_collected(self):
        cases = [("%s\n%s lable=x\n" % (self.peer, self.peer), "line 2: unknown field lable=x"),
                 ("\n# c\n%s name=\n" % self.peer, "line 3: name= needs a value"),
                 ("%s\n127.0.0.1:99999\n" % self.peer, "line 2: bad port"),
                 ("%s\n%s\n" % (self.peer, self.peer), "line 2: %s is already listed" % self.peer),
                 ("%s community-file=/nonexistent/c\n" % self.peer,
                  "line 1: cannot read community file /nonexistent/c: No such file or directory")]
        for text, message in cases:
            w = tempfile.mkdtemp(dir=self.work)
            path = os.path.join(w, "targets")
            with open(path, "w") as f:
                f.write(text)
            r = common.trell("collect", "--targets", path, "-c", "demo", work=w)
            self.assertEqual(r.code, 2, text)
            self.assertIn(message, r.stderr, text)
            self.assertEqual(r.stdout, "", text)
            self.assertFalse(os.path.exists(os.path.join(r.out_dir, "index.jsonl")), text)

    def test_diff_latest_compares_the_two_newest_of_each_controller(self):
        w = tempfile.mkdtemp(dir=self.work)
        out = os.path.join(w, "out")
        shutil.copytree(self.runs[16].out_dir, out, symlinks=True)
        for _ in range(2):
            r = common.trell("collect", "--targets", self.targets, "--jobs", "8",
                             "--community-file", self.demo_community, *BUDGET,
                             "--shard", "0/4", work=w)
            self.assertIn(r.code, (0, 1), r.stderr)
        kept = common.trell("collect", "--targets", self.targets, "--list-targets", "--shard",
                            "0/4").stdout.split()
        names = [k[len("name="):] for k in kept if k.startswith("name=") and k != "name=silent"]
        self.assertTrue(names)
        r = common.trell("diff", "--latest", names[0], work=w)
        self.assertEqual(r.code, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")
        r = common.trell("diff", "--latest", "no-such-array", work=w)
        self.assertEqual(r.code, 2)


class FleetKilledTest(unittest.TestCase):
    """SIGKILL in the middle of a fleet: every index line names a document
    that is there, with its size and digest; latest/ names complete ones."""

    def test_index_matches_the_disk_after_sigkill(self):
        work = tempfile.mkdtemp(prefix="trell-fleet-kill-")
        try:
            data = os.path.join(work, "recordings")
            os.makedirs(data)
            src = os.path.join(common.RECORDINGS, "demo.snmprec")
            shutil.copy(src, os.path.join(data, "demo.snmprec"))
            with common.agents.snmpsim_agent(data) as peer:
                lines = ["%s name=t%02d" % (peer, i) for i in range(30)]
                targets = os.path.join(work, "targets")
                with open(targets, "w") as f:
                    f.write("\n".join(lines) + "\n")
                out = os.path.join(work, "out")
                proc = subprocess.Popen(
                    [common.TRELL, "--out", out, "--log", os.path.join(work, "log"), "collect",
                     "--targets", targets, "--jobs", "6", "-c", "demo"],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                    preexec_fn=common.agents.die_with_parent())
                printed = []
                deadline = time.monotonic() + 60
                while len(printed) < 9 and time.monotonic() < deadline:
                    line = proc.stdout.readline()
                    if not line:
                        break
                    printed.append(line.strip())
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                proc.stdout.close()
            self.assertGreaterEqual(len(printed), 9)
            on_disk = sorted(n for n in os.listdir(out) if n.endswith(".xml"))
            self.assertLess(len(on_disk), 60, "killed midway")
            entries = common.index_lines(out)
            # A path printed just before the kill may lack its line, never
            # the other way round.
            self.assertTrue(entries)
            for e in entries:
                path = os.path.join(out, e["path"])
                self.assertTrue(os.path.exists(path), e["path"])
                self.assertEqual(e["bytes"], os.path.getsize(path), path)
                self.assertEqual(e["sha256"], sha256_of(path), path)
            indexed = {e["path"] for e in entries}
            for link in os.listdir(os.path.join(out, "latest")):
                full = os.path.join(out, "latest", link)
                if link.startswith(".tmp-"):
                    continue  # the killed writer's; the next run removes it
                name = os.path.basename(os.readlink(full))
                self.assertIn(name, indexed, link)
                with open(full, encoding="utf-8") as f:
                    self.assertTrue(f.read().endswith("</QOR_ARRAY>\n"), link)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
