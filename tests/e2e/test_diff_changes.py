"""trell diff and trell changes on an array collected as it goes through
a firmware change, a removed disk and an added fibre port, its counters
moving on every collection: only the three real changes are shown, each
once, with the volatile attributes hidden; --all shows those too; the
JSON form says the same as the text; trell changes finds the array across
the fleet, and --since looks further back; in a store that a listener
writes too, the trap documents are of no array."""
import functools
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import common
import edited_recordings as edited

ARRAY = "array7"
TRAPS = 3


index_lines = functools.partial(common.index_lines, partial=True)


class DiffChangesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trell-changes-")
        data = os.path.join(cls.work, "recordings")
        os.makedirs(data)
        edited.write_all(data)
        shutil.copy(os.path.join(common.RECORDINGS, "demo.snmprec"), data)
        cls.agent = common.agents.snmpsim_agent(data, probe_community="boxes")
        cls.peer = cls.agent.__enter__()
        try:
            cls.prepare()
        except BaseException:
            cls.agent.__exit__(None, None, None)
            raise

    @classmethod
    def collect(cls, community, work):
        with open(cls.array_community, "w") as f:
            f.write(community + "\n")
        os.chmod(cls.array_community, 0o600)  # trell refuses one others can read
        os.makedirs(work, exist_ok=True)
        r = common.trell("collect", "--targets", cls.targets, "-t", "0.5", "-r", "1", work=work)
        assert r.code == 0, r.stderr
        return r

    @classmethod
    def prepare(cls):
        for community in list(edited.VERSIONS) + ["demo"]:
            subprocess.run(["snmpget", "-v2c", "-c", community, "-t", "5", "-r", "1", cls.peer,
                            ".1.3.6.1.4.1.232.16.1.3.0"], capture_output=True, check=True)
        cls.array_community = os.path.join(cls.work, "array-community")
        steady = common.community_file(cls.work, "demo")
        cls.targets = os.path.join(cls.work, "targets")
        with open(cls.targets, "w") as f:
            f.write("%s name=%s community-file=%s\n" % (cls.peer, ARRAY, cls.array_community))
            f.write("%s name=steady community-file=%s\n" % (cls.peer, steady))
        # Store a: the base, then the changed array.  Store b: a, then the
        # changed array again with its counters moved once more.
        cls.a = os.path.join(cls.work, "a")
        cls.collect("boxes", cls.a)
        cls.collect("boxe2", cls.a)
        cls.b = os.path.join(cls.work, "b")
        shutil.copytree(cls.a, cls.b, symlinks=True)
        cls.collect("boxe3", cls.b)
        # Store c: b's collections with a listener's traps between the last
        # two, as the shipped configuration gives every command one store.
        cls.c = os.path.join(cls.work, "c")
        shutil.copytree(cls.a, cls.c, symlinks=True)
        common.listen_traps(os.path.join(cls.c, "out"), TRAPS, os.path.join(cls.c, "listen.log"))
        cls.collect("boxe3", cls.c)

    @classmethod
    def tearDownClass(cls):
        cls.agent.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def trell(self, store, *args):
        return common.trell(*args, work=store)

    def documents_of(self, store, tag, which):
        entries = [e for e in index_lines(os.path.join(store, "out"))
                   if e["name"] == ARRAY and e["tag"] == tag]
        return os.path.join(store, "out", entries[which]["path"])

    def test_latest_shows_the_three_changes_once_with_counters_hidden(self):
        r = self.trell(self.a, "diff", "--latest", ARRAY)
        self.assertEqual(r.code, 1, r.stderr)
        found = edited.changes(r.stdout)
        self.assertEqual(sorted(line for line, _ in found),
                         sorted([edited.FIRMWARE_LINE, edited.DISK_LINE, edited.PORT_LINE]),
                         r.stdout)
        values = dict(found)
        # The removed disk with what it was, but its counters.
        self.assertIn("kivFcaPhyDrvSerialNum=" + edited.REMOVED_SERIAL, values[edited.DISK_LINE])
        self.assertIn("kivFcaPhyDrvModel=" + edited.REMOVED_MODEL, values[edited.DISK_LINE])
        for v in values[edited.DISK_LINE] + values[edited.PORT_LINE]:
            self.assertNotIn(v.split("=")[0], edited.VOLATILE, v)
        self.assertIn("kivSsFibreAttachmentDevicePort=4", values[edited.PORT_LINE])
        # The port, in every controller's document, is told once, before
        # the controllers; the firmware and the disk under box 1's.
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "@@ every controller: QOR1 QOR2 QOR3 @@")
        self.assertEqual(lines[1], edited.PORT_LINE)
        qor1 = lines.index("--- " + self.documents_of(self.a, "QOR1", -2))
        self.assertEqual(lines[qor1 + 1], "+++ " + self.documents_of(self.a, "QOR1", -1))
        self.assertGreater(lines.index(edited.FIRMWARE_LINE), qor1)
        self.assertGreater(lines.index(edited.DISK_LINE), qor1)
        self.assertEqual(sum(1 for l in lines if l.startswith("--- ")), 1, r.stdout)

    def test_all_shows_every_counter_that_moved(self):
        r = self.trell(self.a, "diff", "--latest", ARRAY, "--all")
        self.assertEqual(r.code, 1, r.stderr)
        found = edited.changes(r.stdout)
        real = {edited.FIRMWARE_LINE, edited.DISK_LINE, edited.PORT_LINE}
        self.assertTrue(real <= {line for line, _ in found}, r.stdout)
        moved = [line for line, _ in found if line not in real]
        for line in moved:
            self.assertTrue(line.startswith("~ "), line)
            self.assertIn(line.split(": ")[2], edited.VOLATILE, line)
        # Every volatile attribute of the old documents moved, but those
        # of the disk that is gone.
        expected = 0
        for tag in ("QOR1", "QOR2", "QOR3"):
            for block in ET.parse(self.documents_of(self.a, tag, -2)).getroot():
                for row in block:
                    if row.get("kivFcaPhyDrvIndex") == "2":
                        continue
                    expected += sum(1 for name in row.attrib if name in edited.VOLATILE)
        self.assertGreater(expected, 60)
        self.assertEqual(len(moved), expected)
        disk = dict(found)[edited.DISK_LINE]
        self.assertTrue(any(v.startswith("kivFcaPhyDrvReads=") for v in disk), disk)
        # --ignore hides more: names and patterns, never a row's key, so a
        # row added is still told.
        r = self.trell(self.a, "diff", "--latest", ARRAY, "--ignore", "kivFcaCntlrFWRev",
                       "--ignore", "kivSsFibre*")
        hidden = dict(edited.changes(self.trell(self.a, "diff", "--latest", ARRAY).stdout))
        self.assertEqual(edited.changes(r.stdout), [(edited.PORT_LINE, []),
                                                    (edited.DISK_LINE, hidden[edited.DISK_LINE])])
        # Given before the documents, each --ignore takes one value.
        r = self.trell(self.a, "diff", "--ignore", "kivFcaCntlrFWRev",
                       self.documents_of(self.a, "QOR1", -2), self.documents_of(self.a, "QOR1", -1))
        self.assertEqual(r.code, 1, r.stderr)
        self.assertEqual([line for line, _ in edited.changes(r.stdout)],
                         [edited.DISK_LINE, edited.PORT_LINE])
        r = self.trell(self.a, "--ignore", "kivFcaPhyDrvSerialNum", "diff", "--latest", ARRAY)
        self.assertNotIn("kivFcaPhyDrvSerialNum=", r.stdout)
        self.assertIn("kivFcaPhyDrvModel=" + edited.REMOVED_MODEL, r.stdout)

    def test_json_says_what_the_text_says_and_reads_back(self):
        cases = [("--latest", ["diff", "--latest", ARRAY]),
                 ("--latest --all", ["diff", "--latest", ARRAY, "--all"]),
                 ("two files", ["diff", self.documents_of(self.a, "QOR1", -2),
                                self.documents_of(self.a, "QOR1", -1)])]
        for what, args in cases:
            text = self.trell(self.a, *args)
            r = self.trell(self.a, *(args + ["--json"]))
            self.assertEqual((r.code, r.stderr), (text.code, text.stderr), what)
            j = json.loads(r.stdout)
            # The same text again, from the JSON alone.
            if "--latest" in args:
                self.assertEqual(set(j), {"target", "agent", "array_wide", "controllers"}, what)
                self.assertEqual(j["target"], ARRAY)
                self.assertEqual(j["agent"], self.peer)
                self.assertEqual([c["tag"] for c in j["controllers"]], ["QOR1", "QOR2", "QOR3"])
                self.assertEqual(edited.array_text(j, False), text.stdout, what)
            else:
                self.assertEqual(set(j), {"old", "new", "changes"}, what)
                self.assertEqual(j["old"], args[1])
                self.assertEqual("".join(edited.text_of(c) + "\n" for c in j["changes"]),
                                 text.stdout, what)
            # And the JSON text is what it reads back to.
            self.assertEqual(json.dumps(j, indent=2, ensure_ascii=False) + "\n", r.stdout, what)
        removed = [c for c in json.loads(self.trell(self.a, "diff", "--latest", ARRAY,
                                                    "--json").stdout)["controllers"][0]["changes"]
                   if c["change"] == "removed"]
        self.assertEqual(len(removed), 1)
        self.assertEqual(removed[0]["attributes"]["kivFcaPhyDrvSerialNum"], edited.REMOVED_SERIAL)

    def test_changes_finds_the_changed_array_in_the_fleet(self):
        latest = self.trell(self.a, "diff", "--latest", ARRAY)
        r = self.trell(self.a, "changes")
        self.assertEqual(r.code, 1, r.stderr)
        self.assertEqual(r.stdout, "=== %s (%s)\n" % (ARRAY, self.peer) + latest.stdout)
        j = json.loads(self.trell(self.a, "changes", "--json").stdout)
        self.assertEqual(j["since"], None)
        self.assertEqual([t["target"] for t in j["targets"]], [ARRAY])
        self.assertEqual(edited.array_text(j["targets"][0], True), r.stdout)

    def test_changes_since_looks_past_a_collection_that_changed_nothing(self):
        # Store b: the newest collection moved only counters.
        three = sorted([edited.FIRMWARE_LINE, edited.DISK_LINE, edited.PORT_LINE])
        # (arguments, exit code, the change lines expected; None: only
        # volatile ones)
        cases = [
            (["diff", "--latest", ARRAY], 0, []),
            (["diff", "--latest", ARRAY, "--all"], 1, None),
            # The name after the flags: --all is no name.
            (["diff", "--latest", "--all", ARRAY], 1, None),
            (["diff", "--all", "--latest", ARRAY], 1, None),
            (["changes"], 0, []),
            (["changes", "--all"], 1, None),
            (["changes", "--since", "1h"], 1, three),
            (["changes", "--since", "3600"], 1, three),
            (["changes", "--since", "0s"], 0, []),
        ]
        for args, code, expected in cases:
            with self.subTest(args=args):
                r = self.trell(self.b, *args)
                self.assertEqual(r.code, code, r.stdout + r.stderr)
                found = sorted(line for line, _ in edited.changes(r.stdout))
                if expected is None:
                    self.assertTrue(found)
                    for line in found:
                        self.assertIn(line.split(": ")[2], edited.VOLATILE, line)
                else:
                    self.assertEqual(found, expected)
                self.assertNotIn("steady", r.stdout)
        r = self.trell(self.b, "changes", "--since", "1.5h")
        self.assertEqual(r.code, 2)
        self.assertEqual(r.stderr, "trell: --since: must be a DURATION such as 90s, 15m, 24h or "
                                   "7d, not 1.5h (see trell changes --help)\n")
        r = self.trell(self.b, "changes", "--since", "1h", "--json")
        self.assertEqual(json.loads(r.stdout)["since"], "1h")

    def test_trap_documents_in_the_store_are_of_no_array(self):
        kinds = [e["kind"] for e in index_lines(os.path.join(self.c, "out"))]
        self.assertEqual(kinds.count("trap"), TRAPS, kinds)
        # Each reader of the arrays says of store c what it says of store b,
        # which holds the same collections and no trap.
        cases = [
            ["changes"],
            ["changes", "--all"],
            ["changes", "--since", "1h"],
            ["diff", "--latest", ARRAY],
            ["diff", "--latest", "steady"],
        ]
        for args in cases:
            with self.subTest(args=args):
                b = self.trell(self.b, *args)
                c = self.trell(self.c, *args)
                self.assertEqual(c.code, b.code, c.stdout + c.stderr)
                self.assertEqual(sorted(line for line, _ in edited.changes(c.stdout)),
                                 sorted(line for line, _ in edited.changes(b.stdout)), c.stdout)
                self.assertEqual([l for l in c.stdout.splitlines() if l.startswith("===")],
                                 [l for l in b.stdout.splitlines() if l.startswith("===")])
                self.assertNotIn("127.0.0.1 ", c.stdout.replace(self.peer, "PEER"))
        for args in (["changes", "--json"], ["changes", "--all", "--json"]):
            with self.subTest(args=args):
                j = json.loads(self.trell(self.c, *args).stdout)
                self.assertEqual(sorted(t["target"] for t in j["targets"]),
                                 sorted(t["target"] for t in
                                        json.loads(self.trell(self.b, *args).stdout)["targets"]))
                self.assertNotIn("127.0.0.1", [t["target"] for t in j["targets"]])
        # The traps' sender is no array to compare.
        r = self.trell(self.c, "diff", "--latest", "127.0.0.1")
        self.assertEqual(r.code, 2, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "trell: no array document of 127.0.0.1 in %s/index.jsonl\n"
                         % os.path.join(self.c, "out"))

    def test_a_store_without_an_index_is_an_error(self):
        empty = tempfile.mkdtemp(dir=self.work)
        os.makedirs(os.path.join(empty, "out"))
        r = self.trell(empty, "changes")
        self.assertEqual(r.code, 2)
        self.assertTrue(r.stderr.startswith("trell: cannot read "), r.stderr)
        self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
