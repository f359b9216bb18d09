"""scripts/check-leftovers.py finds the agents and trell processes of its own
test run that are still running, and only those."""
import os
import subprocess
import sys
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                      "check-leftovers.py")


class CheckLeftoversTest(unittest.TestCase):
    def test_finds_only_the_processes_of_its_run(self):
        # (process name, mark of the run it carries, found)
        cases = [("snmpd", "this-run", True), ("snmpsimd", "this-run", True),
                 ("snmptrapd", "this-run", True), ("trell", "this-run", True),
                 ("prometheus", "this-run", True),
                 ("snmpd", "another-run", False), ("sleep", "this-run", False)]
        for name, mark, found in cases:
            with self.subTest(name=name, mark=mark):
                run = "check-%d-this-run" % os.getpid()
                env = dict(os.environ, VORLAN_TEST_RUN=run.replace("this-run", mark))
                proc = subprocess.Popen(["bash", "-c", "exec -a %s sleep 30" % name], env=env)
                try:
                    time.sleep(0.2)
                    r = subprocess.run([sys.executable, SCRIPT, "--wait", "0"],
                                       env=dict(os.environ, VORLAN_TEST_RUN=run),
                                       capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, 1 if found else 0, r.stderr)
                    self.assertEqual("still running: %d " % proc.pid in r.stderr, found,
                                     r.stderr)
                finally:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    unittest.main()
