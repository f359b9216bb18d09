"""trell listen with eight workers under a flood of traps mixed with
malformed datagrams, refused communities and informs.  In the
ThreadSanitizer build (make test-tsan) any data race report ends trell with
exit code 66 and fails this test; in every build the summary must account
for every datagram sent."""
import os
import socket
import subprocess
import threading
import unittest

import common
from test_listen import SENDER, Listener, inform, send_and_wait, tlv

JUNK = [
    b"not snmp at all",
    bytes.fromhex("302902010104067075626c6963a71c"),  # truncated
    tlv(0x30, tlv(2, b"\x03") + tlv(4, b"public") + tlv(0xA7, b"")),  # another version
    tlv(0x30, tlv(2, b"\x01") + tlv(4, b"public") +
        tlv(0xA7, tlv(2, b"\x01") + tlv(2, b"\0") + tlv(2, b"\0") + tlv(0x30, b""))),
    b"\x30\x84\xff\xff\xff\xff",  # an impossible length
]


class ListenThreadsTest(unittest.TestCase):
    def test_eight_workers_under_a_mixed_flood(self):
        lst = Listener("--workers", "8", "--queue", "16384")
        self.addCleanup(lst.kill)
        sent = {"traps": 0, "junk": 0, "informs": 0}
        errors = []

        def traps(count, community):
            r = subprocess.run([SENDER, lst.peer, str(count), community], capture_output=True,
                               text=True, preexec_fn=common.agents.die_with_parent())
            if r.returncode != 0:
                errors.append(r.stderr)
            sent["traps"] += count

        def junk(rounds):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for i in range(rounds):
                    s.sendto(JUNK[i % len(JUNK)], ("127.0.0.1", lst.port))
            sent["junk"] += rounds

        def informs(count):
            for n in range(count):
                send_and_wait(lst.port, inform(n % 100, "1.3.6.1.6.3.1.1.5.4"), 2.0)
            sent["informs"] += count

        threads = [threading.Thread(target=traps, args=(3000, "public")),
                   threading.Thread(target=traps, args=(3000, "public")),
                   threading.Thread(target=traps, args=(1000, "intruder")),
                   threading.Thread(target=junk, args=(3000,)),
                   threading.Thread(target=informs, args=(20,))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        lst.stop()
        # A race report ends trell at once (exit code 66) with the report on
        # standard error.
        self.assertNotIn("ThreadSanitizer", lst.stderr, lst.stderr[-6000:])
        self.assertEqual(lst.code, 0, lst.stderr[-6000:])
        c = lst.all_counts()
        total = sum(sent.values())
        print("threads: sent %d; %s" % (total, lst.summary))
        self.assertEqual(c["handed"] + c["rejected"] + c["malformed"] + c["queue_dropped"] +
                         c["kernel_dropped"], total, lst.summary)
        self.assertGreater(c["malformed"], 0, lst.summary)
        self.assertGreater(c["rejected"], 0, lst.summary)
        self.assertEqual(c["committed"], c["handed"], lst.summary)
        self.assertEqual(len(common.xml_names(lst.out)), c["committed"])


if __name__ == "__main__":
    unittest.main()
