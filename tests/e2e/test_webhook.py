"""trell collect --notify-webhook URL: each change and failure of a target
is POSTed as one JSON document to a small HTTP receiver of the test's own;
an answer 503 is tried again, a 400 is not; the Alertmanager form is a list
of one alert; a receiver that never answers costs one warning.  And
--notify-mail URL --mail-to ADDRESS: each event mailed through a small SMTP
relay of the test's own, a temporary refusal tried again."""
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import common
import edited_recordings as edited


class Receiver:
    """An HTTP server on loopback that answers each POST with the next
    status of `statuses` (then 200), and keeps what it was sent."""

    def __init__(self, statuses=()):
        self.statuses = list(statuses)
        self.requests = []  # (path, headers, body)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                outer.requests.append((self.path, dict(self.headers), body))
                status = outer.statuses.pop(0) if outer.statuses else 200
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def bodies(self):
        return [json.loads(body) for _, _, body in self.requests]


class Relay:
    """A small SMTP server on loopback: each message's envelope and text.
    `refusals` are replies given to the first MAIL FROM commands (then
    250)."""

    def __init__(self, refusals=()):
        self.refusals = list(refusals)
        self.messages = []  # (from, [to], text)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "smtp://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    self.session(conn.makefile("rwb", buffering=0))
                except OSError:
                    pass

    def session(self, f):
        def reply(text):
            f.write(text.encode() + b"\r\n")
        reply("220 relay ready")
        sender, rcpts = None, []
        while True:
            line = f.readline()
            if not line:
                return
            cmd = line.decode().rstrip("\r\n")
            verb = cmd.split(" ")[0].upper()
            if verb in ("EHLO", "HELO"):
                reply("250 relay")
            elif verb == "MAIL":
                if self.refusals:
                    reply(self.refusals.pop(0))
                    continue
                sender, rcpts = cmd.split(":", 1)[1].strip(), []
                reply("250 ok")
            elif verb == "RCPT":
                rcpts.append(cmd.split(":", 1)[1].strip())
                reply("250 ok")
            elif verb == "DATA":
                reply("354 go on")
                lines = []
                while True:
                    data = f.readline()
                    if data in (b".\r\n", b""):
                        break
                    lines.append(data)
                self.messages.append((sender, rcpts, b"".join(lines).decode()))
                reply("250 queued")
            elif verb == "QUIT":
                reply("221 bye")
                return
            else:
                reply("250 ok")

    def close(self):
        self.sock.close()


class WebhookTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trell-webhook-")
        cls.agent, cls.peer = edited.start_agent(cls.work)
        cls.silent = "127.0.0.1:%d" % common.agents.free_udp_port()

    @classmethod
    def tearDownClass(cls):
        cls.agent.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.store = tempfile.mkdtemp(dir=self.work)
        self.out = os.path.join(self.store, "out")
        self.community = os.path.join(self.store, "community")

    def run_trell(self, *args, community="boxes"):
        with open(self.community, "w") as f:
            f.write(community + "\n")
        os.chmod(self.community, 0o600)
        return subprocess.run([common.TRELL, "--out", self.out, "--log",
                               os.path.join(self.store, "trell.log")] + list(args),
                              capture_output=True, text=True, timeout=300, cwd=self.store)

    def targets(self, *lines):
        path = os.path.join(self.store, "targets")
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        return path

    def receiver(self, statuses=()):
        r = Receiver(statuses)
        self.addCleanup(r.close)
        return r

    def test_a_change_is_posted_once_and_a_503_is_tried_again(self):
        receiver = self.receiver()
        targets = self.targets("%s name=a7 community-file=%s" % (self.peer, self.community))
        collect = ["collect", "--targets", targets, "--notify-webhook", receiver.url + "/hook"]
        first = self.run_trell(*collect)
        self.assertEqual(first.returncode, 0, first.stderr)
        # A first document has nothing to differ from; the array's hardware
        # is not all OK, which a first collection tells.
        told = receiver.bodies()
        self.assertEqual([e["event"] for e in told], ["health"], told)
        self.assertTrue(told[0]["reason"].startswith("none \u2192 "), told[0]["reason"])
        receiver.requests.clear()
        receiver.statuses = [503]
        second = self.run_trell(*collect, community="boxe2")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn("--notify-webhook", second.stderr)
        # The 503, then the same body again, answered 200.
        changes = [r for r in receiver.requests if json.loads(r[2])["event"] == "change"]
        self.assertEqual(len(changes), 2, receiver.requests)
        (path, headers, body), (_, _, again) = changes
        self.assertEqual(body, again)
        self.assertEqual(path, "/hook")
        self.assertEqual(headers["Content-Type"], "application/json")
        event = json.loads(body)
        self.assertEqual(sorted(event), ["agent", "event", "new", "old", "reason", "source", "target",
                                         "text", "time", "version"])
        self.assertEqual((event["source"], event["version"], event["event"], event["target"],
                          event["agent"], event["reason"]),
                         ("trell", 1, "change", "a7", self.peer, "3 changes"))
        self.assertRegex(event["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(event["old"], [os.path.join(self.store, p) for p in first.stdout.split()])
        self.assertEqual(event["new"], [os.path.join(self.store, p)
                                        for p in second.stdout.split()])
        # The text is what a hook reads: trell changes for the target.
        told = subprocess.run([common.TRELL, "--out", self.out, "changes"], capture_output=True,
                              text=True, cwd=self.store)
        self.assertEqual(event["text"], told.stdout)
        # Only the counters moved: nothing is posted.
        before = list(receiver.requests)
        third = self.run_trell(*collect, community="boxe3")
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertEqual(receiver.requests, before)

    def test_a_failure_in_both_shapes(self):
        targets = self.targets("%s name=silent community-file=%s" % (self.silent, self.community))
        # (--notify-format, a test of the body)
        cases = [
            ("trell", lambda b: (b["event"], b["target"], b["agent"]) ==
             ("failure", "silent", self.silent) and b["reason"] and
             b["text"] == b["reason"] + "\n"),
            ("alertmanager", lambda b: isinstance(b, list) and len(b) == 1 and
             b[0]["labels"] == {"alertname": "TrellFailure", "target": "silent",
                                "agent": self.silent, "event": "failure", "source": "trell"} and
             b[0]["annotations"]["summary"] and
             b[0]["annotations"]["description"] == b[0]["annotations"]["summary"] + "\n" and
             b[0]["startsAt"].endswith("Z")),
        ]
        for form, ok in cases:
            with self.subTest(format=form):
                receiver = self.receiver()
                r = self.run_trell("collect", "--targets", targets, "-t", "0.2", "-r", "0",
                                   "--notify-webhook", receiver.url + "/api/v2/alerts",
                                   "--notify-format", form)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(len(receiver.requests), 1, receiver.requests)
                body = receiver.bodies()[0]
                self.assertTrue(ok(body), body)

    def test_a_receiver_that_refuses_or_is_gone_is_one_warning(self):
        targets = self.targets("%s name=silent community-file=%s" % (self.silent, self.community))
        refusing = self.receiver([400])
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            gone = "http://127.0.0.1:%d/" % s.getsockname()[1]
        # (URL, the warning's end, the requests the receiver sees)
        cases = [(refusing.url + "/", "HTTP 400 after 1 attempt", 1),
                 (gone, "after 3 attempts", 0)]
        for url, words, seen in cases:
            with self.subTest(url=url):
                before = len(refusing.requests)
                r = self.run_trell("collect", "--targets", targets, "-t", "0.2", "-r", "0",
                                   "--notify-webhook", url)
                self.assertEqual(r.returncode, 1, r.stderr)
                warnings = [line for line in r.stderr.splitlines() if "--notify-webhook" in line]
                self.assertEqual(len(warnings), 1, r.stderr)
                self.assertTrue(warnings[0].startswith("trell: silent: --notify-webhook: POST "),
                                warnings[0])
                self.assertTrue(warnings[0].endswith(words), warnings[0])
                self.assertEqual(len(refusing.requests) - before, seen if url != gone else 0)

    def test_a_change_is_mailed_through_the_relay_after_a_temporary_refusal(self):
        relay = Relay()
        self.addCleanup(relay.close)
        targets = self.targets("%s name=a7 community-file=%s" % (self.peer, self.community))
        collect = ["collect", "--targets", targets, "--notify-mail", relay.url,
                   "--mail-to", "storage@example.org", "--mail-to", "oncall@example.org",
                   "--mail-from", "trell@example.org"]
        first = self.run_trell(*collect)
        self.assertEqual(first.returncode, 0, first.stderr)
        # Only the hardware's first judgement: no change yet.
        subjects = [text.split("Subject: ", 1)[1].split("\r\n", 1)[0]
                    for _, _, text in relay.messages]
        self.assertEqual(len(subjects), 1, subjects)
        self.assertTrue(subjects[0].startswith("trell: a7: health: none \u2192 "), subjects)
        relay.messages.clear()
        relay.refusals = ["451 try again later"]
        second = self.run_trell(*collect, community="boxe2")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn("--notify-mail", second.stderr)
        changed = [m for m in relay.messages if "\r\nSubject: trell: a7 changed: " in m[2]]
        self.assertEqual(len(changed), 1, relay.messages)
        sender, rcpts, text = changed[0]
        self.assertEqual(sender, "<trell@example.org>")
        self.assertEqual(rcpts, ["<storage@example.org>", "<oncall@example.org>"])
        head, body = text.split("\r\n\r\n", 1)
        headers = dict(line.split(": ", 1) for line in head.split("\r\n"))
        self.assertEqual(headers["Subject"], "trell: a7 changed: 3 changes")
        self.assertEqual(headers["To"], "storage@example.org, oncall@example.org")
        self.assertEqual(headers["Auto-Submitted"], "auto-generated")
        self.assertEqual(headers["Content-Type"], "text/plain; charset=UTF-8")
        told = subprocess.run([common.TRELL, "--out", self.out, "changes"], capture_output=True,
                              text=True, cwd=self.store)
        # The changes, line ends as SMTP has them, a leading dot doubled.
        self.assertEqual(body.replace("\r\n", "\n").replace("\n..", "\n."), told.stdout)

    def test_a_relay_that_refuses_for_good_is_one_warning(self):
        relay = Relay(["550 no relaying"])
        self.addCleanup(relay.close)
        targets = self.targets("%s name=silent community-file=%s" % (self.silent, self.community))
        r = self.run_trell("collect", "--targets", targets, "-t", "0.2", "-r", "0",
                           "--notify-mail", relay.url, "--mail-to", "storage@example.org")
        self.assertEqual(r.returncode, 1, r.stderr)
        warnings = [line for line in r.stderr.splitlines() if "--notify-mail" in line]
        self.assertEqual(len(warnings), 1, r.stderr)
        self.assertTrue(warnings[0].startswith("trell: silent: --notify-mail: mail to %s: " %
                                               relay.url), warnings[0])
        self.assertTrue(warnings[0].endswith("(the relay said 550) after 1 attempt"),
                        warnings[0])
        self.assertEqual(relay.messages, [])

    def test_a_url_that_is_no_web_address_is_a_usage_error(self):
        # (arguments, the option named)
        cases = [(["--notify-webhook", url], "--notify-webhook")
                 for url in ("ftp://example.org/", "http://", "example.org")]
        cases += [(["--notify-mail", "http://relay/", "--mail-to", "a@b"], "--notify-mail"),
                  (["--notify-mail", "smtp://relay"], "--notify-mail: no recipient"),
                  (["--notify-mail", "smtp://relay", "--mail-to", "a@b>\r\nRCPT"],
                   "--notify-mail: not a mail address"),
                  (["--mail-to", "a@b"], "--mail-to needs --notify-mail")]
        for args, words in cases:
            with self.subTest(args=args):
                r = self.run_trell("collect", "--community-file", self.community, self.peer,
                                   *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(words, r.stderr)


if __name__ == "__main__":
    unittest.main()
