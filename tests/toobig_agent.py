#!/usr/bin/env python3
"""A small SNMP v2c agent that answers a GET with more than N bindings with
tooBig, and smaller ones with each object's last sub-identifier as an
INTEGER.  Used to show that the session splits a GET that is too big.

Usage: toobig_agent.py N PORT LOGFILE  (one line per GET: its binding count)
"""
import socket
import sys

from ber import children, integer, read_tlv, tlv  # noqa: E402


def last_subid(oid_bytes):
    value, i = 0, len(oid_bytes) - 1
    while i > 0 and oid_bytes[i - 1] & 0x80:
        i -= 1
    for b in oid_bytes[i:]:
        value = (value << 7) | (b & 0x7F)
    return value


def answer(packet, limit, log):
    _, msg, _ = read_tlv(packet, 0)
    (_, version), (_, community), (pdu_tag, pdu) = children(msg)
    if pdu_tag != 0xA0:
        return None
    (_, reqid), _, _, (_, vbl) = children(pdu)
    names = [children(vb)[0][1] for _, vb in children(vbl)]
    log.write("%d\n" % len(names))
    log.flush()
    if len(names) > limit:
        status, binds = 1, b""
    else:
        status = 0
        binds = b"".join(tlv(0x30, tlv(0x06, n) + integer(last_subid(n))) for n in names)
    body = tlv(0x02, reqid) + integer(status) + integer(0) + tlv(0x30, binds)
    return tlv(0x30, tlv(0x02, version) + tlv(0x04, community) + tlv(0xA2, body))


def main():
    limit, port, log_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    with open(log_path, "a") as log:
        while True:
            packet, peer = sock.recvfrom(65535)
            try:
                reply = answer(packet, limit, log)
            except (ValueError, IndexError):
                continue
            if reply is not None:
                sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
