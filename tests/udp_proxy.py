"""A UDP proxy between one SNMP manager and one agent, for making faults of
the link real: loss in either direction, a blackout, silence from some
moment on, duplicated answers, answers held back and delivered late, and a
delay per answer.

    with UdpProxy(agent_peer, seed=7) as proxy:
        proxy.loss_up = proxy.loss_down = 0.1
        run trell against proxy.peer

Every setting may be changed while the proxy runs.  The proxy counts what it
forwarded, so a test can tie a fault to a moment of the walk.
"""
import random
import select
import socket
import threading
import time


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
        self.answers = 0        # answers that reached the manager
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

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join(timeout=5)
        self.front.close()
        self.back.close()

    def _blocked(self):
        now = time.monotonic()
        if self.silent:
            return True
        if self._blackout_until is not None and now < self._blackout_until:
            return True
        return False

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
                if not self._blocked() and self.random.random() >= self.loss_up:
                    self.back.sendto(data, self.agent)
                    self.requests += 1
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

    def _deliver(self):
        now = time.monotonic()
        with self._lock:
            due = [p for p in self._pending if p[0] <= now]
            self._pending = [p for p in self._pending if p[0] > now]
        for _, data in due:
            self.front.sendto(data, self._client)
            self.answers += 1
