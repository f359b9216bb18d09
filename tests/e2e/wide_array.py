"""The array that trell collect's tests on the wire collect: two boxes of
30 rows in every table, so that every table is long and fetched ahead,
recorded under one community; each test collects it into a store of its
own."""
import os
import re
import shutil
import sys
import tempfile
import unittest

import common

sys.path.insert(0, os.path.join(common.SOURCE, "sim"))
import make_recordings  # noqa: E402

REQUESTS = re.compile(r"(\d+) SNMP requests")


def by_tag(run, peer):
    """{tag: document text with the agent's port made constant}."""
    return common.by_tag(run.paths, peer)


def requests_of(run):
    """The SNMP requests trell counted for the run."""
    return int(REQUESTS.search(run.stderr).group(1))


class WideArrayTest(unittest.TestCase):
    """setUpClass writes the recording of COMMUNITY to cls.folder (an
    agent serves it from there); each test has self.work for its files."""
    COMMUNITY = None  # the recording's community, set by each test class
    PREFIX = "trell-wide-"

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix=cls.PREFIX + "rec-")
        make_recordings.write(os.path.join(cls.folder, cls.COMMUNITY + ".snmprec"),
                              make_recordings.array_records({1: [3], 2: [9]}, rows_per_box=30))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=self.PREFIX)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def collect(self, peer, *extra):
        """trell collect of the agent at `peer` into a store of its own."""
        return common.trell("collect", "address=" + peer, "--community-file",
                            common.community_file(self.work, self.COMMUNITY), *extra,
                            work=tempfile.mkdtemp(dir=self.work))
