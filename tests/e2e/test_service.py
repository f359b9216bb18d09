"""trell as systemd runs it.  trell listen (Type=notify): READY=1 comes
once the sockets are bound, STOPPING=1 when it stops; the notification
socket is the test's own, as the service manager's would be.  Standard
error as the journal's stream: each line carries its priority when
JOURNAL_STREAM names it, and the host's lines also reach the log file."""
import errno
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


class NotifyTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-notify-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.notify_path = os.path.join(self.work, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.addCleanup(self.notify.close)
        self.notify.settimeout(20)

    def messages(self):
        """The next datagram on the notification socket, as {name: value}."""
        data = self.notify.recv(4096).decode()
        return dict(line.split("=", 1) for line in data.splitlines() if "=" in line)

    def test_ready_once_bound_and_stopping_at_the_end(self):
        accept = os.path.join(self.work, "accept")
        with open(accept, "w") as f:
            f.write("public\n")
        os.chmod(accept, 0o600)
        ports = [common.agents.free_udp_port(), common.agents.free_udp_port("::1")]
        addresses = ["udp:127.0.0.1:%d" % ports[0], "udp6:[::1]:%d" % ports[1]]
        proc = subprocess.Popen(
            [common.TRELL, "--out", os.path.join(self.work, "out"), "--log",
             os.path.join(self.work, "log"), "listen", "--accept-community", accept] + addresses,
            env=dict(os.environ, NOTIFY_SOCKET=self.notify_path), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, preexec_fn=common.agents.die_with_parent())
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.communicate()))
        ready = self.messages()
        self.assertEqual(ready.get("READY"), "1", ready)
        self.assertIn("listening on", ready.get("STATUS", ""))
        for port in ports:
            self.assertIn(":%d" % port, ready["STATUS"])
        # At READY both sockets are bound: nobody else can take the ports.
        for family, host, port in ((socket.AF_INET, "127.0.0.1", ports[0]),
                                   (socket.AF_INET6, "::1", ports[1])):
            with self.subTest(host=host):
                with socket.socket(family, socket.SOCK_DGRAM) as s:
                    with self.assertRaises(OSError) as caught:
                        s.bind((host, port))
                    self.assertEqual(caught.exception.errno, errno.EADDRINUSE)
        # A trap sent right after READY is received.
        r = subprocess.run(["snmptrap", "-v", "2c", "-c", "public", addresses[0], "",
                            ".1.3.6.1.6.3.1.1.5.3"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        proc.send_signal(signal.SIGTERM)
        stopping = self.messages()
        self.assertEqual(stopping.get("STOPPING"), "1", stopping)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("1 received", err)

    def test_serve_is_ready_once_it_answers(self):
        # trell serve (Type=notify too): READY=1 once it listens, and a
        # request sent right after it is answered.
        out = os.path.join(self.work, "store")
        os.makedirs(out)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        proc = subprocess.Popen(
            [common.TRELL, "--out", out, "--log", os.path.join(self.work, "log"), "serve",
             "--listen", "127.0.0.1:%d" % port],
            env=dict(os.environ, NOTIFY_SOCKET=self.notify_path), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, preexec_fn=common.agents.die_with_parent())
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.communicate()))
        ready = self.messages()
        self.assertEqual(ready.get("READY"), "1", ready)
        self.assertEqual(ready.get("STATUS"), "listening on 127.0.0.1:%d" % port)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
            c.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertTrue(c.recv(64).startswith(b"HTTP/1."))
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)

    def test_no_ready_when_the_address_is_taken(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("127.0.0.1", 0))
            port = taken.getsockname()[1]
            r = subprocess.run([common.TRELL, "--log", os.path.join(self.work, "log"), "listen",
                                "--accept-any-community", "udp:127.0.0.1:%d" % port],
                               env=dict(os.environ, NOTIFY_SOCKET=self.notify_path),
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.notify.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            self.notify.recv(4096)


PREFIX = re.compile(r"^<([0-7])>")


def strip_numbers(text):
    """`text` with every number as N: times, counts and ports vary by run."""
    return re.sub(r"\d+(\.\d+)?", "N", text)


def cells(text):
    """The lines of `text` with every number as N and the padding between
    the columns of a table as two spaces: what a table printed for people
    says, cell by cell, whatever widths its figures give its columns."""
    return [re.sub(r" {2,}", "  ", line).rstrip() for line in strip_numbers(text).splitlines()]


class _Stream:
    """What trell gets as standard error: a file or a connected Unix stream
    socket (the journal's kind), and the "DEVICE:INODE" that names it."""

    def __init__(self, work, kind):
        self.kind = kind
        if kind == "file":
            self.path = os.path.join(work, "stderr-%d" % time.monotonic_ns())
            self.child = open(self.path, "wb")
        else:
            self.child, self.ours = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            self.chunks = []
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()
        st = os.fstat(self.child.fileno())
        self.name = "%d:%d" % (st.st_dev, st.st_ino)

    def _read(self):
        while True:
            data = self.ours.recv(65536)
            if not data:
                return
            self.chunks.append(data)

    def text(self):
        if self.kind == "file":
            with open(self.path, "rb") as f:
                return f.read().decode()
        return b"".join(self.chunks).decode()

    def close_child_end(self):
        self.child.close()

    def finish(self):
        """Everything trell wrote, once it has ended."""
        if self.kind != "file":
            self.reader.join(30)
            self.ours.close()
        return self.text()


class JournalTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-journal-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.demo = common.community_file(self.work, "demo")

    def start(self, args, journal, kind="file"):
        """trell with `args`; its standard error a new stream of `kind`.
        JOURNAL_STREAM names that stream ("own"), another file ("other") or
        is unset (None).  Returns (process, stream)."""
        stream = _Stream(self.work, kind)
        env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
        if journal == "own":
            env["JOURNAL_STREAM"] = stream.name
        elif journal == "other":
            other = os.path.join(self.work, "other")
            open(other, "w").close()
            st = os.stat(other)
            env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        proc = subprocess.Popen([common.TRELL, "--out", os.path.join(self.work, "out")] + args,
                                stdout=subprocess.DEVNULL, stderr=stream.child, env=env,
                                preexec_fn=common.agents.die_with_parent())
        stream.close_child_end()
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc, stream

    def run_trell(self, args, journal, kind="file"):
        proc, stream = self.start(args, journal, kind)
        code = proc.wait(timeout=120)
        return code, stream.finish()

    def check_priorities(self, case, text, expected):
        """Every line of `text` starts with a priority; the lines of
        `expected` [(priority, text in the line)] come in their order."""
        lines = text.splitlines()
        self.assertTrue(lines, case)
        found = []
        for line in lines:
            m = PREFIX.match(line)
            self.assertIsNotNone(m, "%s: a line without its priority: %r" % (case, line))
            found.append((int(m.group(1)), line[m.end():]))
        at = 0
        for priority, part in expected:
            while at < len(found) and part not in found[at][1]:
                at += 1
            self.assertLess(at, len(found), "%s: no line with %r after the ones before:\n%s" %
                            (case, part, text))
            self.assertEqual(found[at][0], priority, "%s: %r" % (case, found[at][1]))
            at += 1

    def test_each_line_carries_its_priority(self):
        targets = os.path.join(self.work, "targets")
        with common.agents.snmpsim_agent(common.RECORDINGS) as peer:
            with open(targets, "w") as f:
                f.write("%s name=good community-file=%s\n" % (peer, self.demo))
                f.write("udp:127.0.0.1:9 name=dead community-file=%s\n" % self.demo)
            # A budget a starved agent still answers within.
            fast = ["-t", "2", "-r", "1"]
            # (case, arguments, exit code, [(priority, text in the line)])
            cases = [
                ("usage error", ["collect", "udp:127.0.0.1:9"], 2,
                 [(3, "trell: collect udp:127.0.0.1:9 needs a community")]),
                ("no answer", ["collect"] + fast + ["--community-file", self.demo,
                                                   "udp:127.0.0.1:9"], 1,
                 [(3, "trell: no response from udp:127.0.0.1:9"),
                  (3, "trell: collect failed: udp:127.0.0.1:9:")]),
                ("collected", ["collect", "--community-file", self.demo, peer], 0,
                 [(5, "trell: collect succeeded: " + peer)]),
                ("fleet", ["collect"] + fast + ["--targets", targets], 1,
                 [(6, "target  "), (6, "good  "), (3, "dead  "),
                  (3, "trell: fleet failed: 2 targets, 1 succeeded, 1 failed")]),
                # A partial fleet allowed: the failed target and the summary
                # are warnings.
                ("fleet, --allow-partial", ["collect"] + fast + ["--targets", targets,
                                                                 "--allow-partial"], 0,
                 [(6, "target  "), (6, "good  "), (4, "dead  "),
                  (4, "trell: fleet partly succeeded: 2 targets, 1 succeeded, 1 failed")]),
                ("trace on standard error", ["-d", "collect"] + fast +
                 ["--community-file", self.demo, "udp:127.0.0.1:9"], 1,
                 [(7, " 1000 2 > Init() - Call: module"),
                  (3, "trell: collect failed: udp:127.0.0.1:9:")]),
            ]
            for case, args, code, expected in cases:
                with self.subTest(case=case):
                    got, text = self.run_trell(args, "own")
                    self.assertEqual(got, code, text)
                    self.check_priorities(case, text, expected)
                    # Not the journal (unset, or naming another file): the
                    # same lines as ever, without priorities.
                    for journal in (None, "other"):
                        plain_code, plain = self.run_trell(args, journal)
                        self.assertEqual(plain_code, code, plain)
                        self.assertIsNone(re.search(r"^<\d>", plain, re.M), "%s, JOURNAL_STREAM"
                                          " %s:\n%s" % (case, journal, plain))
                        unprefixed = re.sub(r"^<\d>", "", text, flags=re.M)
                        self.assertEqual(cells(plain), cells(unprefixed),
                                         "%s, JOURNAL_STREAM %s" % (case, journal))

    def test_a_socket_as_the_journal(self):
        # journald's streams are Unix stream sockets.
        code, text = self.run_trell(["collect", "-t", "0.2", "-r", "0", "--community-file",
                                     self.demo, "udp:127.0.0.1:9"], "own", kind="socket")
        self.assertEqual(code, 1, text)
        self.check_priorities("socket", text, [(3, "trell: no response from"),
                                               (3, "trell: collect failed:")])

    def test_the_receiver_warns_at_priority_4(self):
        port = common.agents.free_udp_port()
        address = "udp:127.0.0.1:%d" % port
        proc, stream = self.start(["listen", "--accept-any-community", address], "own")
        deadline = time.monotonic() + 60
        while "listening on" not in stream.text() and time.monotonic() < deadline:
            self.assertIsNone(proc.poll(), stream.text())
            time.sleep(0.05)
        subprocess.run(["snmptrap", "-v", "2c", "-c", "public", address, "",
                        ".1.3.6.1.4.1.99999.0.1"], check=True)
        while "unknown trap" not in stream.text() and time.monotonic() < deadline:
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.check_priorities("listen", stream.finish(), [
            (5, "trell: listening on 127.0.0.1:%d" % port),
            (4, " 4000 1 trell listen: unknown trap .1.3.6.1.4.1.99999.0.1"),
            (5, "trell: listen stopped: 1 received")])

    def test_host_lines_reach_the_log_file_at_the_shipped_level(self):
        # The configuration file as the package installs it, with this
        # test's log, store and community.
        config = os.path.join(common.BUILD, "packaging", "trell.conf")
        log = os.path.join(self.work, "trell.log")
        base = [common.TRELL, "--config", config, "--log", log, "--out",
                os.path.join(self.work, "out"), "collect", "--community-file", self.demo]
        with common.agents.snmpsim_agent(common.RECORDINGS) as peer:
            ok = subprocess.run(base + [peer], capture_output=True, text=True, timeout=120)
        dead = subprocess.run(base + ["-t", "0.2", "-r", "0", "udp:127.0.0.1:9"],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual((ok.returncode, dead.returncode), (0, 1), ok.stderr + dead.stderr)
        with open(log) as f:
            records = f.read().splitlines()
        # Each line on standard error is a record of the host (facility 1)
        # at its level: 2000 a result, 5000 an error.
        for run, level in ((ok, 2000), (dead, 5000)):
            for line in run.stderr.splitlines():
                with self.subTest(line=line):
                    self.assertEqual(len([r for r in records
                                          if r.endswith(" %d 1 %s" % (level, line))]), 1,
                                     "\n".join(records))
        # The module's trace (1000) is below the shipped level.
        self.assertEqual([r for r in records if " 1000 " in r.split("Z", 1)[1][:7]], [])
        self.assertTrue(any("collect succeeded" in r for r in records))


if __name__ == "__main__":
    unittest.main()
