"""trell collect under faults made real: a full store, a lossy or silent link
(our UDP proxy between trell and the agent simulator), signals and SIGKILL.
A collection that lost anything must not be reported as a success, and
nothing half-written may ever stand under a final name."""
import collections
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import common

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from udp_proxy import UdpProxy  # noqa: E402

# The store's index and its latest links, tested in test_fleet.py, and its
# health state, that state's lock and the run journal, tested in
# test_health.py.
STORE_INDEX = ("index.jsonl", "latest", "health.json", "health.lock", "runs.jsonl")
INCOMPLETE = re.compile(r'<QOR_INCOMPLETE_BLOCKS blocks="([A-Z_:]+)" />\n')


def documents_in(directory):
    """{name: text} of the final documents in `directory`; fails on any
    other entry (a temporary file left behind)."""
    out = {}
    for name in sorted(os.listdir(directory)):
        if name in STORE_INDEX:
            continue
        path = os.path.join(directory, name)
        if not name.endswith(".xml") or name.startswith("."):
            raise AssertionError("not a document: %s" % name)
        with open(path, encoding="utf-8") as f:
            out[name] = f.read()
    return out


def mount_small_store(path, size="64k"):
    """A tiny filesystem at `path` for the store, or None when this machine
    does not let the test mount one."""
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0777" % size, "tmpfs", path],
                       capture_output=True)
    return path if r.returncode == 0 else None


