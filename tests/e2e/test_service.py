"""trell listen as systemd runs it (Type=notify): READY=1 comes once the
sockets are bound, STOPPING=1 when it stops.  The notification socket is
the test's own, as the service manager's would be."""
import errno
import os
import shutil
import signal
import socket
import subprocess
import tempfile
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


if __name__ == "__main__":
    unittest.main()
