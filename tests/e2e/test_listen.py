"""trell listen end to end: net-snmp's snmptrap and snmpinform, and our own
burst sender, against the real receiver on loopback."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import common

SENDER = os.path.join(common.BUILD, "trap_sender")
LINK = ".1.3.6.1.2.1.2.2.1"


class Listener:
    """A running `trell listen` on a free loopback port."""

    def __init__(self, *args, host="127.0.0.1", communities=("public",)):
        self.work = tempfile.mkdtemp(prefix="trell-listen-")
        self.out = os.path.join(self.work, "out")
        self.log_path = os.path.join(self.work, "log")
        accept = os.path.join(self.work, "accept")
        with open(accept, "w") as f:
            f.write("\n".join(communities) + "\n")
        self.port = common.agents.free_udp_port(host)
        self.host = host
        self.proc = subprocess.Popen(
            [common.TRELL, "--out", self.out, "--log", self.log_path, "listen", "--bind", host,
             "--port", str(self.port), "--accept-community", accept] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        assert "listening on" in line, line

    @property
    def peer(self):
        if ":" in self.host:
            return "udp6:[%s]:%d" % (self.host, self.port)
        return "%s:%d" % (self.host, self.port)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=60)
        self.paths = [p for p in out.splitlines() if p]
        self.summary = err.strip().splitlines()[-1]
        with open(self.log_path) as f:
            self.log = f.read()
        self.code = self.proc.returncode
        return self

    def counts(self):
        m = re.search(r"(\d+) received, (\d+) handed to the module, (\d+) documents committed, "
                      r"(\d+) rejected, (\d+) malformed, (\d+) dropped", self.summary)
        keys = ("received", "handed", "committed", "rejected", "malformed", "dropped")
        return dict(zip(keys, map(int, m.groups())))


def snmptrap(peer, *args, community="public", version="2c"):
    subprocess.run(["snmptrap", "-v", version, "-c", community, peer] + list(args), check=True)


def documents(listener):
    return common.read_documents(listener.paths)


def by_name(docs):
    out = {}
    for text in docs.values():
        out.setdefault(re.search(r'trapName="(\w+)"', text).group(1), []).append(text)
    return out


class ListenTest(unittest.TestCase):
    def test_traps_of_every_kind(self):
        lst = Listener()
        p = lst.peer
        snmptrap(p, "", ".1.3.6.1.6.3.1.1.5.3", LINK + ".1.7", "i", "7", LINK + ".7.7", "i", "1",
                 LINK + ".8.7", "i", "2", ".1.3.6.1.4.1.9.9.289.1.1.2.1.7.7", "i", "5")
        snmptrap(p, "", ".1.3.6.1.6.3.1.1.5.4", LINK + ".1.8", "i", "8",
                 ".1.3.6.1.6.3.18.1.3.0", "a", "192.168.1.20")
        snmptrap(p, ".1.3.6.1.3.94", "10.1.1.1", "6", "1", "", ".1.3.6.1.3.94.1.6.1.6.42", "i",
                 "3", ".1.3.6.1.3.94.1.6.1.5.42", "s", 'a&b<"c">', version="1")
        snmptrap(p, ".1.3.6.1.4.1.8072", "10.0.0.9", "2", "0", "", LINK + ".1.3", "i", "3",
                 version="1")
        snmptrap(p, "", ".1.3.6.1.6.3.1.1.5.1")
        snmptrap(p, "", ".1.3.6.1.4.1.99999.0.1")  # unknown: no document
        r = subprocess.run(["snmpinform", "-v2c", "-c", "public", "-t", "3", "-r", "0", p, "",
                            ".1.3.6.1.6.3.1.1.5.2"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)  # acknowledged
        snmptrap(p, "", ".1.3.6.1.6.3.1.1.5.1", community="intruder")
        def tlv(tag, value):
            return bytes([tag, len(value)]) + value
        empty_trap = tlv(0xA7, tlv(2, b"\x01") + tlv(2, b"\x00") + tlv(2, b"\x00") + tlv(0x30, b""))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"not snmp at all", ("127.0.0.1", lst.port))
            # Truncated BER, and a well-formed message of another version.
            s.sendto(bytes.fromhex("302902010104067075626c6963a71c"), ("127.0.0.1", lst.port))
            s.sendto(tlv(0x30, tlv(2, b"\x03") + tlv(4, b"public") + empty_trap),
                     ("127.0.0.1", lst.port))
        time.sleep(0.5)
        lst.stop()
        self.assertEqual(lst.code, 0)
        self.assertEqual(lst.counts(), {"received": 11, "handed": 7, "committed": 6,
                                        "rejected": 1, "malformed": 3, "dropped": 0},
                         lst.summary)
        docs = documents(lst)
        for path in docs:
            self.assertTrue(common.well_formed(path), path)
        named = by_name(docs)
        self.assertEqual(sorted(named), ["coldStart", "connUnitStatusChange", "linkDown",
                                         "linkUp", "warmStart"])
        self.assertEqual(len(named["linkDown"]), 2)
        v2_down = [d for d in named["linkDown"] if 'trapLen="4"' in d][0]
        self.assertIn('<QOR_SW ipaddress="127.0.0.1" community="******" wwn="unknown" >', v2_down)
        self.assertIn('genericTrap="2" specificTrap="0"', v2_down)
        self.assertIn('fcIfOperStatusCause="5"', v2_down)
        v1_down = [d for d in named["linkDown"] if 'trapLen="1"' in d][0]
        self.assertIn('ipaddress="10.0.0.9"', v1_down)
        self.assertIn('ipaddress="192.168.1.20"', named["linkUp"][0])
        self.assertIn('genericTrap="3"', named["linkUp"][0])
        # snmpTrapAddress.0 is a binding like any other after the first two.
        self.assertIn('type="IpAddress" ifAdminStatus="192.168.1.20"', named["linkUp"][0])
        conn = named["connUnitStatusChange"][0]
        self.assertIn('genericTrap="6" specificTrap="1"', conn)
        self.assertIn('connUnitState="a&#38;b&#60;&#34;c&#34;&#62;"', conn)
        self.assertIn('<TRAP_PARAMETER type="special" ifIndex="42" />', conn)
        self.assertIn("rejected a trap from 127.0.0.1: community not accepted", lst.log)
        self.assertIn("dropped a datagram of 15 octets", lst.log)
        self.assertIn("SNMP version 3 is not accepted", lst.log)
        blob = lst.log + "".join(docs.values()) + lst.summary
        self.assertNotIn("public", blob)
        self.assertNotIn("intruder", blob)

    def test_ipv6(self):
        lst = Listener(host="::1")
        snmptrap(lst.peer, "", ".1.3.6.1.6.3.1.1.5.1")
        time.sleep(0.3)
        lst.stop()
        self.assertEqual(lst.counts()["committed"], 1, lst.summary)
        text = list(documents(lst).values())[0]
        self.assertIn('ipaddress="unknown"', text)  # 16 source octets give no address text

    def test_refuses_to_start_without_a_community_rule(self):
        r = subprocess.run([common.TRELL, "listen", "--port", "1"], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--accept-community", r.stderr)

    def test_stop_after_count_and_duration(self):
        lst = Listener("--count", "2")
        for _ in range(2):
            snmptrap(lst.peer, "", ".1.3.6.1.6.3.1.1.5.1")
        out, err = lst.proc.communicate(timeout=30)
        self.assertEqual(lst.proc.returncode, 0)
        self.assertIn("2 handed to the module, 2 documents committed", err)
        start = time.monotonic()
        lst = Listener("--duration", "1")
        lst.proc.communicate(timeout=30)
        self.assertLess(time.monotonic() - start, 5)

    def test_a_burst_loses_nothing_or_says_why(self):
        lst = Listener("--queue", "100000")
        sent = 5000
        r = subprocess.run([SENDER, lst.peer, str(sent)], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        # A graceful stop right after the burst still handles what arrived.
        lst.stop()
        c = lst.counts()
        print("burst: %s; %s" % (r.stdout.strip(), lst.summary))
        self.assertEqual(c["handed"] + c["dropped"], sent, lst.summary)
        self.assertEqual(c["committed"], c["handed"])
        self.assertEqual(len(lst.paths), c["committed"])
        self.assertEqual(len(os.listdir(lst.out)), c["committed"])


if __name__ == "__main__":
    unittest.main()
