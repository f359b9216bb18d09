#!/usr/bin/env python3
"""Writes the kept seed corpora of the fuzz targets: python3 fuzz/make_seeds.py

The trap datagrams are sent by net-snmp's snmptrap and snmpinform to a socket
of this script on a free loopback port."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# The order of the value types in fuzz_agent.cc and fuzz_value_text.cc.
INTEGER, BITS, OCTETS, NULL, OID, SEQUENCE, IPADDRESS, COUNTER32, GAUGE32, \
    TIMETICKS, OPAQUE, COUNTER64, UNSIGNED32, NOSUCHOBJECT, NOSUCHINSTANCE, ENDOFMIBVIEW = range(16)

TABLES = 16
# Index columns of the catalogued tables, in catalogue order.
INDEX_COUNTS = [2, 2, 2, 2, 2, 1, 2, 3, 1, 2, 2, 2, 2, 2, 2, 2]


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def numbers(values):
    return bytes([len(values)] + list(values))


def small(n, kind=INTEGER):
    return bytes([kind, n])


def octets(data, kind=OCTETS):
    return bytes([kind, len(data)]) + data


def status(n):
    return bytes([2 * TABLES]) + small(n)


def model(box, slot, code):
    return bytes([2 * TABLES + 8]) + numbers([box, slot]) + small(code)


def cell(table, column, instance, value):
    return bytes([table, column]) + numbers(instance) + value


def rows(box, columns=6, special=None):
    out = b""
    for t in range(TABLES):
        instance = [box] + [1] * (INDEX_COUNTS[t] - 1)
        for c in range(columns):
            value = small(c + 1)
            if special and (t, c) in special:
                value = special[(t, c)]
            out += cell(t, c, instance, value)
    return out


def agent_seeds():
    none = b"\x00\x00\x00\x00\x00"
    write("fuzz_agent", "array", none + status(2) + model(1, 1, 9) + rows(1, special={
        (2, 10): octets(b"vol \"1\" & <data>'s"), (4, 0): octets(b"A\xef\xbf\xbeB"),
        (4, 1): octets(b"\xef\xbf\xbf"), (8, 2): octets(b"\xff\x01 bad")}))
    types = b"".join(cell(0, c, [1, 1], bytes([k]) + (b"\x05" if k not in (OCTETS, BITS, OPAQUE,
                                                                          IPADDRESS, OID, COUNTER64)
                                                      else b"\x04abcd"))
                     for c, k in enumerate(range(16)))
    write("fuzz_agent", "types", none + status(2) + model(1, 1, 3) + types)
    faults = b"\x01\x00\x05" + b"\x01\x00\x07" + b"\x01\x00\x09" + bytes([2 * TABLES]) + \
        b"\x00" + b"\x01\x00\x03"
    write("fuzz_agent", "second-open-fails", b"\x00\x00\x00\x01\x02\x00" + status(2) +
          model(1, 1, 9) + rows(1, 2))
    write("fuzz_agent", "faults", faults + status(2) + model(1, 1, 9) + rows(1))
    write("fuzz_agent", "two-boxes-with-holes",
          none + status(3) + model(1, 1, 9) + model(2, 1, 3) + rows(1, 3) + rows(2, 2))
    write("fuzz_agent", "no-controller", none + status(2) + rows(1, 2))


def parameter_seeds():
    write("fuzz_parameters", "plain", b"address=10.0.0.5\nread_community=secret")
    write("fuzz_parameters", "equals", b"read_community=ab=cd\naddress==10.0.0.5=x")
    write("fuzz_parameters", "ipv6", b"address=udp6:[::1]:1161\nread_community=c")
    write("fuzz_parameters", "odd-octets",
          b"address=h\x01\xff&<\"\nread_community=\xef\xbf\xbe\nread_communityX=q")
    write("fuzz_parameters", "names", b"Address=1\naddress_2=10.0.0.5\nread_community\nxyz")


def value_seeds():
    write("fuzz_value_text", "text", bytes([OCTETS]) + b"plain text")
    write("fuzz_value_text", "fffe", bytes([OCTETS]) + b"A\xef\xbf\xbeB")
    write("fuzz_value_text", "ffff", bytes([OPAQUE]) + b"\xef\xbf\xbf")
    write("fuzz_value_text", "utf8", bytes([OCTETS]) + "Grün €𝄞".encode())
    write("fuzz_value_text", "controls", bytes([BITS]) + b"a\tb\nc\rd\x01\x7f\xc2\x85")
    write("fuzz_value_text", "markup", bytes([OCTETS]) + b"a&b<c>\"d\"'e")
    write("fuzz_value_text", "integer", bytes([INTEGER]) + struct.pack("<i", -42))
    write("fuzz_value_text", "oid", bytes([OID]) + struct.pack("<6I", 1, 3, 6, 1, 4, 1))
    write("fuzz_value_text", "ip", bytes([IPADDRESS]) + b"\x0a\x01\x02\x03")
    write("fuzz_value_text", "counter64", bytes([COUNTER64]) + struct.pack("<II", 5, 7))


def index_seeds():
    good = (b'{"path":"QOR-127.0.0.1_161-QOR1-20261222T113037.123Z-7-1.xml","kind":"QOR",'
            b'"agent":"127.0.0.1:161","name":"array7","tag":"QOR1",'
            b'"collected_at":"2026-12-22T11:30:37.123Z","duration":1.25,"version":"3.3.0.0",'
            b'"bytes":48211,"sha256":"' + b"ab" * 32 + b'","incomplete":false}\n')
    write("fuzz_index", "two-lines", good + good.replace(b"QOR1", b"QOR2"))
    write("fuzz_index", "cut-short", good + good[:70])
    write("fuzz_index", "wrong-types", good + b'{"path": 1}\n{"path":"a.xml","bytes":"12"}\n'
          b'{"path":"a.xml","incomplete":1,"duration":"x"}\n[1,2]\n"text"\nnot json\n' + good)
    write("fuzz_index", "outside", b'{"path":"../../etc/passwd"}\n{"path":".hidden"}\n'
          b'{"path":"/abs.xml"}\n{"path":"a\\u0000b.xml"}\n')
    write("fuzz_index", "odd-values", b'{"path":"a.xml","bytes":18446744073709551615,'
          b'"duration":-1e308,"tag":null,"agent":"\\ud83d\\ude00 \xc3\xa9"}\n\n\n'
          b'{"path":"b.xml","bytes":18446744073709551616}\n{"path":"c\xff.xml"}\n')


def trap_seeds():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(5)
    peer = "127.0.0.1:%d" % sock.getsockname()[1]
    sends = {
        "v2c-linkdown": ["snmptrap", "-v2c", "-c", "public", peer, "123", ".1.3.6.1.6.3.1.1.5.3",
                         ".1.3.6.1.2.1.2.2.1.1.7", "i", "7", ".1.3.6.1.2.1.2.2.1.7.7", "i", "1",
                         ".1.3.6.1.2.1.2.2.1.8.7", "i", "2"],
        "v2c-status-odd-octets": ["snmptrap", "-v2c", "-c", "s3cret", peer, "55", ".1.3.6.1.3.94.0.1",
                                  ".1.3.6.1.3.94.1.6.1.6.42", "x", "EFBFBE",
                                  ".1.3.6.1.3.94.1.6.1.5.42", "x", "41EFBFBF00FF",
                                  ".1.3.6.1.2.1.1.5.0", "s", "a&b<\"c\">",
                                  ".1.3.6.1.6.3.18.1.3.0", "a", "10.9.8.7"],
        "v1-enterprise": ["snmptrap", "-v1", "-c", "public", peer, ".1.3.6.1.3.94", "10.1.1.1",
                          "6", "1", "777", ".1.3.6.1.3.94.1.6.1.6.42", "i", "3"],
        "v1-linkup": ["snmptrap", "-v1", "-c", "c", peer, ".1.3.6.1.4.1.8072", "10.0.0.9", "3", "0",
                      "55", ".1.3.6.1.2.1.2.2.1.1.3", "i", "3"],
        "v2c-every-type": ["snmptrap", "-v2c", "-c", "public", peer, "1", ".1.3.6.1.6.3.1.1.5.1",
                           ".1.3.6.1.2.1.1.1.0", "s", "text", ".1.3.6.1.2.1.1.2.0", "o", ".1.3.6.1.4",
                           ".1.3.6.1.2.1.1.3.0", "t", "99", ".1.3.6.1.2.1.1.4.0", "c", "4000000000",
                           ".1.3.6.1.2.1.1.5.0", "u", "5", ".1.3.6.1.2.1.1.6.0", "a", "1.2.3.4",
                           ".1.3.6.1.2.1.1.7.0", "b", "1 3", ".1.3.6.1.2.1.1.8.0", "C", "9"],
    }
    for name, cmd in sends.items():
        subprocess.run(cmd, check=True, env=dict(os.environ, MIBS="", MIBDIRS=""),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data, _ = sock.recvfrom(65536)
        write("fuzz_trap", name, b"\x00" + data)
    # An inform is acknowledged by the receiver; here only its first datagram counts.
    proc = subprocess.Popen(["snmpinform", "-v2c", "-c", "public", "-r", "0", "-t", "1", peer, "9",
                             ".1.3.6.1.6.3.1.1.5.1"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    data, _ = sock.recvfrom(65536)
    proc.wait()
    write("fuzz_trap", "v2c-inform-from-ipv6", b"\x01" + data)
    v3_trap_seeds(sock, peer)


# fuzz_trap.cc's SNMPv3 engine and users.
FUZZ_ENGINE = "0x800000000a0b0c0d0e"
SENDER_ENGINE = "0x8000000001020304"


def v3_trap_seeds(sock, peer):
    """SNMPv3 traps and informs for fuzz_trap's engine and users; the sender
    keeps its state in a folder of its own."""
    state = tempfile.mkdtemp(prefix="fuzz-seeds-")
    env = dict(os.environ, MIBS="", MIBDIRS="", SNMP_PERSISTENT_DIR=state, SNMPCONFPATH=state)
    link = [".1.3.6.1.6.3.1.1.5.3", ".1.3.6.1.2.1.2.2.1.1.7", "i", "7",
            ".1.3.6.1.2.1.2.2.1.7.7", "i", "1", ".1.3.6.1.2.1.2.2.1.8.7", "i", "2"]
    traps = {
        "v3-trap-authnopriv-sha": ["-u", "fuzzauth", "-l", "authNoPriv", "-a", "SHA",
                                   "-A", "fuzz-auth-pass"],
        "v3-trap-authpriv-sha256-aes": ["-u", "fuzzpriv", "-l", "authPriv", "-a", "SHA-256",
                                        "-A", "fuzz-auth-pass", "-x", "AES",
                                        "-X", "fuzz-priv-pass"],
        "v3-trap-noauthnopriv": ["-u", "fuzznokey", "-l", "noAuthNoPriv"],
        "v3-trap-wrong-digest": ["-u", "fuzzauth", "-l", "authNoPriv", "-a", "SHA",
                                 "-A", "not-the-pass"],
    }
    for name, args in traps.items():
        subprocess.run(["snmptrap", "-v", "3", "-e", SENDER_ENGINE] + args + [peer, "123"] + link,
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data, _ = sock.recvfrom(65536)
        write("fuzz_trap", name, b"\x00" + data)
    # Informs go to the receiver's engine: one that knows its ID (-e; its
    # clock unknown, boots and time 0) and one that asks for it first (its
    # first datagram, the discovery).
    informs = {
        "v3-inform-authpriv-sha256-aes256": ["-e", FUZZ_ENGINE, "-u", "fuzzinform",
                                             "-l", "authPriv", "-a", "SHA-256",
                                             "-A", "fuzz-auth-pass", "-x", "AES-256",
                                             "-X", "fuzz-priv-pass"],
        "v3-discovery": ["-u", "fuzzinform", "-l", "authPriv", "-a", "SHA-256",
                         "-A", "fuzz-auth-pass", "-x", "AES-256", "-X", "fuzz-priv-pass"],
    }
    for name, args in informs.items():
        proc = subprocess.Popen(["snmpinform", "-v", "3", "-r", "0", "-t", "1"] + args +
                                [peer, "123"] + link, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        data, _ = sock.recvfrom(65536)
        proc.wait()
        write("fuzz_trap", name, b"\x00" + data)
    shutil.rmtree(state, ignore_errors=True)


def targets_seeds():
    # The first octet chooses the shard count.
    write("fuzz_targets", "fleet",
          b"\x02# the fleet\n127.0.0.1:16100 name=a1 community-file=/etc/trell/c1\n"
          b"udp:array2:1161 name=a2\n\n192.0.2.10\n")
    write("fuzz_targets", "forms",
          b"\x07udp6:[::1]:1161\n[fe80::1]\nudp6:::1\ntcp:h:161 # tcp\nh1\r\nh2 name=x=y\r\n")
    write("fuzz_targets", "refused", b"\x00" + b"ok1\n\nok2 label=x\n")


def document_seeds():
    # The first octet chooses the table width; two documents are split at a NUL.
    golden = os.path.join(HERE, "..", "tests", "golden")
    docs = []
    for name in ("demo-QOR1.xml", "demo-QOR2.xml"):
        with open(os.path.join(golden, name), "rb") as f:
            docs.append(f.read())
    trap = (b'<QOR_SW ipaddress="192.0.2.7" community="****" wwn="50:06" >\n'
            b'\t<QOR_SW_TRAP  trapOid="1.3.6.1.4.1.232.0.16001" genericTrap="6" '
            b'specificTrap="16001" timeStamp="42" >\n'
            b'\t\t<TRAP_PARAMETER type="octet" kivTrapHostName="array7" />\n'
            b'\t\t<TRAP_PARAMETER type="integer" kivTrapCondition="4" />\n'
            b'\t</QOR_SW_TRAP>\n</QOR_SW>\n')
    write("fuzz_document", "two-controllers", b"\x50" + docs[0] + b"\x00" + docs[1])
    write("fuzz_document", "one-controller", b"\x00" + docs[0])
    write("fuzz_document", "trap", b"\xff" + trap)


def main():
    agent_seeds()
    parameter_seeds()
    value_seeds()
    index_seeds()
    trap_seeds()
    targets_seeds()
    document_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
