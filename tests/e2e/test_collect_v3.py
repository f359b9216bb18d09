"""trell collect over SNMPv3 against the native agent serving the demo
array with SNMPv3 users: the documents are those of a v2c collection of
the same agent, whatever gives the credentials (options, a security file,
snmp.conf, a target's line); each refusal of the agent is one clear line;
and no passphrase shows where it must not."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import common
import installed

sys.path.insert(0, os.path.join(common.SOURCE, "sim"))
import make_recordings  # noqa: E402

AUTH_PASS = "auth-Pass-7391"
PRIV_PASS = "priv-Pass-5527"
OTHER_PASS = "other-Pass-8812"
# (name, the access snmpd grants, createUser's arguments).  The names are as
# long as the v2c community "demo": the masked community, and so the
# document, is the same.
USERS = [
    ("demo", "priv", 'SHA-256 "%s" AES "%s"' % (AUTH_PASS, PRIV_PASS)),
    ("auth", "auth", 'SHA "%s"' % OTHER_PASS),
]
AUTHPRIV = ["-v", "3", "-u", "demo", "-l", "authPriv", "-a", "SHA-256", "-A", AUTH_PASS,
            "-x", "AES", "-X", PRIV_PASS]
REQUESTS = re.compile(r"(\d+) SNMP requests")


def demo_objects():
    """The demo array as fixed objects of the native agent."""
    types = {"2": "integer", "4": "octet_str", "65": "counter", "66": "gauge"}
    objects = []
    for oid, (tag, value) in sorted(make_recordings.RECORDINGS["demo"]().items(),
                                    key=lambda kv: [int(x) for x in kv[0].split(".")]):
        if tag in types and "\"" not in value and "'" not in value:
            objects.append(("." + oid, types[tag], value))
    return objects


def private_file(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


class CollectV3Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent_context = common.agents.snmpd_agent(demo_objects(), community="demo",
                                                      users=USERS)
        cls.peer = cls.agent_context.__enter__()
        cls.top = tempfile.mkdtemp(prefix="trell-v3-")
        # No snmp.conf of this machine's or user's changes what is tested.
        cls.empty_conf = os.path.join(cls.top, "no-snmp-conf")
        os.makedirs(cls.empty_conf)
        v2c = cls.run_trell("collect", "-c", "demo", cls.peer)
        assert v2c.code == 0, v2c.stderr
        cls.v2c = common.by_tag(v2c.paths)
        assert len(cls.v2c) == 2, v2c.stdout

    @classmethod
    def tearDownClass(cls):
        cls.agent_context.__exit__(None, None, None)
        shutil.rmtree(cls.top, ignore_errors=True)

    @classmethod
    def run_trell(cls, *args, conf=None, log_level=None):
        """trell with its own store and log, net-snmp's configuration from
        `conf` (a folder), everything logged with `log_level` 0."""
        work = tempfile.mkdtemp(dir=cls.top)
        env = dict(os.environ, SNMPCONFPATH=conf or cls.empty_conf, HOME=work)
        extra = ["--log-level", str(log_level)] if log_level is not None else []
        out_dir = os.path.join(work, "out")
        log_path = os.path.join(work, "trell.log")
        start = time.monotonic()
        proc = subprocess.run([common.TRELL, "--out", out_dir, "--log", log_path] + extra +
                              list(args), capture_output=True, text=True, timeout=120, env=env)
        return common.Run(proc, time.monotonic() - start, out_dir, log_path)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.top)

    def test_every_way_of_giving_credentials_gives_the_v2c_documents(self):
        security = private_file(os.path.join(self.work, "auth.sec"),
                                "# the authNoPriv user\nuser = auth\nlevel = authNoPriv\n"
                                "auth-protocol = SHA\nauth-passphrase = %s\n" % OTHER_PASS)
        conf = os.path.join(self.work, "conf")
        os.makedirs(conf)
        private_file(os.path.join(conf, "snmp.conf"),
                     "defVersion 3\ndefSecurityName demo\ndefSecurityLevel authPriv\n"
                     "defAuthType SHA-256\ndefPrivType AES\ndefAuthPassphrase %s\n"
                     "defPrivPassphrase %s\n" % (AUTH_PASS, PRIV_PASS))
        cases = [
            ("authPriv SHA-256/AES by options", AUTHPRIV, None),
            ("the same without read-ahead", AUTHPRIV + ["--no-bulk"], None),
            ("authNoPriv SHA by a security file", ["-v", "3", "--security-file", security], None),
            ("a security file and -l over it",
             ["--security-file", security, "-l", "authNoPriv"], None),
            ("snmp.conf's defaults, no option at all", [], conf),
            ("snmp.conf's defaults with -v 3 and -u", ["-v", "3", "-u", "demo"], conf),
        ]
        counts = {}
        for what, args, folder in cases:
            with self.subTest(credentials=what):
                r = self.run_trell("collect", *(args + [self.peer]), conf=folder)
                self.assertEqual(r.code, 0, r.stderr)
                self.assertEqual(common.by_tag(r.paths), self.v2c, what)
                counts[what] = int(REQUESTS.search(r.stderr).group(1))
        # Read-ahead works over SNMPv3 as over v2c.
        self.assertLess(counts["authPriv SHA-256/AES by options"],
                        counts["the same without read-ahead"])

    def test_snmp_conf_does_not_change_a_v2c_collection(self):
        conf = os.path.join(self.work, "conf")
        os.makedirs(conf)
        private_file(os.path.join(conf, "snmp.conf"),
                     "defCommunity wrong\ndefaultPort 9\ndefSecurityName nobody\n"
                     "defSecurityLevel authPriv\nmibs +ALL\n")
        r = self.run_trell("collect", "-c", "demo", self.peer, conf=conf)
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(common.by_tag(r.paths), self.v2c)
        self.assertNotIn("SNMP library", r.log)

    def test_the_tools_own_state_is_neither_read_nor_touched(self):
        # snmpwalk, snmptrap and the rest rewrite snmpapp.conf in the
        # persistent directory whenever one exits; a collection reads none of
        # it and creates nothing there.
        state = os.path.join(self.work, "state")
        os.makedirs(state)
        private_file(os.path.join(state, "snmpapp.conf"),
                     "engineBoots 7\noldEngineID 0x%s\n" % ("ab" * 600))
        work = tempfile.mkdtemp(dir=self.top)
        env = dict(os.environ, HOME=work, SNMP_PERSISTENT_DIR=state)
        env.pop("SNMPCONFPATH", None)
        out_dir = os.path.join(work, "out")
        log_path = os.path.join(work, "trell.log")
        proc = subprocess.run([common.TRELL, "--out", out_dir, "--log", log_path, "--log-level",
                               "0", "collect", "-c", "demo", self.peer],
                              capture_output=True, text=True, timeout=120, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(log_path) as f:
            self.assertNotIn("SNMP library", f.read())
        self.assertEqual(os.listdir(state), ["snmpapp.conf"])

    def test_each_refusal_is_one_clear_line(self):
        p = self.peer
        cases = [
            ("wrong passphrase",
             ["-u", "auth", "-l", "authNoPriv", "-a", "SHA", "-A", "wrong-Pass-0000"],
             "trell: %s refused the authentication of user auth: wrong passphrase or "
             "authentication protocol (usmStatsWrongDigests)" % p),
            ("wrong passphrase at authPriv",
             ["-u", "demo", "-l", "authPriv", "-a", "SHA-256", "-A", "wrong-Pass-0000",
              "-x", "AES", "-X", PRIV_PASS],
             "trell: %s refused the authentication of user demo: wrong passphrase or "
             "authentication protocol (usmStatsWrongDigests)" % p),
            ("wrong authentication protocol",
             ["-u", "auth", "-l", "authNoPriv", "-a", "MD5", "-A", OTHER_PASS],
             "trell: %s refused the authentication of user auth: wrong passphrase or "
             "authentication protocol (usmStatsWrongDigests)" % p),
            ("unknown user", ["-u", "nobody", "-l", "authNoPriv", "-a", "SHA", "-A", OTHER_PASS],
             "trell: %s does not know the SNMPv3 user nobody (usmStatsUnknownUserNames)" % p),
            ("a level the user does not have",
             ["-u", "auth", "-l", "authPriv", "-a", "SHA", "-A", OTHER_PASS, "-x", "AES",
              "-X", PRIV_PASS],
             "trell: %s does not accept security level authPriv for user auth "
             "(usmStatsUnsupportedSecLevels)" % p),
            ("a level the agent's access does not grant",
             ["-u", "demo", "-l", "authNoPriv", "-a", "SHA-256", "-A", AUTH_PASS],
             "trell: %s answered with error authorizationError (access denied to that object) "
             "to user demo at level authNoPriv" % p),
            ("wrong privacy passphrase: the agent drops it",
             ["-u", "demo", "-l", "authPriv", "-a", "SHA-256", "-A", AUTH_PASS, "-x", "AES",
              "-X", "wrong-Pass-0000", "-t", "0.5", "-r", "1"],
             "trell: no response from %s after 1.0 s (agent down, or a wrong privacy "
             "passphrase or protocol)" % p),
        ]
        for what, args, reason in cases:
            with self.subTest(case=what):
                r = self.run_trell("collect", "-v", "3", *(args + [p]))
                self.assertEqual(r.code, 1, r.stderr)
                lines = r.stderr.splitlines()
                # The seconds a reason gives are measured (see at_budget).
                self.assertEqual(common.at_budget(lines[0], 1.0), reason, r.stderr)
                self.assertRegex(lines[-1], r"^trell: collect failed: ")
                self.assertEqual(len(lines), 2, r.stderr)
                self.assertEqual(r.paths, [])

    def test_usage_errors_of_the_v3_options(self):
        loose = private_file(os.path.join(self.work, "loose.sec"),
                             "user = demo\nauth-passphrase = %s\n" % AUTH_PASS, 0o640)
        bad = private_file(os.path.join(self.work, "bad.sec"), "user = demo\npassword = x\n")
        twice = private_file(os.path.join(self.work, "twice.sec"), "user = a\nuser = b\n")
        level = private_file(os.path.join(self.work, "level.sec"), "user = a\nlevel = high\n")
        cases = [
            (["--security-file", loose],
             "trell: %s is readable by its group; chmod 600 %s" % (loose, loose)),
            (["--security-file", bad], "trell: security file %s: line 2: not key = value" % bad),
            (["--security-file", twice], "trell: security file %s: line 2: user given twice"
             % twice),
            (["--security-file", level], "trell: security file %s: line 2: level must be "
             "noAuthNoPriv, authNoPriv or authPriv, not high" % level),
            (["--security-file", os.path.join(self.work, "missing.sec")],
             "trell: cannot read security file %s" % os.path.join(self.work, "missing.sec")),
            (["-v", "3"], "trell: SNMPv3 needs a security name: -u NAME"),
            (["-v", "3", "-u", "demo", "-l", "authPriv", "-A", AUTH_PASS],
             "trell: security level authPriv needs a privacy passphrase"),
            (["-v", "3", "-u", "demo", "-l", "authNoPriv", "-A", "short"],
             "trell: the authentication passphrase must be at least 8 characters long"),
            (["-v", "3", "-u", "demo", "-e", "0x12"],
             "trell: engine ID 0x12 is not 5 to 32 octets in hexadecimal"),
            (["-v", "2c", "-c", "demo", "-u", "demo"],
             "trell: -u, -l, -a, -A, -x, -X, -e, -n and --security-file are SNMPv3 options"),
            (["-v", "3", "-u", "demo", "-a", "SHA-1024"], "trell: -a: must be MD5, SHA, "),
            (["-v", "3", "-u", "demo", "-x", "3DES"], "trell: -x: must be DES, AES"),
            (["-v", "3", "-u", "demo", "-l", "none"], "trell: -l: must be noAuthNoPriv"),
        ]
        for args, start in cases:
            with self.subTest(args=args):
                r = self.run_trell("collect", *(args + [self.peer]))
                self.assertEqual(r.code, 2, r.stderr)
                self.assertTrue(r.stderr.startswith(start), r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                for secret in (AUTH_PASS, PRIV_PASS):
                    self.assertNotIn(secret, r.stderr)

    def test_a_fleet_of_v2c_and_v3_targets(self):
        community = common.community_file(self.work, "demo")
        authpriv = private_file(os.path.join(self.work, "demo.sec"),
                                "user = demo\nlevel = authPriv\nauth-protocol = SHA-256\n"
                                "auth-passphrase = %s\npriv-protocol = AES\n"
                                "priv-passphrase = %s\n" % (AUTH_PASS, PRIV_PASS))
        authnopriv = private_file(os.path.join(self.work, "auth.sec"),
                                  "user = auth\nlevel = authNoPriv\nauth-protocol = SHA\n"
                                  "auth-passphrase = %s\n" % OTHER_PASS)
        unknown = private_file(os.path.join(self.work, "unknown.sec"),
                               "user = nobody\nlevel = authNoPriv\nauth-protocol = SHA\n"
                               "auth-passphrase = %s\n" % OTHER_PASS)
        targets = private_file(os.path.join(self.work, "targets"),
                               "%s name=plain community-file=%s\n"
                               "%s name=private security-file=%s\n"
                               "%s name=signed security-file=%s\n"
                               "%s name=refused security-file=%s\n"
                               % (self.peer, community, self.peer, authpriv, self.peer,
                                  authnopriv, self.peer, unknown), 0o644)
        summary = os.path.join(self.work, "summary.json")
        r = self.run_trell("collect", "--targets", targets, "--jobs", "4", "--summary-json",
                           summary)
        self.assertEqual(r.code, 1, r.stderr)
        with open(summary) as f:
            results = {t["target"]: t for t in json.load(f)["targets"]}
        self.assertEqual({t: v["result"] for t, v in results.items()},
                         {"plain": "ok", "private": "ok", "signed": "ok", "refused": "failed"})
        self.assertEqual(results["refused"]["reasons"],
                         ["%s does not know the SNMPv3 user nobody (usmStatsUnknownUserNames)"
                          % self.peer])
        # Each target's documents, by the name its index lines give.
        with open(os.path.join(r.out_dir, "index.jsonl")) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        for name in ("plain", "private", "signed"):
            with self.subTest(target=name):
                paths = [os.path.join(r.out_dir, l["path"]) for l in lines if l["name"] == name]
                self.assertEqual(common.by_tag(paths), self.v2c)
        self.assertEqual([l for l in lines if l["name"] == "refused"], [])

    def test_a_fleet_refuses_two_credentials_for_one_agent_and_user(self):
        # net-snmp keeps one set of keys for each agent and user.
        right = private_file(os.path.join(self.work, "right.sec"),
                             "user = auth\nlevel = authNoPriv\nauth-protocol = SHA\n"
                             "auth-passphrase = %s\n" % OTHER_PASS)
        wrong = private_file(os.path.join(self.work, "wrong.sec"),
                             "user = auth\nlevel = authNoPriv\nauth-protocol = SHA\n"
                             "auth-passphrase = wrong-Pass-0000\n")
        targets = private_file(os.path.join(self.work, "targets"),
                               "%s name=a security-file=%s\n%s name=b security-file=%s\n"
                               "%s name=c security-file=%s\n"
                               % (self.peer, right, self.peer, right, self.peer, wrong), 0o644)
        r = self.run_trell("collect", "--targets", targets)
        self.assertEqual(r.code, 2, r.stderr)
        self.assertEqual(r.stderr, "trell: %s: line 3: %s: user auth has other credentials on "
                         "line 1 (one set for each agent and user)\n" % (targets, self.peer))

    def test_passphrases_stay_out_of_sight(self):
        security = private_file(os.path.join(self.work, "demo.sec"),
                                "user = demo\nlevel = authPriv\nauth-protocol = SHA-256\n"
                                "auth-passphrase = %s\npriv-protocol = AES\n"
                                "priv-passphrase = %s\n" % (AUTH_PASS, PRIV_PASS))
        # Everything logged, the library's own lines among them.
        r = self.run_trell("-d", "collect", "-v", "3", "--security-file", security, self.peer,
                           log_level=0)
        self.assertEqual(r.code, 0, r.stderr)
        with open(os.path.join(r.out_dir, "index.jsonl")) as f:
            index = f.read()
        seen = r.log + r.stdout + r.stderr + index + "".join(common.by_tag(r.paths).values())
        self.assertIn("QORGlobal::configuration", r.log)  # the log was written
        for secret in (AUTH_PASS, PRIV_PASS):
            self.assertNotIn(secret, seen)
        # The process's command line: nothing with a security file, and the
        # options' passphrases wiped once read.
        silent = "127.0.0.1:%d" % common.agents.free_udp_port()
        for args in (["--security-file", security], AUTHPRIV[2:]):
            with self.subTest(args=args[:2]):
                proc = subprocess.Popen(
                    [common.TRELL, "--out", self.work, "collect", "-v", "3", "-t", "2", "-r",
                     "0"] + args + [silent], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=dict(os.environ, SNMPCONFPATH=self.empty_conf))
                time.sleep(0.5)
                with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                    cmdline = f.read()
                out, err = proc.communicate(timeout=30)
                self.assertIn(b"collect", cmdline)
                for secret in (AUTH_PASS, PRIV_PASS):
                    self.assertNotIn(secret.encode(), cmdline + out + err)

    def test_the_version_comes_from_v_then_snmp_version_then_snmp_conf(self):
        # Each case ends in a refusal before any request, which tells the
        # version chosen: SNMPv3 without a user, SNMPv3 options without
        # version 3, or v2c without a community.
        agent = "udp:127.0.0.1:9"
        no_user = ("trell: SNMPv3 needs a security name: -u NAME, user= in a security file, "
                   "or defSecurityName in snmp.conf\n")
        not_v3 = ("trell: -u, -l, -a, -A, -x, -X, -e, -n and --security-file are SNMPv3 "
                  "options: they need -v 3 (see trell collect --help)\n")
        v2c = "trell: collect %s needs a community: -c COMMUNITY or --community-file FILE\n" % (
            agent)
        folders = {}
        for version in ("1", "3"):
            folders[version] = os.path.join(self.work, "conf" + version)
            os.makedirs(folders[version])
            private_file(os.path.join(folders[version], "snmp.conf"), "defVersion %s\n" % version)
        files = {}
        for name, text in (("global", 'snmp-version = "3"\n'),
                           ("collect", '[collect]\nversion = "3"\n'),
                           ("none", "")):
            files[name] = private_file(os.path.join(self.work, name + ".conf"), text)
        # What --print-config writes with nothing given: its defaults are
        # commented out, so snmp.conf still chooses.
        printed = self.run_trell("--config", files["none"], "--print-config")
        self.assertEqual(printed.code, 0, printed.stderr)
        self.assertIn('# snmp-version = "2c"\n', printed.stdout)
        files["printed"] = private_file(os.path.join(self.work, "printed.conf"), printed.stdout)
        # (what, arguments, snmp.conf's folder, stderr)
        cases = [
            ("nothing: v2c", ["collect", agent], None, v2c),
            ("SNMPv3 options alone: 3", ["collect", "-n", "ctx", agent], None, no_user),
            ("--snmp-version 3", ["--snmp-version", "3", "collect", agent], None, no_user),
            ("--snmp-version 2c over the options",
             ["--snmp-version", "2c", "collect", "-u", "demo", agent], None, not_v3),
            ("-v 2c over --snmp-version 3",
             ["--snmp-version", "3", "collect", "-v", "2c", "-n", "ctx", agent], None, not_v3),
            ("-v 1 with -u", ["collect", "-v", "1", "-u", "demo", agent], None, not_v3),
            ("the file's snmp-version", ["--config", files["global"], "collect", agent], None,
             no_user),
            ("the file's [collect] version", ["--config", files["collect"], "collect", agent],
             None, no_user),
            ("defVersion 3", ["collect", agent], folders["3"], no_user),
            ("defVersion 1 over the options", ["collect", "-u", "demo", agent], folders["1"],
             not_v3),
            ("-v 2c over defVersion 3", ["collect", "-v", "2c", agent], folders["3"], v2c),
            ("--print-config's text read back, defVersion 3",
             ["--config", files["printed"], "collect", agent], folders["3"], no_user),
        ]
        for what, args, folder, stderr in cases:
            with self.subTest(version=what):
                r = self.run_trell(*args, conf=folder)
                self.assertEqual((r.code, r.stderr), (2, stderr), what)

    def test_print_config_masks_the_passphrases(self):
        conf = private_file(os.path.join(self.work, "trell.conf"),
                            "[collect]\nuser = demo\nauth-passphrase = %s\nsecurity-file = /x\n"
                            % AUTH_PASS)
        r = self.run_trell("--config", conf, "collect", "-X", PRIV_PASS, "--print-config")
        self.assertEqual(r.code, 0, r.stderr)
        settings = installed.printed_settings(r.stdout)
        # (setting, (value written, written as a setting that is read back))
        for name, expected in (("collect.user", ('"demo"', True)),
                               ("collect.auth-passphrase", ('"********"', False)),
                               ("collect.priv-passphrase", ('"********"', False)),
                               ("collect.security-file", ('"/x"', True))):
            self.assertEqual(settings[name], expected, name)
        for name in ("auth-passphrase", "priv-passphrase"):
            self.assertIn('# %s = "********"  # given; never written out, nor read back' % name,
                          r.stdout.splitlines())
        for secret in (AUTH_PASS, PRIV_PASS):
            self.assertNotIn(secret, r.stdout)
        # Read back, the masks are no passphrases: the defaults again.
        printed = private_file(os.path.join(self.work, "printed.conf"), r.stdout)
        r = self.run_trell("--config", printed, "--print-config")
        self.assertEqual(r.code, 0, r.stderr)
        again = installed.printed_settings(r.stdout)
        for name in ("collect.auth-passphrase", "collect.priv-passphrase"):
            self.assertEqual(again[name], ('""', False), name)
        self.assertEqual(again["collect.user"], ('"demo"', True))
        # A passphrase that is only the mask is refused.
        for name in ("auth-passphrase", "priv-passphrase"):
            masked = private_file(os.path.join(self.work, "masked.conf"),
                                  '[collect]\n%s = "********"\n' % name)
            r = self.run_trell("--config", masked, "--print-config")
            self.assertEqual((r.code, r.stderr),
                             (2, "trell: %s: collect.%s is the mask --print-config writes, not a "
                              "passphrase; give the passphrase itself or a security-file\n"
                              % (masked, name)), name)
        os.chmod(conf, 0o644)
        r = self.run_trell("--config", conf, "--print-config")
        self.assertEqual(r.code, 2)
        self.assertEqual(r.stderr, "trell: %s holds an SNMPv3 passphrase and is readable by "
                         "its group and others; chmod 600 %s (or name a security-file instead)\n"
                         % (conf, conf))

if __name__ == "__main__":
    unittest.main()
