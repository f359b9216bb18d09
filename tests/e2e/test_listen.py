"""trell listen end to end: net-snmp's snmptrap and snmpinform, and our own
burst sender, against the real receiver on loopback."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import common

SENDER = os.path.join(common.BUILD, "trap_sender")
REFUSING_MODULE = os.path.join(common.BUILD, "refusing_module.so")
LINK = ".1.3.6.1.2.1.2.2.1"


class Listener:
    """A running `trell listen` on a free loopback port."""

    def __init__(self, *args, host="127.0.0.1", communities=("public",), module=None,
                 under=None):
        self.work = tempfile.mkdtemp(prefix="trell-listen-", dir=under)
        self.out = os.path.join(self.work, "out")
        self.log_path = os.path.join(self.work, "log")
        accept = os.path.join(self.work, "accept")
        with open(accept, "w") as f:
            f.write("\n".join(communities) + "\n")
        os.chmod(accept, 0o600)
        self.port = common.agents.free_udp_port(host)
        self.host = host
        # It dies with the test, whatever way the test ends.
        self.proc = subprocess.Popen(
            [common.TRELL] + (["--module", module] if module else []) +
            ["--out", self.out, "--log", self.log_path, "listen", "--bind", host,
             "--port", str(self.port), "--accept-community", accept] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=common.agents.die_with_parent())
        line = self.proc.stderr.readline()
        assert "listening on" in line, line

    def kill(self):
        """Clean-up for a test that ends early: no listener outlives it."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()

    @property
    def peer(self):
        if ":" in self.host:
            return "udp6:[%s]:%d" % (self.host, self.port)
        return "%s:%d" % (self.host, self.port)

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=120)
        self.stderr = err
        self.paths = [p for p in out.splitlines() if p]
        self.summary = err.strip().splitlines()[-1]
        with open(self.log_path) as f:
            self.log = f.read()
        self.code = self.proc.returncode
        return self

    def counts(self):
        m = re.search(r"(\d+) received, (\d+) handed to the module, (\d+) documents committed, "
                      r"(\d+) unknown, (\d+) rejected, (\d+) malformed, (\d+) dropped", self.summary)
        keys = ("received", "handed", "committed", "unknown", "rejected", "malformed", "dropped")
        return dict(zip(keys, map(int, m.groups())))

    def all_counts(self):
        """Every figure of the summary, the split of the drops included."""
        m = re.search(r"(\d+) received, (\d+) handed to the module, (\d+) documents committed, "
                      r"(\d+) unknown, (\d+) rejected, (\d+) malformed, (\d+) dropped \((\d+) queue full, "
                      r"(\d+) by the kernel\), (\d+) refused by the module, (\d+) informs "
                      r"acknowledged, (\d+) not acknowledged", self.summary)
        assert m, self.summary
        keys = ("received", "handed", "committed", "unknown", "rejected", "malformed", "dropped",
                "queue_dropped", "kernel_dropped", "refused", "informs", "unacknowledged")
        return dict(zip(keys, map(int, m.groups())))


def tlv(tag, value):
    """One BER element; lengths up to 65535."""
    n = len(value)
    length = bytes([n]) if n < 128 else bytes([0x81, n]) if n < 256 else bytes([0x82, n >> 8,
                                                                               n & 255])
    return bytes([tag]) + length + value


def ber_oid(text):
    parts = [int(x) for x in text.strip(".").split(".")] if text else []
    if not parts:
        return b""
    out = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(reversed(chunk))
    return out


def inform(request_id, trap_oid, community=b"public"):
    """A v2c inform whose snmpTrapOID.0 is `trap_oid` ("" for an empty one)."""
    def vb(name, value):
        return tlv(0x30, tlv(6, ber_oid(name)) + value)
    bindings = (vb("1.3.6.1.2.1.1.3.0", tlv(0x43, b"\x01")) +
                vb("1.3.6.1.6.3.1.1.4.1.0", tlv(6, ber_oid(trap_oid))))
    pdu = tlv(0xA6, tlv(2, bytes([request_id])) + tlv(2, b"\0") + tlv(2, b"\0") +
              tlv(0x30, bindings))
    return tlv(0x30, tlv(2, b"\x01") + tlv(4, community) + pdu)


