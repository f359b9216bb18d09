"""The hardware health read from the documents, on simulated arrays: the
array of failed.snmprec (agent status Failed, failed and degraded
conditions) and an array whose every condition is OK, then the same array
with one drive's condition moved from OK (2) to Degraded (3) and its
controller's firmware changed.  trell status, the metrics textfile
(promtool check metrics), --on-health, trell diff and trell changes, and
the fleet, array and history pages in headless Chromium."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import common
import edited_recordings as edited
import test_serve as serve

sys.path.insert(0, os.path.join(common.SOURCE, "sim"))
import make_recordings  # noqa: E402

PROMTOOL = shutil.which("promtool")
STATUS_OID = make_recordings.STATUS_OID
# kivFcaPhyDrvCondition of box 1's first drive, and what it is called.
DRIVE = "physical drive box 1 drive 1"
DRIVE_KEY = "kivFcaPhyDrvBoxIndex=1 kivFcaPhyDrvIndex=1"
DRIVE_LINE = ("~ QOR_KIVFCA_PHY_DRIVE_ENTRY: %s: kivFcaPhyDrvCondition: OK (2) \u2192 "
              "Degraded (3)" % DRIVE_KEY)

# A hook that appends what it was given to the file its first argument
# names, one JSON object a line.
RECORDER = """#!%s
import json, os, sys
data = sys.stdin.read()
with open(sys.argv[1], "a") as f:
    f.write(json.dumps({"stdin": data,
                        "env": {k: v for k, v in os.environ.items() if k.startswith("TRELL_")}})
            + "\\n")
""" % sys.executable


def condition_columns():
    """{OID prefix "ENTRY.COLUMN.": column name} of every condition column."""
    out = {}
    for _, entry, columns, _ in make_recordings.load_catalogue():
        for name, number in columns:
            if name.endswith("Condition"):
                out["%s.%s." % (entry, number)] = name
    return out


def drive_oid():
    for prefix, name in condition_columns().items():
        if name == "kivFcaPhyDrvCondition":
            return prefix + "1.1"
    raise AssertionError("no kivFcaPhyDrvCondition in the catalogue")


def healthy():
    """boxes.snmprec with every condition OK and the agent status OK."""
    records = edited.read(edited.BOXES)
    prefixes = list(condition_columns())
    for oid, (tag, value) in list(records.items()):
        if any(oid.startswith(p) for p in prefixes):
            records[oid] = (tag, "2")
    records[STATUS_OID] = ("2", "2")
    return records


def degraded():
    """healthy() with box 1's first drive Degraded and its controller's
    firmware changed: the firmware's row comes first in the document."""
    records = healthy()
    oid = drive_oid()
    assert records[oid] == ("2", "2"), records.get(oid)
    records[oid] = ("2", "3")
    records[edited.FIRMWARE] = ("4", edited.NEW_FIRMWARE)
    return records


samples = common.textfile_samples


def status_table(stdout):
    """{target: {column: value}} of trell status's table."""
    lines = stdout.splitlines()
    header = re.split(r"\s{2,}", lines[0].strip())
    rows = {}
    for line in lines[1:]:
        cells = re.split(r"\s{2,}", line.strip(), maxsplit=len(header) - 1)
        rows[cells[0]] = dict(zip(header, cells))
    return rows


class HardwareHealthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trell-hardware-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        data = os.path.join(cls.work, "recordings")
        os.makedirs(data)
        shutil.copy(os.path.join(common.RECORDINGS, "failed.snmprec"), data)
        # Communities of five characters, as "boxes": the documents alike.
        make_recordings.write(os.path.join(data, "well1.snmprec"), healthy())
        make_recordings.write(os.path.join(data, "well2.snmprec"), degraded())
        cls.agent = common.agents.snmpsim_agent(data, probe_community="failed")
        cls.peer = cls.agent.__enter__()
        cls.addClassCleanup(cls.agent.__exit__, None, None, None)
        for community in ("well1", "well2"):
            subprocess.run(["snmpget", "-v2c", "-c", community, "-t", "5", "-r", "3", cls.peer,
                            "." + STATUS_OID], capture_output=True, check=True, timeout=60)
        cls.recorder = os.path.join(cls.work, "record")
        with open(cls.recorder, "w") as f:
            f.write(RECORDER)
        os.chmod(cls.recorder, 0o755)

    def setUp(self):
        self.store = tempfile.mkdtemp(dir=self.work)
        self.out = os.path.join(self.store, "out")
        self.hook_log = os.path.join(self.store, "calls.jsonl")
        self.metrics = os.path.join(self.store, "trell.prom")

    def collect(self, name, community, *more):
        """A run over the targets `name` read with `community`, and the
        further (name, community) pairs of `more`."""
        targets = os.path.join(self.store, "targets")
        lines = []
        for n, c in ((name, community),) + more:
            secret = os.path.join(self.store, "community-" + n)
            with open(secret, "w") as f:
                f.write(c + "\n")
            os.chmod(secret, 0o600)
            lines.append("%s name=%s community-file=%s\n" % (self.peer, n, secret))
        with open(targets, "w") as f:
            f.write("".join(lines))
        r = subprocess.run([common.TRELL, "--out", self.out, "--log",
                            os.path.join(self.store, "trell.log"), "collect", "--targets",
                            targets, "--on-health", "%s %s" % (self.recorder, self.hook_log),
                            "--metrics-file", self.metrics],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.promtool_check(self.metrics)
        return r

    def trell(self, *args):
        return subprocess.run([common.TRELL, "--out", self.out] + list(args),
                              capture_output=True, text=True, timeout=60)

    def calls(self):
        if not os.path.exists(self.hook_log):
            return []
        with open(self.hook_log) as f:
            return [json.loads(line) for line in f]

    def promtool_check(self, path):
        self.assertIsNotNone(PROMTOOL, "promtool is missing: scripts/install-deps installs it")
        with open(path, "rb") as f:
            r = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f, capture_output=True,
                               text=True, timeout=60)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), text)

    def component_series(self):
        return {labels: v for (name, labels), v in samples(self.metrics).items()
                if name == "trell_component_health"}

    def test_a_failed_array_is_failed_everywhere_and_told_once(self):
        self.collect("sick", "failed")
        # trell status: collected ok, the hardware failed, components named.
        st = self.trell("status")
        row = status_table(st.stdout)["sick"]
        self.assertEqual(row["state"], "ok", st.stdout)
        self.assertRegex(row["health"], r"^failed \(\d+\)$", st.stdout)
        self.assertIn("agent status failed", row["reason"], st.stdout)
        st = self.trell("status", "--json")
        doc = json.loads(st.stdout)
        target = doc["targets"][0]
        self.assertEqual(target["health"], "failed")
        names = {c["component"]: c for c in target["components"]}
        self.assertEqual(names["agent status"]["cells"], {"status": "Failed (4)"})
        self.assertEqual(names[DRIVE]["health"], "failed")
        self.assertEqual(names[DRIVE]["cells"], {"kivFcaPhyDrvCondition": "Failed (4)"})
        self.assertEqual(target["components_not_ok"], len(target["components"]))
        # The metrics: the array failed, a series for each component not OK.
        metric = samples(self.metrics)
        labels = 'target="sick",agent="%s"' % self.peer
        self.assertEqual(metric[("trell_array_health", labels)], 3)
        series = self.component_series()
        self.assertEqual(len(series), target["components_not_ok"])
        drive = ('target="sick",controller="QOR1",table="QOR_KIVFCA_PHY_DRIVE_ENTRY",'
                 'component="%s"' % DRIVE)
        self.assertEqual(series[drive], 3)
        self.assertEqual(series['target="sick",controller="",table="agent",'
                                'component="agent status"'], 3)
        self.assertEqual(set(series.values()) - {1, 2, 3}, set(), "an OK component has a series")
        # The hook: once, the array's first health, every component named.
        calls = self.calls()
        self.assertEqual(len(calls), 1, calls)
        env = calls[0]["env"]
        self.assertEqual(env["TRELL_EVENT"], "health")
        self.assertEqual(env["TRELL_TARGET"], "sick")
        self.assertEqual(env["TRELL_HEALTH_OLD"], "")
        self.assertEqual(env["TRELL_HEALTH_NEW"], "failed")
        lines = calls[0]["stdin"].splitlines()
        self.assertEqual(len(lines), target["components_not_ok"], lines)
        self.assertIn("%s (controller QOR1): ok \u2192 failed (kivFcaPhyDrvCondition Failed (4))"
                      % DRIVE, lines)
        # Collected again, nothing changed: nothing fires.
        self.collect("sick", "failed")
        self.assertEqual(len(self.calls()), 1, self.calls())
        self.assertEqual(samples(self.metrics)[("trell_array_health", labels)], 3)
        # show: the summary first, conditions in words.
        latest = os.path.join(self.out, "latest", "sick-QOR1.xml")
        shown = self.trell("show", latest).stdout
        self.assertRegex(shown.split("\n\n")[1], r"^HEALTH failed \(\d+ of \d+ components not OK\)")
        self.assertIn("  %s: failed\n      kivFcaPhyDrvCondition Failed (4)\n" % DRIVE, shown)
        self.assertIn("Degraded (3)", shown.split("QOR_KIVFCA_CNTLR_ENTRY", 1)[1])

    def test_one_drive_degraded_is_the_one_change(self):
        self.collect("arr", "well1")
        self.assertEqual(self.calls(), [], "a first health that is ok is no change")
        row = status_table(self.trell("status").stdout)["arr"]
        self.assertEqual(row["health"], "ok")
        self.assertEqual(row["reason"], "-")
        labels = 'target="arr",agent="%s"' % self.peer
        self.assertEqual(samples(self.metrics)[("trell_array_health", labels)], 0)
        self.assertEqual(self.component_series(), {})

        self.collect("arr", "well2")
        calls = self.calls()
        self.assertEqual(len(calls), 1, calls)
        env = calls[0]["env"]
        self.assertEqual((env["TRELL_HEALTH_OLD"], env["TRELL_HEALTH_NEW"]), ("ok", "degraded"))
        self.assertEqual(calls[0]["stdin"],
                         "%s (controller QOR1): ok \u2192 degraded (kivFcaPhyDrvCondition "
                         "Degraded (3))\n" % DRIVE)
        self.assertEqual(samples(self.metrics)[("trell_array_health", labels)], 2)
        self.assertEqual(self.component_series(), {
            'target="arr",controller="QOR1",table="QOR_KIVFCA_PHY_DRIVE_ENTRY",'
            'component="%s"' % DRIVE: 2})
        row = status_table(self.trell("status").stdout)["arr"]
        self.assertEqual(row["health"], "degraded (1)")
        self.assertEqual(row["reason"], DRIVE + " (controller QOR1) degraded")
        # diff and changes: the condition first, the firmware (earlier in
        # the document) after it.
        for args in (["diff", "--latest", "arr"], ["changes"]):
            r = self.trell(*args)
            changes = [line for line, _ in edited.changes(r.stdout)]
            self.assertEqual(changes, [DRIVE_LINE, edited.FIRMWARE_LINE], (args, r.stdout))
        r = self.trell("diff", "--latest", "arr", "--json")
        first = json.loads(r.stdout)["controllers"][0]["changes"][0]
        self.assertEqual((first["attribute"], first["old"], first["new"]),
                         ("kivFcaPhyDrvCondition", "2", "3"))
        # The drive back to OK would be the next change; collected again
        # unchanged, nothing fires.
        self.collect("arr", "well2")
        self.assertEqual(len(self.calls()), 1)

    def test_the_pages_show_the_health(self):
        self.collect("sick", "failed", ("fine", "well1"))
        proc, watchdog, base = serve.start_serve(self.out)
        self.addCleanup(serve.stop, proc, watchdog)
        browser = serve.ServeTest.browser(self)
        browser.get(base)
        rows = browser.find_elements(serve.By.CSS_SELECTOR, "#fleet tbody tr")
        headings = [th.text for th in browser.find_elements(serve.By.CSS_SELECTOR, "#fleet th")]
        column = headings.index("health")

        def badges():
            out = []
            for r in browser.find_elements(serve.By.CSS_SELECTOR, "#fleet tbody tr"):
                cells = r.find_elements(serve.By.TAG_NAME, "td")
                out.append((cells[0].text, cells[column].text))
            return out
        found = dict(badges())
        self.assertRegex(found["sick"], r"^failed \(\d+\)$")
        self.assertEqual(found["fine"], "ok")
        self.assertEqual(len(rows), 2)
        badge = browser.find_element(serve.By.CSS_SELECTOR, "#fleet span.badge.health-failed")
        self.assertEqual(badge.value_of_css_property("background-color"), "rgba(204, 34, 34, 1)")
        # Sorted by health with a click: ok first, failed first again.
        heading = browser.find_elements(serve.By.CSS_SELECTOR, "#fleet th")[column]
        heading.click()
        self.assertEqual([t for t, _ in badges()], ["fine", "sick"])
        heading.click()
        self.assertEqual([t for t, _ in badges()], ["sick", "fine"])
        # The array page: a banner naming the components, words in colour.
        browser.get(base + "array?target=sick")
        banner = browser.find_element(serve.By.CSS_SELECTOR, "div.banner.health-failed")
        self.assertIn("Array failed", banner.text)
        self.assertIn("%s (controller QOR1): failed" % DRIVE, banner.text)
        self.assertIn("agent status: failed", banner.text)
        cells = browser.find_elements(serve.By.CSS_SELECTOR, "table.block td.condition")
        self.assertIn("Failed (4)", [c.text for c in cells])
        failed = browser.find_element(serve.By.CSS_SELECTOR, "table.block td.condition.health-failed")
        self.assertEqual(failed.text, "Failed (4)")
        browser.get(base + "array?target=fine")
        self.assertEqual(browser.find_elements(serve.By.CSS_SELECTOR, "div.banner"), [])
        # The drive degraded: the badge, and the history's diff in words.
        self.collect("sick", "failed", ("fine", "well2"))
        browser.get(base)
        self.assertEqual(dict(badges())["fine"], "degraded (1)")
        browser.get(base + "history?target=fine")
        diff = browser.find_element(serve.By.ID, "diff").text
        self.assertIn(DRIVE_LINE, diff)
        self.assertLess(diff.index(DRIVE_LINE), diff.index(edited.FIRMWARE_LINE), diff)
        # Without the health file, each document tells its own.
        os.remove(os.path.join(self.out, "health.json"))
        browser.get(base + "array?target=sick")
        banner = browser.find_element(serve.By.CSS_SELECTOR, "div.banner.health-failed")
        self.assertIn("Controller QOR1 failed", banner.text)
        self.assertIn("%s (controller QOR1): failed" % DRIVE, banner.text)
        self.assertNotIn("agent status", banner.text)


if __name__ == "__main__":
    unittest.main()
