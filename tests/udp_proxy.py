"""A UDP proxy between one SNMP manager and one agent, for making faults of
the link real: loss in either direction, a blackout, silence from some
moment on, duplicated answers, answers held back and delivered late, and a
delay per answer.

    with UdpProxy(agent_peer, seed=7) as proxy:
        proxy.loss_up = proxy.loss_down = 0.1
        run trell against proxy.peer

Leaving the block, it fails the test when a GETBULK passed asking for more
than `bulk_limit` bindings (64).

Every setting may be changed while the proxy runs.  The proxy counts what it
forwarded, so a test can tie a fault to a moment of the walk.  It also reads
each request: the bindings each GETBULK asks for in all (non-repeaters +
max-repetitions x repeaters; `bulk_asked`, the largest in `most_bulk_asked`),
the bindings of each answer (`answer_bindings`), and the requests
outstanding (sent by the manager, their answer not yet delivered; one sent
again with the same content counts once) each time one is sent
(`outstanding_at_send`: (time, count, whether it is such a request sent
again) in order; the most in `most_outstanding`).  With `drop_bulk_at` N it drops the first GETBULK sent
while N or more requests are outstanding, so that the manager's attempt
times out: `dropped` then holds (time, outstanding count) of that moment and
`resent` the time the same request came again.  With `drop_bulk_number` N
and `drop_bulk_times` K it drops the Nth GETBULK of a content not sent before
(from 1; a GETBULK sent again after a timeout does not count, since the
answer to its first sending may still come) and each request of the same
content after it, K times in all (`bulk_drops` counts them).
`kinds` holds the PDU tag of each request that reached the agent, in order,
and `names` (PDU tag, names asked as dotted text) of each request sent.
`critical_chain` counts the sequential round trips: a request is one deeper
than the deepest answer delivered before it was sent; reset it (and
`reset_chain()`) between runs.
"""
import os
import random
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ber import children, read_tlv  # noqa: E402


def read_request(data):
    """(request id, PDU tag, bindings asked in all, the request without its
    id) of an SNMP request; the count is non-repeaters + max-repetitions x
    repeaters for a GETBULK and the number of names otherwise.  None for
    what does not decode."""
    try:
        _, msg, _ = read_tlv(data, 0)
        parts = children(msg)
        tag, pdu = parts[2]
        (_, reqid), (_, f1), (_, f2), (_, vbl) = children(pdu)
        names = len(children(vbl))
        content = bytes([tag]) + f1 + b"/" + f2 + b"/" + vbl
        reqid = int.from_bytes(reqid, "big", signed=True)
        if tag != 0xA5:
            return reqid, tag, names, content
        nonrep = min(max(int.from_bytes(f1, "big", signed=True), 0), names)
        reps = max(int.from_bytes(f2, "big", signed=True), 0)
        return reqid, tag, nonrep + reps * (names - nonrep), content
    except (ValueError, IndexError):
        return None


