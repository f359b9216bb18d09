"""The store's health state and the collection's metrics textfile, on real
agents: a target behind a proxy that is silent for two runs and then passes
answers again; trell status must show its failures, their reason and its
recovery; the state file must stay whole when trell is killed; shards
running at once must merge their targets; a state that cannot be written
fails the run; and every textfile must pass Prometheus's promtool."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import common

sys.path.insert(0, os.path.join(common.SOURCE, "tests"))
from udp_proxy import UdpProxy  # noqa: E402

PROMTOOL = shutil.which("promtool")


def status(out, *args):
    return subprocess.run([common.TRELL, "--out", out, "status"] + list(args),
                          capture_output=True, text=True, timeout=60)


def status_json(out, *args):
    r = status(out, "--json", *args)
    doc = json.loads(r.stdout) if r.stdout else None
    return r, doc


def health_file(out):
    with open(os.path.join(out, "health.json"), encoding="utf-8") as f:
        return json.load(f)


def table(stdout):
    """{target: {column: value}} of the status table."""
    lines = stdout.splitlines()
    header = re.split(r"\s{2,}", lines[0].strip())
    rows = {}
    for line in lines[1:]:
        cells = re.split(r"\s{2,}", line.strip(), maxsplit=len(header) - 1)
        rows[cells[0]] = dict(zip(header, cells))
    return rows, [re.split(r"\s{2,}", l.strip())[0] for l in lines[1:]]


samples = common.textfile_samples


class HealthTest(common.SimAgentTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="trell-health-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    def promtool_check(self, path):
        self.assertIsNotNone(PROMTOOL, "promtool is missing: scripts/install-deps installs it")
        with open(path, "rb") as f:
            r = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f, capture_output=True,
                               text=True, timeout=60)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), text)

    def test_a_target_fails_twice_then_recovers(self):
        w = tempfile.mkdtemp(dir=self.work)
        out = os.path.join(w, "out")
        metrics = os.path.join(w, "trell.prom")
        with UdpProxy(self.peer) as proxy:
            targets = os.path.join(w, "targets")
            with open(targets, "w") as f:
                f.write("%s name=steady\n%s name=flaky\n" % (self.peer, proxy.peer))
            proxy.silent = True
            runs = []
            for run in range(3):
                if run == 2:
                    proxy.silent = False
                r = common.trell("collect", "--targets", targets, "-c", "demo", "-t", "2",
                                 "-r", "1", "--metrics-file", metrics, work=w)
                self.assertEqual(r.code, 1 if run < 2 else 0, r.stderr)
                st, doc = status_json(out)
                rows, order = table(status(out).stdout)
                runs.append((st, doc, rows, order, samples(metrics)))
                self.assert_status_as_health_file_tells(out, w, run)
                self.promtool_check(metrics)
                self.assertFalse([n for n in os.listdir(w) if ".tmp-" in n], run)

        for run, (st, doc, rows, order, metric) in enumerate(runs):
            where = "after run %d" % (run + 1)
            by = {t["target"]: t for t in doc["targets"]}
            flaky, steady = by["flaky"], by["steady"]
            self.assertEqual(steady["state"], "ok", where)
            self.assertEqual(steady["consecutive_failures"], 0, where)
            self.assertGreater(steady["documents"], 0, where)
            self.assertEqual(flaky["agent"], proxy.peer, where)
            if run < 2:
                # Failing: shown first, with the reason, and exit 1.
                self.assertEqual(st.returncode, 1, where)
                self.assertFalse(doc["healthy"], where)
                self.assertEqual(order, ["flaky", "steady"], where)
                self.assertEqual(flaky["state"], "failing", where)
                self.assertEqual(flaky["consecutive_failures"], run + 1, where)
                self.assertIsNone(flaky["last_success"], where)
                self.assertRegex(flaky["reason"], r"^no response from 127\.0\.0\.1:\d+ after",
                                 where)
                self.assertEqual(rows["flaky"]["state"], "failing", where)
                self.assertEqual(rows["flaky"]["failures"], str(run + 1), where)
                self.assertEqual(rows["flaky"]["last success"], "never", where)
                self.assertEqual(rows["flaky"]["reason"], flaky["reason"], where)
                self.assertEqual(metric[("trell_collect_up",
                                         'target="flaky",agent="%s"' % proxy.peer)], 0, where)
                self.assertNotIn(("trell_collect_last_success_timestamp_seconds",
                                  'target="flaky",agent="%s"' % proxy.peer), metric, where)
                self.assertEqual(metric[("trell_collect_run_failed_targets", "")], 1, where)
                self.assertEqual(metric[("trell_collect_run_success", "")], 0, where)
            else:
                # Recovered: ok, the failures reset, the last failure and
                # its reason kept.
                self.assertEqual(st.returncode, 0, st.stdout + st.stderr)
                self.assertTrue(doc["healthy"])
                self.assertEqual(flaky["state"], "ok")
                self.assertEqual(flaky["consecutive_failures"], 0)
                self.assertEqual(flaky["reason"], "")
                self.assertRegex(flaky["last_failure_reason"], r"^no response from")
                self.assertGreater(flaky["last_success"], flaky["last_failure"])
                self.assertLess(flaky["last_success_age"], 60)
                self.assertEqual(rows["flaky"]["failures"], "0")
                self.assertRegex(rows["flaky"]["last success"], r"^\d+s$")
                self.assertRegex(rows["flaky"]["last failure"], r"^\d+s$")
                # No failure to tell: the reason names the components
                # the recording reports not OK, the worst first.
                named = ["%s%s %s" % (c["component"],
                                      " (controller %s)" % c["controller"] if c["controller"]
                                      else "", c["health"]) for c in flaky["components"][:3]]
                more = flaky["components_not_ok"] - len(named)
                self.assertEqual(rows["flaky"]["reason"],
                                 "; ".join(named + (["and %d more" % more] if more else []))
                                 or "-")
                labels = 'target="flaky",agent="%s"' % proxy.peer
                self.assertEqual(metric[("trell_collect_up", labels)], 1)
                self.assertGreater(metric[("trell_collect_documents", labels)], 0)
                self.assertGreater(metric[("trell_collect_requests", labels)], 0)
                self.assertGreater(metric[("trell_collect_duration_seconds", labels)], 0)
                self.assertEqual(metric[("trell_collect_consecutive_failures", labels)], 0)
                self.assertAlmostEqual(
                    metric[("trell_collect_last_success_timestamp_seconds", labels)],
                    time.time(), delta=120)
                self.assertEqual(metric[("trell_collect_run_success", "")], 1)
                self.assertEqual(metric[("trell_collect_run_targets", "")], 2)
        # A short --max-age makes every target stale.
        time.sleep(1.2)
        st, doc = status_json(out, "--max-age", "1s")
        self.assertEqual(st.returncode, 1)
        self.assertEqual({t["state"] for t in doc["targets"]}, {"stale"})
        self.assertEqual({t["reason"] for t in doc["targets"]}, {"no success within 1s"})

    def assert_status_as_health_file_tells(self, out, w, run):
        """status answers from the catalogue's runs what a store without
        runs.jsonl (one from before) answers from health.json; the run
        journal holds one line an attempt."""
        where = "after run %d" % (run + 1)
        with open(os.path.join(out, "runs.jsonl"), encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(sorted((l["target"], l["result"]) for l in lines),
                         sorted([("steady", "ok")] * (run + 1) +
                                [("flaky", "failed")] * min(run + 1, 2) +
                                [("flaky", "ok")] * (run == 2)), where)
        before = os.path.join(w, "before-%d" % run)
        os.makedirs(before)
        shutil.copy(os.path.join(out, "health.json"), before)
        shutil.copy(os.path.join(out, "index.jsonl"), before)

        def answer(store):
            st, doc = status_json(store)
            for t in doc["targets"]:
                del t["last_success_age"]
            del doc["now"], doc["store"]
            return st.returncode, doc, [l.split()[:4] for l in status(store).stdout.splitlines()]

        self.assertEqual(answer(out), answer(before), where)

    def test_a_single_collection_and_the_usage_of_status(self):
        w = tempfile.mkdtemp(dir=self.work)
        out = os.path.join(w, "out")
        missing = status(out)
        self.assertEqual(missing.returncode, 1)
        self.assertEqual(missing.stderr, "trell: cannot open the store %s: No such file or "
                         "directory\n" % out)
        os.makedirs(out)
        empty = status(out)
        self.assertEqual(empty.returncode, 1)
        self.assertEqual(empty.stderr, "trell: no health state in %s: no collection has "
                         "finished there\n" % out)
        self.assertEqual(empty.stdout, "")
        metrics = os.path.join(w, "single.prom")
        # Under the units' umask (0027) too, the file is 0644: node_exporter
        # reads it as its own user.
        saved = os.umask(0o027)
        try:
            r = common.trell("collect", "-c", "demo", self.peer, "--metrics-file", metrics,
                             work=w)
        finally:
            os.umask(saved)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(os.stat(metrics).st_mode & 0o777, 0o644)
        self.promtool_check(metrics)
        labels = 'target="%s",agent="%s"' % (self.peer, self.peer)
        m = samples(metrics)
        self.assertEqual(m[("trell_collect_up", labels)], 1)
        self.assertEqual(m[("trell_collect_documents", labels)], len(r.paths))
        self.assertGreater(m[("trell_collect_requests", labels)], 0)
        st, doc = status_json(out)
        self.assertEqual(st.returncode, 0, st.stderr)
        (t,) = doc["targets"]
        self.assertEqual((t["target"], t["name"], t["agent"], t["state"], t["documents"]),
                         (self.peer, "", self.peer, "ok", len(r.paths)))
        for bad in ("0", "1x", "-5m", "1h1h"):
            u = status(out, "--max-age", bad)
            self.assertEqual(u.returncode, 2, bad)
            self.assertIn("--max-age", u.stderr, bad)
            self.assertEqual(u.stdout, "", bad)
        # A metrics file that cannot be written fails the run, named.
        r = common.trell("collect", "-c", "demo", self.peer, "--metrics-file",
                         os.path.join(w, "no-such-dir", "x.prom"), work=w)
        self.assertEqual(r.code, 1, r.stderr)
        self.assertIn("trell: cannot write %s: No such file or directory" %
                      os.path.join(w, "no-such-dir", "x.prom"), r.stderr)
        self.assertTrue(r.paths)

    def test_a_state_that_cannot_be_written_fails_the_run(self):
        # (what stands at OUT/health.json, words of the one line)
        for kind, words in (("symlink", "health.json is a symbolic link; refused"),
                            ("garbage", "cannot be read as a health state")):
            with self.subTest(kind=kind):
                w = tempfile.mkdtemp(dir=self.work)
                out = os.path.join(w, "out")
                os.makedirs(out)
                other = os.path.join(w, "other.json")
                with open(other, "w") as f:
                    f.write('{"format": 1, "targets": {}}\n')
                state = os.path.join(out, "health.json")
                if kind == "symlink":
                    os.symlink(other, state)
                else:
                    with open(state, "w") as f:
                        f.write('{"format": 1, "targ')
                with open(state if kind == "garbage" else other) as f:
                    before = f.read()
                r = common.trell("collect", "-c", "demo", self.peer, work=w)
                self.assertEqual(r.code, 1, r.stderr)
                lines = [l for l in r.stderr.splitlines() if "health state" in l]
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn("trell: health state of %s not recorded: " % self.peer, lines[0])
                self.assertIn(words, lines[0])
                self.assertIn("trell: collect succeeded", r.stderr)
                # The documents are stored; the state is left as it was.
                self.assertTrue(r.paths)
                for p in r.paths:
                    self.assertTrue(os.path.exists(p), p)
                with open(state if kind == "garbage" else other) as f:
                    self.assertEqual(f.read(), before)
                st = status(out)
                self.assertEqual(st.returncode, 1)
                self.assertIn(words, st.stderr)

    def test_shards_at_once_merge_their_targets(self):
        w = tempfile.mkdtemp(dir=self.work)
        out = os.path.join(w, "out")
        names = ["s%02d" % i for i in range(16)]
        targets = os.path.join(w, "targets")
        with open(targets, "w") as f:
            f.write("".join("%s name=%s\n" % (self.peer, n) for n in names))
        procs = [subprocess.Popen(
            [common.TRELL, "--out", out, "--log", os.path.join(w, "log%d" % i), "collect",
             "--targets", targets, "-c", "demo", "--jobs", "4", "--shard", "%d/2" % i],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            preexec_fn=common.agents.die_with_parent()) for i in range(2)]
        for p in procs:
            _, err = p.communicate(timeout=300)
            self.assertEqual(p.returncode, 0, err)
        state = health_file(out)
        self.assertEqual(sorted(state["targets"]), names)
        self.assertTrue(all(t["last_result"] == "ok" for t in state["targets"].values()))
        self.assertEqual(status(out).returncode, 0)


    def test_targets_taken_off_the_list_leave_the_state(self):
        w = tempfile.mkdtemp(dir=self.work)
        out = os.path.join(w, "out")
        targets = os.path.join(w, "targets")

        def listing(*names):
            with open(targets, "w") as f:
                f.write("".join("%s name=%s\n" % (self.peer, n) for n in names))

        def collect(*extra):
            r = common.trell("collect", "--targets", targets, "-c", "demo", "--jobs", "3",
                             *extra, work=w)
            self.assertEqual(r.code, 0, r.stderr)
            return r

        listing("a", "b", "c")
        collect()
        self.assertEqual(sorted(health_file(out)["targets"]), ["a", "b", "c"])
        # A shard's run keeps what it does not list: another shard may.
        listing("a", "b")
        r = collect("--shard", "0/2")
        self.assertEqual(sorted(health_file(out)["targets"]), ["a", "b", "c"])
        self.assertNotIn("no longer in the target list", r.log)
        # ... until it has not been tried for 30 days.
        state = health_file(out)
        state["targets"]["c"]["last_attempt"] = "2000-01-01T00:00:00.000Z"
        with open(os.path.join(out, "health.json"), "w") as f:
            json.dump(state, f)
        r = collect("--shard", "1/2")
        self.assertEqual(sorted(health_file(out)["targets"]), ["a", "b"])
        self.assertIn("trell: health: c is no longer in the target list; forgotten", r.log)
        # A whole run forgets at once what its list no longer names.
        listing("a")
        r = collect()
        self.assertEqual(sorted(health_file(out)["targets"]), ["a"])
        self.assertIn("trell: health: b is no longer in the target list; forgotten", r.log)
        st, doc = status_json(out)
        self.assertEqual(st.returncode, 0, st.stderr)
        self.assertEqual([t["target"] for t in doc["targets"]], ["a"])


class AllowPartialTest(common.SimAgentTest):
    """--allow-partial (and allow-partial in the configuration file): a
    fleet exits 0 when at least one target succeeded, its failures still
    named as warnings, in trell status and in the metrics; 1 when none
    succeeded."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="trell-partial-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    def test_a_fleet_with_one_silent_target(self):
        silent = "127.0.0.1:%d" % common.agents.free_udp_port()
        other = "127.0.0.1:%d" % common.agents.free_udp_port()
        fleets = {"one silent": [(self.peer, "good"), (silent, "dead")],
                  "all silent": [(silent, "dead"), (other, "gone")],
                  "all answer": [(self.peer, "good")]}
        # (fleet, --allow-partial given as, exit code, summary line)
        cases = [
            ("one silent", "option", 0, "fleet partly succeeded: 2 targets, 1 succeeded, 1 failed"),
            ("one silent", "file", 0, "fleet partly succeeded: 2 targets, 1 succeeded, 1 failed"),
            ("one silent", None, 1, "fleet failed: 2 targets, 1 succeeded, 1 failed"),
            ("all silent", "option", 1, "fleet failed: 2 targets, 0 succeeded, 2 failed"),
            ("all silent", "file", 1, "fleet failed: 2 targets, 0 succeeded, 2 failed"),
            ("all answer", "option", 0, "fleet succeeded: 1 targets, 1 succeeded, 0 failed"),
        ]
        for fleet, given, code, summary in cases:
            with self.subTest(fleet=fleet, given=given):
                w = tempfile.mkdtemp(dir=self.work)
                out, metrics = os.path.join(w, "out"), os.path.join(w, "trell.prom")
                targets = os.path.join(w, "targets")
                with open(targets, "w") as f:
                    f.writelines("%s name=%s\n" % t for t in fleets[fleet])
                config = os.path.join(w, "trell.conf")
                with open(config, "w") as f:
                    f.write("[collect]\nallow-partial = true\n" if given == "file" else "")
                # A budget a starved agent still answers within; the
                # silent ones cost it and no more.
                args = ["--config", config, "collect", "--targets", targets, "-c", "demo",
                        "-t", "2", "-r", "1", "--metrics-file", metrics]
                r = common.trell(*(args + (["--allow-partial"] if given == "option" else [])),
                                 work=w)
                self.assertEqual(r.code, code, r.stderr)
                self.assertIn("trell: " + summary, r.stderr)
                # The silent ones are still named, with their reason.
                rows = [l for l in r.stderr.splitlines() if l.startswith(("dead ", "gone "))]
                self.assertEqual(len(rows), sum(1 for _, n in fleets[fleet] if n != "good"))
                for row in rows:
                    self.assertRegex(row, r"\bfailed\b.*no response from 127\.0\.0\.1:\d+")
                st, doc = status_json(out)
                failing = sorted(t["target"] for t in doc["targets"] if t["state"] != "ok")
                self.assertEqual(failing, sorted(n for _, n in fleets[fleet] if n != "good"))
                self.assertEqual(st.returncode, 1 if failing else 0)
                metric = samples(metrics)
                self.assertEqual(metric[("trell_collect_run_success", "")],
                                 0 if failing else 1)
                self.assertEqual(metric[("trell_collect_run_failed_targets", "")], len(failing))
                for target, name in fleets[fleet]:
                    self.assertEqual(
                        metric[("trell_collect_up", 'target="%s",agent="%s"' % (name, target))],
                        1 if name == "good" else 0, name)


