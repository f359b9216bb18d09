"""trell collect --git on snmpsimd: three runs of one array with one change
between make two commits (the unchanged run none), git log -p shows only
the changed attributes, a failed target commits nothing, a listener's trap
documents in the store are committed as no array's, and a SIGKILL at any
moment of a run leaves a repository git fsck accepts."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import common
import edited_recordings as edited


def git(repo, *args):
    return subprocess.run(["git", "-C", repo] + list(args), capture_output=True, text=True,
                          timeout=60)


class GitHistoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trell-git-")
        cls.agent, cls.peer = edited.start_agent(cls.work)
        cls.community = os.path.join(cls.work, "community")
        cls.targets = os.path.join(cls.work, "targets")
        silent = "127.0.0.1:%d" % common.agents.free_udp_port()
        with open(cls.targets, "w") as f:
            f.write("%s name=arr community-file=%s\n" % (cls.peer, cls.community))
            f.write("%s name=silent community-file=%s\n" % (silent, cls.community))

    @classmethod
    def tearDownClass(cls):
        cls.agent.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def collect(self, community, work, *extra):
        with open(self.community, "w") as f:
            f.write(community + "\n")
        os.chmod(self.community, 0o600)
        return common.trell("collect", "--targets", self.targets, "-t", "2", "-r", "1",
                            "--git", *extra, work=work)

    def test_three_runs_one_change_two_commits(self):
        work = tempfile.mkdtemp(prefix="runs-", dir=self.work)
        repo = os.path.join(work, "out")
        for community in ("boxes", "boxes", "boxe2"):
            r = self.collect(community, work, "--git-stable")
            self.assertEqual(r.code, 1, r.stderr)  # silent fails
        log = git(repo, "log", "--format=%an|%s")
        self.assertEqual(log.returncode, 0, log.stderr)
        lines = log.stdout.splitlines()
        self.assertEqual(len(lines), 2, log.stdout)
        for line in lines:
            self.assertTrue(line.startswith("trell collect|trell collect run of "), line)
        files = git(repo, "ls-tree", "-r", "--name-only", "HEAD").stdout.split()
        self.assertTrue(files and all(f.startswith("arr/QOR") for f in files), files)
        patch = git(repo, "log", "-p", "-1", "--format=").stdout
        removed = [l for l in patch.splitlines() if l.startswith("-") and not l.startswith("---")]
        added = [l for l in patch.splitlines() if l.startswith("+") and not l.startswith("+++")]
        text = "\n".join(removed + added)
        self.assertTrue(any(edited.OLD_FIRMWARE in l for l in removed), patch)
        self.assertTrue(any(edited.NEW_FIRMWARE in l for l in added), patch)
        self.assertTrue(any(edited.REMOVED_SERIAL in l for l in removed), patch)
        for name in edited.VOLATILE:
            self.assertNotIn(name + "=", text, name)
        self.assertEqual(git(repo, "fsck", "--strict").returncode, 0)

    def test_without_stable_volatile_values_are_committed(self):
        work = tempfile.mkdtemp(prefix="volatile-", dir=self.work)
        repo = os.path.join(work, "out")
        self.collect("boxe2", work)
        self.collect("boxe3", work)
        self.assertEqual(len(git(repo, "log", "--format=%H").stdout.split()), 2)
        patch = git(repo, "log", "-p", "-1", "--format=").stdout
        self.assertTrue(any(name + "=" in patch for name in edited.VOLATILE), patch)

    def test_trap_documents_of_the_arrays_address_are_not_committed(self):
        # The array named as the address its traps come from: a listener
        # writing the same store indexes them under that name.
        work = tempfile.mkdtemp(prefix="shared-", dir=self.work)
        repo = os.path.join(work, "out")
        targets = os.path.join(work, "targets")
        with open(targets, "w") as f:
            f.write("%s name=127.0.0.1 community-file=%s\n" % (self.peer, self.community))
        for community in ("boxes", None, "boxe2"):
            if community is None:
                common.listen_traps(repo, 3, os.path.join(work, "listen.log"))
                continue
            with open(self.community, "w") as f:
                f.write(community + "\n")
            r = common.trell("collect", "--targets", targets, "-t", "2", "-r", "1", "--git",
                             "--git-stable", work=work)
            self.assertEqual(r.code, 0, r.stderr)
        files = git(repo, "ls-tree", "-r", "--name-only", "HEAD").stdout.split()
        self.assertTrue(files, files)
        for name in files:
            self.assertRegex(name, r"^127\.0\.0\.1/QOR\d\.xml$")
        patch = git(repo, "log", "-p", "--format=").stdout
        self.assertIn(edited.NEW_FIRMWARE, patch)
        self.assertNotIn("QOR_SW", patch)

    def test_sigkill_leaves_a_sound_repository(self):
        work = tempfile.mkdtemp(prefix="killed-", dir=self.work)
        repo = os.path.join(work, "out")
        self.collect("boxes", work)
        for i, delay in enumerate([0.2, 0.4, 0.6, 0.8, 1.0, 1.3]):
            with open(self.community, "w") as f:
                f.write(("boxe2" if i % 2 == 0 else "boxes") + "\n")
            proc, watchdog = common.agents.start(
                [common.TRELL, "--out", repo, "collect", "--targets", self.targets, "-t", "2",
                 "-r", "1", "--git"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            common.agents.release(watchdog)
            r = git(repo, "fsck", "--strict")
            self.assertEqual(r.returncode, 0, (delay, r.stdout, r.stderr))
        r = self.collect("boxe3", work)
        self.assertEqual(r.code, 1, r.stderr)
        self.assertEqual(git(repo, "fsck", "--strict").returncode, 0)


if __name__ == "__main__":
    unittest.main()
