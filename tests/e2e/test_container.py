"""The Debian package in a minimal Debian 12 with a real systemd, as an
administrator deploys it: systemd-nspawn boots a debootstrap root
filesystem (minbase: no procps, no mail transfer agent), the package is
installed with apt, and the units run as shipped.  A fresh install leaves
no failed unit and the listener waiting for its communities; reload works
without /bin/kill and logs what it reread; the collection writes the
metrics textfile where Debian's node_exporter reads it, readable by
another user, and its webhook and mail reach a receiver and a relay of
the test's own from inside the unit's sandbox; serve answers as soon as
`systemctl start` returns; purge keeps the store and its timers' stamps go,
and a new install owns the store again.

Skipped with the reason when this machine cannot: no root, no
systemd-nspawn or debootstrap, no Debian mirror.  TRELL_TEST_ROOTFS names
a root filesystem made before (else one is made once under /var/tmp)."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import common
import installed
import test_webhook

ROOTFS = os.environ.get("TRELL_TEST_ROOTFS", "/var/tmp/trell-test-rootfs/bookworm")
CONF = """out = "/var/lib/trell"
log = "/var/log/trell/trell.log"
[collect]
targets = "/etc/trell/targets"
community-file = "/etc/trell/community"
allow-partial = true
timeout = 0.2
retries = 0
metrics-file = "/var/lib/prometheus/node-exporter/trell.prom"
notify-webhook = "%s/hook"
notify-mail = "%s"
mail-to = ["storage@example.org"]
[listen]
addresses = ["udp:127.0.0.1:%d"]
accept-community = "/etc/trell/trap-communities"
"""


def missing_tools():
    if os.geteuid() != 0:
        return "booting a container needs root"
    for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
        if shutil.which(tool) is None:
            return "no %s here (packages systemd-container, debootstrap)" % tool
    return ""


def make_rootfs():
    """ROOTFS, made with debootstrap when missing; "" or why it cannot."""
    if os.path.isdir(os.path.join(ROOTFS, "usr", "lib", "systemd")):
        return ""
    os.makedirs(os.path.dirname(ROOTFS), exist_ok=True)
    part = ROOTFS + ".part"
    shutil.rmtree(part, ignore_errors=True)
    r = subprocess.run(["debootstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus",
                        "bookworm", part], capture_output=True, text=True, timeout=1800)
    if r.returncode != 0:
        shutil.rmtree(part, ignore_errors=True)
        return "debootstrap failed: " + (r.stderr or r.stdout)[-300:]
    os.rename(part, ROOTFS)
    return ""


@unittest.skipIf(missing_tools(), missing_tools())
class ContainerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = make_rootfs()
        if why:
            raise unittest.SkipTest(why)
        cls.work = tempfile.mkdtemp(prefix="trell-container-", dir="/var/tmp")
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["cp", "-a", ROOTFS, cls.root], check=True)
        deb = installed.build_package(cls.work)
        shutil.copy(deb, os.path.join(cls.root, "var", "tmp", "trell.deb"))  # /tmp is a tmpfs there
        cls.boot_log = open(os.path.join(cls.work, "boot.log"), "w")
        # The host's network (no --private-network): the receiver, the
        # relay and serve's port are on its loopback.
        cls.nspawn = subprocess.Popen(
            ["systemd-nspawn", "-D", cls.root, "--boot", "--register=no", "--keep-unit",
             "-M", "trell%d" % os.getpid(), "--console=read-only"],
            stdout=cls.boot_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            preexec_fn=common.agents.die_with_parent(signal.SIGTERM))
        cls.leader = 0
        try:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not cls.leader:
                children = subprocess.run(["pgrep", "-P", str(cls.nspawn.pid)],
                                          capture_output=True, text=True).stdout.split()
                cls.leader = int(children[0]) if children else 0
                time.sleep(0.2)
            if not cls.leader:
                raise unittest.SkipTest("the container did not start")
            state = cls.inside("systemctl", "is-system-running", "--wait", timeout=180)
            if state.stdout.strip() not in ("running", "degraded"):
                raise unittest.SkipTest("systemd in the container: %s" % state.stdout.strip())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.nspawn.poll() is None:
            cls.nspawn.send_signal(signal.SIGTERM)  # nspawn powers the container off
            try:
                cls.nspawn.wait(60)
            except subprocess.TimeoutExpired:
                cls.nspawn.kill()
                cls.nspawn.wait()
        cls.boot_log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def inside(cls, *cmd, timeout=300, stdin=None):
        return subprocess.run(["nsenter", "-t", str(cls.leader), "-a", "env", "-i",
                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"] + list(cmd),
                              capture_output=True, text=True, timeout=timeout, input=stdin)

    def sh(self, script, ok=True):
        r = self.inside("sh", "-c", script)
        if ok:
            self.assertEqual(r.returncode, 0, script + "\n" + r.stdout + r.stderr)
        return r

    def journal(self, unit):
        return self.inside("journalctl", "-u", unit, "--no-pager", "-o", "cat").stdout

    def test_deployed_as_an_administrator_does(self):
        r = self.inside("sh", "-c", "apt-get update && DEBIAN_FRONTEND=noninteractive "
                        "apt-get install -y --no-install-recommends /var/tmp/trell.deb",
                        timeout=900)
        if r.returncode != 0 and any(w in r.stdout + r.stderr for w in (
                "Failed to fetch", "Temporary failure resolving", "Could not resolve")):
            self.skipTest("no Debian mirror for the package's dependencies: " + r.stderr[-300:])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # First contact: nothing failed, and systemctl was executed.
        self.assertNotIn("Could not execute systemctl", r.stdout + r.stderr)
        self.assertEqual(self.sh("systemctl --failed --plain --no-legend").stdout.strip(), "")
        self.assertIn("ConditionResult=no",
                      self.sh("systemctl show -p ConditionResult trell-listen.service").stdout)
        self.assertFalse(os.path.exists(os.path.join(self.root, "bin", "kill")),
                         "the minimal system has no procps")

        # The administrator's files, as the README has them made.
        port = common.agents.free_udp_port()
        receiver = test_webhook.Receiver()
        self.addCleanup(receiver.close)
        relay = test_webhook.Relay()
        self.addCleanup(relay.close)
        self.sh("install -o trell -g trell -m 600 /dev/null /etc/trell/trap-communities && "
                "echo public > /etc/trell/trap-communities && "
                "install -o trell -g trell -m 600 /dev/null /etc/trell/community && "
                "echo demo > /etc/trell/community && "
                "echo '127.0.0.1:9 name=gone' > /etc/trell/targets && "
                "install -d -m 0755 /var/lib/prometheus/node-exporter")
        with open(os.path.join(self.root, "etc", "trell", "trell.conf"), "w") as f:
            f.write(CONF % (receiver.url, relay.url, port))

        # The listener starts now, and reloads without /bin/kill.
        self.sh("systemctl start trell-listen.service")
        self.sh("systemctl reload trell-listen.service")
        deadline = time.monotonic() + 60
        line = "trell listen: reloaded /etc/trell/trap-communities: 1 community, unchanged"
        while time.monotonic() < deadline and line not in self.journal("trell-listen.service"):
            time.sleep(0.2)
        self.assertIn(line, self.journal("trell-listen.service"))

        # The collection as the timer runs it: its one target is gone.
        self.sh("systemctl start trell-collect.service", ok=False)
        journal = self.journal("trell-collect.service")
        self.assertNotIn("--notify-webhook:", journal)
        self.assertNotIn("--notify-mail:", journal)
        prom = os.path.join(self.root, "var/lib/prometheus/node-exporter/trell.prom")
        self.assertTrue(os.path.exists(prom), journal)
        self.assertEqual(os.stat(prom).st_mode & 0o777, 0o644, journal)
        seen = self.sh("runuser -u nobody -- cat /var/lib/prometheus/node-exporter/trell.prom")
        self.assertIn('trell_collect_up{target="gone"', seen.stdout)
        (event,) = receiver.bodies()
        self.assertEqual((event["event"], event["target"]), ("failure", "gone"))
        (mail,) = relay.messages
        self.assertEqual(mail[1], ["<storage@example.org>"])
        self.assertIn("Subject: trell: gone failed: ", mail[2])

        # Its only target failed: the run failed (allow-partial needs one
        # success), the one failed unit.
        self.assertEqual(self.sh("systemctl --failed --plain --no-legend").stdout.split()[:1],
                         ["trell-collect.service"])
        self.sh("systemctl reset-failed trell-collect.service")

        # serve answers once systemctl start returns (on the unit's port,
        # 8162 of the shared loopback, unless something here holds it).
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            free = probe.connect_ex(("127.0.0.1", 8162)) != 0
        if free:
            self.sh("systemctl start trell-serve.service")
            with socket.create_connection(("127.0.0.1", 8162), timeout=30) as c:
                c.sendall(b"GET / HTTP/1.0\r\n\r\n")
                self.assertTrue(c.recv(64).startswith(b"HTTP/1."))
            self.sh("systemctl stop trell-serve.service")
        else:
            print("port 8162 is taken here: trell-serve.service not tried")

        # Purge keeps the store, the stamps go; installed again, it is the
        # new user's.
        self.sh("touch /var/lib/systemd/timers/stamp-trell-collect.timer")
        r = self.sh("dpkg --purge trell")
        self.assertIn("trell: purge kept the store /var/lib/trell", r.stdout + r.stderr)
        self.assertFalse(os.path.exists(os.path.join(
            self.root, "var/lib/systemd/timers/stamp-trell-collect.timer")))
        self.sh("dpkg -i /var/tmp/trell.deb")
        owners = self.sh("find /var/lib/trell /etc/trell/community ! -user trell").stdout
        self.assertEqual(owners.strip(), "")
        self.assertEqual(self.sh("systemctl --failed --plain --no-legend").stdout.strip(), "")


if __name__ == "__main__":
    unittest.main()
