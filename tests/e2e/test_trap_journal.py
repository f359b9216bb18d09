"""The trap journal (OUT/traps/<hour>/.journal/): every acknowledged
inform's document and trap-log line survive a SIGKILL in a flood and a
full filesystem, a torn tail is cut and counted at the next start, and
document files, trap-log and index lines a crash took are made again
from it."""
import glob
import json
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
from test_listen import LINK, ber_oid, tlv
from test_trap_log import LINK_DOWN, trap_lines

IF_INDEX = LINK + ".1"


def integer(n):
    return tlv(2, n.to_bytes(n.bit_length() // 8 + 1, "big"))


def binding(n):
    """The ifIndex binding that names inform `n`; its response echoes it."""
    return tlv(0x30, tlv(6, ber_oid(IF_INDEX.strip("."))) + integer(n))


def inform(n):
    """A v2c linkDown inform whose ifIndex is `n`."""
    def vb(name, value):
        return tlv(0x30, tlv(6, ber_oid(name)) + value)
    bindings = (vb("1.3.6.1.2.1.1.3.0", tlv(0x43, b"\x01")) +
                vb("1.3.6.1.6.3.1.1.4.1.0", tlv(6, ber_oid(LINK_DOWN.strip(".")))) + binding(n))
    pdu = tlv(0xA6, integer(n & 0x7fffffff) + tlv(2, b"\0") + tlv(2, b"\0") +
              tlv(0x30, bindings))
    return tlv(0x30, tlv(2, b"\x01") + tlv(4, b"public") + pdu)


class StoreListener:
    """`trell listen` on the store OUT, which may hold what a run before
    left; its standard output (the paths reported stored) read as it comes."""

    def __init__(self, work, out, *args):
        self.work, self.out = work, out
        self.log_path = os.path.join(work, "log")
        accept = os.path.join(work, "accept")
        with open(accept, "w") as f:
            f.write("public\n")
        os.chmod(accept, 0o600)
        self.port = common.agents.free_udp_port()
        self.proc = subprocess.Popen(
            [common.TRELL, "--out", out, "--log", self.log_path, "listen", "--bind", "127.0.0.1",
             "--port", str(self.port), "--accept-community", accept] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=common.agents.die_with_parent())
        self.start_lines = []
        while True:
            line = self.proc.stderr.readline()
            assert line, "".join(self.start_lines)
            self.start_lines.append(line)
            if "listening on" in line:
                break
        self.paths = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.paths.append(line.strip())

    def kill(self):
        """SIGKILL; also the clean-up of a test that ends early."""
        if self.proc.poll() is None:
            self.proc.kill()
        return self._ended()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self._ended()

    def _ended(self):
        self.proc.wait(timeout=120)
        self._reader.join(60)
        if not self.proc.stderr.closed:
            self.err = self.proc.stderr.read()
            self.proc.stderr.close()
        return self


def flood(port, first, count, threads, acked, stop):
    """Informs first..first+count-1 from `threads` sockets, each waiting
    for its answer; the numbers answered go to `acked`."""
    def one(t):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.5)
            for n in range(first + t, first + count, threads):
                if stop.is_set():
                    return
                s.sendto(inform(n), ("127.0.0.1", port))
                try:
                    answer = s.recv(65536)
                except (socket.timeout, ConnectionRefusedError):
                    continue
                if binding(n) in answer:
                    acked.add(n)
    workers = [threading.Thread(target=one, args=(t,), daemon=True) for t in range(threads)]
    for w in workers:
        w.start()
    return workers


def index_entries(out):
    path = os.path.join(out, "index.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f.read().splitlines() if line.strip()]


def if_index_of(line):
    for b in line.get("bindings", []):
        if b["oid"] == IF_INDEX:
            return int(b["value"])
    return None


def segments(out):
    return sorted(glob.glob(os.path.join(out, "traps", "*", ".journal", "*.seg")))


class JournalTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-journal-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.out = os.path.join(self.work, "out")

    def listener(self, *args):
        lst = StoreListener(self.work, self.out, *args)
        self.addCleanup(lst.kill)
        return lst

    def assert_whole(self, acked, reported, case):
        """Every acknowledged inform (by ifIndex) has one trap-log line, its
        document's file holding it and its index line; every path reported
        stored and every document a line names stands whole."""
        lines = [l for l in trap_lines(self.out) if "repeat_of" not in l]
        by_index = {}
        for l in lines:
            by_index.setdefault(if_index_of(l), []).append(l)
        indexed = {e["path"]: e for e in index_entries(self.out)}
        for n in sorted(acked):
            self.assertIn(n, by_index, (case, "acknowledged, no trap-log line", n))
            self.assertEqual(len(by_index[n]), 1, (case, "lines of one inform", n))
            doc = by_index[n][0]["document"]
            self.assertIn(doc, indexed, (case, "acknowledged, not indexed", n))
            with open(os.path.join(self.out, doc)) as f:
                text = f.read()
            self.assertIn('ifIndex="%d"' % n, text, (case, doc))
            self.assertTrue(text.rstrip().endswith(">"), (case, "document cut short", doc))
        for path in reported:
            self.assertTrue(os.path.isfile(path), (case, "reported, not there", path))
        for l in lines:
            self.assertTrue(os.path.isfile(os.path.join(self.out, l["document"])),
                            (case, "a line names a missing document", l["document"]))
        for path, e in indexed.items():
            self.assertEqual(os.path.getsize(os.path.join(self.out, path)), e["bytes"],
                             (case, "index names what is not on disk", path))

    def test_a_kill_in_a_flood_of_informs_loses_nothing_acknowledged(self):
        lst = self.listener()
        acked, stop = set(), threading.Event()
        workers = flood(lst.port, 1, 100000, 16, acked, stop)
        deadline = time.monotonic() + 60
        while len(acked) < 2000 and time.monotonic() < deadline:
            time.sleep(0.01)
        lst.kill()  # SIGKILL, informs still coming
        stop.set()
        for w in workers:
            w.join(60)
        self.assertGreaterEqual(len(acked), 2000, lst.err[-2000:])
        # What the kill left, before any start mends it: every path
        # reported stands, every acknowledged inform is in the journal.
        self.assert_whole(set(), lst.paths, "after the kill")
        journaled = b"".join(open(s, "rb").read() for s in segments(self.out))
        for n in acked:
            self.assertIn(('ifIndex="%d"' % n).encode(), journaled, n)
        # The next start finds nothing amiss: no line twice, none missing.
        again = self.listener().stop()
        self.assert_whole(acked, lst.paths, "after the restart")
        ids = [l["id"] for l in trap_lines(self.out) if "id" in l]
        self.assertEqual(len(ids), len(set(ids)), "a trap-log line written twice")

    def test_files_and_lines_a_crash_took_are_made_again(self):
        lst = self.listener()
        acked, stop = set(), threading.Event()
        for w in flood(lst.port, 1, 300, 4, acked, stop):
            w.join(120)
        lst.kill()
        self.assertGreater(len(acked), 100, lst.err[-2000:])
        lines = trap_lines(self.out)
        docs = [l["document"] for l in lines]
        # A power cut after the journal's flush: some files gone, some cut
        # short, the trap log's and the index's last lines gone.
        os.unlink(os.path.join(self.out, docs[0]))
        os.unlink(os.path.join(self.out, docs[5]))
        with open(os.path.join(self.out, docs[9]), "r+b") as f:
            f.truncate(10)
        for name, keep in (("traps.jsonl", len(lines) - 7), ("index.jsonl", len(lines) - 3)):
            path = os.path.join(self.out, name)
            with open(path) as f:
                text = f.read().splitlines(True)
            with open(path, "w") as f:
                f.write("".join(text[:keep]))
        again = self.listener()
        warned = [l for l in again.start_lines if "trap journal" in l]
        again.stop()
        self.assertEqual(len(warned), 1, again.start_lines)
        self.assertIn("written again: 7 trap-log lines, 3 index lines, 3 document files",
                      warned[0])
        self.assert_whole(acked, lst.paths, "made again")
        self.assertEqual(len(trap_lines(self.out)), len(lines))
        # A start after a clean stop reads nothing again.
        third = self.listener()
        self.assertFalse([l for l in third.start_lines if "trap journal" in l],
                         third.start_lines)
        third.stop()

    def test_a_torn_tail_is_cut_and_counted_at_the_start(self):
        lst = self.listener()
        acked, stop = set(), threading.Event()
        for w in flood(lst.port, 1, 40, 2, acked, stop):
            w.join(120)
        lst.kill()
        self.assertEqual(len(acked), 40, lst.err[-2000:])
        segment = segments(self.out)[-1]
        with open(segment, "rb") as f:
            whole = f.read()
        # The last record, to tear copies of it: (case, octets appended).
        start = 0
        while start < len(whole):
            length = int.from_bytes(whole[start + 4:start + 8], "little")
            last = whole[start:start + 12 + length]
            start += 12 + length
        self.assertEqual(start, len(whole), "the kill left a whole segment")
        flipped = bytearray(last)
        flipped[20] ^= 0xFF
        cases = [("a header cut short", last[:7]),
                 ("a record cut short", last[:len(last) // 2]),
                 ("a record whose sum is wrong", bytes(flipped))]
        lines = len(trap_lines(self.out))
        for case, torn in cases:
            with self.subTest(case=case):
                with open(segment, "ab") as f:
                    f.write(torn)
                again = self.listener()
                warned = [l for l in again.start_lines if "trap journal" in l]
                again.stop()
                self.assertEqual(len(warned), 1, (case, again.start_lines))
                self.assertIn("a tail torn by a crash cut from 1 segment (%d octets" % len(torn),
                              warned[0], case)
                self.assertEqual(os.path.getsize(segment), len(whole), case)
                self.assertEqual(len(trap_lines(self.out)), lines, case)
                self.assert_whole(acked, lst.paths, case)

    def test_without_trap_files_the_journal_serves_show(self):
        lst = self.listener("--no-trap-files")
        acked, stop = set(), threading.Event()
        for w in flood(lst.port, 1, 20, 2, acked, stop):
            w.join(120)
        lst.stop()
        self.assertEqual(len(acked), 20, lst.err[-2000:])
        self.assertEqual(common.xml_names(self.out), [], "no document file")
        lines = trap_lines(self.out)
        self.assertEqual(sorted(if_index_of(l) for l in lines), sorted(acked))
        self.assertEqual(sorted(e["path"] for e in index_entries(self.out)),
                         sorted(l["document"] for l in lines))
        # Each document as the journal holds it, by the path the log names.
        for l in lines[:3]:
            r = common.trell("show", os.path.join(self.out, l["document"]))
            self.assertEqual(r.code, 0, r.stderr)
            self.assertIn("trapName=linkDown", r.stdout, l["document"])
            self.assertRegex(r.stdout, r"\nINTEGER +%d\n" % if_index_of(l), l["document"])
        missing = common.trell("show", os.path.join(
            self.out, lines[0]["document"].replace(".xml", "-not.xml")))
        self.assertNotEqual(missing.code, 0)
        # Prune runs on such a store, and its documents are still found.
        r = subprocess.run([common.TRELL, "--out", self.out, "--log",
                            os.path.join(self.work, "prune.log"), "prune", "--keep-days", "30"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("removed 0 documents", r.stdout)
        r = common.trell("show", os.path.join(self.out, lines[-1]["document"]))
        self.assertEqual(r.code, 0, r.stderr)

    def test_a_full_filesystem_loses_nothing_acknowledged(self):
        os.makedirs(self.out)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs",
                           self.out], capture_output=True).returncode != 0:
            self.skipTest("this machine does not let the test mount a small filesystem")
        self.addCleanup(subprocess.run, ["umount", "-l", self.out])
        lst = self.listener()
        acked, stop = set(), threading.Event()
        sent = 0
        # Informs until the store is full: 50 in a row unanswered.
        missed = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(1.0)
            while missed < 50 and sent < 5000:
                sent += 1
                s.sendto(inform(sent), ("127.0.0.1", lst.port))
                try:
                    answered = binding(sent) in s.recv(65536)
                except socket.timeout:
                    answered = False
                if answered:
                    acked.add(sent)
                missed = 0 if answered else missed + 1
        lst.stop()
        self.assertGreater(len(acked), 10, lst.err[-2000:])
        self.assertLess(len(acked), sent, "the store never filled")
        self.assertIn("not logged", lst.err)
        # Room again: the start writes what the journal holds and the
        # files lacked; then every acknowledged inform stands whole.
        subprocess.run(["mount", "-o", "remount,size=64m", self.out], check=True)
        again = self.listener().stop()
        self.assert_whole(acked, lst.paths, "after the full filesystem")


if __name__ == "__main__":
    unittest.main()
