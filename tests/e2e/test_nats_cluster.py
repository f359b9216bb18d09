"""trell listen --publish and trell consume against a JetStream cluster of
three real nats-server nodes on loopback, the stream kept on all three: a
node killed and started again while two listeners take a stream of traps,
and the whole cluster stopped for 30 s in the middle of one.  Every trap
sent is in the consumer's store exactly once (its trap-log line and its
document), or counted as dropped by a listener.

Run one class at a time (ctest has an entry for each, so they run side by
side): python3 test_nats_cluster.py -v NodeKilledTest"""
import collections
import glob
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
import shutil

import common
from test_nats import NatsServer, documents, free_tcp_port, index_lines, outbox, \
    trap_log, wait_for, wait_while_moving

SENDER = os.path.join(common.BUILD, "trap_sender")
IF_INDEX = ".1.3.6.1.2.1.2.2.1.1.1"


class Cluster:
    """Three nats-server -js nodes routed to each other; killed with the
    test."""

    def __init__(self, work, size=3):
        routes = [free_tcp_port() for _ in range(size)]
        self.nodes = [NatsServer(work, "node%d" % i, cluster=(routes[i], routes), start=False)
                      for i in range(size)]
        for node in self.nodes:
            node.monitor = free_tcp_port()
            with open(node.conf, "a") as f:
                f.write("http: 127.0.0.1:%d\n" % node.monitor)
            node.start()
        self.url = ",".join(n.url for n in self.nodes)

    def leader(self, stream):
        """The node leading `stream`, as a node that is up reports it."""
        for node in self.nodes:
            if node.proc is None:
                continue
            url = "http://127.0.0.1:%d/jsz?streams=true" % node.monitor
            with urllib.request.urlopen(url, timeout=5) as r:
                jsz = json.loads(r.read())
            for account in jsz.get("account_details", []):
                for detail in account.get("stream_detail", []):
                    if detail["name"] == stream and detail.get("cluster", {}).get("leader"):
                        name = detail["cluster"]["leader"]
                        return [n for n in self.nodes if n.name == name][0]
        raise AssertionError("no leader of " + stream)

    def stream_state(self, stream):
        """What each node up says of `stream` and its consumers: messages,
        sequences, and each consumer's pending and unacknowledged counts
        (for a failure's message)."""
        out = []
        for node in self.nodes:
            if node.proc is None:
                continue
            url = "http://127.0.0.1:%d/jsz?consumers=true" % node.monitor
            try:
                with urllib.request.urlopen(url, timeout=5) as r:
                    jsz = json.loads(r.read())
            except OSError as e:
                out.append("%s: %s" % (node.name, e))
                continue
            for account in jsz.get("account_details", []):
                for detail in account.get("stream_detail", []):
                    if detail["name"] != stream:
                        continue
                    consumers = ["%s: %d pending, %d unacknowledged, %d redelivered" % (
                        c.get("name"), c.get("num_pending", -1), c.get("num_ack_pending", -1),
                        c.get("num_redelivered", -1)) for c in detail.get("consumer_detail", [])]
                    out.append("%s: %s messages, sequences %s to %s; %s" % (
                        node.name, detail["state"].get("messages"),
                        detail["state"].get("first_seq"), detail["state"].get("last_seq"),
                        "; ".join(consumers)))
        return out

    def stop(self, sig=signal.SIGKILL):
        for node in self.nodes:
            node.stop(sig)

    def start(self):
        for node in self.nodes:
            node.start()


