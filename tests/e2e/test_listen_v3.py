"""trell listen over SNMPv3 end to end: net-snmp's snmptrap -v 3 and
snmpinform -v 3 against the real receiver on loopback, beside v2c on the
same socket."""
import json
import os
import re
import socket
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.request

import common
from test_listen import LINK, REFUSING_MODULE, Listener

SENDER_ENGINE = "0x8000000001020304"  # the engine ID snmptrap sends traps from

# (name, createUser's words after the name, passphrases in them)
USERS = [
    ("trapauth", "SHA trapauth-pass", ["trapauth-pass"]),
    ("trappriv", "SHA-256 trappriv-auth AES trappriv-priv", ["trappriv-auth", "trappriv-priv"]),
    ("trapnokey", "", []),
    ("informauth", "SHA informauth-pass", ["informauth-pass"]),
    ("informpriv", "SHA-256 informpriv-auth AES informpriv-priv",
     ["informpriv-auth", "informpriv-priv"]),
]
# Traps come from the sender's engine, informs go to the receiver's.
TRAP_USERS = ("trapauth", "trappriv", "trapnokey")
PASSPHRASES = [p for _, _, ps in USERS for p in ps]

REASONS = ("unknown user", "wrong digest", "outside the time window", "undecryptable",
           "unknown engine ID", "unsupported security level")
LABELS = ("unknown_user", "wrong_digest", "time_window", "undecryptable", "unknown_engine_id",
          "security_level")


def users_file(work, lines=None, mode=0o600):
    path = os.path.join(work, "users")
    if lines is None:
        lines = ["# SNMPv3 users, as in snmptrapd.conf", ""]
        for name, words, _ in USERS:
            engine = "-e %s " % SENDER_ENGINE if name in TRAP_USERS else ""
            lines.append(("createUser %s%s %s" % (engine, name, words)).rstrip())
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, mode)
    return path


def sender_env(work):
    """net-snmp's tools with a state and configuration of their own."""
    state = os.path.join(work, "sender")
    os.makedirs(state, exist_ok=True)
    return dict(os.environ, SNMP_PERSISTENT_DIR=state, SNMPCONFPATH=state, MIBS="",
                MIBDIRS=state)


def v3_args(user, level, auth=None, auth_pass=None, priv=None, priv_pass=None):
    args = ["-v", "3", "-u", user, "-l", level]
    if auth:
        args += ["-a", auth, "-A", auth_pass]
    if priv:
        args += ["-x", priv, "-X", priv_pass]
    return args


class V3Listener(Listener):
    """trell listen with --users (and the community "public" for v2c) on a
    free loopback port; its engine ID and boots from its start line."""

    def __init__(self, *args, users=None, module=None, work=None, out=None):
        self.users_work = work or tempfile.mkdtemp(prefix="trell-users-")
        self.users = users or users_file(self.users_work)
        self.work = tempfile.mkdtemp(prefix="trell-listen-")
        self.out = out or os.path.join(self.work, "out")
        self.log_path = os.path.join(self.work, "log")
        accept = common.community_file(self.work, "public")
        self.host = "127.0.0.1"
        self.port = common.agents.free_udp_port(self.host)
        # It dies with the test, whatever way the test ends.
        self.proc = subprocess.Popen(
            [common.TRELL] + (["--module", module] if module else []) +
            ["--out", self.out, "--log", self.log_path, "listen", "--bind", self.host,
             "--port", str(self.port), "--accept-community", accept, "--users", self.users] +
            list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=common.agents.die_with_parent())
        line = self.proc.stderr.readline()
        assert "listening on" in line, line
        line = self.proc.stderr.readline()
        m = re.match(r"trell: SNMPv3 engine ID 0x([0-9a-f]+), boots (\d+), (\d+) users from ",
                     line)
        assert m, line
        self.engine_id, self.boots, self.user_count = m.group(1), int(m.group(2)), int(m.group(3))

    def usm_counts(self):
        """The SNMPv3 line before the summary: {reason: count, "discoveries": n}."""
        line = [l for l in self.stderr.splitlines() if "trell: listen: SNMPv3: " in l][-1]
        out = {"discoveries": int(re.search(r"(\d+) engine ID discoveries", line).group(1))}
        for reason in REASONS:
            out[reason] = int(re.search(r"(\d+) %s" % reason, line).group(1))
        return out


