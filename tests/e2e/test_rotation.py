"""Log rotation by the packaged logrotate snippet under a steady stream of
traps: the file is moved, trell listen told by SIGHUP, and every trap's
record is in one of the two files."""
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import common

SNIPPET = os.path.join(common.BUILD, "packaging", "logrotate", "trell")
RECORD = "snmp_trap - Call"  # one a trap handed to the module


def snippet_for(log_dir, pid):
    """The packaged snippet for a log in log_dir of trell `pid`: its path,
    its owner and the way it signals are this test's; the rest stays."""
    with open(SNIPPET) as f:
        lines = f.read().splitlines()
    out, seen = [], set()
    for line in lines:
        word = line.strip().split(" ")[0] if line.strip() else ""
        if line.endswith("*.log {"):
            seen.add("path")
            line = os.path.join(log_dir, "*.log") + " {"
        elif word == "su":
            seen.add("su")
            continue  # the test's own user rotates
        elif word == "create":
            seen.add("create")
            line = line.split("create")[0] + "create " + line.split()[1]
        elif "systemctl kill" in line and "HUP" in line and "trell-listen.service" in line:
            seen.add("signal")
            line = line.split("systemctl")[0] + "kill -HUP %d" % pid
        out.append(line)
    return "\n".join(out) + "\n", seen


class RotationTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-rotation-")
        os.chmod(self.work, 0o700)
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_no_record_is_lost_across_a_rotation(self):
        accept = os.path.join(self.work, "accept")
        with open(accept, "w") as f:
            f.write("public\n")
        os.chmod(accept, 0o600)
        log_dir = os.path.join(self.work, "log")
        os.mkdir(log_dir)
        log = os.path.join(log_dir, "trell.log")
        port = common.agents.free_udp_port()
        out = os.path.join(self.work, "out")
        proc = subprocess.Popen(
            [common.TRELL, "--out", out, "--log", log, "listen", "--accept-community", accept,
             "udp:127.0.0.1:%d" % port],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=common.agents.die_with_parent())
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.communicate()))
        self.assertIn("listening on", proc.stderr.readline())

        config, seen = snippet_for(log_dir, proc.pid)
        self.assertEqual(seen, {"path", "su", "create", "signal"}, config)
        conf_path = os.path.join(self.work, "logrotate.conf")
        with open(conf_path, "w") as f:
            f.write(config)

        sent = [0]
        stop = threading.Event()

        def stream():
            # A steady stream of traps, one snmptrap after the other.
            while not stop.is_set():
                r = subprocess.run(["snmptrap", "-v", "2c", "-c", "public",
                                    "127.0.0.1:%d" % port, "", ".1.3.6.1.6.3.1.1.5.3",
                                    ".1.3.6.1.2.1.2.2.1.1.1", "i", str(sent[0])],
                                   capture_output=True, preexec_fn=common.agents.die_with_parent())
                if r.returncode == 0:
                    sent[0] += 1

        sender = threading.Thread(target=stream)
        sender.start()
        try:
            deadline = time.monotonic() + 60
            while sent[0] < 20 and time.monotonic() < deadline:
                time.sleep(0.05)
            r = subprocess.run(["logrotate", "--force", "--state",
                                os.path.join(self.work, "state"), conf_path],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            at_rotation = sent[0]
            while sent[0] < at_rotation + 20 and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            stop.set()
            sender.join()
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("%d received" % sent[0], err)

        rotated = os.path.join(log_dir, "trell.log.1")  # delaycompress: not yet compressed
        with open(rotated) as f:
            before = f.read().count(RECORD)
        with open(log) as f:
            after = f.read().count(RECORD)
        self.assertGreater(before, 0)
        self.assertGreater(after, 0)
        self.assertEqual(before + after, sent[0])
        # The new file has the mode the snippet creates it with.
        self.assertEqual(oct(os.stat(log).st_mode & 0o777), oct(0o640))


if __name__ == "__main__":
    unittest.main()
