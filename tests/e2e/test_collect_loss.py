"""trell collect when the link loses read-ahead's GETBULKs: a GETBULK lost
(every time it is sent, up to a number of times) is asked again while the
agent keeps answering, so no table falls back to the module's row-by-row
requests; the documents are those of --no-bulk, and what trell counts as
requests is what reached the agent, every sending again included."""
import os
import sys
import unittest

import common

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(common.SOURCE, "sim"))
from udp_proxy import UdpProxy  # noqa: E402
import wide_array  # noqa: E402
from wide_array import by_tag, requests_of  # noqa: E402

COMMUNITY = "lossy"
GET, GETBULK = 0xA0, 0xA5


class LossTest(wide_array.WideArrayTest):
    COMMUNITY = COMMUNITY
    PREFIX = "trell-loss-"

    def test_a_getbulk_lost_again_and_again_leaves_no_table_to_per_row_requests(self):
        with common.agents.snmpsim_agent(self.folder, probe_community=COMMUNITY) as agent:
            with UdpProxy(agent, seed=5) as proxy:
                plain = self.collect(proxy.peer, "--no-bulk")
                self.assertEqual(plain.code, 0, plain.stderr)
                plain_docs = by_tag(plain, proxy.peer)
                start = len(proxy.kinds)
                clean = self.collect(proxy.peer)
                self.assertEqual(clean.code, 0, clean.stderr)
                clean_kinds = proxy.kinds[start:]
            # (which GETBULK of the run, how many times it is lost): twice
            # within one request's attempts, three times (every attempt of
            # one request), and five (the request asked again is lost too).
            cases = [(3, 2), (3, 3), (12, 3), (12, 5), (40, 3)]
            for number, times in cases:
                with self.subTest(getbulk=number, lost=times), \
                        UdpProxy(agent, seed=5) as proxy:
                    proxy.drop_bulk_number, proxy.drop_bulk_times = number, times
                    lossy = self.collect(proxy.peer)
                    label = "GETBULK %d lost %d times: %s" % (number, times, lossy.stderr)
                    self.assertEqual(proxy.bulk_drops, times, label)
                    self.assertEqual(lossy.code, 0, label)
                    self.assertEqual(by_tag(lossy, proxy.peer), plain_docs, label)
                    # No per-row requests: the module's GETs that reached
                    # the agent are those of the run without loss.
                    self.assertEqual(proxy.kinds.count(GET), clean_kinds.count(GET), label)
                    # Every request message counts, the lost ones too.
                    self.assertEqual(requests_of(lossy), proxy.requests + times, label)
                    print("GETBULK %d lost %d times: %d requests (%d without loss)"
                          % (number, times, requests_of(lossy), requests_of(clean)))


if __name__ == "__main__":
    unittest.main()