def send_and_wait(port, datagram, seconds):
    """Sends `datagram`; returns the answer, or None when none came in time."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(seconds)
        s.sendto(datagram, ("127.0.0.1", port))
        try:
            return s.recv(65536)
        except socket.timeout:
            return None


def snmptrap(peer, *args, community="public", version="2c"):
    subprocess.run(["snmptrap", "-v", version, "-c", community, peer] + list(args), check=True)


def documents(listener):
    return common.read_documents(listener.paths)


def by_name(docs):
    out = {}
    for text in docs.values():
        out.setdefault(re.search(r'trapName="(\w+)"', text).group(1), []).append(text)
    return out


class ListenTest(unittest.TestCase):
    def test_traps_of_every_kind(self):
        lst = Listener()
        p = lst.peer
        snmptrap(p, "", ".1.3.6.1.6.3.1.1.5.3", LINK + ".1.7", "i", "7", LINK + ".7.7", "i", "1",
                 LINK + ".8.7", "i", "2", ".1.3.6.1.4.1.9.9.289.1.1.2.1.7.7", "i", "5")
        snmptrap(p, "", ".1.3.6.1.6.3.1.1.5.4", LINK + ".1.8", "i", "8",
                 ".1.3.6.1.6.3.18.1.3.0", "a", "192.168.1.20")
        snmptrap(p, ".1.3.6.1.3.94", "10.1.1.1", "6", "1", "", ".1.3.6.1.3.94.1.6.1.6.42", "i",
                 "3", ".1.3.6.1.3.94.1.6.1.5.42", "s", 'a&b<"c">', version="1")
        snmptrap(p, ".1.3.6.1.4.1.8072", "10.0.0.9", "2", "0", "", LINK + ".1.3", "i", "3",
                 version="1")
        snmptrap(p, "", ".1.3.6.1.6.3.1.1.5.1")
        snmptrap(p, "", ".1.3.6.1.4.1.99999.0.1")  # unknown: no document
        r = subprocess.run(["snmpinform", "-v2c", "-c", "public", "-t", "3", "-r", "0", p, "",
                            ".1.3.6.1.6.3.1.1.5.2"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)  # acknowledged
        snmptrap(p, "", ".1.3.6.1.6.3.1.1.5.1", community="intruder")
        def tlv(tag, value):
            return bytes([tag, len(value)]) + value
        empty_trap = tlv(0xA7, tlv(2, b"\x01") + tlv(2, b"\x00") + tlv(2, b"\x00") + tlv(0x30, b""))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"not snmp at all", ("127.0.0.1", lst.port))
            # Truncated BER, and a well-formed message of another version.
            s.sendto(bytes.fromhex("302902010104067075626c6963a71c"), ("127.0.0.1", lst.port))
            s.sendto(tlv(0x30, tlv(2, b"\x03") + tlv(4, b"public") + empty_trap),
                     ("127.0.0.1", lst.port))
        time.sleep(0.5)
        lst.stop()
        self.assertEqual(lst.code, 0)
        self.assertEqual(lst.counts(), {"received": 11, "handed": 7, "committed": 6,
                                        "unknown": 1, "rejected": 1, "malformed": 3,
                                        "dropped": 0},
                         lst.summary)
        # The trap the module has no entry for is named once, at warning level.
        unknown = [l for l in lst.log.splitlines() if "unknown trap" in l]
        self.assertEqual(len(unknown), 1, lst.log[-3000:])
        self.assertRegex(unknown[0], r" 4000 1 trell listen: unknown trap (\.\d+)+ from "
                                     r"127\.0\.0\.1, no document$")
        docs = documents(lst)
        for path in docs:
            self.assertTrue(common.well_formed(path), path)
        named = by_name(docs)
        self.assertEqual(sorted(named), ["coldStart", "connUnitStatusChange", "linkDown",
                                         "linkUp", "warmStart"])
        self.assertEqual(len(named["linkDown"]), 2)
        v2_down = [d for d in named["linkDown"] if 'trapLen="4"' in d][0]
        self.assertIn('<QOR_SW ipaddress="127.0.0.1" community="******" wwn="unknown" >', v2_down)
        self.assertIn('genericTrap="2" specificTrap="0"', v2_down)
        self.assertIn('fcIfOperStatusCause="5"', v2_down)
        v1_down = [d for d in named["linkDown"] if 'trapLen="1"' in d][0]
        self.assertIn('ipaddress="10.0.0.9"', v1_down)
        self.assertIn('ipaddress="192.168.1.20"', named["linkUp"][0])
        self.assertIn('genericTrap="3"', named["linkUp"][0])
        # snmpTrapAddress.0 is a binding like any other after the first two.
        self.assertIn('type="IpAddress" ifAdminStatus="192.168.1.20"', named["linkUp"][0])
        conn = named["connUnitStatusChange"][0]
        self.assertIn('genericTrap="6" specificTrap="1"', conn)
        self.assertIn('connUnitState="a&#38;b&#60;&#34;c&#34;&#62;"', conn)
        self.assertIn('<TRAP_PARAMETER type="special" ifIndex="42" />', conn)
        self.assertIn("rejected a trap from 127.0.0.1: community not accepted", lst.log)
        self.assertIn("dropped a datagram of 15 octets", lst.log)
        self.assertIn("SNMP version 3 is not accepted", lst.log)
        blob = lst.log + "".join(docs.values()) + lst.summary
        self.assertNotIn("public", blob)
        self.assertNotIn("intruder", blob)

    def test_ipv6(self):
        lst = Listener(host="::1")
        snmptrap(lst.peer, "", ".1.3.6.1.6.3.1.1.5.1")
        time.sleep(0.3)
        lst.stop()
        self.assertEqual(lst.counts()["committed"], 1, lst.summary)
        text = list(documents(lst).values())[0]
        self.assertIn('ipaddress="unknown"', text)  # 16 source octets give no address text

    def test_refuses_to_start_without_a_community_rule(self):
        r = subprocess.run([common.TRELL, "listen", "--port", "1"], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--accept-community", r.stderr)

    def test_stop_after_count_and_duration(self):
        lst = Listener("--count", "2")
        for _ in range(2):
            snmptrap(lst.peer, "", ".1.3.6.1.6.3.1.1.5.1")
        out, err = lst.proc.communicate(timeout=30)
        self.assertEqual(lst.proc.returncode, 0)
        self.assertIn("2 handed to the module, 2 documents committed", err)
        # It ends by itself after its second: a listener that did not would
        # still run at the 60 s the wait allows (TimeoutExpired).
        start = time.monotonic()
        lst = Listener("--duration", "1")
        lst.proc.communicate(timeout=60)
        self.assertEqual(lst.proc.returncode, 0)
        self.assertGreaterEqual(time.monotonic() - start, 1.0)

    def test_a_burst_loses_nothing_or_says_why(self):
        lst = Listener("--queue", "100000")
        sent = 5000
        r = subprocess.run([SENDER, lst.peer, str(sent)], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        # A graceful stop right after the burst still handles what arrived.
        lst.stop()
        c = lst.counts()
        print("burst: %s; %s" % (r.stdout.strip(), lst.summary))
        self.assertEqual(c["handed"] + c["dropped"], sent, lst.summary)
        self.assertEqual(c["committed"], c["handed"])
        self.assertEqual(len(lst.paths), c["committed"])
        self.assertEqual(len(common.xml_names(lst.out)), c["committed"])


class AcknowledgementTest(unittest.TestCase):
    """An inform is acknowledged only once the module kept it."""

    def listener(self, *args):
        lst = Listener(*args)
        self.addCleanup(lst.kill)
        return lst

    def test_acknowledged_only_when_the_module_returns_true(self):
        # (case, snmpTrapOID.0, acknowledged), against a module that refuses
        # the traps whose identifier ends in .666.
        cases = [("kept", "1.3.6.1.6.3.1.1.5.4", True),
                 ("refused", "1.3.6.1.4.1.99999.0.666", False),
                 ("kept after a refusal", "1.3.6.1.4.1.99999.0.665", True),
                 ("refused again", "1.3.6.1.4.1.8072.666", False)]
        lst = Listener(module=REFUSING_MODULE)
        self.addCleanup(lst.kill)
        for n, (case, trap_oid, acknowledged) in enumerate(cases, start=1):
            with self.subTest(case=case):
                answer = send_and_wait(lst.port, inform(n, trap_oid), 1.0)
                self.assertEqual(answer is not None, acknowledged, case)
                if answer is not None:
                    # The inform itself as a Response: same request-id.
                    self.assertEqual(answer, inform(n, trap_oid).replace(b"\xa6", b"\xa2", 1))
        lst.stop()
        c = lst.all_counts()
        expected = {"handed": 4, "refused": 2, "informs": 2, "unacknowledged": 2}
        self.assertEqual({k: c[k] for k in expected}, expected, lst.summary)
        self.assertIn("not kept by the module and is not acknowledged", lst.log)

    def test_acknowledged_after_the_document_exists(self):
        lst = self.listener()
        r = subprocess.run(["snmpinform", "-v2c", "-c", "public", "-t", "3", "-r", "0", lst.peer,
                            "", ".1.3.6.1.6.3.1.1.5.4", LINK + ".1.3", "i", "3"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Right when the acknowledgement arrived, before the listener stops.
        names = common.xml_names(lst.out)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(lst.out, names[0])) as f:
            self.assertIn('trapName="linkUp"', f.read())
        lst.stop()
        self.assertEqual(lst.all_counts()["informs"], 1, lst.summary)

    # The module returns false for a trap whose document could not be
    # committed, so the receiver does not acknowledge it.
    def test_no_acknowledgement_when_the_store_fails(self):
        lst = self.listener()
        # The store's directory is replaced by a file: no document can be
        # written, as root too.
        os.rmdir(lst.out)
        with open(lst.out, "w") as f:
            f.write("not a directory\n")
        answer = send_and_wait(lst.port, inform(1, "1.3.6.1.6.3.1.1.5.4"), 1.5)
        lst.stop()
        self.assertEqual(lst.all_counts()["committed"], 0, lst.summary)
        self.assertIsNone(answer, lst.summary)


class StopTest(unittest.TestCase):
    def listener(self, *args):
        lst = Listener(*args)
        self.addCleanup(lst.kill)
        return lst

    def test_a_paused_receiver_accounts_for_every_datagram(self):
        # A small socket buffer and queue, a stopped process, a burst of
        # traps, malformed datagrams and traps of a refused community: the
        # kernel drops most of it.  Right after the receiver runs again it is
        # stopped, and the summary still accounts for all that was sent.
        lst = self.listener("--receive-buffer", "16384", "--queue", "20", "--workers", "2")
        lst.proc.send_signal(signal.SIGSTOP)
        try:
            sent = 0
            r = subprocess.run([SENDER, lst.peer, "2000"], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            sent += 2000
            r = subprocess.run([SENDER, lst.peer, "300", "intruder"], capture_output=True,
                               text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            sent += 300
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for i in range(300):
                    s.sendto(b"not snmp %d" % i, ("127.0.0.1", lst.port))
                    sent += 1
        finally:
            lst.proc.send_signal(signal.SIGCONT)
        lst.stop()
        c = lst.all_counts()
        print("paused: sent %d; %s" % (sent, lst.summary))
        self.assertGreater(c["kernel_dropped"], 0, "the burst did not overflow the socket")
        self.assertEqual(c["handed"] + c["rejected"] + c["malformed"] + c["queue_dropped"] +
                         c["kernel_dropped"], sent, lst.summary)
        self.assertEqual(c["received"], sent - c["kernel_dropped"], lst.summary)

    def test_a_stop_under_a_sustained_flood_ends_when_the_queue_is_done(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                lst = self.listener("--queue", "2000")
                flood = subprocess.Popen([SENDER, lst.peer, "100000000"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         preexec_fn=common.agents.die_with_parent())
                try:
                    time.sleep(1.0)
                    start = time.monotonic()
                    lst.stop(sig)
                    seconds = time.monotonic() - start
                finally:
                    flood.kill()
                    flood.wait()
                self.assertEqual(lst.code, 0, lst.summary)
                # A queue of 2000 documents and one socket buffer take a few
                # seconds; reading on while the flood goes on would not end
                # (stop() allows it 120 s): the bound is for that.
                self.assertLess(seconds, 90, lst.summary)
                self.assertGreater(lst.counts()["handed"], 0, lst.summary)


class RepeatedLinesTest(unittest.TestCase):
    def test_queue_full_drops_are_summed_once_a_second(self):
        lst = Listener("--queue", "1", "--workers", "1")
        self.addCleanup(lst.kill)
        start = time.monotonic()
        for community in ("public", "intruder"):
            r = subprocess.run([SENDER, lst.peer, "20000", community], capture_output=True,
                               text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for i in range(3000):
                s.sendto(b"junk", ("127.0.0.1", lst.port))
        time.sleep(0.3)
        lst.stop()
        seconds = time.monotonic() - start
        c = lst.all_counts()
        # Enough drops that lines are summed; `seconds` spans every line
        # written, so a busy machine only widens the bound below.
        self.assertGreater(c["queue_dropped"], 100, lst.summary)
        # (what, log text, figure of the summary it sums to)
        kinds = [("queue full", "queue full, dropped a datagram", c["queue_dropped"]),
                 ("malformed", "dropped a datagram of 4 octets", c["malformed"]),
                 ("rejected", "community not accepted", c["rejected"])]
        for what, text, figure in kinds:
            with self.subTest(kind=what):
                lines = [line for line in lst.log.splitlines() if text in line]
                # One line at once, then at most one a second, and the last
                # at the stop.
                self.assertLessEqual(len(lines), int(seconds) + 2, lines[:5])
                total = 0
                for line in lines:
                    m = re.search(r"\((\d+) times in the last [\d.]+ s\)$", line)
                    total += int(m.group(1)) if m else 1
                self.assertEqual(total, figure, lines[:5])


class MemoryTest(unittest.TestCase):
    """A listener runs for months: its memory must not grow with the number
    of documents it has committed."""

    # The traps go in steps that the socket's buffer and the queue each
    # hold whole, every step's documents committed before the next is sent:
    # nothing is dropped however slowly a busy machine commits them, and
    # what is measured is what the documents leave behind.
    WARM_UP, TOTAL, STEP, QUEUE = 20000, 120000, 2000, 4096
    RECEIVE_BUFFER = 16 << 20
    # A path kept per document (about 137 octets) would be 13 MB over the
    # 100,000 documents after the warm-up; a flat listener grows by well
    # under a megabyte (the allocator's own), 30 octets a document is 3 MB.
    MOST_PER_DOCUMENT = 30
    # The store in memory where the machine has it: what is measured is the
    # listener's memory, and a shared machine's disk takes a flush a
    # millisecond or more, which would make this a test of the disk.
    UNDER = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None

    @staticmethod
    def rss_kib(pid):
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))

    def test_memory_stays_flat_over_120000_documents(self):
        lst = Listener("--queue", str(self.QUEUE), "--receive-buffer", str(self.RECEIVE_BUFFER),
                       under=self.UNDER)
        # Cleaned up last in first out: the listener killed, then its store.
        self.addCleanup(shutil.rmtree, lst.work, True)
        self.addCleanup(lst.kill)
        # Each path as it is printed, its document removed at once, so the
        # disk holds a handful of them however many are committed.
        seen = [0]

        def drain():
            fd, rest = lst.proc.stdout.fileno(), b""
            while True:
                chunk = os.read(fd, 1 << 16)
                if not chunk:
                    return
                lines = (rest + chunk).split(b"\n")
                rest = lines.pop()
                for path in lines:
                    if path:
                        os.unlink(path)
                seen[0] += len(lines)
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()

        def send(count):
            """Sends `count` traps in steps; the documents committed."""
            before = seen[0]
            for done in range(0, count, self.STEP):
                step = min(self.STEP, count - done)
                r = subprocess.run([SENDER, lst.peer, str(step)], capture_output=True,
                                   text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                # Every document of the step, or 60 s without one more.
                want, last, still = before + done + step, seen[0], time.monotonic()
                while seen[0] < want and time.monotonic() - still < 60:
                    time.sleep(0.02)
                    if seen[0] != last:
                        last, still = seen[0], time.monotonic()
                self.assertEqual(seen[0], want, "step %d: a document did not come" % done)
            return seen[0] - before

        started = time.monotonic()
        warm = send(self.WARM_UP)
        rss_warm = self.rss_kib(lst.proc.pid)
        rest = send(self.TOTAL - self.WARM_UP)
        rss_end = self.rss_kib(lst.proc.pid)
        lst.proc.send_signal(signal.SIGTERM)
        reader.join(timeout=60)
        err = lst.proc.stderr.read()
        lst.proc.wait(timeout=60)
        print("listen memory: %d KiB after %d documents, %d KiB after %d more (%.0f s)" % (
            rss_warm, warm, rss_end, rest, time.monotonic() - started))
        self.assertEqual(lst.proc.returncode, 0, err)
        self.assertIn(", 0 dropped", err)
        self.assertEqual(rest, self.TOTAL - self.WARM_UP, err)
        self.assertLess((rss_end - rss_warm) * 1024, self.MOST_PER_DOCUMENT * rest,
                        "RSS grew from %d KiB to %d KiB over %d documents" % (rss_warm, rss_end,
                                                                            rest))
        # The trap log, the index and the shard directories stay; every
        # document went.
        self.assertEqual(sorted(n for n in os.listdir(lst.out) if not n.startswith(".")),
                         ["index.jsonl", "traps", "traps.jsonl"])
        self.assertEqual(common.xml_names(lst.out), [])


def lines_ending(path, text):
    """The lines of the log at `path` that end with `text`, after their
    time stamp and level."""
    with open(path) as f:
        return [line for line in f.read().splitlines() if line.endswith(" " + text)]


def wait_for_line(path, line, seconds=60):
    """True once the log at `path` holds `line`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path) and lines_ending(path, line):
            return True
        time.sleep(0.05)
    return False


