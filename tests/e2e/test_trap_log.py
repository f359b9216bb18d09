"""trell listen's trap log (OUT/traps.jsonl): a line for every trap accepted,
known to the module or not, from IPv4 and IPv6 senders; the index of the
trap documents; trell show of a line; storms folded with --dedup-window."""
import functools
import json
import os
import re
import socket
import subprocess
import time
import unittest

import common
from test_listen import LINK, SENDER, Listener, inform, send_and_wait, snmptrap, tlv, ber_oid

LINK_DOWN = ".1.3.6.1.6.3.1.1.5.3"
# Where a trap document stands in the store: traps/YYYYMMDDHH/XX/NAME.xml.
SHARDED = r"^traps/\d{10}/[0-9a-f]{2}/[^/]+\.xml$"
UNKNOWN = ".1.3.6.1.4.1.232.0.3001"


def trap_lines(out):
    """The trap log's lines, each parsed."""
    path = os.path.join(out, "traps.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f.read().splitlines()]


index_lines = functools.partial(common.index_lines, partial=True, missing_ok=True)


def v2c(pdu_tag, request_id, trap_oid, extra=b"", community=b"public", uptime=1):
    """A v2c trap (0xA7) or inform (0xA6) with sysUpTime.0, snmpTrapOID.0
    and the bindings `extra`."""
    def vb(name, value):
        return tlv(0x30, tlv(6, ber_oid(name)) + value)
    ticks = uptime.to_bytes(4, "big").lstrip(b"\0") or b"\0"
    if ticks[0] & 0x80:
        ticks = b"\0" + ticks
    bindings = (vb("1.3.6.1.2.1.1.3.0", tlv(0x43, ticks)) +
                vb("1.3.6.1.6.3.1.1.4.1.0", tlv(6, ber_oid(trap_oid.strip(".")))) + extra)
    pdu = tlv(pdu_tag, tlv(2, bytes([request_id])) + tlv(2, b"\0") + tlv(2, b"\0") +
              tlv(0x30, bindings))
    return tlv(0x30, tlv(2, b"\x01") + tlv(4, community) + pdu)


def integer_binding(name, value):
    return tlv(0x30, tlv(6, ber_oid(name.strip("."))) + tlv(2, bytes([value])))


class Sender:
    """A UDP socket of its own port, IPv4 or IPv6, sending to a listener."""

    def __init__(self, host):
        self.family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(self.family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]

    def send(self, lst, datagram, wait=None):
        self.sock.sendto(datagram, (lst.host, lst.port))
        if wait is None:
            return None
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


class TrapLogTest(unittest.TestCase):
    def listener(self, *args, **kwargs):
        lst = Listener(*args, **kwargs)
        self.addCleanup(lst.kill)
        return lst

    def test_every_accepted_trap_has_its_line(self):
        # (case, sender host, how it is sent, trap_oid, version, a document?)
        cases = [
            ("known v2c over IPv4", "127.0.0.1", "v2c", LINK_DOWN, "2c", True),
            ("unknown v2c over IPv4", "127.0.0.1", "v2c", UNKNOWN, "2c", False),
            ("known v2c over IPv6", "::1", "v2c", LINK_DOWN, "2c", True),
            ("unknown v2c over IPv6", "::1", "v2c", UNKNOWN, "2c", False),
            ("known v1 (snmptrap)", "127.0.0.1", "v1", ".1.3.6.1.6.3.1.1.5.3", "1", True),
            ("unknown v1 enterprise-specific (snmptrap)", "127.0.0.1", "v1-specific",
             ".1.3.6.1.4.1.232.0.3001", "1", False),
            ("known v1 over IPv6 (snmptrap)", "::1", "v1", ".1.3.6.1.6.3.1.1.5.3", "1", True),
        ]
        for case, host, how, trap_oid, version, documented in cases:
            with self.subTest(case=case):
                lst = self.listener(host=host)
                sender_port = None
                if how == "v2c":
                    s = Sender(host)
                    sender_port = s.port
                    s.send(lst, v2c(0xA7, 1, trap_oid, integer_binding(LINK + ".1.7", 7)))
                    s.close()
                elif how == "v1":
                    snmptrap(lst.peer, ".1.3.6.1.4.1.8072", "10.0.0.9", "2", "0", "",
                             LINK + ".1.7", "i", "7", version="1")
                else:
                    snmptrap(lst.peer, ".1.3.6.1.4.1.232", "10.0.0.9", "6", "3001", "",
                             LINK + ".1.7", "i", "7", version="1")
                time.sleep(0.3)
                lst.stop()
                self.assertEqual(lst.code, 0, (case, lst.stderr))
                lines = trap_lines(lst.out)
                self.assertEqual(len(lines), 1, (case, lines))
                line = lines[0]
                self.assertEqual(line["sender"], host, case)
                if sender_port is not None:
                    self.assertEqual(line["port"], sender_port, case)
                self.assertTrue(1 <= line["port"] <= 65535, case)
                self.assertEqual(line["version"], version, case)
                self.assertEqual(line["community"], "******", case)
                self.assertEqual(line["trap_oid"], trap_oid, case)
                self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", case)
                self.assertEqual(line["bindings"],
                                 [{"oid": LINK + ".1.7", "type": "INTEGER", "value": "7"}], case)
                docs = common.xml_names(lst.out)
                if documented:
                    self.assertEqual(docs, [line["document"]], case)
                    # In the shard of the hour it was received in.
                    self.assertRegex(line["document"], SHARDED, case)
                    self.assertEqual(line["document"].split("/")[1],
                                     re.sub(r"\D", "", line["time"])[:10], case)
                    self.assertNotIn("unknown", line, case)
                    index = index_lines(lst.out)
                    self.assertEqual([(i["path"], i["kind"], i["agent"]) for i in index],
                                     [(line["document"], "trap", host)], case)
                    with open(os.path.join(lst.out, docs[0])) as f:
                        text = f.read()
                    # The module's document keeps its own rule for the sender.
                    if host == "::1" and how == "v2c":
                        self.assertIn('ipaddress="unknown"', text, case)
                else:
                    self.assertEqual(docs, [], case)
                    self.assertNotIn("document", line, case)
                    self.assertIs(line["unknown"], True, case)
                self.assertIn("1 logged, 0 not logged", lst.summary, case)
                self.assertNotIn("public", json.dumps(line), case)

    def test_the_line_is_on_disk_before_the_inform_is_acknowledged(self):
        lst = self.listener()
        # (case, snmpTrapOID.0, a document?)
        cases = [("known", LINK_DOWN, True), ("unknown", UNKNOWN, False)]
        for n, (case, trap_oid, documented) in enumerate(cases, start=1):
            with self.subTest(case=case):
                r = subprocess.run(["snmpinform", "-v2c", "-c", "public", "-t", "3", "-r", "0",
                                    lst.peer, "", trap_oid, LINK + ".1.3", "i", "3"],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                # Right when the acknowledgement arrived.
                lines = trap_lines(lst.out)
                self.assertEqual(len(lines), n, (case, lines))
                self.assertEqual(lines[-1]["trap_oid"], trap_oid, case)
                self.assertEqual("document" in lines[-1], documented, case)
                if documented:
                    self.assertTrue(os.path.exists(os.path.join(lst.out,
                                                                lines[-1]["document"])), case)
        lst.stop()
        self.assertEqual(lst.all_counts()["informs"], 2, lst.summary)

    def test_sent_is_lines_and_counted_drops_under_a_burst(self):
        # (case, listen options): one keeps up, one drops most of the burst.
        cases = [("a queue for the whole burst", ["--queue", "100000"]),
                 ("a tiny queue", ["--queue", "10", "--workers", "1",
                                   "--receive-buffer", "16384"])]
        sent = 5000
        for case, args in cases:
            with self.subTest(case=case):
                lst = self.listener(*args)
                r = subprocess.run([SENDER, lst.peer, str(sent)], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                lst.stop()
                c = lst.all_counts()
                lines = trap_lines(lst.out)
                self.assertEqual(len(lines) + c["dropped"], sent, (case, lst.summary))
                self.assertEqual(len(lines), c["handed"], (case, lst.summary))
                # Every line names a document that is there, once.
                documents = [l["document"] for l in lines]
                self.assertEqual(sorted(documents), common.xml_names(lst.out), case)
                self.assertEqual(len(index_lines(lst.out)), len(lines), case)
                if case == "a tiny queue":
                    self.assertGreater(c["dropped"], 0, lst.summary)

    def test_a_line_that_cannot_be_written_fails_the_trap(self):
        lst = self.listener()
        s = Sender("127.0.0.1")
        self.addCleanup(s.close)
        self.assertIsNotNone(s.send(lst, v2c(0xA6, 1, LINK_DOWN), wait=3))
        log = os.path.join(lst.out, "traps.jsonl")
        os.rename(log, log + ".old")
        os.mkdir(log)  # in its place: nothing can be appended
        # (case, datagram, an answer expected)
        start = time.monotonic()
        cases = [("an inform", v2c(0xA6, 2, LINK_DOWN), False),
                 ("a trap", v2c(0xA7, 3, LINK_DOWN), False),
                 ("another inform", v2c(0xA6, 4, UNKNOWN), False)]
        for case, datagram, answered in cases:
            with self.subTest(case=case):
                answer = s.send(lst, datagram, wait=1.0)
                self.assertEqual(answer is not None, answered, case)
        lst.stop()
        seconds = time.monotonic() - start
        c = lst.all_counts()
        self.assertIn("3 not logged", lst.summary)
        self.assertEqual((c["handed"], c["informs"], c["unacknowledged"]), (4, 1, 2),
                         lst.summary)
        named = [l for l in lst.log.splitlines() if "a trap not logged: cannot open" in l]
        self.assertTrue(named, lst.log[-2000:])
        self.assertIn("Is a directory", named[0])
        # At most once a second, the later ones summed.  `seconds` spans
        # every line written, so a busy machine only widens the bound.
        self.assertLessEqual(len(named), int(seconds) + 2, named)
        total = 0
        for line in named:
            m = re.search(r"\((\d+) times in the last [\d.]+ s\)$", line)
            total += int(m.group(1)) if m else 1
        self.assertEqual(total, 3, named)

    def test_a_planted_link_is_refused_at_the_start(self):
        work = Listener(communities=("public",))
        work.stop()
        victim = os.path.join(work.work, "victim")
        with open(victim, "w") as f:
            f.write("not trell's\n")
        os.symlink(victim, os.path.join(work.out, "traps.jsonl"))
        r = subprocess.run([common.TRELL, "--out", work.out, "listen", "--accept-any-community",
                            "--port", str(common.agents.free_udp_port())],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, "trell: listen: %s/traps.jsonl is a symbolic link; refusing "
                                   "to write through it\n" % work.out)
        with open(victim) as f:
            self.assertEqual(f.read(), "not trell's\n")


def ticks_binding(name, value):
    return tlv(0x30, tlv(6, ber_oid(name.strip("."))) + tlv(0x43, bytes([value])))


class DedupTest(unittest.TestCase):
    # Long enough that the whole storm and the copy after it fall in one
    # window however slowly a busy machine sends them.
    WINDOW = 10

    def test_a_storm_is_one_document_and_its_count(self):
        lst = Listener("--dedup-window", str(self.WINDOW))
        self.addCleanup(lst.kill)
        s = Sender("127.0.0.1")
        self.addCleanup(s.close)
        started = time.monotonic()
        # 200 copies of one linkDown, their sysUpTime and a TimeTicks
        # binding differing (time stamps); an inform among them is
        # acknowledged once its first copy is on disk.
        for n in range(200):
            datagram = v2c(0xA6 if n == 100 else 0xA7, n % 100 + 1, LINK_DOWN,
                           integer_binding(LINK + ".1.7", 7) +
                           ticks_binding(LINK + ".9.7", n % 100),
                           uptime=1000 + n)
            answer = s.send(lst, datagram, wait=3 if n == 100 else None)
            if n == 100:
                self.assertIsNotNone(answer, "the inform copy is not acknowledged")
        # (case, ifIndex value, a new document?): another value of a binding
        # is another trap.
        # The copy goes first, then the other value, whose document is
        # waited for; a copy that made a document of its own shows in the
        # count then, or at the latest in the two traps of the log below.
        before = len(common.xml_names(lst.out))
        cases = [("the same again", 7, False), ("another value", 8, True)]
        for case, value, new in cases:
            s.send(lst, v2c(0xA7, 9, LINK_DOWN, integer_binding(LINK + ".1.7", value) +
                            ticks_binding(LINK + ".9.7", 1)))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and len(common.xml_names(lst.out)) <= before:
            time.sleep(0.05)
        self.assertEqual(len(common.xml_names(lst.out)), before + 1,
                         "the copy is folded, the other value is a document of its own")
        # The window closes while the listener runs: the first's count is
        # appended then.
        deadline = started + self.WINDOW + 60
        while time.monotonic() < deadline and not [l for l in trap_lines(lst.out)
                                                   if "repeat_of" in l]:
            time.sleep(0.1)
        lines = trap_lines(lst.out)
        traps = [l for l in lines if "trap_oid" in l]
        repeats = [l for l in lines if "repeat_of" in l]
        self.assertEqual(len(traps), 2, lines)
        self.assertEqual(repeats, [{"time": repeats[0]["time"], "repeat_of": traps[0]["id"],
                                    "repeats": 201}] if repeats else [], lines)
        self.assertTrue(repeats, "no count while the listener runs")
        self.assertEqual(traps[1]["bindings"][0]["value"], "8")
        lst.stop()
        c = lst.all_counts()
        self.assertIn("200 folded", lst.summary)
        self.assertEqual((c["handed"], c["committed"], c["informs"]), (2, 2, 1), lst.summary)
        self.assertEqual(c["received"], c["handed"] + 200, lst.summary)
        # trell show gives the first its count.
        j = common.trell("show", "--json", os.path.join(lst.out, "traps.jsonl") + ":1")
        self.assertEqual(json.loads(j.stdout)["repeats"], 201, j.stderr)

    def test_a_window_still_open_at_the_stop_is_counted(self):
        lst = Listener("--dedup-window", "600")
        self.addCleanup(lst.kill)
        s = Sender("127.0.0.1")
        self.addCleanup(s.close)
        for n in range(50):
            s.send(lst, v2c(0xA7, 1, UNKNOWN, integer_binding(LINK + ".1.7", 7), uptime=n))
        time.sleep(0.5)
        lst.stop()
        lines = trap_lines(lst.out)
        self.assertEqual([l.get("repeats") for l in lines], [None, 50], lines)
        self.assertIs(lines[0]["unknown"], True)
        self.assertIn("49 folded", lst.summary)


class ShardedLayoutTest(unittest.TestCase):
    def test_index_log_show_and_diff_follow_the_documents_into_their_shards(self):
        lst = Listener()
        self.addCleanup(lst.kill)
        for n in range(12):
            snmptrap(lst.peer, "", LINK_DOWN, LINK + ".1.%d" % n, "i", str(n))
        time.sleep(0.5)
        lst.stop()
        lines = trap_lines(lst.out)
        index = index_lines(lst.out)
        docs = common.xml_names(lst.out)
        self.assertEqual(len(docs), 12, docs)
        # The printed path, the log's, the index's and the file are one.
        self.assertEqual(sorted(os.path.relpath(p, lst.out) for p in lst.paths), docs)
        self.assertEqual(sorted(l["document"] for l in lines), docs)
        self.assertEqual(sorted(i["path"] for i in index), docs)
        for doc in docs:
            self.assertRegex(doc, SHARDED)
        # Writers at the same moment use several shards.
        self.assertGreater(len({d.rsplit("/", 1)[0] for d in docs}), 1, docs)
        # Nothing else at the top of the store.
        self.assertEqual(sorted(os.listdir(lst.out)), ["index.jsonl", "traps", "traps.jsonl"])
        first, second = (os.path.join(lst.out, d) for d in docs[:2])
        r = common.trell("show", "--json", first)
        self.assertEqual(r.code, 0, r.stderr)
        r = common.trell("diff", first, second)
        self.assertIn(r.code, (0, 1), r.stderr)
        self.assertEqual(r.stderr, "")
        # trell show of the log's line names the document where it stands.
        r = common.trell("show", os.path.join(lst.out, "traps.jsonl") + ":1")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertIn(lines[0]["document"], r.stdout)


class ShowTest(unittest.TestCase):
    def test_show_reads_a_line_by_number_or_id(self):
        lst = Listener()
        self.addCleanup(lst.kill)
        snmptrap(lst.peer, "", LINK_DOWN, LINK + ".1.7", "i", "7")
        snmptrap(lst.peer, "", UNKNOWN, ".1.3.6.1.2.1.1.5.0", "s", "array 7")
        time.sleep(0.3)
        lst.stop()
        log = os.path.join(lst.out, "traps.jsonl")
        lines = trap_lines(lst.out)
        # Workers log in the order they finish: the unknown trap, which
        # writes no document, may come first.
        known = 0 if "document" in lines[0] else 1
        unknown = 1 - known
        self.assertTrue(os.path.isfile(os.path.join(lst.out, lines[known]["document"])),
                        lines[known])
        # (case, argument, a field of the text output and its value, the line shown)
        cases = [("known by number", log + ":%d" % (known + 1),
                  ("document", lines[known]["document"]), known),
                 ("unknown by number", log + ":%d" % (unknown + 1),
                  ("document", "none (unknown to the module)"), unknown),
                 ("unknown by id", log + ":" + lines[unknown]["id"], ("trap", UNKNOWN), unknown)]
        for case, arg, field, which in cases:
            with self.subTest(case=case):
                r = common.trell("show", arg)
                self.assertEqual(r.code, 0, (case, r.stderr))
                fields = [tuple(re.split(r"\s{2,}", line, 1)) for line in r.stdout.splitlines()]
                self.assertIn(field, fields, (case, r.stdout))
                self.assertIn(("sender", "127.0.0.1 port %d" % lines[which]["port"]), fields,
                              case)
                self.assertIn(lines[which]["bindings"][0]["value"], r.stdout, case)
                j = common.trell("show", "--json", arg)
                self.assertEqual(j.code, 0, (case, j.stderr))
                shown = json.loads(j.stdout)
                self.assertEqual(shown, dict(lines[which], repeats=1), case)
        # (case, argument, the error)
        errors = [("past the end", log + ":3", "trell: %s: no line 3\n" % log),
                  ("no such id", log + ":nope", "trell: %s: no trap of id nope\n" % log),
                  ("an index line", os.path.join(lst.out, "index.jsonl") + ":1",
                   "trell: %s/index.jsonl line 1: not a trap\n" % lst.out)]
        for case, arg, error in errors:
            with self.subTest(case=case):
                r = common.trell("show", arg)
                self.assertEqual((r.code, r.stderr, r.stdout), (1, error, ""), case)


if __name__ == "__main__":
    unittest.main()