class StreamConsumer:
    """trell consume into a store of its own, with its standard output read
    as it goes (a path for each document: more than a pipe holds); dies
    with the test."""

    def __init__(self, work, url):
        self.out = os.path.join(work, "consumer")
        self.log = os.path.join(work, "consumer.log")
        self.proc = subprocess.Popen(
            [common.TRELL, "--out", self.out, "--log", self.log, "consume", url, "--subject",
             "fleet", "--stream", "FLEET", "--replicas", "3"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=common.agents.die_with_parent())
        self.paths = []
        self.stderr = ""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.paths.append(line.rstrip("\n"))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.stderr = self.proc.stderr.read()
        self.proc.wait(timeout=60)
        self.reader.join(timeout=30)
        return self.proc.returncode


class Listener:
    """trell listen publishing to the cluster, its stderr read as it goes
    (the status lines); dies with the test."""

    def __init__(self, work, name, url, *extra):
        self.out = os.path.join(work, name)
        self.port = common.agents.free_udp_port()
        self.proc = subprocess.Popen(
            [common.TRELL, "--out", self.out, "--log", self.out + ".log", "listen", "--bind",
             "127.0.0.1", "--port", str(self.port), "--accept-any-community",
             "--status-interval", "1", "--queue", "100000", "--publish", url,
             "--subject", "fleet"] + list(extra),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            preexec_fn=common.agents.die_with_parent())
        line = self.proc.stderr.readline()
        assert "listening on" in line, line
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=30)
        self.proc.stderr.close()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)
        self.reader.join(timeout=30)
        self.stderr = "\n".join(l for _, l in self.lines)
        self.summary = self.lines[-1][1] if self.lines else ""
        return self.proc.returncode

    def dropped(self):
        m = re.search(r"(\d+) received, .* (\d+) dropped \(", self.summary)
        assert m, self.summary
        return int(m.group(2))

    def pending(self):
        """The outbox backlog of each status line so far, oldest first."""
        return [(t, int(m.group(1))) for t, l in list(self.lines)
                for m in [re.search(r"; \d+ published, (\d+) pending", l)] if m]


