"""The system calls of trell listen in a flood, counted with strace: each
group of traps the trap journal makes durable costs one write and one
fdatasync of its segment, and the trap log, the index and the printed
paths one write each (two flocks each for the store's files) for one or
more groups, never one a trap; each document file is opened once, none
with --no-trap-files; every inform acknowledged is answered once."""
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

import common
from test_listen import SENDER
from test_trap_journal import flood

# `PID name(FD<path>, ...` as strace -y writes a call (its resumption
# aside, which names no call).
CALL = re.compile(r"^\d+\s+(?:<\.\.\. )?(\w+)\((\d+)<([^>]*)>")
# Calls on other descriptors counted by name: `PID name(`.
NAMED = re.compile(r"^\d+\s+(\w+)\(")


def calls(trace):
    """[(name, path of its first descriptor or None, the line)] of every
    call begun in the trace."""
    out = []
    with open(trace, errors="replace") as f:
        for line in f:
            if "resumed>" in line:
                continue
            m = CALL.match(line)
            if m:
                out.append((m.group(1), m.group(3), line))
                continue
            m = NAMED.match(line)
            if m:
                out.append((m.group(1), None, line))
    return out


@unittest.skipUnless(shutil.which("strace"), "strace is not installed (scripts/install-deps)")
class ListenCallsTest(unittest.TestCase):
    TRAPS, INFORMS, THREADS = 3000, 400, 8

    def run_traced(self, *args):
        """A flood of traps and informs into a traced listener; its calls
        and the summary line."""
        work = tempfile.mkdtemp(prefix="trell-calls-")
        self.addCleanup(shutil.rmtree, work, True)
        out, trace = os.path.join(work, "out"), os.path.join(work, "trace")
        accept = os.path.join(work, "accept")
        with open(accept, "w") as f:
            f.write("public\n")
        os.chmod(accept, 0o600)
        port = common.agents.free_udp_port()
        total = self.TRAPS + self.INFORMS
        cmd = ["strace", "-f", "-y", "-qq", "-o", trace,
               "-e", "trace=write,writev,fdatasync,flock,openat,recvmmsg,recvmsg,sendto",
               common.TRELL, "--out", out, "--log", os.path.join(work, "log"), "listen",
               "--bind", "127.0.0.1", "--port", str(port), "--accept-community", accept,
               "--count", str(total), "--duration", "300"] + list(args)
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                preexec_fn=common.agents.die_with_parent())
        self.addCleanup(proc.kill)
        self.assertIn("listening on", proc.stderr.readline())
        printed = []
        reader = threading.Thread(target=lambda: printed.extend(proc.stdout), daemon=True)
        reader.start()
        acked, stop = set(), threading.Event()
        informs = flood(port, 1, self.INFORMS, self.THREADS, acked, stop)
        r = subprocess.run([SENDER, "127.0.0.1:%d" % port, str(self.TRAPS)], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        for w in informs:
            w.join(120)
        stop.set()
        err = proc.stderr.read()  # to its end: the listener and strace are done
        proc.wait(timeout=300)
        reader.join(60)
        summary = [l for l in err.splitlines() if "listen stopped" in l]
        self.assertTrue(summary, err[-2000:])
        return calls(trace), summary[-1], printed, acked

    def test_each_write_and_flush_serves_a_group(self):
        # (case, listen's options, documents have files)
        cases = [("files", [], True), ("no files", ["--no-trap-files"], False)]
        for case, args, files in cases:
            with self.subTest(case=case):
                made, summary, printed, acked = self.run_traced(*args)
                handed = int(re.search(r"(\d+) handed to the module", summary).group(1))
                logged = int(re.search(r"(\d+) logged", summary).group(1))
                answered = int(re.search(r"(\d+) informs acknowledged", summary).group(1))
                self.assertEqual(logged, handed, (case, summary))
                self.assertGreater(handed, 0, (case, summary))

                def count(name, test):
                    return sum(1 for n, p, _ in made if n == name and p is not None and test(p))
                segment = lambda p: p.endswith(".seg")
                groups = count("fdatasync", segment)
                self.assertGreater(groups, 0, case)
                # One write a group to the segment, and one flush.
                self.assertEqual(count("write", segment), groups, (case, summary))
                # The store's lines: one write (within a pair of flocks)
                # serves one or more groups.
                for name in ("traps.jsonl", "index.jsonl"):
                    file = lambda p, n=name: p.endswith("/" + n)
                    self.assertLessEqual(count("write", file), groups, (case, name, summary))
                    self.assertLessEqual(count("flock", file), 2 * groups + 4,
                                         (case, name, summary))
                # The printed paths: a write a group, more only for a
                # group's paths past the buffer of standard output.
                octets = sum(len(line) for line in printed)
                stdout = count("write", lambda p: p.startswith("pipe:"))
                self.assertLessEqual(stdout, groups + octets // 65536 + 1, (case, summary))
                self.assertEqual(len(printed), handed, (case, summary))
                # Each document's file opened once, and none without files.
                opened = sum(1 for n, _, line in made if n == "openat" and '.xml"' in line)
                self.assertEqual(opened, handed if files else 0, (case, summary))
                # Every inform acknowledged answered once; the sender saw
                # each it counted.
                self.assertEqual(count("sendto", lambda p: True), answered, (case, summary))
                self.assertLessEqual(len(acked), answered, (case, summary))
                self.assertEqual(answered, self.INFORMS, (case, summary))


if __name__ == "__main__":
    unittest.main()
