#!/usr/bin/env python3
"""A small SNMP agent that serves the objects of .snmprec files (the
community names the file) and answers GET and GETNEXT correctly, v1 and
v2c, but GETBULK in the way MODE says:

    ok             correctly
    truncate       correctly, but at most 40 bindings an answer
    toobig         always tooBig
    generr         always genErr
    nonincreasing  the objects asked for, not the ones after them
    wrongtype      the right objects, every value an OCTET STRING
    exception      the right objects, every value noSuchInstance
    silent         not at all
    v1only         correctly, but answers no v2c request at all

Used to show that read-ahead reads such an agent exactly as plain requests
do.  One line per request in LOGFILE: its PDU type (get, getnext, getbulk).

Usage: bulk_agent.py MODE PORT LOGFILE SNMPREC...
"""
import os
import socket
import sys

from ber import children, integer, read_tlv, tlv  # noqa: E402

PDU_NAMES = {0xA0: "get", 0xA1: "getnext", 0xA5: "getbulk"}


def decode_oid(b):
    out = [b[0] // 40, b[0] % 40]
    value = 0
    for byte in b[1:]:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            out.append(value)
            value = 0
    return tuple(out)


def encode_oid(ids):
    body = bytearray([ids[0] * 40 + ids[1]])
    for sub in ids[2:]:
        chunk = [sub & 0x7F]
        sub >>= 7
        while sub:
            chunk.append(0x80 | (sub & 0x7F))
            sub >>= 7
        body.extend(reversed(chunk))
    return tlv(0x06, bytes(body))


def encode_value(tag, text):
    if tag == "2":
        return integer(int(text))
    if tag in ("65", "66", "67"):
        return integer(int(text), int(tag))
    if tag == "4x":
        return tlv(0x04, bytes.fromhex(text))
    return tlv(0x04, text.encode("utf-8"))


def load(path):
    objects = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            oid, tag, value = line.rstrip("\n").split("|", 2)
            objects[tuple(int(x) for x in oid.split("."))] = encode_value(tag, value)
    return objects, sorted(objects)


def after(names, oid):
    """The first object after `oid`, or None."""
    lo, hi = 0, len(names)
    while lo < hi:
        mid = (lo + hi) // 2
        if names[mid] <= oid:
            lo = mid + 1
        else:
            hi = mid
    return names[lo] if lo < len(names) else None


def binding(oid, value):
    return tlv(0x30, encode_oid(oid) + value)


def answer(packet, mode, views, log):
    _, msg, _ = read_tlv(packet, 0)
    (_, version_b), (_, community), (pdu_tag, pdu) = children(msg)
    version = int.from_bytes(version_b, "big")
    if community.decode("utf-8", "replace") not in views or pdu_tag not in PDU_NAMES:
        return None
    objects, names = views[community.decode()]
    if mode == "v1only" and version != 0:
        return None
    (_, reqid), (_, f1), (_, f2), (_, vbl) = children(pdu)
    asked = [decode_oid(children(vb)[0][1]) for _, vb in children(vbl)]
    log.write(PDU_NAMES[pdu_tag] + "\n")
    log.flush()
    status, index, out = 0, 0, []
    if pdu_tag == 0xA0:
        for i, oid in enumerate(asked):
            if oid in objects:
                out.append(binding(oid, objects[oid]))
            elif version == 0:
                status, index = 2, i + 1
                break
            else:
                out.append(binding(oid, tlv(0x81, b"")))
    elif pdu_tag == 0xA1:
        for i, oid in enumerate(asked):
            nxt = after(names, oid)
            if nxt is not None:
                out.append(binding(nxt, objects[nxt]))
            elif version == 0:
                status, index = 2, i + 1
                break
            else:
                out.append(binding(oid, tlv(0x82, b"")))
    else:
        if mode == "silent":
            return None
        reps = int.from_bytes(f2, "big")
        if mode == "toobig":
            status = 1
        elif mode == "generr":
            status = 5
        else:
            last = list(asked)
            for _ in range(reps):
                for k, oid in enumerate(last):
                    nxt = oid if mode == "nonincreasing" else after(names, oid)
                    if nxt is None:
                        out.append(binding(oid, tlv(0x82, b"")))
                        continue
                    value = objects[nxt]
                    if mode == "wrongtype":
                        value = tlv(0x04, b"x")
                    elif mode == "exception":
                        value = tlv(0x81, b"")
                    out.append(binding(nxt, value))
                    last[k] = nxt
            if mode == "truncate":
                out = out[:40]
    if status:
        out = [binding(oid, tlv(0x05, b"")) for oid in asked]
    body = tlv(0x02, reqid) + integer(status) + integer(index) + tlv(0x30, b"".join(out))
    return tlv(0x30, integer(version) + tlv(0x04, community) + tlv(0xA2, body))


def main():
    mode, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    views = {}
    for path in sys.argv[4:]:
        views[os.path.basename(path).rsplit(".", 1)[0]] = load(path)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    with open(log_path, "a") as log:
        while True:
            packet, peer = sock.recvfrom(65535)
            try:
                reply = answer(packet, mode, views, log)
            except (ValueError, IndexError, KeyError):
                continue
            if reply is not None:
                sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
