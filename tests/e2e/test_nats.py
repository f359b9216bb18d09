"""trell --publish and trell consume through a real nats-server with
JetStream: a collection fleet's shards publish into one stream and the
consumer's store holds the same documents, under the same names, with the
same index lines (but for times); a broker stopped in the middle of a trap
stream and started again loses nothing: the outbox drains and the
consumer's store holds every document exactly once; a message that is not
the document or trap-log line it claims to be is refused, counted, named in
the log, and never sent again, and the consumer goes on storing."""
import contextlib
import functools
import hashlib
import json
import random
import re
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import common

SENDER = os.path.join(common.BUILD, "trap_sender")
TIMES = ("collected_at", "duration")


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, seconds=60.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("waited %.0f s for %s" % (seconds, what))


def wait_while_moving(what, figure, done, seconds=60.0):
    """Waits until done(figure()), however long that takes while the figure
    moves: fails only when it stood still for `seconds`.  A busy machine
    commits and publishes more slowly; a stuck one does not at all."""
    last, still = figure(), time.monotonic()
    while not done(last):
        if time.monotonic() - still > seconds:
            raise AssertionError("%s: stood still at %r for %.0f s" % (what, last, seconds))
        time.sleep(0.5)
        now = figure()
        if now != last:
            last, still = now, time.monotonic()


index_lines = functools.partial(common.index_lines, missing_ok=True)


def without_times(line):
    return tuple(sorted((k, json.dumps(v)) for k, v in line.items() if k not in TIMES))


def documents(out):
    """{path in the store: bytes} of the documents in store `out` (trap
    documents stand in its shard directories)."""
    docs = {}
    for name in common.xml_names(out):
        with open(os.path.join(out, name), "rb") as f:
            docs[name] = f.read()
    return docs


def trap_log(out):
    """The lines of OUT/traps.jsonl, as text."""
    try:
        with open(os.path.join(out, "traps.jsonl"), encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def outbox(out):
    """The files of the messages waiting in OUT/outbox (the listener's mark
    of what it queued, "queued", stays there)."""
    return sorted(n for n in os.listdir(os.path.join(out, "outbox")) if n != "queued")


class NatsServer:
    """nats-server -js on a free loopback port, its store in `work`; killed
    with the test."""

    def __init__(self, work, name="nats", cluster=None, start=True):
        """`cluster`: (this node's route port, [the route ports of all])."""
        self.work = work
        self.name = name
        self.port = free_tcp_port()
        self.url = "nats://127.0.0.1:%d" % self.port
        self.conf = os.path.join(work, name + ".conf")
        with open(self.conf, "w") as f:
            f.write('server_name: %s\nlisten: 127.0.0.1:%d\njetstream { store_dir: "%s" }\n' %
                    (name, self.port, os.path.join(work, name + "-jetstream")))
            if cluster:
                mine, ports = cluster
                f.write("cluster { name: trell, listen: 127.0.0.1:%d, routes: [%s] }\n" % (
                    mine, ", ".join("nats://127.0.0.1:%d" % p for p in ports if p != mine)))
        self.proc = None
        if start:
            self.start()

    def start(self):
        log = open(os.path.join(self.work, self.name + ".log"), "a")
        self.proc, self.watchdog = common.agents.start(["nats-server", "-c", self.conf],
                                                       stdout=log, stderr=log)
        log.close()

        def answers():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_for("nats-server on port %d" % self.port, answers, 30)

    def stop(self, sig=signal.SIGKILL):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=30)
        if self.proc is not None:
            common.agents.release(self.watchdog)
        self.proc = None