class HealthKilledTest(unittest.TestCase):
    """SIGKILL in the middle of a fleet: the state file is whole and every
    entry in it is sane; the next run carries on from it."""

    def test_the_state_survives_sigkill(self):
        work = tempfile.mkdtemp(prefix="trell-health-kill-")
        try:
            with common.agents.snmpsim_agent(common.RECORDINGS) as peer:
                names = ["t%02d" % i for i in range(30)]
                targets = os.path.join(work, "targets")
                with open(targets, "w") as f:
                    f.write("".join("%s name=%s\n" % (peer, n) for n in names))
                out = os.path.join(work, "out")
                recorded = 0
                for after in (2, 7, 15):
                    proc = subprocess.Popen(
                        [common.TRELL, "--out", out, "--log", os.path.join(work, "log"),
                         "collect", "--targets", targets, "--jobs", "6", "-c", "demo"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                        preexec_fn=common.agents.die_with_parent())
                    printed = 0
                    deadline = time.monotonic() + 60
                    while printed < after and time.monotonic() < deadline:
                        if not proc.stdout.readline():
                            break
                        printed += 1
                    proc.send_signal(signal.SIGKILL)
                    proc.wait()
                    proc.stdout.close()
                    self.assertEqual(printed, after)
                    # Never torn: it parses, and each entry is whole.  Before
                    # the first target is done there is none.
                    if not os.path.exists(os.path.join(out, "health.json")):
                        self.assertEqual(recorded, 0, after)
                        continue
                    state = health_file(out)
                    self.assertEqual(state["format"], 1)
                    self.assertLess(len(state["targets"]), len(names) + 1)
                    self.assertGreaterEqual(len(state["targets"]), recorded)
                    recorded = len(state["targets"])
                    for key, t in state["targets"].items():
                        self.assertIn(key, names)
                        self.assertEqual((t["name"], t["agent"], t["last_result"]),
                                         (key, peer, "ok"), key)
                        self.assertRegex(t["last_attempt"], r"^\d{4}-\d\d-\d\dT[\d:.]+Z$")
                    st = status(out, "--json")
                    self.assertEqual(st.returncode, 0, st.stderr)
                self.assertGreater(recorded, 0)
                # A whole run afterwards: every target, and no leftover.
                r = common.trell("collect", "--targets", targets, "--jobs", "6", "-c", "demo",
                                 work=work, timeout=300)
                self.assertEqual(r.code, 0, r.stderr)
                self.assertEqual(sorted(health_file(out)["targets"]), names)
                self.assertFalse([n for n in os.listdir(out) if n.startswith(".health.json.tmp-")])
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
