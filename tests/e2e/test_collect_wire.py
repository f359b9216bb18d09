"""trell collect on the wire: the window of read-ahead requests in flight to
an agent (at most --max-inflight, growing while answers keep their pace,
halving at a timeout, one at a time with --max-inflight 1), GETBULKs of
modest size (--max-bindings), and agents that choke on large GETBULKs: the
documents are always those of --no-bulk."""
import os
import subprocess
import sys
import tempfile
import unittest

import common

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(common.SOURCE, "sim"))
from udp_proxy import UdpProxy  # noqa: E402
import wide_array  # noqa: E402
from wide_array import by_tag, requests_of  # noqa: E402

COMMUNITY = "wide"
STATUS_OID = ".1.3.6.1.4.1.232.16.1.3.0"


def answers(peer, community):
    """True when the agent at `peer` answers a GET."""
    r = subprocess.run(["snmpget", "-v2c", "-c", community, "-t", "1", "-r", "1", "-On", peer,
                        STATUS_OID], capture_output=True, text=True)
    return r.returncode == 0


class WireTest(wide_array.WideArrayTest):
    COMMUNITY = COMMUNITY
    PREFIX = "trell-wire-"

    def plain(self, peer):
        run = self.collect(peer, "--no-bulk")
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(len(run.paths), 2, run.stdout)
        return by_tag(run, peer)

    def test_the_window_of_requests_in_flight(self):
        # Behind 20 ms round trips: never more in flight than allowed, more
        # than the first two while answers keep their pace, and exactly one
        # at a time with --max-inflight 1.
        cases = [((), 16), (("--max-inflight", "4"), 4), (("--max-inflight", "1"), 1)]
        with common.agents.snmpsim_agent(self.folder, probe_community=COMMUNITY) as agent, \
                UdpProxy(agent) as proxy:
            proxy.delay = 0.02
            plain = self.plain(proxy.peer)
            for extra, most in cases:
                with self.subTest(options=extra):
                    start = len(proxy.outstanding_at_send)
                    run = self.collect(proxy.peer, *extra)
                    self.assertEqual(run.code, 0, run.stderr)
                    self.assertEqual(by_tag(run, proxy.peer), plain)
                    counts = [c for _, c, _ in proxy.outstanding_at_send[start:]]
                    self.assertLessEqual(max(counts), most, extra)
                    if most == 1:
                        self.assertEqual(set(counts), {1}, extra)
                    else:
                        self.assertGreater(max(counts), 2, extra)
                    print("%s: %d requests, at most %d in flight"
                          % (" ".join(extra) or "defaults", requests_of(run), max(counts)))

    def test_the_window_halves_at_a_timeout(self):
        # One GETBULK sent while ten or more were in flight is lost: until
        # its attempt timed out the window stays as it was; after, no more
        # than half as many are in flight (and a few more as the window
        # grows again by one a window's worth of answers).  Counted in
        # requests sent, not in seconds: the window changes with answers
        # and timeouts, so a busy machine only makes it grow more slowly.
        # Round trips of 200 ms: the window grows on answers that keep
        # their pace (within half a round trip), which the tens of
        # milliseconds a busy machine adds to one then do not break.
        with common.agents.snmpsim_agent(self.folder, probe_community=COMMUNITY) as agent, \
                UdpProxy(agent) as proxy:
            plain = self.plain(agent)
            proxy.delay = 0.2
            proxy.drop_bulk_at = 10
            run = self.collect(proxy.peer)
            self.assertEqual(run.code, 0, run.stderr)
            self.assertEqual(by_tag(run, proxy.peer), plain)
            print("read-ahead behind 200 ms round trips: %s" % run.stderr.strip())
            self.assertIsNotNone(proxy.dropped, "the window never held ten")
            self.assertIsNotNone(proxy.resent, "the lost GETBULK was not sent again")
            lost_at, _ = proxy.dropped
            sends = [(t, c) for t, c, again in proxy.outstanding_at_send if not again]
            lost = [i for i, (t, c) in enumerate(sends) if t == lost_at][0]
            resent = [i for i, (t, c) in enumerate(sends) if t > proxy.resent][:1]
            self.assertTrue(resent, "nothing was sent after the timeout")
            # The window as it was: the sends of one window before the loss
            # until the timeout.
            before = max(c for t, c in sends[max(0, lost - 16):resent[0]])
            # Half a window's worth of sends after: the window grew by two
            # at most meanwhile.
            after = [c for t, c in sends[resent[0]:resent[0] + max(1, before // 2)]]
            self.assertLessEqual(max(after), before // 2 + 3, (before, after))
            print("%d in flight before the timeout, at most %d after" % (before, max(after)))

    def test_max_bindings_caps_every_getbulk(self):
        cases = [("20", 20), ("1", 1), ("64", 64)]
        with common.agents.snmpsim_agent(self.folder, probe_community=COMMUNITY) as agent, \
                UdpProxy(agent) as proxy:
            plain = self.plain(proxy.peer)
            for value, most in cases:
                with self.subTest(max_bindings=value):
                    start = len(proxy.bulk_asked)
                    run = self.collect(proxy.peer, "--max-bindings", value)
                    self.assertEqual(run.code, 0, run.stderr)
                    self.assertEqual(by_tag(run, proxy.peer), plain)
                    asked = proxy.bulk_asked[start:]
                    self.assertTrue(asked, value)
                    self.assertLessEqual(max(asked), most, value)
                    if most > 1:
                        self.assertEqual(max(asked), most, "answers sized by bindings")
            # The configuration file's key.
            config = os.path.join(self.work, "trell.conf")
            with open(config, "w") as f:
                f.write("[collect]\nmax-bindings = 12\n")
            start = len(proxy.bulk_asked)
            run = common.trell("--config", config, "collect", "address=" + proxy.peer,
                               "--community-file", common.community_file(self.work, COMMUNITY),
                               work=tempfile.mkdtemp(dir=self.work))
            self.assertEqual(run.code, 0, run.stderr)
            self.assertEqual(by_tag(run, proxy.peer), plain)
            self.assertEqual(max(proxy.bulk_asked[start:]), 12)

    def test_the_simulators_older_engine_is_read_whole_and_still_answers(self):
        # It spins forever on a GETBULK asking for more than 64 bindings.
        with common.agents.snmpsim_agent(self.folder, probe_community=COMMUNITY,
                                         v2c_arch=True) as agent:
            plain = self.plain(agent)
            run = self.collect(agent)
            self.assertEqual(run.code, 0, run.stderr)
            self.assertEqual(by_tag(run, agent), plain)
            self.assertLess(requests_of(run), 1000)
            self.assertTrue(answers(agent, COMMUNITY), "the agent answers no more")

    def test_an_agent_that_wedges_on_large_getbulks_is_never_provoked(self):
        log = os.path.join(self.work, "wedge.log")
        with common.agents.bulk_agent("wedge", self.folder, log) as agent:
            plain_run = self.collect(agent, "--no-bulk")
            self.assertEqual(plain_run.code, 0, plain_run.stderr)
            run = self.collect(agent)
            self.assertEqual(run.code, 0, run.stderr)
            self.assertEqual(by_tag(run, agent), by_tag(plain_run, agent))
            # A GETBULK of more than 64 bindings would have wedged the agent
            # for 30 s: the bindings each asked tell that, whatever the
            # machine's speed.
            with open(log + ".asked") as f:
                asked = [int(n) for n in f.read().split()]
            self.assertTrue(asked)
            self.assertLessEqual(max(asked), 64)
            self.assertTrue(answers(agent, COMMUNITY))
            # The agent is what it claims: 65 bindings and it goes silent.
            subprocess.run(["snmpbulkget", "-v2c", "-c", COMMUNITY, "-Cn0", "-Cr65", "-t", "1",
                            "-r", "0", agent, STATUS_OID], capture_output=True)
            self.assertFalse(answers(agent, COMMUNITY))

    def test_an_agent_that_answers_every_getbulk_with_toobig_costs_two_requests_more(self):
        for folder, community in ((self.folder, COMMUNITY), (common.RECORDINGS, "demo")):
            with self.subTest(recording=community):
                log = os.path.join(self.work, "toobig-%s.log" % community)
                with common.agents.bulk_agent("toobig", folder, log) as agent:
                    args = ("collect", "address=" + agent, "--community-file",
                            common.community_file(self.work, community))
                    plain = common.trell(*args, "--no-bulk", work=tempfile.mkdtemp(dir=self.work))
                    bulk = common.trell(*args, work=tempfile.mkdtemp(dir=self.work))
                self.assertEqual(plain.code, 0, plain.stderr)
                self.assertEqual(bulk.code, 0, bulk.stderr)
                self.assertEqual(by_tag(bulk, agent), by_tag(plain, agent))
                self.assertLessEqual(requests_of(bulk), requests_of(plain) + 2)


if __name__ == "__main__":
    unittest.main()