class NatsWire:
    """A plain client of the NATS protocol on one socket, for what trell
    would never publish: requests with or without headers, and their one
    reply."""

    def __init__(self, url):
        host, port = url[len("nats://"):].rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=60)
        self.buf = b""
        self.sid = 0
        assert self.line().startswith(b"INFO "), "no INFO from %s" % url
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false,"headers":true,'
                          b'"no_responders":true,"protocol":1}\r\nPING\r\n')
        while self.line() != b"PONG":
            pass

    def close(self):
        self.sock.close()

    def line(self):
        while b"\r\n" not in self.buf:
            more = self.sock.recv(65536)
            assert more, "the server closed the connection"
            self.buf += more
        line, self.buf = self.buf.split(b"\r\n", 1)
        if line.startswith(b"-ERR"):
            raise AssertionError(line.decode())
        return line

    def take(self, n):
        while len(self.buf) < n + 2:
            more = self.sock.recv(65536)
            assert more, "the server closed the connection"
            self.buf += more
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def request(self, subject, payload=b"", headers=None):
        """The reply's payload (b"" for a status without one, as a
        no-responders answer is)."""
        self.sid += 1
        inbox = "_INBOX.trelltest.%d" % self.sid
        # The reply's subscription ends with its one message.
        out = b"SUB %s %d\r\nUNSUB %d 1\r\n" % (inbox.encode(), self.sid, self.sid)
        if headers is None:
            out += b"PUB %s %s %d\r\n" % (subject.encode(), inbox.encode(), len(payload))
        else:
            head = b"NATS/1.0\r\n" + b"".join(b"%s: %s\r\n" % (k.encode(), v.encode())
                                              for k, v in headers.items()) + b"\r\n"
            out += b"HPUB %s %s %d %d\r\n" % (subject.encode(), inbox.encode(), len(head),
                                                len(head) + len(payload))
            payload = head + payload
        out += payload + b"\r\n"
        self.sock.sendall(out)
        while True:
            line = self.line()
            if line == b"PING":
                self.sock.sendall(b"PONG\r\n")
                continue
            words = line.split()
            if words[0] == b"MSG":
                return self.take(int(words[-1]))
            if words[0] == b"HMSG":
                data = self.take(int(words[-1]))
                return data[int(words[-2]):]

    def api(self, what):
        """The JetStream API's answer to $JS.API.<what>, as JSON."""
        reply = self.request("$JS.API." + what)
        return json.loads(reply) if reply else {"error": "no answer"}


class Consumer:
    """trell consume into a store of its own; dies with the test.  Its
    standard output and error go to files, so that a consumer that prints
    thousands of paths never waits for a reader."""

    def __init__(self, work, url, subject, stream, durable=None, extra=()):
        self.out = os.path.join(work, "consumer")
        self.log = os.path.join(work, "consumer.log")
        args = [common.TRELL, "--out", self.out, "--log", self.log, "consume", url,
                "--subject", subject, "--stream", stream]
        if durable:
            args += ["--durable", durable]
        args += list(extra)
        self.printed = tempfile.TemporaryFile(mode="w+", dir=work)
        self.said = tempfile.TemporaryFile(mode="w+", dir=work)
        self.proc = subprocess.Popen(args, stdout=self.printed, stderr=self.said, text=True,
                                     preexec_fn=common.agents.die_with_parent())

    def stop(self):
        if self.proc.poll() is None and "--duration" not in self.proc.args:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)
        self.printed.seek(0)
        self.said.seek(0)
        self.paths = [p for p in self.printed.read().splitlines() if p]
        self.stderr = self.said.read()
        return self.proc.returncode


