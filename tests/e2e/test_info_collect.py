"""trell info and trell collect on the built binaries, without an array."""
import os
import subprocess
import tempfile
import time
import unittest

import common


class InfoTest(unittest.TestCase):
    def test_info_shows_the_identity(self):
        r = common.trell("info")
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(r.stdout,
                         "ProductId:          0x4B57544C (KWTL)\n"
                         "ProductVersion:     3.3.0.0\n"
                         "FeatureVersion:     3.3.0.0\n"
                         "FeatureId:          0x546D706C (Tmpl)\n"
                         "FeatureName:        Vorlan\n"
                         "ModInfo:            Vorlan\n"
                         "FeatureDescription: Vorlan data collection component\n")
        self.assertEqual(r.log, "", "identity calls never log")

    def test_module_is_found_from_environment_and_option(self):
        env = dict(os.environ, TRELL_MODULE=os.path.join(common.BUILD, "Vorlan.so"))
        r = subprocess.run([common.TRELL, "info"], capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        for args, env_module in ((["--module", "/nonexistent/Vorlan.so"], None),
                                 ([], "/nonexistent/Vorlan.so")):
            env = dict(os.environ)
            if env_module:
                env["TRELL_MODULE"] = env_module
            r = subprocess.run([common.TRELL] + args + ["info"], capture_output=True, text=True,
                               env=env)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertIn("/nonexistent/Vorlan.so", r.stderr)
            self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

    def test_a_module_without_an_export_is_refused_by_name(self):
        work = tempfile.mkdtemp()
        src = os.path.join(work, "partial.c")
        with open(src, "w") as f:
            f.write("int Init(void) { return 1; }\n")
        lib = os.path.join(work, "partial.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", lib, src], check=True)
        r = subprocess.run([common.TRELL, "--module", lib, "info"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 3)
        self.assertIn("export Fini not found", r.stderr)

    def test_usage_errors_exit_2(self):
        for args in ([], ["frobnicate"], ["--log-level", "x", "info"], ["--no-such"],
                     ["--log-format", "xml", "info"], ["collect", "--community-file"]):
            r = subprocess.run([common.TRELL] + args, capture_output=True, text=True)
            self.assertEqual(r.returncode, 2, (args, r.stderr))


class CollectWithoutArrayTest(unittest.TestCase):
    def test_missing_parameters_fail_without_snmp(self):
        r = common.trell("collect", "address=127.0.0.1")
        self.assertEqual(r.code, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn("trell: collect failed: 127.0.0.1: 0 controllers, 0 documents committed",
                      r.stderr)
        self.assertIn("0 SNMP requests", r.stderr)
        self.assertIn(" 1000 2 QORGlobal::configuration() touchedfile=0\n", r.log)
        self.assertIn(" 1000 2 > Init() - Call: module\n", r.log)
        self.assertIn(" 1000 2 > Fini() - Call: Vorlan\n", r.log)

    def test_an_agent_that_is_not_running_fails_within_the_budget(self):
        work = tempfile.mkdtemp()
        port = common.agents.free_udp_port()
        r = common.trell("collect", "address=127.0.0.1:%d" % port,
                         "--community-file", common.community_file(work, "hush"), work=work)
        self.assertEqual(r.code, 1)
        print("no agent: exit 1 after %.2f s (request budget 15 s)" % r.seconds)
        # A request never gives up before its budget; one that did not give
        # up at it would still wait at the 60 s bound.
        self.assertGreaterEqual(r.seconds, 15.0)
        self.assertLess(r.seconds, 60)
        self.assertIn("connection NOT-OK", r.log)
        self.assertIn("trell: no response from 127.0.0.1:%d after 15.0 s (agent down or wrong "
                      "community)\n" % port, common.at_budget(r.stderr, 15.0))
        self.assertNotIn("touchedfile", r.log)
        self.assertNotIn("hush", r.log + r.stderr + r.stdout)

    def test_json_log_lines(self):
        r = common.trell("--log-format", "json", "collect", "address=127.0.0.1")
        lines = r.log.splitlines()
        self.assertTrue(lines)
        import json
        records = [json.loads(l) for l in lines]
        self.assertEqual(records[0]["msg"], "> Init() - Call: module\n")
        self.assertEqual(records[0]["level"], 1000)
        self.assertEqual(records[0]["facility"], 2)
        self.assertIn({"msg": "> Configuration() - Call: Vorlan", "level": 1000, "facility": 2},
                      [{k: v for k, v in rec.items() if k != "ts"} for rec in records])


if __name__ == "__main__":
    unittest.main()
