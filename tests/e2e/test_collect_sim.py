"""trell collect against the agent simulator serving our simulated arrays."""
import glob
import os
import subprocess
import tempfile
import unittest

import common

REGENERATE = os.environ.get("TRELL_REGENERATE_GOLDEN") == "1"


class CollectSimTest(common.SimAgentTest):

    def collect(self, community, *extra):
        work = tempfile.mkdtemp(prefix="trell-e2e-")
        return common.trell("collect", "address=" + self.peer, "--community-file",
                            common.community_file(work, community), *extra, work=work)

    def test_recordings_are_what_the_generator_makes(self):
        out = tempfile.mkdtemp()
        subprocess.run(["python3", os.path.join(common.SOURCE, "sim", "make_recordings.py"), out],
                       check=True)
        for path in glob.glob(os.path.join(out, "*.snmprec")):
            with open(path) as a, open(os.path.join(common.RECORDINGS,
                                                    os.path.basename(path))) as b:
                self.assertEqual(a.read(), b.read(), path)

    def test_demo_array_gives_the_golden_documents(self):
        r = self.collect("demo")
        self.assertEqual(r.code, 0, r.stderr + r.log[-2000:])
        self.assertEqual(len(r.paths), 2, r.stdout)
        self.assertIn("2 controllers, 2 documents committed, 0 dropped", r.stderr)
        for tag, path in zip(("QOR1", "QOR2"), r.paths):
            name = os.path.basename(path)
            self.assertTrue(name.startswith("QOR-127.0.0.1_%s-%s-" % (self.peer.split(":")[1], tag)),
                            name)
            self.assertTrue(common.well_formed(path), path)
            text = common.normalise(open(path, encoding="utf-8").read(), self.peer)
            golden = os.path.join(common.GOLDEN, "demo-%s.xml" % tag)
            if REGENERATE:
                with open(golden, "w", encoding="utf-8") as f:
                    f.write(text)
            with open(golden, encoding="utf-8") as f:
                self.assertEqual(text, f.read(), golden)
        self.assertEqual(sorted(set(os.listdir(r.out_dir)) - {"index.jsonl", "latest",
                                                              "health.json", "health.lock",
                                                              "runs.jsonl"}),
                         sorted(os.path.basename(p) for p in r.paths))
        self.assertEqual(sorted(os.listdir(os.path.join(r.out_dir, "latest"))),
                         ["127.0.0.1_%s-QOR%d.xml" % (self.peer.split(":")[1], n) for n in (1, 2)])
        self.assertIn("QORGlobal::configuration() touchedfile=1\n", r.log)

    def test_version_1_gives_the_same_documents(self):
        # A v1 agent answers a row with a missing cell, and the end of a
        # table, with noSuchName; read as the v2c exceptions, the documents
        # are those of v2c.
        v2 = self.collect("demo")
        work = tempfile.mkdtemp(prefix="trell-e2e-")
        v1 = common.trell("--snmp-version", "1", "collect", "address=" + self.peer,
                          "--community-file", common.community_file(work, "demo"), work=work)
        self.assertEqual(v1.code, 0, v1.stderr)
        self.assertEqual([open(p).read() for p in v1.paths], [open(p).read() for p in v2.paths])

    def test_the_community_is_never_shown(self):
        r = self.collect("demo")
        self.assertEqual(r.code, 0)
        blob = r.stdout + r.stderr + r.log + "".join(r.documents().values())
        self.assertNotIn("=demo", blob)
        self.assertNotIn('"demo"', blob)
        self.assertIn('community="****"', "".join(r.documents().values()))

    def test_boxes_of_two_digits_are_their_own(self):
        r = self.collect("boxes")
        self.assertEqual(r.code, 0, r.stderr)
        docs = [r.documents()[p] for p in r.paths]
        self.assertEqual(len(docs), 3, r.stderr)  # boxes 1, 9 and 10; box 12 is model 2
        for doc, box in zip(docs, ("1", "9", "10")):
            self.assertIn('kivFcaCntlrBoxIndex="%s"' % box, doc)
            for other in ("1", "9", "10", "12"):
                if other != box:
                    self.assertNotIn('kivFcaAccelBoxIndex="%s"' % other, doc, (box, other))
                    self.assertNotIn('kivSsChassisIndex="%s"' % other, doc, (box, other))

    def test_no_controller_and_failed_status(self):
        r = self.collect("nocontroller")
        self.assertEqual(r.code, 1)
        self.assertEqual(r.paths, [])
        # No document: only the health state and the run journal that
        # record the failure.
        self.assertEqual(sorted(os.listdir(r.out_dir)), ["health.json", "health.lock",
                                                         "runs.jsonl"])
        self.assertNotIn("touchedfile", r.log)
        r = self.collect("failed")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(len(r.paths), 1)
        self.assertIn("Status: Failed", r.log)
        self.assertIn('controller_model="qor72i"', r.documents()[r.paths[0]])

    def test_wrong_community_times_out_and_fails(self):
        # The default budget of 15 s, then a failure: one that did not give
        # up at the budget would still wait at the 60 s bound.
        r = self.collect("nosuchrecording")
        self.assertEqual(r.code, 1)
        self.assertGreaterEqual(r.seconds, 15.0)
        self.assertLess(r.seconds, 60)
        self.assertIn("after 15.0 s (agent down or wrong community)",
                      common.at_budget(r.stderr, 15.0))


class XmlCellsTest(unittest.TestCase):
    """An array whose cells hold U+FFFE, U+FFFF and U+FFFD (tests/data/xmlcells)."""

    def test_cells_xml_cannot_carry_are_hex_and_the_document_parses(self):
        recordings = os.path.join(common.SOURCE, "tests", "data", "xmlcells")
        with common.agents.snmpsim_agent(recordings, probe_community="xmlcells") as peer:
            work = tempfile.mkdtemp(prefix="trell-e2e-")
            r = common.trell("collect", "address=" + peer, "--community-file",
                             common.community_file(work, "xmlcells"), work=work)
        self.assertEqual(r.code, 0, r.stderr + r.log[-2000:])
        self.assertEqual(len(r.paths), 1, r.stdout)
        path = r.paths[0]
        self.assertTrue(common.well_formed(path), path)
        doc = r.documents()[path]
        cases = [
            ("kivFcaCntlrFWRev", "EF:BF:BE"),  # U+FFFE
            ("kivFcaCntlrSerialNumber", "41:EF:BF:BF:42"),  # U+FFFF between letters
            ("kivFcaLogDrvOsName", "76:6F:6C:EF:BF:BE"),  # "vol" and U+FFFE
            ("kivFcaLogDrvBlinkTime", "\ufffd"),  # U+FFFD is a character: text
        ]
        for name, shown in cases:
            self.assertIn('%s="%s"' % (name, shown), doc, name)


if __name__ == "__main__":
    unittest.main()