def trap_log(out):
    path = os.path.join(out, "traps.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(l) for l in f if l.strip()]


def wait_for_lines(out, count, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        lines = trap_log(out)
        if len(lines) >= count:
            return lines
        time.sleep(0.02)
    raise AssertionError("%d trap log lines in %s, not %d" % (len(trap_log(out)), out, count))


def read(out, name):
    with open(os.path.join(out, name), "rb") as f:
        return f.read()


class ListenV3Test(unittest.TestCase):
    def listener(self, *args, **kwargs):
        lst = V3Listener(*args, **kwargs)
        self.addCleanup(lst.kill)
        return lst

    def send(self, lst, command, args, trap_oid, bindings, check=True):
        cmd = [command] + args + ["-t", "3", "-r", "0", lst.peer, "4242", trap_oid] + bindings
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60,
                           env=sender_env(lst.users_work))
        if check:
            self.assertEqual(r.returncode, 0, "%s: %s" % (" ".join(cmd), r.stderr))
        return r

    def test_v3_documents_are_the_v2c_ones(self):
        # (case, command, SNMPv3 arguments, trap OID, bindings): each trap
        # is sent as v2c with community "public", then over SNMPv3.
        down = ".1.3.6.1.6.3.1.1.5.3"
        up = ".1.3.6.1.6.3.1.1.5.4"
        trap = ["-e", SENDER_ENGINE]
        cases = [
            ("trap authNoPriv SHA", "snmptrap",
             trap + v3_args("trapauth", "authNoPriv", "SHA", "trapauth-pass"), down,
             [LINK + ".1.7", "i", "7", LINK + ".7.7", "i", "1", LINK + ".8.7", "i", "2"]),
            ("trap authPriv SHA-256/AES", "snmptrap",
             trap + v3_args("trappriv", "authPriv", "SHA-256", "trappriv-auth", "AES",
                            "trappriv-priv"), up,
             [LINK + ".1.8", "i", "8", ".1.3.6.1.6.3.18.1.3.0", "a", "192.168.1.20"]),
            ("trap noAuthNoPriv from a user without a key", "snmptrap",
             trap + v3_args("trapnokey", "noAuthNoPriv"), down, [LINK + ".1.9", "i", "9"]),
            ("inform authNoPriv SHA", "snmpinform",
             v3_args("informauth", "authNoPriv", "SHA", "informauth-pass"), up,
             [LINK + ".1.3", "i", "3"]),
            ("inform authPriv SHA-256/AES", "snmpinform",
             v3_args("informpriv", "authPriv", "SHA-256", "informpriv-auth", "AES",
                     "informpriv-priv"), down,
             [LINK + ".1.4", "i", "4", LINK + ".7.4", "i", "2"]),
        ]
        lst = self.listener()
        lines = 0
        for case, command, args, trap_oid, bindings in cases:
            with self.subTest(case=case):
                v2c_command = "snmpinform" if command == "snmpinform" else "snmptrap"
                self.send(lst, v2c_command, ["-v", "2c", "-c", "public"], trap_oid, bindings)
                v2c = wait_for_lines(lst.out, lines + 1)[lines]
                self.send(lst, command, args, trap_oid, bindings)
                if command == "snmpinform":
                    # Acknowledged: its line and its document are there already.
                    lines_now = trap_log(lst.out)
                    self.assertEqual(len(lines_now), lines + 2, case)
                    self.assertTrue(os.path.exists(os.path.join(lst.out,
                                                                lines_now[-1]["document"])))
                v3 = wait_for_lines(lst.out, lines + 2)[lines + 1]
                lines += 2
                user = args[args.index("-u") + 1]
                # The same document, but for the masked community: the
                # security name's length, not the community's.
                expected = read(lst.out, v2c["document"]).replace(
                    b'community="******"', b'community="' + b"*" * len(user) + b'"')
                self.assertEqual(read(lst.out, v3["document"]), expected, case)
                self.assertEqual(v3["version"], "3", case)
                self.assertEqual(v2c["version"], "2c", case)
                self.assertEqual(v3["community"], "*" * len(user), case)
                # trell show names the field for what it is: the user.
                shown = subprocess.run([common.TRELL, "show", os.path.join(
                    lst.out, "traps.jsonl") + ":%d" % lines], capture_output=True, text=True)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                # The rows before the blank line and the bindings.
                head = shown.stdout.split("\n\n")[0].splitlines()
                rows = dict(line.split(None, 1) for line in head if line.strip())
                self.assertEqual(rows.get("user"), "*" * len(user), shown.stdout)
                self.assertNotIn("community", rows, shown.stdout)
                for key in ("sender", "trap_oid", "uptime", "bindings"):
                    self.assertEqual(v3[key], v2c[key], (case, key))
        lst.stop()
        self.assertEqual(lst.code, 0, lst.stderr)
        c = lst.all_counts()
        self.assertEqual((c["handed"], c["rejected"], c["malformed"], c["informs"]),
                         (10, 0, 0, 4), lst.summary)
        self.assertEqual(lst.usm_counts()["discoveries"], 2, lst.stderr)
        # No passphrase anywhere the listener writes, nor a user's name.
        written = lst.log + lst.stderr
        for root, _, files in os.walk(lst.out):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    written += f.read().decode("utf-8", "replace")
        for secret in PASSPHRASES + [name for name, _, _ in USERS]:
            self.assertNotIn(secret, written, secret)

    def test_rejections_each_counted_under_their_reason(self):
        # (case, command, arguments, reason); one listener each, so that
        # nothing but the case is counted.
        trap = ["-e", SENDER_ENGINE]
        cases = [
            ("wrong authentication passphrase", "snmptrap",
             trap + v3_args("trapauth", "authNoPriv", "SHA", "not-the-pass"), "wrong digest"),
            ("unknown user", "snmptrap",
             trap + v3_args("nobody", "authNoPriv", "SHA", "trapauth-pass"), "unknown user"),
            ("unknown user of an inform", "snmpinform",
             v3_args("nobody", "authNoPriv", "SHA", "trapauth-pass"), "unknown user"),
            ("wrong privacy passphrase", "snmptrap",
             trap + v3_args("trappriv", "authPriv", "SHA-256", "trappriv-auth", "AES",
                            "not-the-priv"), "undecryptable"),
            ("wrong passphrase of an inform", "snmpinform",
             v3_args("informauth", "authNoPriv", "SHA", "not-the-pass"), "wrong digest"),
            ("authPriv from a user without privacy", "snmptrap",
             trap + v3_args("trapauth", "authPriv", "SHA", "trapauth-pass", "AES",
                            "trapauth-pass"), "unsupported security level"),
            ("noAuthNoPriv from a user with a key", "snmptrap",
             trap + v3_args("trapauth", "noAuthNoPriv"), "unsupported security level"),
            ("inform to another engine ID", "snmpinform",
             ["-e", "0x800000000909090909"] +
             v3_args("informauth", "authNoPriv", "SHA", "informauth-pass"), "unknown engine ID"),
            ("boots gone back", "snmptrap",
             trap + ["-Z", "4,1000"] + v3_args("trapauth", "authNoPriv", "SHA", "trapauth-pass"),
             "outside the time window"),
        ]
        for case, command, args, reason in cases:
            with self.subTest(case=case):
                lst = self.listener()
                if reason == "outside the time window":
                    # The sender's engine was seen at boot 5: boot 4 is stale.
                    self.send(lst, "snmptrap", trap + ["-Z", "5,1000"] +
                              v3_args("trapauth", "authNoPriv", "SHA", "trapauth-pass"),
                              ".1.3.6.1.6.3.1.1.5.3", [])
                    wait_for_lines(lst.out, 1)
                r = self.send(lst, command, args, ".1.3.6.1.6.3.1.1.5.3", [], check=False)
                if command == "snmpinform":
                    self.assertNotEqual(r.returncode, 0, case)
                time.sleep(0.3)
                lst.stop()
                self.assertEqual(lst.code, 0, lst.stderr)
                counts = lst.usm_counts()
                expected = {k: 0 for k in REASONS}
                expected[reason] = 1
                self.assertEqual({k: counts[k] for k in REASONS}, expected, case)
                kept = 1 if reason == "outside the time window" else 0
                self.assertEqual((lst.all_counts()["rejected"], lst.all_counts()["handed"]),
                                 (1, kept), case)
                self.assertEqual(len(trap_log(lst.out)), kept, case)
                self.assertIn("trell listen: rejected an SNMPv3 message from 127.0.0.1: " + reason,
                              lst.log, case)
                # A warning on standard error too: the journal shows it.
                self.assertIn("trell listen: rejected an SNMPv3 message from 127.0.0.1: " +
                              reason + "\n", lst.stderr, case)
                for secret in PASSPHRASES + ["not-the-pass", "not-the-priv", "nobody"]:
                    self.assertNotIn(secret, lst.log + lst.stderr, (case, secret))

    def test_metrics_name_each_reason(self):
        port = common.agents.free_udp_port()
        lst = self.listener("--metrics", "127.0.0.1:%d" % port)
        self.send(lst, "snmptrap", ["-e", SENDER_ENGINE] +
                  v3_args("trapauth", "authNoPriv", "SHA", "not-the-pass"),
                  ".1.3.6.1.6.3.1.1.5.3", [])
        self.send(lst, "snmpinform", v3_args("informauth", "authNoPriv", "SHA", "informauth-pass"),
                  ".1.3.6.1.6.3.1.1.5.3", [])
        url = "http://127.0.0.1:%d/metrics" % port
        deadline = time.time() + 60
        while True:
            text = urllib.request.urlopen(url, timeout=5).read().decode()
            # Both sends told: the rejection and the inform's discovery.
            if ('trell_listen_traps_rejected_total{reason="wrong_digest"} 1' in text and
                    "trell_listen_engine_discoveries_total 1" in text) or \
                    time.time() > deadline:
                break
            time.sleep(0.1)
        lst.stop()
        for label in LABELS:
            with self.subTest(label=label):
                want = 1 if label == "wrong_digest" else 0
                self.assertIn('trell_listen_traps_rejected_total{reason="%s"} %d' % (label, want),
                              text)
        self.assertIn('trell_listen_traps_rejected_total{reason="community"} 0', text)
        self.assertIn("trell_listen_engine_discoveries_total 1", text)

    def test_the_engine_id_stays_across_restarts(self):
        work = tempfile.mkdtemp(prefix="trell-users-")
        first = self.listener(work=work)
        first.stop()
        engine = os.path.join(first.out, "snmp-engine")
        self.assertEqual(stat.S_IMODE(os.stat(engine).st_mode), 0o600)
        # The same store again: same ID, one boot more; informs find it.
        second = self.listener(work=work, out=first.out)
        self.assertEqual((second.engine_id, second.boots), (first.engine_id, first.boots + 1))
        self.send(second, "snmpinform",
                  v3_args("informauth", "authNoPriv", "SHA", "informauth-pass"),
                  ".1.3.6.1.6.3.1.1.5.4", [LINK + ".1.3", "i", "3"])
        # A sender that kept the ID (snmptrap -e of the engine) is answered too.
        self.send(second, "snmpinform", ["-e", "0x" + first.engine_id] +
                  v3_args("informpriv", "authPriv", "SHA-256", "informpriv-auth", "AES",
                          "informpriv-priv"), ".1.3.6.1.6.3.1.1.5.4", [LINK + ".1.3", "i", "3"])
        second.stop()
        self.assertEqual(second.all_counts()["informs"], 2, second.summary)
        with open(engine) as f:
            self.assertIn("engine-id %s\nengine-boots %d\n" % (first.engine_id, first.boots + 1),
                          f.read())

    def test_an_inform_refused_by_the_module_is_not_acknowledged(self):
        lst = self.listener(module=REFUSING_MODULE)
        r = self.send(lst, "snmpinform",
                      v3_args("informpriv", "authPriv", "SHA-256", "informpriv-auth", "AES",
                              "informpriv-priv"), ".1.3.6.1.4.1.99999.0.666", [], check=False)
        self.assertNotEqual(r.returncode, 0, r.stderr)
        self.send(lst, "snmpinform",
                  v3_args("informpriv", "authPriv", "SHA-256", "informpriv-auth", "AES",
                          "informpriv-priv"), ".1.3.6.1.4.1.99999.0.665", [])
        lst.stop()
        c = lst.all_counts()
        self.assertEqual((c["informs"], c["unacknowledged"]), (1, 1), lst.summary)

    def test_made_up_engine_ids_leave_memory_flat(self):
        # net-snmp keeps a clock for every engine a trap names; one of no
        # user must not stay, or a stream of made-up IDs grows the process.
        lst = self.listener()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.settimeout(10)
            subprocess.run(["snmptrap", "-e", SENDER_ENGINE] +
                           v3_args("trapauth", "authNoPriv", "SHA", "trapauth-pass") +
                           ["127.0.0.1:%d" % s.getsockname()[1], "1", ".1.3.6.1.6.3.1.1.5.3"],
                           check=True, env=sender_env(lst.users_work), capture_output=True)
            datagram = s.recv(65536)
        at = datagram.find(bytes.fromhex(SENDER_ENGINE[2:]))
        self.assertGreater(at, 0)

        def rss_kb():
            with open("/proc/%d/status" % lst.proc.pid) as f:
                return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))

        def flood(count):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
                for n in range(count):
                    made_up = datagram[:at] + os.urandom(8) + datagram[at + 8:]
                    out.sendto(made_up, ("127.0.0.1", lst.port))
                    if n % 1000 == 999:
                        time.sleep(0.01)
            time.sleep(1)
        flood(30000)
        warm = rss_kb()
        flood(30000)
        grown = rss_kb() - warm
        lst.stop()
        c = lst.all_counts()
        self.assertEqual(c["received"], 60000 - c["kernel_dropped"], lst.summary)
        self.assertEqual(lst.usm_counts()["unknown user"], c["received"], lst.stderr)
        # Kept, 30000 clocks take some 10 MB; not kept, the heap stays.
        self.assertLess(grown, 4096, "%d kB more after 30000 more engine IDs" % grown)

    def test_a_bad_users_file_is_one_line_and_exit_2(self):
        # (case, the file's lines, mode, the line after "trell: listen: FILE")
        cases = [
            ("group readable", ["createUser u1 SHA passphrase1"], 0o640,
             r" is readable by (its group|others); chmod 600 {path}"),
            ("unknown authentication protocol", ["createUser u1 SHA-999 passphrase1"], 0o600,
             r":1: unknown authentication protocol \(MD5, SHA, SHA-224, SHA-256, SHA-384 or "
             r"SHA-512\)"),
            ("short passphrase", ["# users", "createUser u1 SHA short"], 0o600,
             r":2: the authentication passphrase must be at least 8 characters long"),
            ("unknown privacy protocol", ["createUser u1 SHA passphrase1 AES-999 passphrase2"],
             0o600, r":1: unknown privacy protocol \(DES, AES, AES-192 or AES-256\)"),
            ("short privacy passphrase", ["createUser u1 SHA passphrase1 AES tiny"], 0o600,
             r":1: the privacy passphrase must be at least 8 characters long"),
            ("bad engine ID", ["createUser -e 0xZZ u1 SHA passphrase1"], 0o600,
             r":1: -e needs an engine ID of 5 to 32 octets in hexadecimal"),
            ("no passphrase", ["createUser u1 SHA"], 0o600, r":1: no authentication passphrase"),
            ("another directive", ["authUser log u1"], 0o600,
             r":1: only createUser lines are taken"),
            ("twice", ["createUser u1 SHA passphrase1", "createUser u1 MD5 passphrase2"], 0o600,
             r":2: user u1 given twice for the same engine ID"),
            ("no user", ["# nobody"], 0o600, r" lists no user"),
        ]
        for case, lines, mode, why in cases:
            with self.subTest(case=case):
                work = tempfile.mkdtemp(prefix="trell-users-")
                path = users_file(work, lines, mode)
                r = subprocess.run([common.TRELL, "--out", os.path.join(work, "out"), "listen",
                                    "--port", str(common.agents.free_udp_port()), "--users",
                                    path], capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2, (case, r.stderr))
                self.assertEqual(len(r.stderr.splitlines()), 1, (case, r.stderr))
                self.assertRegex(r.stderr.strip(),
                                 r"^trell: listen: (users file )?" + re.escape(path) +
                                 why.replace("{path}", re.escape(path)) + "$")
                for secret in ("passphrase1", "passphrase2", "short", "tiny"):
                    self.assertNotIn(secret, r.stderr.replace(case, ""), case)


if __name__ == "__main__":
    unittest.main()
