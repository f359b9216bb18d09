"""trell --publish and trell consume through a real nats-server with
JetStream: a collection fleet's shards publish into one stream and the
consumer's store holds the same documents, under the same names, with the
same index lines (but for times); a broker stopped in the middle of a trap
stream and started again loses nothing: the outbox drains and the
consumer's store holds every document exactly once."""
import contextlib
import hashlib
import json
import re
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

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


def index_lines(out):
    try:
        with open(os.path.join(out, "index.jsonl"), encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.split("\n")[:-1] if line]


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
    return sorted(os.listdir(os.path.join(out, "outbox")))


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


class Consumer:
    """trell consume into a store of its own; dies with the test."""

    def __init__(self, work, url, subject, stream, durable=None, extra=()):
        self.out = os.path.join(work, "consumer")
        self.log = os.path.join(work, "consumer.log")
        args = [common.TRELL, "--out", self.out, "--log", self.log, "consume", url,
                "--subject", subject, "--stream", stream]
        if durable:
            args += ["--durable", durable]
        args += list(extra)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, preexec_fn=common.agents.die_with_parent())

    def stop(self):
        if self.proc.poll() is None and "--duration" not in self.proc.args:
            self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=60)
        self.paths = [p for p in out.splitlines() if p]
        self.stderr = err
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


if __name__ == "__main__":
    unittest.main()