class CollectFaultsTest(common.SimAgentTest):
    work_prefix = "trell-faults-"

    def collect(self, peer, community="demo", *extra, out=None, timeout=300):
        args = []
        if out is not None:
            args = ["--out", out]
        return common.trell(*args, "collect", "address=" + peer, "--community-file",
                            common.community_file(self.work, community), *extra,
                            work=tempfile.mkdtemp(dir=self.work), timeout=timeout)

    def clean_run(self, community="demo"):
        """The documents of a run through a proxy that does nothing."""
        with UdpProxy(self.peer) as proxy:
            r = self.collect(proxy.peer, community)
            self.assertEqual(r.code, 0, r.stderr)
            return proxy.peer, common.by_tag(r.paths)

    def test_a_full_store_is_a_failure_with_its_reason(self):
        store = mount_small_store(os.path.join(self.work, "small"))
        if store is None:
            self.skipTest("this machine does not let the test mount a small filesystem")
        try:
            # Fill it, leaving too little for a controller document.
            with open(os.path.join(store, "filler"), "wb") as f:
                try:
                    f.write(b"x" * (60 * 1024))
                except OSError:
                    pass
            out = os.path.join(store, "out")
            r = self.collect(self.peer, out=out)
            self.assertEqual(r.code, 1, r.stderr)
            self.assertRegex(r.stderr, r"trell: QOR\d not stored: No space left on device\n")
            self.assertIn("trell: collect failed: ", r.stderr)
            on_disk = documents_in(out)
            # Nothing reported that is not on disk, and no temporary file.
            self.assertEqual(sorted(os.path.basename(p) for p in r.paths), sorted(on_disk))
            for text in on_disk.values():
                self.assertTrue(text.endswith("</QOR_ARRAY>\n"))
            self.assertIn("touchedfile=0", r.log)
        finally:
            subprocess.run(["umount", "-l", store])

    def test_ten_percent_loss_both_ways_changes_nothing(self):
        with UdpProxy(self.peer, seed=10) as proxy:
            clean = self.collect(proxy.peer, "demo", "-t", "0.2", "-r", "30")
            self.assertEqual(clean.code, 0, clean.stderr)
            proxy.loss_up = proxy.loss_down = 0.1
            lossy = self.collect(proxy.peer, "demo", "-t", "0.2", "-r", "30")
            print("10%% loss both ways: %.1f s against %.1f s clean" % (lossy.seconds, clean.seconds))
        self.assertEqual(lossy.code, 0, lossy.stderr)
        self.assertEqual(common.by_tag(lossy.paths), common.by_tag(clean.paths))

    def test_stale_and_duplicated_answers_are_never_taken_for_later_ones(self):
        with UdpProxy(self.peer, seed=3) as proxy:
            clean = self.collect(proxy.peer, "demo", "-t", "0.2", "-r", "30")
            # Every answer twice, and a fifth of them arriving after the
            # request was sent again or the next one was sent.
            proxy.duplicate = 1.0
            proxy.late, proxy.late_by = 0.2, 0.25
            messy = self.collect(proxy.peer, "demo", "-t", "0.2", "-r", "30")
        self.assertEqual(messy.code, 0, messy.stderr)
        self.assertEqual(common.by_tag(messy.paths), common.by_tag(clean.paths))

    def test_a_blackout_mid_table_is_marked_and_fails(self):
        # The module's own requests only: with read-ahead the tables are
        # fetched ahead, and a blackout then falls on the fetch (below).
        with UdpProxy(self.peer) as proxy:
            clean = self.collect(proxy.peer, "demo", "--no-bulk")
            # Mid-way through the first controller's tables (a third of the
            # requests of a whole run): nothing passes for longer than one
            # request's whole budget (15 s).
            sent = int(re.search(r"(\d+) SNMP requests", clean.stderr).group(1))
            proxy.blackout_after = proxy.requests + sent // 3
            proxy.blackout_for = 16
            r = self.collect(proxy.peer, "demo", "--no-bulk")
        self.assertEqual(r.code, 1, r.stderr)
        docs, good = common.by_tag(r.paths), common.by_tag(clean.paths)
        self.assertEqual(sorted(docs), ["QOR1", "QOR2"], r.stderr)
        cut = INCOMPLETE.search(docs["QOR1"])
        self.assertIsNotNone(cut, docs["QOR1"])
        first_cut = cut.group(1).split(":")[0]
        self.assertIn("trell: QOR1: tables cut short: %s" % first_cut, r.stderr)
        self.assertIn("table cut short after", r.log)
        # What was read before the blackout is there, line for line.
        before = good["QOR1"][:good["QOR1"].index("\t<%s " % first_cut)]
        self.assertTrue(docs["QOR1"].startswith(before))
        # The line stands right after the failed-blocks line (or the last
        # block), before the closing tag.
        self.assertTrue(docs["QOR1"].endswith(cut.group(0) + "</QOR_ARRAY>\n"))
        # The agent answered again: the second controller is whole.
        self.assertEqual(docs["QOR2"], good["QOR2"])
        self.assertIn("touchedfile=0", r.log)

    def test_a_blackout_while_tables_are_fetched_ahead_fails_and_names_the_loss(self):
        # A third of the requests of a whole run falls on the tables fetched
        # ahead after the first controller's connection test: the fetch
        # stops, the first controller's own next request waits its whole
        # budget, and the collection fails naming the controller it lost;
        # the second, read once the agent answers again, is whole.
        with UdpProxy(self.peer) as proxy:
            clean = self.collect(proxy.peer)
            sent = int(re.search(r"(\d+) SNMP requests", clean.stderr).group(1))
            proxy.blackout_after = proxy.requests + sent // 3
            proxy.blackout_for = 16
            r = self.collect(proxy.peer)
        self.assertEqual(r.code, 1, r.stderr)
        self.assertIn("no response from", r.stderr)
        self.assertRegex(r.stderr, r"collect failed: .*, [01] documents committed, [12] dropped")
        docs, good = common.by_tag(r.paths), common.by_tag(clean.paths)
        self.assertEqual(docs["QOR2"], good["QOR2"])

    def test_an_agent_that_pauses_for_less_than_a_budget_is_collected_whole(self):
        with UdpProxy(self.peer) as proxy:
            clean = self.collect(proxy.peer)
            sent = int(re.search(r"(\d+) SNMP requests", clean.stderr).group(1))
            proxy.blackout_after = proxy.requests + sent // 3
            proxy.blackout_for = 5
            r = self.collect(proxy.peer)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(common.by_tag(r.paths), common.by_tag(clean.paths))

    def test_an_agent_that_goes_away_costs_one_budget(self):
        # Counted in the datagrams the proxy saw after the agent went: the
        # request that waits out the budget is sent ten times, the
        # requests fetched ahead and in flight then a few times each, and
        # each session's request after that is given up on sooner.  An
        # agent that cost a budget per request would be sent ten datagrams
        # for each.
        at = {}
        with UdpProxy(self.peer) as proxy:
            proxy.delay = 0.05
            peer = proxy.peer

            def silence():
                # Mid-way through the tables (a whole run sends over 50).
                deadline = time.monotonic() + 60
                while proxy.requests < 25 and time.monotonic() < deadline:
                    time.sleep(0.001)
                proxy.silent = True
                at["seen"], at["forwarded"] = len(proxy.contents), proxy.distinct
            import threading
            threading.Thread(target=silence, daemon=True).start()
            r = self.collect(peer, "boxes")
            after = proxy.contents[at["seen"]:]
        print("agent gone after 25 requests: exit %d after %.1f s" % (r.code, r.seconds))
        self.assertEqual(r.code, 1, r.stderr)
        sent = int(re.search(r"(\d+) SNMP requests", r.stderr).group(1))
        # Attempts of each request asked after the agent went.
        attempts = collections.Counter(after)
        print("after the agent went: %d requests, %d datagrams, at most %d attempts of one"
              % (len(attempts), len(after), max(attempts.values(), default=0)))
        self.assertGreater(len(attempts), 2, r.stderr)
        self.assertGreaterEqual(max(attempts.values()), 10, r.stderr)  # the budget's attempts
        # A budget per request would send each of them ten times; with one
        # budget only the request that waits it out gets there, and every
        # other (fetched ahead or in flight then) stops short of it, however
        # many were in flight when the agent went.
        others = sorted(attempts.values())[:-1]
        self.assertLess(max(others), 10, (sorted(attempts.values()), r.stderr))
        # trell counts what the wire carried, attempts sent again among it.
        self.assertGreaterEqual(sent, at["forwarded"] + len(after), r.stderr)
        # A budget per request would be 15 s for each of them (more than
        # 200 s): only that reaches this bound, whatever the load.
        self.assertLess(r.seconds, 150)
        self.assertIn("trell: no response from %s after 15.0 s (agent down or wrong community)"
                      % peer, common.at_budget(r.stderr, 15.0))

    def test_sigterm_and_sigint_stop_cleanly(self):
        for sig, code in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
            with UdpProxy(self.peer) as proxy:
                # Slow enough that the later controllers (whose tables come
                # from the answers of the first) are still to come.
                proxy.delay = 0.05
                out = os.path.join(self.work, "out-%d" % sig)
                # Each attempt waits 60 s: once the agent falls silent at
                # the signal, a stop that waited for the requests in flight
                # would take that long.
                proc = subprocess.Popen(
                    [common.TRELL, "--out", out, "--log", os.path.join(self.work, "log"),
                     "collect", "address=" + proxy.peer, "--community-file",
                     common.community_file(self.work, "boxes"), "-t", "60", "-r", "1"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                # Wait until at least one document is committed.
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not (
                        os.path.isdir(out) and any(n.endswith(".xml") for n in os.listdir(out))):
                    time.sleep(0.02)
                proxy.silent = True
                started = time.monotonic()
                proc.send_signal(sig)
                stdout, stderr = proc.communicate(timeout=300)
                took = time.monotonic() - started
            self.assertEqual(proc.returncode, code, stderr)
            self.assertLess(took, 30, "a stop ends the requests in flight at once")
            printed = sorted(os.path.basename(p) for p in stdout.splitlines() if p)
            self.assertTrue(printed, stderr)
            self.assertEqual(printed, sorted(documents_in(out)), stderr)
            self.assertIn("trell: stopped by %s\n" % sig.name, stderr)
            self.assertIn("trell: collect failed: ", stderr)

    def test_sigkill_at_any_moment_leaves_no_partial_document(self):
        rnd = random.Random(1234)
        out = os.path.join(self.work, "out")
        with UdpProxy(self.peer) as proxy:
            proxy.delay = 0.005
            for trial in range(6):
                proc = subprocess.Popen(
                    [common.TRELL, "--out", out, "--log", os.path.join(self.work, "log"),
                     "collect", "address=" + proxy.peer, "--community-file",
                     common.community_file(self.work, "boxes")],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(rnd.uniform(0.1, 3.0))
                proc.kill()
                proc.wait()
                # Every entry is a whole document; no temporary file exists.
                for name, text in documents_in(out).items():
                    self.assertTrue(text.startswith("<QOR_ARRAY "), (trial, name))
                    self.assertTrue(text.endswith("</QOR_ARRAY>\n"), (trial, name))
                    self.assertTrue(common.well_formed(os.path.join(out, name)), (trial, name))


if __name__ == "__main__":
    unittest.main()