def wait_for_documents(out, count, seconds=60):
    """True once `out` holds `count` committed documents."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.isdir(out) and len(common.xml_names(out)) >= count:
            return True
        time.sleep(0.05)
    return False


class RejectionWarningTest(unittest.TestCase):
    """A trap turned away is a warning on standard error (the journal), at
    most once a minute for each sender and reason, the next line with the
    count since the last one."""

    def test_once_a_minute_per_sender_with_the_count(self):
        lst = Listener()
        self.addCleanup(lst.kill)
        first = "trell listen: rejected a trap from %s: community not accepted"
        # (sender, traps with a community not accepted)
        senders = [("127.0.0.1", 3), ("127.0.0.2", 2)]
        for sender, count in senders:
            for _ in range(count):
                subprocess.run(["snmptrap", "--clientaddr=" + sender, "-v", "2c", "-c", "wrong",
                                lst.peer, "", ".1.3.6.1.6.3.1.1.5.3"], check=True)
            self.assertTrue(wait_for_line(lst.log_path, first % sender, 60), sender)
        snmptrap(lst.peer, "", ".1.3.6.1.6.3.1.1.5.3")  # accepted
        lst.stop()
        self.assertEqual(lst.code, 0, lst.stderr)
        self.assertEqual(lst.counts()["rejected"], 5, lst.summary)
        for sender, count in senders:
            with self.subTest(sender=sender):
                lines = [line for line in lst.stderr.splitlines() if sender in line]
                # The first at once; the rest, summed, at the stop (within
                # the minute).
                self.assertEqual(len(lines), 2, lines)
                self.assertEqual(lines[0], first % sender)
                rest = "%d times" % (count - 1) if count > 2 else "once"
                self.assertRegex(lines[1], r"^%s \(%s in the last \d+ s\)$" %
                                 (re.escape(first % sender), rest))
        self.assertNotIn("wrong", lst.stderr + lst.log)


class RereadTest(unittest.TestCase):
    """SIGHUP rereads the accepted communities off the receiving thread: a
    FIFO in place of the file is refused without waiting on it, and traps go
    on under the communities read before."""

    def send(self, peer, count, community, rate):
        r = subprocess.run([SENDER, peer, str(count), community, str(rate)],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return count

    def test_a_fifo_and_then_a_file_again(self):
        lst = Listener(communities=("public",))
        self.addCleanup(lst.kill)
        accept = os.path.join(lst.work, "accept")
        os.remove(accept)
        os.mkfifo(accept, 0o600)
        refused = ("trell listen: %s is a FIFO, not a regular file; keeping the communities "
                   "read before" % accept)
        # The signal comes in the middle of a steady stream.  (Fewer than
        # 800 documents in all: their paths wait in the pipe of standard
        # output until the stop.)
        stream = subprocess.Popen([SENDER, lst.peer, "400", "public", "1000"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  preexec_fn=common.agents.die_with_parent())
        self.addCleanup(lambda: stream.poll() is None and stream.kill())
        time.sleep(0.1)
        lst.proc.send_signal(signal.SIGHUP)
        self.assertEqual(stream.wait(timeout=60), 0)
        sent = 400
        self.assertTrue(wait_for_line(lst.log_path, refused), "no warning: " + refused)
        sent += self.send(lst.peer, 100, "public", 1000)

        # The queue is judged by the communities in force when each trap is
        # handled: every one of these is handled before the file changes.
        self.assertTrue(wait_for_documents(lst.out, sent), "%d documents" % sent)

        # A regular file again: its communities take over.
        os.remove(accept)
        with open(accept, "w") as f:
            f.write("other\n")
        os.chmod(accept, 0o600)
        lst.proc.send_signal(signal.SIGHUP)
        # One line: what was reread and what changed (never the communities).
        self.assertTrue(wait_for_line(
            lst.log_path, "trell listen: reloaded %s: 1 community, 1 added, 1 removed; the log "
            "file opened again" % accept))
        # The same file again: nothing changed.
        lst.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for_line(
            lst.log_path, "trell listen: reloaded %s: 1 community, unchanged; the log file opened "
            "again" % accept))
        sent += self.send(lst.peer, 100, "other", 1000)
        self.send(lst.peer, 20, "public", 1000)

        lst.stop()
        c = lst.all_counts()
        self.assertEqual(lst.code, 0, lst.stderr)
        self.assertEqual((c["handed"], c["committed"], c["rejected"], c["dropped"]),
                         (sent, sent, 20, 0), lst.summary)
        self.assertEqual(len(lst.paths), sent)
        self.assertEqual(len(common.xml_names(lst.out)), sent)
        self.assertEqual(len(lines_ending(lst.log_path, refused)), 1)


class UsageTest(unittest.TestCase):
    def test_every_usage_error_is_one_line_and_exit_2(self):
        # (arguments after "listen", the first line of standard error)
        see = " (see trell listen --help)"
        cases = [
            (["--workers", "0"], "--workers: must be a whole number from 1 to 256, not 0" + see),
            (["--workers", "100000"],
             "--workers: must be a whole number from 1 to 256, not 100000" + see),
            (["--workers", "-1"], "--workers: must be a whole number from 1 to 256, not -1" + see),
            (["--workers", "2.5"],
             "--workers: must be a whole number from 1 to 256, not 2.5" + see),
            (["--queue", "0"], "--queue: must be a whole number from 1 to 1048576, not 0" + see),
            (["--queue", "1048577"],
             "--queue: must be a whole number from 1 to 1048576, not 1048577" + see),
            (["--port", "0"], "--port: must be a whole number from 1 to 65535, not 0" + see),
            (["--port", "70000"], "--port: must be a whole number from 1 to 65535, not 70000" + see),
            (["--port", "x"], "--port: must be a whole number from 1 to 65535, not x" + see),
            (["--receive-buffer", "10"],
             "--receive-buffer: must be a whole number from 4096 to 1073741824, not 10" + see),
            (["--count", "-3"], "--count: must be a whole number from 0 to "
                                "9223372036854775807, not -3" + see),
            (["--duration", "soon"],
             "--duration: must be a number of seconds from 0 to 1000000000, not soon" + see),
            (["--status-interval", "-1"],
             "--status-interval: must be a number of seconds from 0 to 86400, not -1" + see),
            (["--port"], "--port needs a value" + see),
            (["--bind"], "--bind needs a value" + see),
            (["--accept-community"], "--accept-community needs a value" + see),
            (["--frobnicate"], "The following argument was not expected: --frobnicate" + see),
            (["tcp:162"], "listen: tcp:162: traps are received over UDP only"),
            (["udp:host.example:162"],
             "listen: udp:host.example:162: not a numeric IPv4 or IPv6 address"),
            (["udp:0.0.0.0:99999"],
             "listen: udp:0.0.0.0:99999: the port must be a number from 1 to 65535"),
            (["udp6:127.0.0.1:1162"], "listen: udp6:127.0.0.1:1162: not a numeric IPv6 address"),
        ]
        for args, first_line in cases:
            with self.subTest(args=args):
                r = subprocess.run([common.TRELL, "listen", "--accept-any-community"] + args,
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(lines, ["trell: " + first_line], r.stderr)


if __name__ == "__main__":
    unittest.main()