class FleetTest(unittest.TestCase):
    """Two shards of a fleet publish; one consumer sees every document."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-nats-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.nats = NatsServer(self.work)
        self.addCleanup(self.nats.stop)

    def test_the_consumer_recreates_every_shard(self):
        agents = contextlib.ExitStack()
        self.addCleanup(agents.close)
        # An agent each: the address is in the document, so each target's
        # documents differ from the others'.
        peers = [agents.enter_context(common.agents.snmpsim_agent(common.RECORDINGS))
                 for _ in range(4)]
        targets = os.path.join(self.work, "targets")
        with open(targets, "w") as f:
            f.write("".join("%s name=array%d\n" % (p, i) for i, p in enumerate(peers)))
        community = common.community_file(self.work, "demo")
        consumer = Consumer(self.work, self.nats.url, "lab", "LAB")
        self.addCleanup(lambda: consumer.proc.poll() is None and consumer.proc.kill())
        stores = []
        for shard in ("0/2", "1/2"):
            out = os.path.join(self.work, "shard" + shard[0])
            r = subprocess.run([common.TRELL, "--out", out, "--log", out + ".log", "collect",
                                "--targets", targets, "--shard", shard, "--community-file",
                                community, "--publish", self.nats.url, "--subject", "lab"],
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, (shard, r.stderr))
            self.assertEqual(outbox(out), [], shard)
            stores.append(out)
        published = [line for out in stores for line in index_lines(out)]
        self.assertEqual(len(published), 8)  # two controllers each
        self.assertEqual(len({l["name"] for l in published}), 4)
        wait_for("the consumer's index", lambda: len(index_lines(consumer.out)) >= 8)
        self.assertEqual(consumer.stop(), 0, consumer.stderr)

        got = index_lines(consumer.out)
        self.assertEqual(sorted(map(without_times, got)), sorted(map(without_times, published)))
        expected_docs = {}
        for out in stores:
            expected_docs.update(documents(out))
        self.assertEqual(documents(consumer.out), expected_docs)
        for out in stores:
            for name in os.listdir(os.path.join(out, "latest")):
                self.assertEqual(os.readlink(os.path.join(consumer.out, "latest", name)),
                                 os.readlink(os.path.join(out, "latest", name)), name)

        # Another consumer reading the whole stream into the same store finds
        # each document there already: nothing is stored twice.
        again = Consumer(self.work, self.nats.url, "lab", "LAB", durable="second",
                         extra=["--duration", "5"])
        self.addCleanup(lambda: again.proc.poll() is None and again.proc.kill())
        self.assertEqual(again.stop(), 0, again.stderr)
        self.assertIn("0 documents and 0 trap-log lines stored, 8 already stored", again.stderr)
        self.assertEqual(len(index_lines(consumer.out)), 8)
        self.assertEqual(documents(consumer.out), expected_docs)


class OutageTest(unittest.TestCase):
    """The broker is killed in the middle of a trap stream and started again
    a few seconds later."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-nats-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.nats = NatsServer(self.work)
        self.addCleanup(self.nats.stop)

    def test_nothing_is_lost_and_nothing_doubled(self):
        consumer = Consumer(self.work, self.nats.url, "traps", "TRAPS")
        self.addCleanup(lambda: consumer.proc.poll() is None and consumer.proc.kill())
        out = os.path.join(self.work, "listener")
        port = common.agents.free_udp_port()
        listener = subprocess.Popen(
            [common.TRELL, "--out", out, "--log", out + ".log", "listen", "--bind", "127.0.0.1",
             "--port", str(port), "--accept-any-community", "--status-interval", "1",
             "--publish", self.nats.url, "--subject", "traps"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=common.agents.die_with_parent())
        self.addCleanup(lambda: listener.poll() is None and listener.kill())
        self.assertIn("listening on", listener.stderr.readline())
        sent = 600
        sender = subprocess.Popen([SENDER, "127.0.0.1:%d" % port, str(sent), "public", "100"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  preexec_fn=common.agents.die_with_parent())
        self.addCleanup(lambda: sender.poll() is None and sender.kill())
        time.sleep(1.5)
        self.nats.stop()
        # Documents go on being committed and wait in the outbox meanwhile.
        # The broker stays away at least 4 s, and until more wait than at
        # its stop, however slowly a busy machine commits them.
        held = len(outbox(out))
        time.sleep(4)
        wait_for("more documents in the outbox than at the broker's stop",
                 lambda: len(outbox(out)) > held, 60)
        self.nats.start()
        sender.communicate(timeout=60)
        self.assertEqual(sender.returncode, 0)
        wait_for("every document", lambda: len(common.xml_names(out)) >= sent)
        wait_for("the outbox to drain", lambda: outbox(out) == [], 60)
        try:
            wait_for("the consumer", lambda: len(index_lines(consumer.out)) >= sent and
                     len(trap_log(consumer.out)) >= sent, 60)
        except AssertionError:
            consumer.stop()
            raise AssertionError("%d of %d: %s" % (len(index_lines(consumer.out)), sent,
                                                  consumer.stderr))
        listener.send_signal(signal.SIGTERM)
        _, err = listener.communicate(timeout=60)
        self.assertEqual(listener.returncode, 0, err)
        # A document and a trap log line for each trap.
        self.assertIn("trell: listen: %s: %d published, 0 pending, " % (self.nats.url, 2 * sent),
                      err)
        # The status line showed the backlog while the broker was away.
        backlog = [int(n) for n in re.findall(r"(\d+) pending", err)]
        self.assertGreaterEqual(max(backlog), 100, err)
        time.sleep(1)  # nothing more arrives
        self.assertEqual(consumer.stop(), 0, consumer.stderr)
        # The consumer named the broker's going and its coming back.
        with open(consumer.log, encoding="utf-8") as f:
            logged = f.read()
        said = [l.split(" 1 ", 1)[-1] for l in logged.splitlines() if "trell: consume: " in l and
                ("connection" in l or "again" in l)]
        self.assertEqual(said, ["trell: consume: lost the connection to %s; reconnecting" %
                                self.nats.url,
                                "trell: consume: connected again to %s" % self.nats.url], logged)

        mine = documents(out)
        self.assertEqual(len(mine), sent)
        theirs = documents(consumer.out)
        self.assertEqual(theirs, mine)
        lines = index_lines(consumer.out)
        self.assertEqual(len(lines), sent)
        self.assertEqual(sorted(l["sha256"] for l in lines),
                         sorted(hashlib.sha256(b).hexdigest() for b in mine.values()))
        # Every trap log line once, as the listener wrote it.
        self.assertEqual(len(trap_log(out)), sent)
        self.assertEqual(sorted(trap_log(consumer.out)), sorted(trap_log(out)))


class TrapLogTest(unittest.TestCase):
    """A trap's line in the listener's trap log reaches the consumer's."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-nats-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.nats = NatsServer(self.work)
        self.addCleanup(self.nats.stop)

    def test_each_line_of_the_trap_log_reaches_the_consumers(self):
        consumer = Consumer(self.work, self.nats.url, "one", "ONE")
        self.addCleanup(lambda: consumer.proc.poll() is None and consumer.proc.kill())
        out = os.path.join(self.work, "listener")
        port = common.agents.free_udp_port()
        sent = 3
        listener = subprocess.Popen(
            [common.TRELL, "--out", out, "--log", out + ".log", "listen", "--bind", "127.0.0.1",
             "--port", str(port), "--accept-any-community", "--count", str(sent),
             "--publish", self.nats.url, "--subject", "one"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=common.agents.die_with_parent())
        self.addCleanup(lambda: listener.poll() is None and listener.kill())
        self.assertIn("listening on", listener.stderr.readline())
        subprocess.run([SENDER, "127.0.0.1:%d" % port, str(sent), "public", "100"], check=True,
                       stdout=subprocess.DEVNULL, timeout=60,
                       preexec_fn=common.agents.die_with_parent())
        _, err = listener.communicate(timeout=60)
        self.assertEqual(listener.returncode, 0, err)
        mine = trap_log(out)
        self.assertEqual(len(mine), sent, err)
        try:
            wait_for("the consumer's trap log", lambda: len(trap_log(consumer.out)) >= sent)
        finally:
            self.assertEqual(consumer.stop(), 0, consumer.stderr)
        # The same lines, octet for octet, each once.
        self.assertEqual(sorted(trap_log(consumer.out)), sorted(mine))
        for line in trap_log(consumer.out):
            with self.subTest(line=line):
                entry = json.loads(line)
                self.assertTrue(entry["sender"] == "127.0.0.1" and entry["document"], line)
                # Its document is in the consumer's store under that name.
                self.assertTrue(os.path.exists(os.path.join(consumer.out, entry["document"])),
                                line)
        # The consumer's index lines of trap documents are of kind trap too.
        self.assertEqual(sorted(l["kind"] for l in index_lines(consumer.out)), ["trap"] * sent)
        # The stream read again into the same store (a trap document sent
        # again after a restart, which the stream's duplicate window no
        # longer drops, comes the same way): each is found stored.
        again = Consumer(self.work, self.nats.url, "one", "ONE", durable="again",
                         extra=["--duration", "5"])
        self.addCleanup(lambda: again.proc.poll() is None and again.proc.kill())
        self.assertEqual(again.stop(), 0, again.stderr)
        self.assertIn("0 documents and 0 trap-log lines stored, %d already stored" % (2 * sent),
                      again.stderr)
        self.assertEqual(len(common.xml_names(consumer.out)), sent)


class Listener:
    """trell listen --publish on 127.0.0.1:PORT into store `out`, started
    and waited for until it listens; its standard error read as it comes.
    Dies with the test."""

    def __init__(self, out, port, url, subject, extra=()):
        self.proc = subprocess.Popen(
            [common.TRELL, "--out", out, "--log", out + ".log", "listen", "--bind", "127.0.0.1",
             "--port", str(port), "--accept-any-community", "--publish", url, "--subject",
             subject] + list(extra),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            preexec_fn=common.agents.die_with_parent())
        self.lines = []
        listening = threading.Event()

        def read():
            for line in self.proc.stderr:
                self.lines.append(line)
                if "listening on" in line:
                    listening.set()
            listening.set()
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        listening.wait(60)
        if not any("listening on" in l for l in self.lines):
            self.kill()
            raise AssertionError("the listener did not start: " + self.stderr())

    def stderr(self):
        return "".join(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=60)
        self.reader.join(60)

    def stop(self, sig=signal.SIGTERM):
        """Its exit status, once it ended (after SIGTERM, or on its own)."""
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=120)
        self.reader.join(60)
        return self.proc.returncode


def start_sender(port, count, rate):
    return subprocess.Popen([SENDER, "127.0.0.1:%d" % port, str(count), "public", str(rate)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=common.agents.die_with_parent())


def metric(text, name):
    m = re.search(r"(?m)^%s(?:\{[^}]*\})? (\S+)$" % re.escape(name), text)
    return float(m.group(1)) if m else None


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class CrashTest(unittest.TestCase):
    """listen --publish killed (SIGKILL) at random moments under a flood of
    traps, then started again and stopped cleanly: the consumer's store
    holds what the listener's holds, line for line and document for
    document, and no document stands without its trap-log line."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-nats-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.nats = NatsServer(self.work)
        self.addCleanup(self.nats.stop)

    def test_a_killed_listener_loses_nothing_from_the_stream(self):
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        consumer = Consumer(self.work, self.nats.url, "crash", "CRASH")
        self.addCleanup(lambda: consumer.proc.poll() is None and consumer.proc.kill())
        out = os.path.join(self.work, "listener")
        port = common.agents.free_udp_port()
        starts = []
        for kill in range(6):
            listener = Listener(out, port, self.nats.url, "crash")
            self.addCleanup(listener.kill)
            starts.append(listener.stderr())
            before = len(trap_log(out))
            # Paced, so that the kill falls among traps under way however
            # fast this machine is; killed once a random number more are in
            # the trap log.
            sender = start_sender(port, 1000000, 400)
            self.addCleanup(lambda p=sender: p.poll() is None and p.kill())
            more = rng.randrange(20, 400)
            wait_for("%d more trap-log lines (seed %d)" % (more, seed),
                     lambda: len(trap_log(out)) >= before + more)
            listener.stop(signal.SIGKILL)
            sender.kill()
            sender.wait(timeout=60)
        # A clean run catches up with the last kill, then takes a few more.
        listener = Listener(out, port, self.nats.url, "crash", extra=["--count", "20"])
        self.addCleanup(listener.kill)
        starts.append(listener.stderr())
        subprocess.run([SENDER, "127.0.0.1:%d" % port, "20", "public", "100"], check=True,
                       stdout=subprocess.DEVNULL, timeout=60,
                       preexec_fn=common.agents.die_with_parent())
        self.assertEqual(listener.stop(None), 0, listener.stderr())
        err = listener.stderr()
        self.assertIn(" 0 pending, ", err)

        mine = trap_log(out)
        docs = documents(out)
        named = [json.loads(l).get("document") for l in mine]
        # No document without its trap-log line, no line naming a document
        # that is not there, each trap once.
        self.assertEqual(sorted(docs), sorted(n for n in named if n), seed)
        self.assertEqual(len(set(mine)), len(mine), seed)
        self.assertEqual(sorted(l["path"] for l in index_lines(out)), sorted(docs), seed)
        try:
            wait_for("the consumer (seed %d)" % seed,
                     lambda: len(trap_log(consumer.out)) >= len(mine) and
                     len(common.xml_names(consumer.out)) >= len(docs))
        except AssertionError:
            missing = sorted(set(mine) - set(trap_log(consumer.out)))
            raise AssertionError("seed %d: the consumer has %d of %d lines, %d of %d documents; "
                                 "missing %s; the starts said %s" % (
                                     seed, len(trap_log(consumer.out)), len(mine),
                                     len(common.xml_names(consumer.out)), len(docs),
                                     missing[:3], starts))
        finally:
            time.sleep(1)  # nothing more arrives
            self.assertEqual(consumer.stop(), 0, consumer.stderr)
        self.assertEqual(sorted(trap_log(consumer.out)), sorted(mine), seed)
        self.assertEqual(documents(consumer.out), docs, seed)
        self.assertEqual(sorted(l["path"] for l in index_lines(consumer.out)), sorted(docs), seed)
        # Each start after a kill said what it caught up with.
        for n, said in enumerate(starts[1:], 1):
            self.assertIn("trell: listen: after an unclean stop: ", said, (n, seed))


class NoStreamTest(unittest.TestCase):
    """The broker is up but no stream takes the subject: the listener waits
    between tries instead of trying again at once, and says once what makes
    a stream; once one is made, everything arrives."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-nats-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.nats = NatsServer(self.work)
        self.addCleanup(self.nats.stop)

    def test_the_listener_backs_off_and_names_the_fix(self):
        out = os.path.join(self.work, "listener")
        port = common.agents.free_udp_port()
        http = free_tcp_port()
        listener = Listener(out, port, self.nats.url, "nostream",
                            extra=["--metrics", "127.0.0.1:%d" % http])
        self.addCleanup(listener.kill)
        sent = 20
        subprocess.run([SENDER, "127.0.0.1:%d" % port, str(sent), "public", "100"], check=True,
                       stdout=subprocess.DEVNULL, timeout=60,
                       preexec_fn=common.agents.die_with_parent())

        def scrape():
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % http, timeout=30) as r:
                return r.read().decode()
        wait_for("the first refusal",
                 lambda: (metric(scrape(), "trell_listen_publish_failures_total") or 0) > 0)
        cpu = cpu_seconds(listener.proc.pid)
        failures = metric(scrape(), "trell_listen_publish_failures_total")
        time.sleep(10)
        cpu = cpu_seconds(listener.proc.pid) - cpu
        failures = metric(scrape(), "trell_listen_publish_failures_total") - failures
        # Sending again at once burns a core and counts a failure for every
        # try (about 17 CPU seconds and a million failures in 10 s).
        self.assertLess(cpu, 3.0)
        self.assertLess(failures, 200)
        self.assertEqual(metric(scrape(), "trell_listen_publish_pending"), 2 * sent)
        # A stream made now takes the backlog.
        consumer = Consumer(self.work, self.nats.url, "nostream", "NOSTREAM")
        self.addCleanup(lambda: consumer.proc.poll() is None and consumer.proc.kill())
        wait_for("the backlog", lambda: len(trap_log(consumer.out)) >= sent and
                 len(index_lines(consumer.out)) >= sent)
        self.assertEqual(listener.stop(), 0, listener.stderr())
        self.assertEqual(consumer.stop(), 0, consumer.stderr)
        with open(out + ".log", encoding="utf-8") as f:
            told = [l for l in f.read().splitlines() if "no stream on" in l]
        self.assertEqual(len(told), 1, told)
        self.assertIn("no stream on %s takes the subjects nostream.>" % self.nats.url, told[0])
        self.assertIn('"trell consume --stream NAME --subject nostream" or "nats stream add"',
                      told[0])


class FullOutboxTest(unittest.TestCase):
    """The outbox's filesystem is full: the messages it cannot take are
    named once a second, counted in the last line, and fail the command;
    the next start, with room again, queues them and the consumer's store
    ends up as the listener's."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-nats-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_messages_never_queued_are_named_and_queued_at_the_next_start(self):
        out = os.path.join(self.work, "listener")
        box = os.path.join(out, "outbox")
        os.makedirs(box)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0777", "tmpfs", box],
                          capture_output=True).returncode != 0:
            self.skipTest("this machine does not let the test mount a small filesystem")
        mounted = [True]

        def unmount():
            if mounted[0]:
                subprocess.run(["umount", "-l", box])
                mounted[0] = False
        self.addCleanup(unmount)
        # No broker: what is queued waits in the outbox.
        nowhere = "nats://127.0.0.1:%d" % free_tcp_port()
        port = common.agents.free_udp_port()
        sent = 300
        listener = Listener(out, port, nowhere, "full", extra=["--count", str(sent)])
        self.addCleanup(listener.kill)
        start = time.monotonic()
        subprocess.run([SENDER, "127.0.0.1:%d" % port, str(sent), "public", "200"], check=True,
                       stdout=subprocess.DEVNULL, timeout=120,
                       preexec_fn=common.agents.die_with_parent())
        self.assertEqual(listener.stop(None), 1, listener.stderr())
        seconds = time.monotonic() - start
        err = listener.stderr()
        m = re.search(r"(?m)^trell: listen: %s: 0 published, (\d+) pending, \d+ publish "
                      r"failures, (\d+) never queued \(waiting in .*\); (\d+) messages never "
                      r"reached the outbox nor the stream \(queued again at the next start\)$" %
                      re.escape(nowhere), err)
        self.assertIsNotNone(m, err)
        pending, never, named = (int(g) for g in m.groups())
        self.assertGreater(never, 0, err)
        self.assertEqual(named, never, err)
        # A document and a line for each trap: each queued or counted.
        self.assertEqual(pending + never, 2 * sent, err)
        self.assertEqual(len(trap_log(out)), sent, err)
        # Named at most once a second, the later ones summed.
        with open(out + ".log", encoding="utf-8") as f:
            told = [l for l in f.read().splitlines() if "a message not published" in l]
        self.assertIn("No space left on device", told[0])
        self.assertLessEqual(len(told), int(seconds) + 3, told)
        total = 0
        for line in told:
            times = re.search(r"\((\d+) times in the last [\d.]+ s\)$", line)
            total += int(times.group(1)) if times else 1
        self.assertEqual(total, never, told)

        # Room again: what the small filesystem holds moves to the disk.
        kept = os.path.join(self.work, "kept")
        shutil.copytree(box, kept)
        unmount()
        for name in os.listdir(kept):
            shutil.copy2(os.path.join(kept, name), os.path.join(box, name))
        nats = NatsServer(self.work)
        self.addCleanup(nats.stop)
        consumer = Consumer(self.work, nats.url, "full", "FULL")
        self.addCleanup(lambda: consumer.proc.poll() is None and consumer.proc.kill())
        listener = Listener(out, port, nats.url, "full")
        self.addCleanup(listener.kill)
        # (The mark of the clean stop did not fit either: the start takes
        # the stop for an unclean one.)
        self.assertIn(": %d trap-log lines and %d documents beyond the outbox's mark queued "
                      "again, 0 index lines" % (sent, sent), listener.stderr())
        mine, docs = trap_log(out), documents(out)
        wait_for("the consumer", lambda: len(trap_log(consumer.out)) >= sent and
                 len(common.xml_names(consumer.out)) >= sent)
        self.assertEqual(listener.stop(), 0, listener.stderr())
        # (A failure or two when the listener is quicker than the consumer
        # making the stream.)
        self.assertRegex(listener.stderr(), r" 0 pending, \d+ publish failures, 0 never queued\n")
        time.sleep(1)  # nothing more arrives
        self.assertEqual(consumer.stop(), 0, consumer.stderr)
        self.assertEqual(sorted(trap_log(consumer.out)), sorted(mine))
        self.assertEqual(documents(consumer.out), docs)


def refused_lines(log):
    """[(subject, sequence, reason, times)] of the consumer's refusals in
    its log file."""
    with open(log, encoding="utf-8") as f:
        text = f.read()
    found = []
    for m in re.finditer(r"trell: consume: refused (\S+) #(\d+): (.*?)"
                         r"(?: \((\d+) times in the last [0-9.]+ s\))?$", text, re.M):
        found.append((m.group(1), int(m.group(2)), m.group(3), int(m.group(4) or 1)))
    return found


def stored(out):
    """What store `out` holds, octet for octet: its index, its documents
    and its trap log."""
    def read(name):
        try:
            with open(os.path.join(out, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""
    return read("index.jsonl"), documents(out), read("traps.jsonl")


class HostileMessageTest(unittest.TestCase):
    """Messages on the consumer's subjects that no trell sent."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-nats-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.nats = NatsServer(self.work)
        self.addCleanup(self.nats.stop)

    def test_what_is_not_what_it_claims_is_refused_and_the_consumer_goes_on(self):
        with open(os.path.join(common.GOLDEN, "demo-QOR1.xml"), "rb") as f:
            array = f.read()
        trap = (b'<QOR_SW ipaddress="192.0.2.7" community="******" wwn="unknown" >\n'
                b'\t<QOR_SW_TRAP  trapOid=".1.3.6.1.4.1.232.0.11002" genericTrap="6" >\n'
                b'\t</QOR_SW_TRAP>\n</QOR_SW>\n')
        line = (b'{"id":"r1-1","time":"2027-01-01T00:00:00.000Z","sender":"192.0.2.7",'
                b'"port":1162,"version":"2c","community":"******","trap_oid":".1.3.6.1",'
                b'"uptime":5,"bindings":[]}')
        as_array = {"Trell-Kind": "QOR", "Trell-Agent": "192.0.2.7",
                    "Trell-Path": "QOR-192.0.2.7-QOR1-20270101T000000.000Z.xml"}
        as_trap = {"Trell-Kind": "cisco", "Trell-Agent": "192.0.2.7", "Trell-Index-Kind": "trap",
                   "Trell-Path": "traps/2027010100/3f/cisco-192.0.2.7-20270101T000000.000Z.xml"}
        noise = random.Random(32).randbytes(4096)
        # (what, subject after one., headers, payload)
        cases = [
            ("invalid XML", "doc.QOR", as_array, b"<QOR_ARRAY><ENTRY></QOR_ARRAY>\n"),
            ("random bytes", "doc.QOR", as_array, noise),
            ("XML cut short", "doc.QOR", as_array, array[:len(array) // 2]),
            ("a NUL inside", "doc.QOR", as_array,
             array[:len(array) // 2] + b"\0" + array[len(array) // 2:]),
            ("a trap's document sent as an array's", "doc.QOR", as_array, trap),
            ("an array's document sent as a trap's", "doc.cisco", as_trap, array),
            ("a subject of another kind", "doc.cisco", as_array, array),
            ("a path out of the store", "doc.QOR",
             dict(as_array, **{"Trell-Path": "../../escaped.xml"}), array),
            ("no headers", "doc.QOR", None, array),
            ("a line that is not JSON", "trap", None, b"hello, trap log"),
            ("random bytes as a line", "trap", None, noise),
            ("two objects on a line", "trap", None, line + line),
            ("two lines", "trap", None, line + b"\n" + line),
            ("an object of no trap", "trap", None, b'{"hello":"world"}'),
            ("a NUL in a line", "trap", None, line[:20] + b"\0" + line[20:]),
            ("a trap document as a line", "trap", None, trap),
        ]
        consumer = Consumer(self.work, self.nats.url, "one", "ONE")
        self.addCleanup(lambda: consumer.proc.poll() is None and consumer.proc.kill())
        wire = NatsWire(self.nats.url)
        self.addCleanup(wire.close)
        wait_for("the consumer's stream and durable consumer",
                 lambda: "error" not in wire.api("CONSUMER.INFO.ONE.trell-consume"))

        def settled(seq):
            info = wire.api("CONSUMER.INFO.ONE.trell-consume")
            return info["ack_floor"]["stream_seq"] >= seq and info["num_ack_pending"] == 0

        published = {}
        for what, subject, headers, payload in cases:
            with self.subTest(what=what):
                before = stored(consumer.out)
                ack = json.loads(wire.request("one." + subject, payload, headers))
                self.assertEqual(ack.get("stream"), "ONE", ack)
                published[("one." + subject, ack["seq"])] = what
                # Taken from the stream, and nothing of it stored.
                wait_for("the consumer to settle %s" % what, lambda: settled(ack["seq"]))
                self.assertEqual(stored(consumer.out), before, what)
        self.assertEqual(stored(consumer.out), (b"", {}, b""))

        # Alive, it stores what a listener publishes next.
        out = os.path.join(self.work, "listener")
        port = common.agents.free_udp_port()
        listener = subprocess.Popen(
            [common.TRELL, "--out", out, "--log", out + ".log", "listen", "--bind", "127.0.0.1",
             "--port", str(port), "--accept-any-community", "--count", "1",
             "--publish", self.nats.url, "--subject", "one"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=common.agents.die_with_parent())
        self.addCleanup(lambda: listener.poll() is None and listener.kill())
        self.assertIn("listening on", listener.stderr.readline())
        subprocess.run([SENDER, "127.0.0.1:%d" % port, "1", "public", "100"], check=True,
                       stdout=subprocess.DEVNULL, timeout=60,
                       preexec_fn=common.agents.die_with_parent())
        _, err = listener.communicate(timeout=60)
        self.assertEqual(listener.returncode, 0, err)
        wait_for("the consumer's trap log and document",
                 lambda: len(trap_log(consumer.out)) == 1 and len(index_lines(consumer.out)) == 1)
        self.assertEqual(consumer.stop(), 0, consumer.stderr)
        self.assertEqual(trap_log(consumer.out), trap_log(out))
        self.assertEqual(documents(consumer.out), documents(out))
        # Each refused message counted once: none came back.
        self.assertIn("1 documents and 1 trap-log lines stored, 0 already stored, 0 not stored "
                      "(sent again), %d refused (not what they claim to be)" % len(cases),
                      consumer.stderr)
        # The log names each refused message it writes by subject and
        # sequence, and sums the others of the same second.
        logged = refused_lines(consumer.log)
        self.assertTrue(logged, consumer.stderr)
        self.assertEqual(sum(times for _, _, _, times in logged), len(cases), logged)
        for subject, seq, reason, _ in logged:
            self.assertIn((subject, seq), published, (subject, seq, reason))
            self.assertTrue(reason, (subject, seq))


if __name__ == "__main__":
    unittest.main()
