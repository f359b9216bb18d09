#!/usr/bin/env python3
"""The receive path's rate for v2c and SNMPv3 traps side by side: one trap
captured from net-snmp's snmptrap in each form (v2c, v3 authNoPriv SHA, v3
authPriv SHA-256/AES), then sent again and again to `trell listen --users`
from a few sender processes, and the traps handled per second taken from
the listener's own counts.  A trap the module has no entry for measures the
receiver (decode, the module's look-up, the trap log); linkDown adds the
writing of a document.  Prints figures from one run on this machine;
asserts nothing.

Usage: listen_v3.py [--build DIR] [--traps N] [--senders N] [--rounds N] [--v2c-only]

--v2c-only leaves out --users and the SNMPv3 forms: the v2c figures of a
build without SNMPv3 traps, to compare with.
"""
import argparse
import multiprocessing
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import agents  # noqa: E402

SENDER_ENGINE = "0x8000000001020304"
USERS = ("createUser -e %s benchauth SHA bench-auth-pass\n"
         "createUser -e %s benchpriv SHA-256 bench-auth-pass AES bench-priv-pass\n"
         % (SENDER_ENGINE, SENDER_ENGINE))
FORMS = {
    "v2c": ["-v", "2c", "-c", "public"],
    "v3 authNoPriv SHA": ["-v", "3", "-e", SENDER_ENGINE, "-u", "benchauth", "-l", "authNoPriv",
                          "-a", "SHA", "-A", "bench-auth-pass"],
    "v3 authPriv SHA-256/AES": ["-v", "3", "-e", SENDER_ENGINE, "-u", "benchpriv", "-l",
                                "authPriv", "-a", "SHA-256", "-A", "bench-auth-pass", "-x", "AES",
                                "-X", "bench-priv-pass"],
}
TRAPS = {
    "unknown trap": [".1.3.6.1.4.1.99999.0.1", ".1.3.6.1.2.1.1.5.0", "s", "bench"],
    "linkDown": [".1.3.6.1.6.3.1.1.5.3", ".1.3.6.1.2.1.2.2.1.1.7", "i", "7",
                 ".1.3.6.1.2.1.2.2.1.7.7", "i", "1", ".1.3.6.1.2.1.2.2.1.8.7", "i", "2"],
}


def capture(form, trap, work):
    """The datagram snmptrap sends for `form` and `trap`."""
    env = dict(os.environ, MIBS="", MIBDIRS="", SNMP_PERSISTENT_DIR=work, SNMPCONFPATH=work)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(10)
        subprocess.run(["snmptrap"] + FORMS[form] + ["127.0.0.1:%d" % s.getsockname()[1], "77"] +
                       TRAPS[trap], check=True, env=env)
        return s.recv(65536)


def blast(port, datagram, count):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        for _ in range(count):
            while True:
                try:
                    s.sendto(datagram, ("127.0.0.1", port))
                    break
                except BlockingIOError:
                    time.sleep(0.0001)


def one_run(build, work, datagram, traps, senders, v3=True):
    out = tempfile.mkdtemp(prefix="out-", dir=work)
    accept = os.path.join(work, "accept")
    users = os.path.join(work, "users")
    port = agents.free_udp_port()
    listener = subprocess.Popen(
        [os.path.join(build, "trell"), "--out", out, "--log", os.path.join(out, "log"),
         "--log-level", "3000", "listen", "--port", str(port), "--accept-community", accept,
         "--status-interval", "0.05", "--queue", "1048576",
         "--receive-buffer", str(256 << 20)] + (["--users", users] if v3 else []),
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        preexec_fn=agents.die_with_parent())
    listener.stderr.readline()
    if v3:
        listener.stderr.readline()
    start = time.monotonic()
    each = traps // senders
    procs = [multiprocessing.Process(target=blast, args=(port, datagram, each))
             for _ in range(senders)]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    # The status lines say how many were handled; done when all were, or
    # nothing moved for a second.
    handled, last = 0, time.monotonic()
    pattern = re.compile(r"(\d+) received, (\d+) documents, (\d+) unknown, (\d+) rejected, "
                         r"(\d+) malformed, (\d+) dropped")
    while handled < each * senders and time.monotonic() - last < 1.0:
        line = listener.stderr.readline()
        m = pattern.search(line)
        if not m:
            continue
        received, documents, unknown, rejected, malformed, dropped = map(int, m.groups())
        now = documents + unknown + rejected + malformed + dropped
        if now != handled:
            handled, last = now, time.monotonic()
    elapsed = last - start
    listener.send_signal(signal.SIGTERM)
    _, err = listener.communicate(timeout=120)
    summary = err.strip().splitlines()[-1]
    counts = dict(zip(("received", "handed", "committed", "unknown", "rejected", "malformed",
                       "dropped"),
                      map(int, re.search(r"(\d+) received, (\d+) handed to the module, (\d+) "
                                         r"documents committed, (\d+) unknown, (\d+) rejected, "
                                         r"(\d+) malformed, (\d+) dropped", summary).groups())))
    return counts, elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--traps", type=int, default=40000)
    parser.add_argument("--senders", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--v2c-only", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="trell-bench-v3-")
    with open(os.path.join(work, "accept"), "w") as f:
        f.write("public\n")
    with open(os.path.join(work, "users"), "w") as f:
        f.write(USERS)
    os.chmod(os.path.join(work, "accept"), 0o600)
    os.chmod(os.path.join(work, "users"), 0o600)
    print("%-16s %-24s %8s %8s %8s %10s" % ("trap", "form", "sent", "handed", "dropped",
                                           "traps/s"))
    for trap in TRAPS:
        for form in FORMS:
            if args.v2c_only and form != "v2c":
                continue
            datagram = capture(form, trap, work)
            rates = []
            for _ in range(args.rounds):
                counts, elapsed = one_run(args.build, work, datagram, args.traps, args.senders,
                                          not args.v2c_only)
                rates.append(counts["handed"] / elapsed if elapsed > 0 else 0)
            best = max(rates)
            print("%-16s %-24s %8d %8d %8d %10.0f   (rounds: %s)" % (
                trap, form, args.traps, counts["handed"], counts["dropped"], best,
                ", ".join("%.0f" % r for r in rates)))


if __name__ == "__main__":
    main()