def oid_text(body):
    """Dotted text of a BER object identifier's content."""
    ids, value = [body[0] // 40, body[0] % 40], 0
    for byte in body[1:]:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            ids.append(value)
            value = 0
    return ".".join(str(i) for i in ids)


def request_names(data):
    """(PDU tag, [names asked, as dotted text]) of an SNMP request, or None."""
    try:
        _, msg, _ = read_tlv(data, 0)
        tag, pdu = children(msg)[2]
        vbl = children(pdu)[3][1]
        return tag, [oid_text(children(vb)[0][1]) for _, vb in children(vbl)]
    except (ValueError, IndexError):
        return None


def read_answer(data):
    """(request id, bindings) of an SNMP answer, or (None, 0)."""
    try:
        _, msg, _ = read_tlv(data, 0)
        _, pdu = children(msg)[2]
        parts = children(pdu)
        return int.from_bytes(parts[0][1], "big", signed=True), len(children(parts[3][1]))
    except (ValueError, IndexError):
        return None, 0


class UdpProxy:
    def __init__(self, agent_peer, seed=1):
        host, port = agent_peer.rsplit(":", 1)
        self.agent = (host, int(port))
        self.random = random.Random(seed)
        self.loss_up = 0.0      # requests dropped on the way to the agent
        self.loss_down = 0.0    # answers dropped on the way back
        self.delay = 0.0        # seconds each answer is held
        self.duplicate = 0.0    # share of answers sent twice
        self.late = 0.0         # share of answers held back ...
        self.late_by = 0.0      # ... for this many seconds
        self.blackout_after = None  # after this many requests forwarded ...
        self.blackout_for = 0.0     # ... nothing passes for this long
        self.silent = False     # nothing passes from now on
        self.requests = 0       # requests that reached the agent
        self.distinct = 0       # of them, those not sent again while outstanding
        self.answers = 0        # answers that reached the manager
        self.bulk_asked = []    # bindings asked by each GETBULK, in order
        self.most_bulk_asked = 0
        self.answer_bindings = []  # bindings of each answer delivered, in order
        self.outstanding_at_send = []  # (time, outstanding, sent again) as each was sent
        self.contents = []  # what each request asked (its PDU without the request ID), in order
        self.most_outstanding = 0
        self.drop_bulk_at = None  # drop a GETBULK sent while this many are outstanding
        # A GETBULK asking for more bindings than this fails the body's
        # test when the proxy closes (None: any number).
        self.bulk_limit = 64
        self.drop_bulk_number = None  # the GETBULK (from 1) dropped ...
        self.drop_bulk_times = 0      # ... this many times, its sendings again too
        self.bulk_drops = 0
        self.kinds = []           # PDU tag of each request that reached the agent
        self.names = []           # (PDU tag, names asked) of each request sent
        # Sequential round trips: a request is one more than the deepest
        # answer delivered before it was sent; the most of any request.
        self.critical_chain = 0
        self._depth_of = {}       # request id to its depth
        self._delivered_depth = 0
        self._bulk_seen = 0
        self._bulk_contents = set()  # GETBULK contents sent so far
        self._drop_content_again = None
        self._last_tag = None
        self.dropped = None       # (time, outstanding) when the GETBULK was dropped
        self.resent = None        # when it came again
        self._dropped_content = None
        self._outstanding = {}    # request content to its ids, sent, not answered yet
        self._content_of = {}     # request id to its content
        self._last_again = False
        self._blackout_until = None
        self._client = None
        self._pending = []      # (due time, datagram) of held answers
        self._lock = threading.Lock()
        self._stop = False
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.peer = "127.0.0.1:%d" % self.front.getsockname()[1]
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, kind, value, trace):
        self._stop = True
        self._thread.join(timeout=5)
        self.front.close()
        self.back.close()
        if kind is None and self.bulk_limit is not None and self.most_bulk_asked > self.bulk_limit:
            raise AssertionError("a GETBULK asked for %d bindings (at most %d)"
                                 % (self.most_bulk_asked, self.bulk_limit))

    def _blocked(self):
        now = time.monotonic()
        if self.silent:
            return True
        if self._blackout_until is not None and now < self._blackout_until:
            return True
        return False

    def reset_chain(self):
        """Starts counting sequential round trips anew."""
        self.critical_chain = 0
        self._delivered_depth = 0
        self._depth_of = {}

    def _run(self):
        while not self._stop:
            timeout = 0.05
            with self._lock:
                if self._pending:
                    timeout = max(0.0, min(timeout, self._pending[0][0] - time.monotonic()))
            ready, _, _ = select.select([self.front, self.back], [], [], timeout)
            if self.front in ready:
                data, client = self.front.recvfrom(65536)
                self._client = client
                if self._note_request(data):
                    pass
                elif not self._blocked() and self.random.random() >= self.loss_up:
                    self.back.sendto(data, self.agent)
                    self.requests += 1
                    self.kinds.append(self._last_tag)
                    self.distinct += 0 if self._last_again else 1
                    if (self.blackout_after is not None and self._blackout_until is None
                            and self.requests >= self.blackout_after):
                        self._blackout_until = time.monotonic() + self.blackout_for
            if self.back in ready:
                data, _ = self.back.recvfrom(65536)
                if self._client is not None and not self._blocked() \
                        and self.random.random() >= self.loss_down:
                    due = time.monotonic() + self.delay
                    if self.late and self.random.random() < self.late:
                        due += self.late_by
                    copies = 2 if self.random.random() < self.duplicate else 1
                    with self._lock:
                        for _ in range(copies):
                            self._pending.append((due, data))
                        self._pending.sort(key=lambda p: p[0])
            self._deliver()

    def _note_request(self, data):
        """Counts one request from the manager; True when it is to be dropped."""
        self._last_again = False
        self._last_tag = None
        got = read_request(data)
        if got is None:
            return False
        reqid, tag, asked, content = got
        self._last_tag = tag
        depth = self._delivered_depth + 1
        self._depth_of[reqid] = depth
        self.critical_chain = max(self.critical_chain, depth)
        named = request_names(data)
        if named is not None:
            self.names.append(named)
        now = time.monotonic()
        if tag == 0xA5 and content not in self._bulk_contents:
            self._bulk_contents.add(content)
            self._bulk_seen += 1
            if self._bulk_seen == self.drop_bulk_number:
                self._drop_content_again = content
        if content == self._drop_content_again and self.bulk_drops < self.drop_bulk_times:
            self.bulk_drops += 1
            return True
        if tag == 0xA5:
            self.bulk_asked.append(asked)
            self.most_bulk_asked = max(self.most_bulk_asked, asked)
        if content == self._dropped_content and self.resent is None:
            self.resent = now
        again = content in self._outstanding
        self._last_again = again
        self._outstanding.setdefault(content, set()).add(reqid)
        self._content_of[reqid] = content
        count = len(self._outstanding)
        self.outstanding_at_send.append((now, count, again))
        self.contents.append(content)
        self.most_outstanding = max(self.most_outstanding, count)
        if (tag == 0xA5 and self.drop_bulk_at is not None and self.dropped is None
                and count >= self.drop_bulk_at):
            self.dropped = (now, count)
            self._dropped_content = content
            return True
        return False

    def _deliver(self):
        now = time.monotonic()
        with self._lock:
            due = [p for p in self._pending if p[0] <= now]
            self._pending = [p for p in self._pending if p[0] > now]
        for _, data in due:
            self.front.sendto(data, self._client)
            self.answers += 1
            reqid, bindings = read_answer(data)
            self.answer_bindings.append(bindings)
            self._delivered_depth = max(self._delivered_depth, self._depth_of.get(reqid, 0))
            content = self._content_of.pop(reqid, None)
            if content is not None:
                self._outstanding.pop(content, None)
