"""trell collect with read-ahead (GETBULK) and the answers shared by the
controllers of one collection: the documents are those of plain requests,
from the agent simulator, from the native agent and from an agent of our
own whose GETBULK answers are wrong in each way we know (serving the
recordings itself, or passing the simulator's answers on, changed), and a
controller after the first costs its connection test only."""
import os
import re
import shutil
import sys
import tempfile
import unittest

import common

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(common.SOURCE, "sim"))
from udp_proxy import UdpProxy  # noqa: E402
from native_objects import native_objects  # noqa: E402
import make_recordings  # noqa: E402

REQUESTS = re.compile(r"(\d+) SNMP requests")

# The ways tests/bulk_agent.py answers GETBULK, and whether read-ahead must
# have saved requests with each on the demo array.
BULK_MODES = [
    ("ok", True),
    ("truncate", True),
    ("toobig", False),
    ("generr", False),
    ("nonincreasing", False),
    ("wrongtype", False),
    ("exception", False),
    ("nexttable", True),
    ("outoforder", True),
    ("silent", False),
]

# What read-ahead may cost beyond plain requests with an agent whose GETBULK
# answers are of no use: two GETBULKs of three attempts each, and room.
IGNORED_BULK_COST = 8

# The first two tables a collection walks, by their entries.
FIRST_TABLE = "1.3.6.1.4.1.232.16.2.2.1.1."
SECOND_TABLE = "1.3.6.1.4.1.232.16.2.2.2.1."
CONNECTION_TEST = "1.3.6.1.4.1.232.16.1.3.0"
# Every table fetched ahead, by its entry, in the module's order
# (platform/trellproto/table_roots.cc), and the last one.
TABLES = ["1.3.6.1.4.1.232.16.2.%s." % t for t in
          ("2.1.1", "2.2.1", "3.1.1", "4.1.1", "5.1.1", "7.1.1", "8.1.1", "9.1.1")] + \
    ["1.3.6.1.4.1.232.8.2.2.%d.1." % t for t in range(1, 9)]
LAST_TABLE = TABLES[-1]

# Recordings whose walked tables have more than one row: read-ahead reads
# them in fewer requests.  The others (one row a table) cost what plain
# requests cost: nothing beyond a walked column is kept.
LONG_TABLES = ("boxes", "demo")


def by_tag(run, peer):
    """{tag: document text with the agent's port made constant}."""
    return common.by_tag(run.paths, peer)


def requests_of(run):
    return int(REQUESTS.search(run.stderr).group(1))


def plain_or(asked, tag):
    """The requests of `asked` [(tag, names)] of PDU type `tag`."""
    return [(t, names) for t, names in asked if t == tag]


def most_asked(log):
    """The most bindings a GETBULK asked our agent for (its LOG.asked)."""
    with open(log + ".asked") as f:
        return max((int(n) for n in f.read().split()), default=0)


class BulkTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-bulk-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def collect(self, peer, community, *extra, before=()):
        return common.trell(*before, "collect", "address=" + peer, "--community-file",
                            common.community_file(self.work, community), *extra,
                            work=tempfile.mkdtemp(dir=self.work))

    def both(self, peer, community, *extra, before=()):
        """(run with read-ahead, run with --no-bulk)."""
        return (self.collect(peer, community, *extra, before=before),
                self.collect(peer, community, "--no-bulk", *extra, before=before))

    def test_every_recording_gives_the_same_documents_with_and_without_read_ahead(self):
        communities = sorted(f[:-len(".snmprec")] for f in os.listdir(common.RECORDINGS))
        for v2c_arch in (False, True):
            with common.agents.snmpsim_agent(common.RECORDINGS, v2c_arch=v2c_arch) as agent, \
                    UdpProxy(agent) as proxy:
                self.every_recording(communities, proxy, "older engine" if v2c_arch else "")

    def test_every_recording_on_the_native_agent_gives_the_same_documents(self):
        # Every object of each recording as the native agent's.
        for name in sorted(os.listdir(common.RECORDINGS)):
            community = name[:-len(".snmprec")]
            objects = native_objects(os.path.join(common.RECORDINGS, name))
            with common.agents.snmpd_agent(objects, community=community) as agent, \
                    UdpProxy(agent) as proxy:
                self.every_recording([community], proxy, "snmpd")

    def every_recording(self, communities, proxy, agent):
        """Each recording of `communities` through `proxy`: the same documents,
        exit code and requests counted as without read-ahead."""
        for community in communities:
            with self.subTest(recording=community, agent=agent):
                start = proxy.requests
                bulk = self.collect(proxy.peer, community)
                seen = proxy.requests - start
                plain = self.collect(proxy.peer, community, "--no-bulk")
                self.assertEqual(bulk.code, plain.code, bulk.stderr + plain.stderr)
                self.assertEqual(by_tag(bulk, proxy.peer), by_tag(plain, proxy.peer))
                # Every request trell counts reached the agent (an attempt
                # sent again counts again; test_collect_loss holds the
                # count to what the wire carried exactly).
                self.assertLessEqual(requests_of(bulk), seen, bulk.stderr)
                if plain.code == 0:
                    self.assertTrue(plain.paths, community)
                    self.assertLessEqual(requests_of(bulk), requests_of(plain), community)
                if community in LONG_TABLES:
                    self.assertLess(requests_of(bulk), requests_of(plain), community)
                print("%s %s: %d requests with read-ahead, %d without"
                      % (community, agent, requests_of(bulk), requests_of(plain)))

    def test_the_native_agent_gives_the_same_documents_with_and_without_read_ahead(self):
        # The demo array as fixed objects of the native agent.
        types = {"2": "integer", "4": "octet_str", "65": "counter", "66": "gauge"}
        objects = []
        for oid, (tag, value) in sorted(
                make_recordings.RECORDINGS["demo"]().items(),
                key=lambda kv: [int(x) for x in kv[0].split(".")]):
            if tag in types and "\"" not in value and "'" not in value:
                objects.append(("." + oid, types[tag], value))
        with common.agents.snmpd_agent(objects, community="demo") as agent:
            bulk, plain = self.both(agent, "demo")
        self.assertEqual(plain.code, 0, plain.stderr)
        self.assertEqual(bulk.code, 0, bulk.stderr)
        self.assertEqual(by_tag(bulk, agent), by_tag(plain, agent))
        self.assertEqual(len(bulk.paths), 2, bulk.stdout)
        self.assertLess(requests_of(bulk), requests_of(plain))

    def test_a_controller_after_the_first_costs_its_connection_test_only(self):
        # The same objects with one controller to collect, and with every
        # box's controller to collect: only the controller model differs,
        # so the difference is what the later controllers cost.
        cases = [(2, 3), (4, 3)]  # (boxes, rows per box)
        for boxes, rows in cases:
            folder = os.path.join(self.work, "arrays-%d" % boxes)
            os.makedirs(folder)
            one = {b: [3 if b == 1 else 2] for b in range(1, boxes + 1)}
            every = {b: [3 if b % 2 else 9] for b in range(1, boxes + 1)}
            make_recordings.write(os.path.join(folder, "solo.snmprec"),
                                  make_recordings.array_records(one, rows_per_box=rows))
            make_recordings.write(os.path.join(folder, "full.snmprec"),
                                  make_recordings.array_records(every, rows_per_box=rows))
            with common.agents.snmpsim_agent(folder, probe_community="solo") as agent, \
                    UdpProxy(agent) as proxy:
                for extra in ((), ("--no-bulk",)):
                    with self.subTest(boxes=boxes, options=extra):
                        # Every request trell counts reached the proxy, the
                        # attempts a busy machine sent again among them.
                        start, start_again = proxy.requests, proxy.requests - proxy.distinct
                        r1 = self.collect(proxy.peer, "solo", *extra)
                        middle, middle_again = proxy.requests, proxy.requests - proxy.distinct
                        rn = self.collect(proxy.peer, "full", *extra)
                        # Attempts each run sent again, as the proxy saw them.
                        again_1 = middle_again - start_again
                        again_n = proxy.requests - proxy.distinct - middle_again
                        self.assertLessEqual(requests_of(r1), middle - start, r1.stderr)
                        self.assertLessEqual(requests_of(rn), proxy.requests - middle, rn.stderr)
                        self.assertEqual(r1.code, 0, r1.stderr)
                        self.assertEqual(rn.code, 0, rn.stderr)
                        self.assertEqual(len(r1.paths), 1)
                        self.assertEqual(len(rn.paths), boxes)
                        # trell counts an attempt sent again as the wire
                        # carries it: left out here, the rest is requests.
                        later = (requests_of(rn) - again_n) - (requests_of(r1) - again_1)
                        # Read-ahead waits 50 ms and more for an answer: an
                        # attempt a busy machine timed out is sent again and
                        # the module then asks what read-ahead did not bring.
                        # The count is exact when nothing timed out; else
                        # the later controllers still cost far less than a
                        # walk of their own.
                        timed_out = again_1 > 0 or again_n > 0
                        if extra or not timed_out:
                            self.assertEqual(later, boxes - 1, (r1.stderr, rn.stderr))
                        else:
                            self.assertLess(abs(later), requests_of(r1) // 4,
                                            (r1.stderr, rn.stderr))
                        # Their documents are whole: the box filter differs.
                        docs = by_tag(rn, proxy.peer)
                        self.assertEqual(docs["QOR1"], by_tag(r1, proxy.peer)["QOR1"])
                        for tag, text in docs.items():
                            self.assertIn("</QOR_ARRAY>\n", text, tag)

    def test_an_agent_with_wrong_bulk_answers_is_read_as_with_plain_requests(self):
        # Each way of answering GETBULK, and whether read-ahead must have
        # saved requests with it.
        for mode, saves in BULK_MODES:
            with self.subTest(mode=mode):
                log = os.path.join(self.work, "agent-%s.log" % mode)
                with common.agents.bulk_agent(mode, common.RECORDINGS, log) as agent:
                    bulk, plain = self.both(agent, "demo", "-t", "0.3", "-r", "2")
                    with open(log) as f:
                        kinds = f.read().split()
                self.assertLessEqual(most_asked(log), 64, mode)
                self.assertEqual(plain.code, 0, plain.stderr)
                self.assertEqual(bulk.code, 0, bulk.stderr)
                self.assertEqual(len(plain.paths), 2)
                self.assertEqual(by_tag(bulk, agent), by_tag(plain, agent))
                self.assertIn("getbulk", kinds)  # read-ahead was tried
                if saves:
                    self.assertLess(requests_of(bulk), requests_of(plain))
                if "getbulk" in kinds and not any(
                        m == mode and ok for m, ok in BULK_MODES if m in ("ok", "truncate")):
                    # Read-ahead that gives nothing costs a few requests at
                    # most: the GETBULKs until the agent is read without them.
                    self.assertLessEqual(requests_of(bulk), requests_of(plain) + IGNORED_BULK_COST,
                                         mode)
                print("bulk agent %s: %d requests with read-ahead (%d GETBULK), %d without"
                      % (mode, requests_of(bulk), kinds.count("getbulk"), requests_of(plain)))

    def test_every_recording_behind_each_wrong_bulk_answer_reads_as_plain_requests(self):
        # The agent simulator serves every recording; our agent passes its
        # answers on, each GETBULK answer changed the way the mode says:
        # the documents and the exit code are those of plain requests.
        communities = sorted(f[:-len(".snmprec")] for f in os.listdir(common.RECORDINGS))
        with common.agents.snmpsim_agent(common.RECORDINGS) as sim:
            for mode, saves in BULK_MODES:
                log = os.path.join(self.work, "hostile-%s.log" % mode)
                with common.agents.bulk_agent(mode, common.RECORDINGS, log,
                                              upstream=sim) as agent:
                    for community in communities:
                        with self.subTest(mode=mode, recording=community):
                            bulk, plain = self.both(agent, community, "-t", "0.3", "-r", "2")
                            self.assertEqual(bulk.code, plain.code, bulk.stderr + plain.stderr)
                            self.assertEqual(by_tag(bulk, agent), by_tag(plain, agent))
                            if plain.code == 0:
                                self.assertTrue(plain.paths)
                            if saves and community in LONG_TABLES:
                                self.assertLess(requests_of(bulk), requests_of(plain))
                    with open(log) as f:
                        kinds = f.read().split()
                self.assertLessEqual(most_asked(log), 64, mode)
                self.assertIn("getbulk", kinds, mode)  # read-ahead was tried
                print("bulk agent %s before the simulator: %d GETBULK in all"
                      % (mode, kinds.count("getbulk")))

    def test_the_tables_are_fetched_ahead_within_the_window(self):
        # The module walks the first table for its controllers, then, after
        # a second connection test, each table for the first controller:
        # the second table's GETBULKs reach the agent before that test, and
        # the module's own requests of it (as --no-bulk sends them) never.
        def touches(names, table):
            return any(n.startswith(table) for n in names)

        with common.agents.snmpsim_agent(common.RECORDINGS) as agent:
            for inflight in (1, 2, 4, 16):
                with self.subTest(max_inflight=inflight), UdpProxy(agent) as proxy:
                    plain = self.collect(proxy.peer, "demo", "--no-bulk")
                    plain_asked = list(proxy.names)
                    start = len(proxy.names)
                    bulk = self.collect(proxy.peer, "demo", "--max-inflight", str(inflight))
                    asked = proxy.names[start:]
                    self.assertEqual(bulk.code, 0, bulk.stderr)
                    self.assertEqual(by_tag(bulk, proxy.peer), by_tag(plain, proxy.peer))
                    tests = [i for i, (tag, names) in enumerate(asked)
                             if tag == 0xA0 and names == [CONNECTION_TEST]]
                    self.assertGreaterEqual(len(tests), 2, len(asked))
                    second_bulk = [i for i, (tag, names) in enumerate(asked)
                                   if tag == 0xA5 and touches(names, SECOND_TABLE)]
                    self.assertTrue(second_bulk, len(asked))
                    self.assertLess(max(second_bulk), tests[1], (second_bulk, tests))
                    # The module's first request of the second table, as
                    # --no-bulk sends it: answered from what was fetched.
                    first_ask = next((tag, names) for tag, names in plain_asked
                                     if touches(names, SECOND_TABLE))
                    self.assertEqual(first_ask[0], 0xA1, first_ask)
                    self.assertNotIn(first_ask, asked)
                    self.assertLessEqual(proxy.most_outstanding, inflight)
                    self.assertLess(requests_of(bulk), requests_of(plain))
                print("max-inflight %d: %d requests fetched ahead, %d without, most outstanding %d"
                      % (inflight, requests_of(bulk), requests_of(plain), proxy.most_outstanding))

    def test_the_longest_table_fetched_ahead_goes_first_after_the_first_table(self):
        # Every table of five rows a box but the last one walked, of 200:
        # one request at a time, so the order is the fetch's own.  The
        # first table's requests come first (the module walks it first);
        # once every table had its first GETBULK, the next one of any
        # table but the first is the long table's, and the documents are
        # those of --no-bulk.
        folder = os.path.join(self.work, "longlast")
        os.makedirs(folder)
        records = make_recordings.array_records({1: [3], 2: [9]}, rows_per_box=200)
        records = {oid: value for oid, value in records.items()
                   if oid.startswith(LAST_TABLE) or int(oid.split(".")[-1]) <= 5}
        make_recordings.write(os.path.join(folder, "longlast.snmprec"), records)

        def table_of(names):
            return next((t for t in TABLES if names[0].startswith(t)), None)

        with common.agents.snmpsim_agent(folder, probe_community="longlast") as agent, \
                UdpProxy(agent) as proxy:
            plain = self.collect(proxy.peer, "longlast", "--no-bulk")
            start = len(proxy.names)
            bulk = self.collect(proxy.peer, "longlast", "--max-inflight", "1")
            asked = proxy.names[start:]
        self.assertEqual(bulk.code, 0, bulk.stderr)
        self.assertEqual(by_tag(bulk, proxy.peer), by_tag(plain, proxy.peer))
        bulks = [table_of(names) for tag, names in asked if tag == 0xA5]
        first_bulk = {}
        for i, table in enumerate(bulks):
            first_bulk.setdefault(table, i)
        self.assertEqual(sorted(first_bulk, key=TABLES.index), TABLES, bulks)
        # The first table's GETBULKs all come before the other tables'.
        self.assertTrue(all(t == TABLES[0] for t in bulks[:bulks.index(TABLES[1])]), bulks)
        self.assertNotIn(TABLES[0], bulks[bulks.index(TABLES[1]):], bulks)
        # Then every other table's first GETBULK (its answer tells how long
        # the table is) before the second of any.
        probed = max(first_bulk.values())
        second = [i for i, t in enumerate(bulks) if t != TABLES[0] and i != first_bulk[t]]
        self.assertTrue(second, bulks)
        self.assertLess(probed, min(second), bulks)
        # Then the long table's.
        self.assertEqual(bulks[min(second)], LAST_TABLE, bulks[probed + 1:])

    def test_the_tables_fetched_ahead_keep_to_max_bindings(self):
        # Fewer bindings a request than a table has columns: that table is
        # left to the module's walk, the others are fetched ahead; the
        # documents are those of --no-bulk and no GETBULK, nor a GETNEXT of
        # read-ahead, asks for more.
        with common.agents.snmpsim_agent(common.RECORDINGS) as agent:
            for bindings in (1, 10, 64):
                with self.subTest(max_bindings=bindings), UdpProxy(agent) as proxy:
                    plain = self.collect(proxy.peer, "demo", "--no-bulk")
                    start = len(proxy.names)
                    bulk = self.collect(proxy.peer, "demo", "--max-bindings", str(bindings))
                    asked = proxy.names[start:]
                    self.assertEqual(bulk.code, 0, bulk.stderr)
                    self.assertEqual(by_tag(bulk, proxy.peer), by_tag(plain, proxy.peer))
                    self.assertLessEqual(proxy.most_bulk_asked, bindings)
                    # The module's own GETs ask for a row at a time (up to
                    # 48 bindings); read-ahead's GETNEXTs no more than allowed.
                    widest = max(len(names) for tag, names in plain_or(asked, 0xA1))
                    self.assertLessEqual(widest, max(bindings, 2), bindings)

    def test_an_agent_that_speaks_version_1_only(self):
        # Read with v1, it gets no GETBULK and gives the documents of v2c
        # plain requests; asked with v2c it answers nothing, read-ahead or not.
        log = os.path.join(self.work, "agent-v1.log")
        with common.agents.bulk_agent("ok", common.RECORDINGS, log) as agent:
            v2 = by_tag(self.collect(agent, "demo", "--no-bulk"), agent)
        with common.agents.bulk_agent("v1only", common.RECORDINGS, log,
                                      probe_version="1") as agent:
            v1 = self.collect(agent, "demo", before=("--snmp-version", "1"))
            with open(log) as f:
                kinds = f.read().split()
            silent, silent_plain = self.both(agent, "demo", "-t", "0.3", "-r", "0")
        self.assertEqual(v1.code, 0, v1.stderr)
        self.assertNotIn("getbulk", kinds)
        self.assertIn("getnext", kinds)
        self.assertEqual(by_tag(v1, agent), v2)
        for run in (silent, silent_plain):
            self.assertEqual(run.code, 1, run.stderr)
            self.assertIn("trell: no response from %s" % agent, run.stderr)
            self.assertEqual(run.paths, [])
        self.assertEqual(requests_of(silent), requests_of(silent_plain))


if __name__ == "__main__":
    unittest.main()
