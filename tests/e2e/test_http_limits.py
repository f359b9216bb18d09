"""The HTTP servers of trell serve and trell listen --metrics under clients
that hold connections open and send their headers a line at a time:
normal requests keep being answered, slow connections are closed at the
header deadline, SIGTERM still stops the server.  serve's HTTP Basic
logins: an unknown user costs the time of a known one, an address that
fails too often is told to wait while others are served, and the log
counts every failure and refusal.

Every client address is a loopback address of its own (127.0.0.0/8 is all
loopback on Linux): a server on 127.0.0.1 sees a client bound to 127.0.0.3
as another address, so the per-address limits are exercised as a remote
client would meet them."""
import base64
import http.client
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import unittest
import warnings

import common
from test_metrics import DrainedListener, free_tcp_port

TRAPS = os.path.join(common.SOURCE, "tests", "data", "traps.jsonl")
LONG = 60  # seconds: a deadline only a failure reaches
ANSWER = 20  # seconds a normal request may take: without the limits it is never answered


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def request(port, path, source="127.0.0.1", auth=None, timeout=ANSWER):
    """(status, headers, body) of one GET on a new connection from `source`."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
    try:
        headers = {}
        if auth is not None:
            headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
        c.request("GET", path, headers=headers)
        r = c.getresponse()
        return r.status, r.headers, r.read().decode("utf-8", "replace")
    finally:
        c.close()


class Trickle:
    """`count` connections from each address of `sources` to 127.0.0.1:`port`,
    each sending a request line and then one header line every `every`
    seconds (well inside the servers' idle timeout), never the end of its
    headers.  A connection the server closes is counted as closed."""

    def __init__(self, port, sources, count, every=2.0):
        self.socks = []
        self.closed = set()
        for source in sources:
            for _ in range(count):
                s = socket.socket()
                s.settimeout(10)
                s.bind((source, 0))
                try:
                    s.connect(("127.0.0.1", port))
                except OSError:  # refused before it was taken: closed too
                    self.closed.add(len(self.socks))
                s.setblocking(False)
                self.socks.append(s)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.every = every
        self.send(b"GET /api/fleet HTTP/1.1\r\nHost: slow\r\n")
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def send(self, data):
        for i, s in enumerate(self.socks):
            with self.lock:
                if i in self.closed:
                    continue
            gone = False
            try:
                readable, _, _ = select.select([s], [], [], 0)
                if readable and s.recv(4096) == b"":
                    gone = True
                else:
                    s.send(data)
            except OSError:
                gone = True
            if gone:
                with self.lock:
                    self.closed.add(i)

    def run(self):
        while not self.stopping.wait(self.every):
            self.send(b"X-Slow: 1\r\n")

    def open(self):
        with self.lock:
            return len(self.socks) - len(self.closed)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def flood(test, port, sources, count):
    t = Trickle(port, sources, count)
    test.addCleanup(t.stop)
    return t


class Serve:
    """trell serve on `out`, its log at `log`; dies with the test."""

    def __init__(self, test, out, *args):
        self.log_path = os.path.join(os.path.dirname(out), "serve.log")
        self.proc, self.watchdog = common.agents.start(
            [common.TRELL, "--out", out, "--log", self.log_path, "serve"] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        test.addCleanup(self.kill)
        line = self.proc.stdout.readline()
        m = re.match(r"listening on http://\S+:(\d+)/$", line.strip())
        assert m, "serve did not start: %r" % line
        self.port = int(m.group(1))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        common.agents.release(self.watchdog)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def stop_within(self, test, seconds):
        """SIGTERM; the exit code, failing `test` when it takes longer."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            test.fail("serve did not stop within %d s of SIGTERM" % seconds)

    def log(self):
        with open(self.log_path, encoding="utf-8") as f:
            return f.read()


class Work(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-http-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.out = os.path.join(self.work, "out")
        os.makedirs(self.out)
        shutil.copy(TRAPS, os.path.join(self.out, "traps.jsonl"))


class SlowClientsTest(Work):
    PAGES = ["/api/fleet", "/api/traps", "/", "/traps", "/static/trell.css"]

    def test_serve_answers_while_slow_clients_hold_connections(self):
        serve = Serve(self, self.out, "--listen", "127.0.0.1:0")
        # Far more than one address may hold, and many addresses each
        # holding fewer than it may.
        one = flood(self, serve.port, ["127.0.0.3"], 300)
        many = flood(self, serve.port, ["127.0.1.%d" % i for i in range(1, 11)], 12)
        for i in range(14):
            page = self.PAGES[i % len(self.PAGES)]
            status, _, body = request(serve.port, page)
            self.assertEqual(status, 200, (i, page, body))
        # Those beyond the limit were refused; the others are closed at the
        # header deadline although they never stop sending.
        wait_for(lambda: one.open() == 0 and many.open() == 0, LONG,
                 "every slow connection closed (%d and %d open)" % (one.open(), many.open()))
        status, _, _ = request(serve.port, "/api/fleet")
        self.assertEqual(status, 200)
        self.assertEqual(serve.stop_within(self, LONG), 0)
        self.assertIn("connections closed in all for sending no complete request", serve.log())

    def test_serve_stops_on_sigterm_with_slow_clients_open(self):
        serve = Serve(self, self.out, "--listen", "127.0.0.1:0")
        held = flood(self, serve.port, ["127.0.0.3"] + ["127.0.2.%d" % i for i in range(1, 11)], 20)
        self.assertEqual(request(serve.port, "/api/fleet")[0], 200)
        self.assertGreater(held.open(), 0)
        self.assertEqual(serve.stop_within(self, 20), 0)

    def test_metrics_answer_while_slow_clients_hold_connections(self):
        port = free_tcp_port()
        lst = DrainedListener("--metrics", "127.0.0.1:%d" % port)
        self.addCleanup(lst.kill)
        one = flood(self, port, ["127.0.0.3"], 300)
        many = flood(self, port, ["127.0.3.%d" % i for i in range(1, 6)], 6)
        for i in range(14):
            status, _, body = request(port, "/metrics")
            self.assertEqual(status, 200, (i, body[:200]))
            self.assertIn("trell_listen_traps_received_total", body, i)
        wait_for(lambda: one.open() == 0 and many.open() == 0, LONG,
                 "every slow connection closed (%d and %d open)" % (one.open(), many.open()))
        again = flood(self, port, ["127.0.0.4"], 100)
        self.assertGreater(again.open(), 0)
        lst.proc.send_signal(signal.SIGTERM)
        try:
            lst.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.fail("listen did not stop within 20 s of SIGTERM")
        stopped = lst.stop()
        self.assertEqual(stopped.code, 0, stopped.stderr)
        self.assertIn("connections closed in all for sending no complete request", stopped.log)


def users_file(work, cost):
    """A private users file: admin (bcrypt of `cost`) and other ($6$)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import crypt
    path = os.path.join(work, "users")
    with open(path, "w") as f:
        f.write("admin:%s\n" % crypt.crypt("right horse",
                                           crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost)))
        f.write("other:%s\n" % crypt.crypt("other", crypt.mksalt(crypt.METHOD_SHA512)))
    os.chmod(path, 0o600)
    return path


class LoginTest(Work):
    def serve(self, cost):
        return Serve(self, self.out, "--listen", "0.0.0.0:0", "--auth-file",
                     users_file(self.work, cost))

    def test_an_unknown_user_takes_the_time_of_a_known_one(self):
        serve = self.serve(cost=12)
        times = {"unknown": [], "known": []}
        for i in range(7):
            # Each try from an address of its own: none is slowed down.
            for n, (kind, auth) in enumerate((("unknown", "nobody:guess"),
                                              ("known", "admin:guess"))):
                start = time.monotonic()
                status, _, _ = request(serve.port, "/api/fleet", "127.0.4.%d" % (2 * i + n + 1),
                                       auth)
                times[kind].append(time.monotonic() - start)
                self.assertEqual(status, 401, (kind, i))
        unknown, known = statistics.median(times["unknown"]), statistics.median(times["known"])
        # Without the stand-in hash an unknown user is answered in about a
        # hundredth of the time.
        self.assertGreaterEqual(unknown, 0.3 * known, times)

    def test_an_address_that_fails_waits_while_others_are_served(self):
        serve = self.serve(cost=6)
        guesser = "127.0.5.1"
        answers = []
        for i in range(12):
            status, headers, body = request(serve.port, "/api/fleet", guesser, "admin:guess%d" % i)
            answers.append(status)
            if status == 429:
                break
            self.assertEqual(status, 401, (i, body))
        self.assertEqual(answers[-1], 429, answers)
        self.assertGreaterEqual(answers.count(401), 5, answers)
        wait = int(headers["Retry-After"])
        self.assertGreaterEqual(wait, 1, headers)
        self.assertIn("try again in %d s" % wait, body)
        # The right password from the waiting address is not checked either;
        # a user elsewhere is served meanwhile.
        status, _, _ = request(serve.port, "/api/fleet", guesser, "admin:right horse")
        told = 2 if status == 429 else 1
        for source in ("127.0.0.1", "127.0.5.2"):
            status_elsewhere, _, _ = request(serve.port, "/api/fleet", source, "other:other")
            self.assertEqual(status_elsewhere, 200, source)
        # Once the wait is over, the address is heard again.
        time.sleep(wait + 0.5)
        deadline = time.monotonic() + LONG
        while True:
            status, headers, _ = request(serve.port, "/api/fleet", guesser, "admin:right horse")
            if status != 429 or time.monotonic() > deadline:
                break
            told += 1
            time.sleep(int(headers["Retry-After"]))
        self.assertEqual(status, 200)
        self.assertEqual(serve.stop_within(self, LONG), 0)
        # Every failure and every refusal is counted in the log, in fewer
        # lines than there were of them.
        lines = [line for line in serve.log().splitlines() if "failed logins" in line]
        counts = [re.search(r"(\d+) failed logins and (\d+) told to wait", line).groups()
                  for line in lines]
        self.assertEqual(sum(int(f) for f, _ in counts), answers.count(401), lines)
        self.assertEqual(sum(int(w) for _, w in counts), told, lines)
        self.assertLess(len(lines), answers.count(401) + told, lines)
        self.assertIn("most from 127.0.5.1", lines[-1])


if __name__ == "__main__":
    unittest.main()
