"""trell listen --metrics end to end: a real Prometheus scrapes the listener
during a trap stream and ends with the counts of its stop summary; the
served text passes promtool; other paths and methods are refused."""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import common
from test_listen import REFUSING_MODULE, SENDER, Listener, ber_oid, inform, send_and_wait, tlv

PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"


def free_tcp_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def fetch(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return r.status, r.read().decode()


def samples(text):
    """{'name{labels}': value} of an exposition's samples."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


class Prometheus:
    """A real Prometheus scraping `target` every 0.5 s, its storage in a
    temporary folder; it dies with the test, whatever way the test ends."""

    def __init__(self, target):
        self.work = tempfile.mkdtemp(prefix="trell-prometheus-")
        self.port = free_tcp_port()
        config = os.path.join(self.work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 500ms\n  scrape_timeout: 400ms\n"
                    "scrape_configs:\n  - job_name: trell\n    static_configs:\n"
                    "      - targets: ['%s']\n" % target)
        self.log = open(os.path.join(self.work, "prometheus.log"), "w")
        self.proc, self.watchdog = common.agents.start(
            [PROMETHEUS, "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(self.work, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.url = "http://127.0.0.1:%d" % self.port

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("prometheus exited: " + self.logged())
            try:
                return fetch(self.url + "/-/ready")[0] == 200
            except OSError:
                return False
        wait_for(ready, 60, "prometheus to be ready")

    def logged(self):
        with open(os.path.join(self.work, "prometheus.log")) as f:
            return f.read()

    def query(self, expression):
        """[(labels, value)] of an instant query."""
        url = self.url + "/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        status, body = fetch(url)
        answer = json.loads(body)
        assert answer["status"] == "success", body
        return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]

    def raw_values(self, expression):
        """Every sample value of a range selection's single series."""
        url = self.url + "/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        answer = json.loads(fetch(url)[1])
        result = answer["data"]["result"]
        assert len(result) == 1, (expression, result)
        return [float(v) for _, v in result[0]["values"]]

    def value(self, expression):
        """The single value of `expression`, or None when it has none."""
        result = self.query(expression)
        assert len(result) <= 1, (expression, result)
        return result[0][1] if result else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        common.agents.release(self.watchdog)
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


class DrainedListener(Listener):
    """A Listener whose output is read as it comes: thousands of document
    paths would fill the pipe and hold the workers up."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.out_lines, self.err_lines = [], []
        self.readers = [threading.Thread(target=self.drain, args=(stream, lines), daemon=True)
                        for stream, lines in ((self.proc.stdout, self.out_lines),
                                              (self.proc.stderr, self.err_lines))]
        for r in self.readers:
            r.start()

    @staticmethod
    def drain(stream, lines):
        for line in stream:
            lines.append(line)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.join()

    def join(self):
        for r in self.readers:
            r.join()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=120)
        self.join()
        self.stderr = "".join(self.err_lines)
        self.paths = [p.strip() for p in self.out_lines if p.strip()]
        self.summary = self.stderr.strip().splitlines()[-1]
        with open(self.log_path) as f:
            self.log = f.read()
        self.code = self.proc.returncode
        return self


def message(version, pdu_tag, bindings, community=b"public"):
    """An SNMP message around a PDU of `pdu_tag` with `bindings` (BER)."""
    pdu = tlv(pdu_tag, tlv(2, b"\x01") + tlv(2, b"\0") + tlv(2, b"\0") + tlv(0x30, bindings))
    return tlv(0x30, tlv(2, bytes([version])) + tlv(4, community) + pdu)


def binding(name, value):
    return tlv(0x30, tlv(6, ber_oid(name)) + value)


LEADING = (binding("1.3.6.1.2.1.1.3.0", tlv(0x43, b"\x01")) +
           binding("1.3.6.1.6.3.1.1.4.1.0", tlv(6, ber_oid("1.3.6.1.6.3.1.1.5.1"))))

# Datagrams that are no trap we take: (label, datagram, copies, reason label).
MALFORMED = [
    ("text", b"not snmp", 40, "not_snmp"),
    ("version 3", message(3, 0xA7, LEADING), 20, "version"),
    ("a GetRequest", message(1, 0xA0, LEADING), 10, "not_a_trap"),
    ("no sysUpTime.0", message(1, 0xA7, b""), 5, "no_trap_oid"),
]

# The summary's figures and the series that must hold each.
SERIES = [
    ("received", "trell_listen_traps_received_total"),
    ("handed", "trell_listen_traps_handed_total"),
    ("committed", "trell_listen_documents_committed_total"),
    ("committed", "trell_listen_commit_latency_seconds_count"),
    ("unknown", "trell_listen_traps_unknown_total"),
    ("rejected", "sum(last_over_time(trell_listen_traps_rejected_total[5m]))"),
    ("malformed", "sum(last_over_time(trell_listen_datagrams_malformed_total[5m]))"),
    ("dropped", "sum(last_over_time(trell_listen_datagrams_dropped_total[5m]))"),
    ("queue_dropped", 'trell_listen_datagrams_dropped_total{reason="queue"}'),
    ("kernel_dropped", 'trell_listen_datagrams_dropped_total{reason="kernel"}'),
    ("refused", "trell_listen_traps_refused_total"),
    ("informs", "trell_listen_informs_acknowledged_total"),
    ("unacknowledged", "trell_listen_informs_unacknowledged_total"),
]


def last(expression):
    """The last scraped value: staleness after the listener stops is
    ignored by a range selection."""
    return expression if expression.startswith("sum(") else "last_over_time(%s[5m])" % expression


class ScrapeTest(unittest.TestCase):
    def stream(self, lst, module_refuses):
        """Traps of every kind while Prometheus scrapes; returns what was
        sent that the figures must show exactly."""
        expected = {}
        # Traps at a pace, so that scrapes fall in the middle of the stream.
        r = subprocess.run([SENDER, lst.peer, "3000", "public", "1500"], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run([SENDER, lst.peer, "200", "intruder", "1000"], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        expected["rejected"] = 200
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _, datagram, copies, _ in MALFORMED:
                for _ in range(copies):
                    s.sendto(datagram, ("127.0.0.1", lst.port))
                    time.sleep(0.001)
        expected["malformed"] = sum(m[2] for m in MALFORMED)
        # Informs: acknowledged when kept; the refusing module refuses .666.
        trap = "1.3.6.1.4.1.99999.0.666" if module_refuses else "1.3.6.1.6.3.1.1.5.4"
        # An answer comes after a durable commit, which a loaded machine's
        # disk may hold up for seconds; no answer is awaited for 2 s only.
        wait = 2 if module_refuses else 15
        answers = [send_and_wait(lst.port, inform(i + 1, trap), wait) for i in range(5)]
        if module_refuses:
            self.assertEqual(answers, [None] * 5)
            expected["unacknowledged"] = 5
        else:
            self.assertTrue(all(answers), answers)
            expected["informs"] = 5
        # A burst while the listener is stopped: its small socket buffer
        # overflows and the kernel drops the rest.
        lst.proc.send_signal(signal.SIGSTOP)
        try:
            r = subprocess.run([SENDER, lst.peer, "3000"], capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
        finally:
            lst.proc.send_signal(signal.SIGCONT)
        return expected

    def scenario(self, module):
        metrics_port = free_tcp_port()
        lst = DrainedListener("--metrics", "127.0.0.1:%d" % metrics_port, "--receive-buffer", "262144",
                       "--queue", "20000", module=module)
        self.addCleanup(lst.kill)
        prom = Prometheus("127.0.0.1:%d" % metrics_port)
        self.addCleanup(prom.stop)
        wait_for(lambda: prom.value('up{job="trell"}') == 1, 60, "a first scrape")

        expected = self.stream(lst, module is not None)

        # Sending has stopped: once every datagram is handled the figures
        # stand still; then one more scrape.
        url = "http://127.0.0.1:%d/metrics" % metrics_port

        def settled():
            s = samples(fetch(url)[1])
            handled = (s["trell_listen_traps_handed_total"] +
                       s['trell_listen_traps_rejected_total{reason="community"}'] +
                       sum(v for k, v in s.items()
                           if k.startswith("trell_listen_datagrams_malformed_total")) +
                       s['trell_listen_datagrams_dropped_total{reason="queue"}'])
            return s["trell_listen_queue_depth"] == 0 and \
                handled == s["trell_listen_traps_received_total"]
        wait_for(settled, 60, "the listener to handle every datagram")
        time.sleep(0.3)  # the receiver's counts are at most 0.1 s behind
        quiet = time.time()
        wait_for(lambda: (prom.value("timestamp(trell_listen_traps_received_total)") or 0) >
                 quiet + 0.1, 30, "a scrape after the stream")
        # Every sample scraped so far, to see the stream grow.
        raw = prom.raw_values("trell_listen_traps_received_total[5m]")
        lst.stop()
        self.assertEqual(lst.code, 0, lst.stderr)
        summary = lst.all_counts()
        print("%s: %s" % (module or "module", lst.summary))

        for key, series in SERIES:
            with self.subTest(figure=key, series=series):
                self.assertEqual(prom.value(last(series)), summary[key], lst.summary)
        for key, value in expected.items():
            with self.subTest(sent=key):
                self.assertEqual(summary[key], value, lst.summary)
        for label, _, copies, reason in MALFORMED:
            with self.subTest(malformed=label):
                series = 'trell_listen_datagrams_malformed_total{reason="%s"}' % reason
                self.assertEqual(prom.value(last(series)), copies)
        self.assertGreater(summary["kernel_dropped"], 0, lst.summary)
        self.assertEqual(summary["received"] + summary["kernel_dropped"], 3000 + 200 + 5 +
                         expected["malformed"] + 3000, lst.summary)
        return summary, raw

    def test_scraped_counters_equal_the_stop_summary(self):
        summary, raw = self.scenario(None)
        self.assertGreater(summary["committed"], 0)
        # Scrapes fell inside the stream: some sample is neither 0 nor the end.
        self.assertTrue(any(0 < v < summary["received"] for v in raw), raw)

    def test_refused_traps_and_unacknowledged_informs_are_counted(self):
        summary, _ = self.scenario(REFUSING_MODULE)
        self.assertEqual(summary["committed"], 0)
        self.assertGreaterEqual(summary["refused"], 5)


class EndpointTest(unittest.TestCase):
    def listener(self, host="127.0.0.1"):
        port = free_tcp_port(host)
        where = "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)
        lst = DrainedListener("--metrics", where)
        self.addCleanup(lst.kill)
        return lst, port

    def test_the_log_has_no_complaint_of_the_http_library(self):
        lst, port = self.listener()
        status, _ = fetch("http://127.0.0.1:%d/metrics" % port)
        self.assertEqual(status, 200)
        stopped = lst.stop()
        self.assertEqual(stopped.code, 0, stopped.stderr)
        for said in ("EXTERNAL_LOGGER", "MHD_OPTION", "not the first option"):
            self.assertNotIn(said, stopped.log + stopped.stderr, said)

    def test_promtool_accepts_the_served_text(self):
        lst, port = self.listener()
        r = subprocess.run([SENDER, lst.peer, "50"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _, datagram, _, _ in MALFORMED:
                s.sendto(datagram, ("127.0.0.1", lst.port))
        url = "http://127.0.0.1:%d/metrics" % port
        wait_for(lambda: samples(fetch(url)[1])["trell_listen_commit_latency_seconds_count"] ==
                 50, 30, "50 documents timed")
        status, text = fetch(url)
        self.assertEqual(status, 200)
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True,
                               text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""), text)
        # Each family the listener promises, with its help and type.
        families = [("trell_listen_traps_received_total", "counter"),
                    ("trell_listen_documents_committed_total", "counter"),
                    ("trell_listen_traps_unknown_total", "counter"),
                    ("trell_listen_traps_rejected_total", "counter"),
                    ("trell_listen_datagrams_malformed_total", "counter"),
                    ("trell_listen_datagrams_dropped_total", "counter"),
                    ("trell_listen_informs_acknowledged_total", "counter"),
                    ("trell_listen_informs_unacknowledged_total", "counter"),
                    ("trell_listen_commit_latency_seconds", "histogram"),
                    ("trell_listen_queue_depth", "gauge"),
                    ("process_cpu_seconds_total", "counter"),
                    ("process_resident_memory_bytes", "gauge"),
                    ("process_start_time_seconds", "gauge"),
                    ("process_open_fds", "gauge")]
        for name, kind in families:
            with self.subTest(family=name):
                self.assertIn("\n# HELP %s " % name, "\n" + text)
                self.assertIn("\n# TYPE %s %s\n" % (name, kind), "\n" + text)
        s = samples(text)
        # The process figures are this listener's own.
        with open("/proc/%d/stat" % lst.proc.pid) as f:
            self.assertIn("(trell)", f.read())
        # Its descriptors, give or take the scrape's own connection.
        open_now = len(os.listdir("/proc/%d/fd" % lst.proc.pid))
        self.assertLessEqual(abs(s["process_open_fds"] - open_now), 1, (s["process_open_fds"],
                                                                        open_now))
        self.assertGreater(s["process_resident_memory_bytes"], 1 << 20)
        self.assertLess(abs(s["process_start_time_seconds"] - time.time()), 120)
        self.assertGreater(s['trell_listen_commit_latency_seconds_bucket{le="+Inf"}'], 0)
        lst.stop()

    def test_other_paths_and_methods_are_refused(self):
        lst, port = self.listener()
        # (method, path, status)
        cases = [("GET", "/metrics", 200), ("GET", "/metrics?debug=1", 200),
                 ("HEAD", "/metrics", 200), ("GET", "/", 404), ("GET", "/metrics/", 404),
                 ("GET", "/metricsx", 404), ("GET", "/Metrics", 404), ("POST", "/metrics", 405),
                 ("PUT", "/metrics", 405), ("DELETE", "/metrics", 405),
                 ("OPTIONS", "/metrics", 405), ("POST", "/other", 404)]
        for method, path, status in cases:
            with self.subTest(method=method, path=path):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                body = b"x=1" if method in ("POST", "PUT") else None
                c.request(method, path, body=body)
                r = c.getresponse()
                text = r.read().decode()
                c.close()
                self.assertEqual(r.status, status, text)
                if status == 200 and method == "GET":
                    self.assertEqual(r.getheader("Content-Type"),
                                     "text/plain; version=0.0.4; charset=utf-8")
                    self.assertIn("trell_listen_traps_received_total ", text)
                if status == 200 and method == "HEAD":
                    self.assertEqual(text, "")
                if status == 405:
                    self.assertEqual(r.getheader("Allow"), "GET, HEAD")
        # Still receiving and serving after all of that.
        r = subprocess.run([SENDER, lst.peer, "3"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lst.stop()
        self.assertEqual(lst.code, 0)
        self.assertEqual(lst.all_counts()["committed"], 3, lst.summary)

    def test_serves_on_ipv6_loopback(self):
        lst, port = self.listener("::1")
        status, text = fetch("http://[::1]:%d/metrics" % port)
        self.assertEqual(status, 200)
        self.assertIn("trell_listen_queue_capacity 1048576", text)
        lst.stop()
        self.assertIn("trell: metrics at http://[::1]:%d/metrics" % port, lst.stderr)

    def test_bad_or_busy_addresses(self):
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        taken = busy.getsockname()[1]
        # (--metrics, exit code, text on standard error)
        cases = [("localhost:9162", 2, "not a numeric IPv4 or IPv6 address"),
                 ("udp:127.0.0.1:9162", 2, "metrics are served over TCP"),
                 ("127.0.0.1:70000", 2, "65535"),
                 ("[::1", 2, "[::1"),
                 ("127.0.0.1:%d" % taken, 1,
                  "trell: listen: cannot serve metrics on 127.0.0.1:%d: Address already in use"
                  % taken)]
        for address, code, text in cases:
            with self.subTest(address=address):
                r = common.trell("listen", "--bind", "127.0.0.1", "--port",
                                 str(common.agents.free_udp_port()), "--accept-any-community",
                                 "--duration", "5", "--metrics", address, timeout=60)
                self.assertEqual(r.code, code, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("listening on", r.stderr)


if __name__ == "__main__":
    unittest.main()