def send(listener, count, rate):
    """trap_sender at `rate` a second, each trap's ifIndex its sequence."""
    return subprocess.Popen([SENDER, "127.0.0.1:%d" % listener.port, str(count), "public",
                             str(rate)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=common.agents.die_with_parent())


def trap_key(line):
    """A trap's identity in a trap-log line: its sender's port and the
    ifIndex the sender numbered it with."""
    entry = json.loads(line)
    index = [b["value"] for b in entry["bindings"] if b["oid"] == IF_INDEX]
    return entry["port"], int(index[0])


def metric(url, name):
    with urllib.request.urlopen(url, timeout=5) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    raise AssertionError("no %s at %s" % (name, url))


class ClusterCase(unittest.TestCase):
    def setUp(self):
        # On tmpfs when there is one: the case is the broker's faults, and a
        # disk shared with other work would only slow it down.
        shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.work = tempfile.mkdtemp(prefix="trell-cluster-", dir=shm)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.cluster = Cluster(self.work)
        self.addCleanup(self.cluster.stop)
        self.consumer = StreamConsumer(self.work, self.cluster.url)
        self.addCleanup(self.consumer.kill)
        log = os.path.join(self.work, "consumer.log")

        def consuming():
            try:
                with open(log) as f:
                    return "trell: consuming" in f.read()
            except FileNotFoundError:
                return False
        wait_for("the replicated stream", consuming, 60)

    def listener(self, name, *extra):
        lst = Listener(self.work, name, self.cluster.url, *extra)
        self.addCleanup(lst.kill)
        return lst

    def sender(self, lst, count, rate):
        s = send(lst, count, rate)
        self.addCleanup(lambda: s.poll() is None and s.kill())
        return s

    def check_exactly_once(self, listeners, sent_each):
        """The consumer's store against the listeners' stores."""
        wait_while_moving("the outboxes to drain",
                          lambda: sum(len(outbox(l.out)) for l in listeners), lambda n: n == 0)
        theirs_lines = [line for l in listeners for line in trap_log(l.out)]
        # Still for 90 s: three times the consumer's ack wait, after which a
        # message delivered and not acknowledged comes again.
        try:
            wait_while_moving("the consumer's trap log",
                              lambda: len(trap_log(self.consumer.out)),
                              lambda n: n >= len(theirs_lines), 90)
        except AssertionError as e:
            # Which traps, and what the brokers and the consumer say of them.
            missing = sorted(set(map(trap_key, theirs_lines)) -
                             set(map(trap_key, trap_log(self.consumer.out))))
            with open(os.path.join(self.work, "consumer.log")) as f:
                tail = f.read().splitlines()[-8:]
            raise AssertionError("%s; missing (port, ifIndex) %s; %s; consumer log: %s" % (
                e, missing[:10], self.cluster.stream_state("FLEET"), tail)) from None
        drops = []
        for l in listeners:
            self.assertEqual(l.stop(), 0, l.stderr[-3000:])
            drops.append(l.dropped())
            self.assertIn("published, 0 pending", l.stderr, l.out)
        time.sleep(1)  # nothing more arrives
        self.assertEqual(self.consumer.stop(), 0, self.consumer.stderr[-3000:])

        lines = trap_log(self.consumer.out)
        for l, dropped in zip(listeners, drops):
            # sent = lines + counted drops, at each listener.
            self.assertEqual(len(trap_log(l.out)) + dropped, sent_each, l.out)
        self.assertEqual(sum(drops), 0, drops)
        # Every trap once, by its own identity, and each line as written.
        keys = collections.Counter(map(trap_key, lines))
        twice = [k for k, n in keys.items() if n > 1]
        self.assertEqual(twice, [], "traps stored more than once")
        self.assertEqual(len(lines), sum(sent_each - d for d in drops))
        self.assertEqual(sorted(lines), sorted(theirs_lines))
        # Every document once, under its name, octet for octet.
        mine = {}
        for l in listeners:
            mine.update(documents(l.out))
        theirs = documents(self.consumer.out)
        self.assertEqual(len(theirs), len(mine))
        missing = sorted(set(mine) - set(theirs))[:5]
        self.assertEqual(missing, [], "documents missing from the consumer")
        self.assertEqual(theirs, mine)
        self.assertEqual(len(index_lines(self.consumer.out)), len(mine))
        for line in lines:
            entry = json.loads(line)
            with open(os.path.join(self.consumer.out, entry["document"]), "rb") as f:
                text = f.read().decode()
            self.assertIn('ifIndex="%d"' % trap_key(line)[1], text, line)


class NodeKilledTest(ClusterCase):
    def test_a_node_killed_and_restarted_loses_and_doubles_nothing(self):
        sent_each, rate = 50000, 2500
        listeners = [self.listener("listener%d" % i) for i in range(2)]
        # The same ifIndex numbers from both senders: traps alike but for the
        # sender's port, whose documents are alike to the octet.
        senders = [self.sender(l, sent_each, rate) for l in listeners]
        time.sleep(6)
        # The stream's leader: the node every publish and fetch goes through.
        victim = self.cluster.leader("FLEET")
        victim.stop(signal.SIGKILL)
        time.sleep(4)
        victim.start()
        for s in senders:
            out, err = s.communicate(timeout=120)
            self.assertEqual(s.returncode, 0, err)
            self.assertIn("%d sent" % sent_each, out)
        self.check_exactly_once(listeners, sent_each)


class ClusterDownTest(ClusterCase):
    def test_the_outbox_holds_a_30_second_outage_and_drains(self):
        sent, rate = 20000, 500
        metrics_port = free_tcp_port()
        lst = self.listener("listener", "--metrics", "127.0.0.1:%d" % metrics_port)
        url = "http://127.0.0.1:%d/metrics" % metrics_port
        sender = self.sender(lst, sent, rate)
        time.sleep(5)
        self.cluster.stop(signal.SIGTERM)
        down = time.monotonic()
        time.sleep(25)
        # The backlog grows, counted in the metrics and the status line
        # (waited for: a busy machine commits the traps more slowly).
        wait_for("a backlog of 5000 in the metrics",
                 lambda: metric(url, "trell_listen_publish_pending") > 5000, 60)
        self.assertEqual(metric(url, "trell_listen_publish_connected"), 0)
        wait_for("a backlog of 5000 on a status line",
                 lambda: max([n for t, n in lst.pending() if t > down] or [0]) > 5000, 60)
        time.sleep(5)
        self.cluster.start()
        up = time.monotonic()
        out, err = sender.communicate(timeout=120)
        self.assertEqual(sender.returncode, 0, err)
        wait_while_moving("the backlog to drain",
                          lambda: metric(url, "trell_listen_publish_pending"), lambda n: n == 0)
        wait_for("a status line with the backlog drained",
                 lambda: any(t > up and n == 0 for t, n in lst.pending()), 30)
        self.assertEqual(metric(url, "trell_listen_publish_connected"), 1)
        self.assertGreaterEqual(metric(url, "trell_listen_publish_published_total"), 2 * sent)
        self.check_exactly_once([lst], sent)


if __name__ == "__main__":
    unittest.main()
