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
    nexttable      correctly inside the table of the columns asked, but
                   every object beyond it an OCTET STRING
    outoforder     correctly, but in the last repetition the first repeater's
                   binding is the second repeater's (an object further on;
                   with one repeater, its last binding is the first
                   non-repeater's)
    silent         not at all
    wedge          correctly, but after a GETBULK asking for more than 64
                   bindings in all it answers nothing at all for 30 s
    v1only         correctly, but answers no v2c request at all

With --upstream HOST:PORT it serves no file but passes every request to
that agent (the agent simulator, say) and its answers back, each GETBULK
answer changed the way MODE says.

Used to show that read-ahead reads such an agent exactly as plain requests
do.  One line per request in LOGFILE: its PDU type (get, getnext, getbulk);
and for each GETBULK one line in LOGFILE.asked: the bindings it asks for in
all (non-repeaters + max-repetitions x repeaters).

Usage: bulk_agent.py MODE PORT LOGFILE SNMPREC...
       bulk_agent.py MODE PORT LOGFILE --upstream HOST:PORT
"""
import os
import socket
import sys
import time

from ber import children, integer, read_tlv, tlv  # noqa: E402

PDU_NAMES = {0xA0: "get", 0xA1: "getnext", 0xA5: "getbulk"}
WEDGED = [0.0]  # in mode wedge: silent until this time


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


def column_prefix(asked):
    """The table entry the names asked lie in: their common part before the
    sub-identifier where the first two differ (the column's number); for a
    single name in the tables of the recordings (entries of 12
    sub-identifiers), its first 12; else None."""
    if len(asked) < 2:
        return asked[0][:12] if asked and len(asked[0]) > 13 else None
    first, second = asked[0], asked[1]
    j = 0
    while j < min(len(first), len(second)) and first[j] == second[j]:
        j += 1
    return first[:j]


def hostile(mode, asked, nonrep, reps, pairs):
    """The GETBULK answer [(oid, value)] `pairs` to `asked` (`nonrep`
    non-repeaters, `reps` repetitions) changed the way `mode` says (the
    error modes are handled before)."""
    n = len(asked) - nonrep
    if mode == "nonincreasing":
        # The objects asked for, again and again.
        order = asked[:nonrep] + [asked[nonrep + i % max(n, 1)] for i in range(len(pairs))]
        return [(order[i], value) for i, (_, value) in enumerate(pairs)]
    if mode == "wrongtype":
        return [(oid, value if value[0] == 0x82 else tlv(0x04, b"x")) for oid, value in pairs]
    if mode == "exception":
        return [(oid, value if value[0] == 0x82 else tlv(0x81, b"")) for oid, value in pairs]
    if mode == "truncate":
        return pairs[:40]
    if mode == "nexttable":
        table = column_prefix(asked)
        if table is None:
            return pairs
        return [(oid, value if value[0] == 0x82 or oid[:len(table)] == table
                 else tlv(0x04, b"x")) for oid, value in pairs]
    if mode == "outoforder" and n >= 2 and len(pairs) >= nonrep + n:
        last = nonrep + ((len(pairs) - nonrep) // n - 1) * n
        pairs = list(pairs)
        pairs[last] = pairs[last + 1]
        return pairs
    if mode == "outoforder" and n == 1 and nonrep >= 1 and len(pairs) > nonrep + 1:
        pairs = list(pairs)
        if pairs[-1][1][0] != 0x82 and pairs[0][0] > pairs[-2][0]:
            pairs[-1] = pairs[0]
        return pairs
    return pairs


def bulk_pairs(asked, nonrep, reps, objects, names):
    """The correct GETBULK answer of `asked`: the first `nonrep` once, the
    rest `reps` times."""
    out = []
    for oid in asked[:nonrep]:
        nxt = after(names, oid)
        out.append((oid, tlv(0x82, b"")) if nxt is None else (nxt, objects[nxt]))
    last = list(asked[nonrep:])
    for _ in range(reps if last else 0):
        for k, oid in enumerate(last):
            nxt = after(names, oid)
            if nxt is None:
                out.append((oid, tlv(0x82, b"")))
                continue
            out.append((nxt, objects[nxt]))
            last[k] = nxt
    return out


def decode_pairs(vbl):
    """[(oid, encoded value)] of a binding list."""
    pairs = []
    for _, vb in children(vbl):
        _, name, pos = read_tlv(vb, 0)
        pairs.append((decode_oid(name), vb[pos:]))
    return pairs


def response(version, community, reqid, status, index, bindings):
    body = tlv(0x02, reqid) + integer(status) + integer(index) + tlv(0x30, b"".join(bindings))
    return tlv(0x30, integer(version) + tlv(0x04, community) + tlv(0xA2, body))


def answer(packet, mode, views, log, upstream, asked_log):
    _, msg, _ = read_tlv(packet, 0)
    (_, version_b), (_, community), (pdu_tag, pdu) = children(msg)
    version = int.from_bytes(version_b, "big")
    if pdu_tag not in PDU_NAMES:
        return None
    if upstream is None and community.decode("utf-8", "replace") not in views:
        return None
    if mode == "v1only" and version != 0:
        return None
    (_, reqid), (_, f1), (_, f2), (_, vbl) = children(pdu)
    asked = [decode_oid(children(vb)[0][1]) for _, vb in children(vbl)]
    if mode == "wedge" and time.monotonic() < WEDGED[0]:
        return None
    log.write(PDU_NAMES[pdu_tag] + "\n")
    log.flush()
    nonrep = reps = 0
    if pdu_tag == 0xA5:
        nonrep = min(int.from_bytes(f1, "big", signed=True), len(asked))
        nonrep = max(nonrep, 0)
        reps = max(int.from_bytes(f2, "big", signed=True), 0)
        asked_log.write("%d\n" % (nonrep + reps * (len(asked) - nonrep)))
        asked_log.flush()
        if mode == "wedge" and nonrep + reps * (len(asked) - nonrep) > 64:
            WEDGED[0] = time.monotonic() + 30
            return None
    if pdu_tag == 0xA5 and mode == "silent":
        return None
    if pdu_tag == 0xA5 and mode in ("toobig", "generr"):
        status = 1 if mode == "toobig" else 5
        return response(version, community, reqid, status, 0,
                        [binding(oid, tlv(0x05, b"")) for oid in asked])
    if upstream is not None:
        reply = upstream(packet, reqid)
        if reply is None or pdu_tag != 0xA5:
            return reply
        _, rmsg, _ = read_tlv(reply, 0)
        (_, rpdu) = children(rmsg)[2]
        (_, _), (_, status_b), (_, _), (_, rvbl) = children(rpdu)
        if int.from_bytes(status_b, "big") != 0:
            return reply
        pairs = decode_pairs(rvbl)
    else:
        objects, names = views[community.decode()]
        if pdu_tag != 0xA5:
            status, index, out = 0, 0, []
            for i, oid in enumerate(asked):
                nxt = oid if pdu_tag == 0xA0 else after(names, oid)
                if nxt is not None and nxt in objects:
                    out.append(binding(nxt, objects[nxt]))
                elif version == 0:
                    status, index = 2, i + 1
                    break
                else:
                    out.append(binding(oid, tlv(0x81 if pdu_tag == 0xA0 else 0x82, b"")))
            if status:
                out = [binding(oid, tlv(0x05, b"")) for oid in asked]
            return response(version, community, reqid, status, index, out)
        if mode == "nonincreasing":
            # The objects asked for and their own values.
            null = tlv(0x05, b"")
            pairs = [(oid, objects.get(oid, null)) for oid in asked[:nonrep]] + \
                [(oid, objects.get(oid, null)) for _ in range(reps) for oid in asked[nonrep:]]
        else:
            pairs = bulk_pairs(asked, nonrep, reps, objects, names)
    pairs = hostile(mode, asked, nonrep, reps, pairs)
    return response(version, community, reqid, 0, 0,
                    [binding(oid, value) for oid, value in pairs])


class Upstream:
    """Passes requests to another agent and returns its answers."""

    def __init__(self, peer):
        host, port = peer.rsplit(":", 1)
        self.agent = (host, int(port))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(2.0)

    def __call__(self, packet, reqid):
        self.sock.sendto(packet, self.agent)
        while True:
            try:
                reply, _ = self.sock.recvfrom(65535)
            except socket.timeout:
                return None
            _, msg, _ = read_tlv(reply, 0)
            (_, rpdu) = children(msg)[2]
            if children(rpdu)[0][1] == reqid:  # not a late answer to an earlier one
                return reply


def main():
    mode, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    views, upstream = {}, None
    if sys.argv[4:5] == ["--upstream"]:
        upstream = Upstream(sys.argv[5])
    else:
        for path in sys.argv[4:]:
            views[os.path.basename(path).rsplit(".", 1)[0]] = load(path)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    with open(log_path, "a") as log, open(log_path + ".asked", "a") as asked_log:
        while True:
            packet, peer = sock.recvfrom(65535)
            try:
                reply = answer(packet, mode, views, log, upstream, asked_log)
            except (ValueError, IndexError, KeyError):
                continue
            if reply is not None:
                sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
