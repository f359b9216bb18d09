"""trell collect --on-change and --on-failure: a change in the recording
fires the change hook once, with the changes on its standard input and the
target in its environment; a collection that only moved counters fires
nothing; a failed target fires the failure hook; a hook that hangs is
killed with what it started at its timeout; a hook that fails is one
warning and changes nothing else; a target name full of shell syntax
reaches the hook as it is and runs nothing."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import common
import installed
import edited_recordings as edited

# Names a shell would run something from, had one been given them.
NAME = "a$(touch${IFS}pwned)`touch${IFS}pwned2`;touch${IFS}pwned3&&x|y>z"
PWNED = ("pwned", "pwned2", "pwned3", "z")

# A hook that appends what it was given to the file its first argument
# names, one JSON object a line.
RECORDER = """#!%s
import json, os, sys
data = sys.stdin.read()
with open(sys.argv[1], "a") as f:
    f.write(json.dumps({"argv": sys.argv[2:], "stdin": data,
                        "env": {k: v for k, v in os.environ.items() if k.startswith("TRELL_")}})
            + "\\n")
""" % sys.executable


class HooksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trell-hooks-")
        cls.agent, cls.peer = edited.start_agent(cls.work)
        cls.silent = "127.0.0.1:%d" % common.agents.free_udp_port()
        cls.recorder = cls.script("record", RECORDER)

    @classmethod
    def tearDownClass(cls):
        cls.agent.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def script(cls, name, text):
        path = os.path.join(cls.work, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def setUp(self):
        self.store = tempfile.mkdtemp(dir=self.work)
        self.out = os.path.join(self.store, "out")
        self.log = os.path.join(self.store, "calls.jsonl")
        self.community = os.path.join(self.store, "community")

    def run_trell(self, *args, community="boxes"):
        """trell in the store's folder, the array's community file holding
        `community`."""
        with open(self.community, "w") as f:
            f.write(community + "\n")
        os.chmod(self.community, 0o600)
        start = time.monotonic()
        r = subprocess.run([common.TRELL, "--out", self.out, "--log",
                            os.path.join(self.store, "trell.log")] + list(args),
                           capture_output=True, text=True, timeout=120, cwd=self.store)
        r.seconds = time.monotonic() - start
        return r

    def targets(self, *lines):
        path = os.path.join(self.store, "targets")
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        return path

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def hook_warnings(self, stderr):
        return [l for l in stderr.splitlines() if " hook " in l]

    def test_a_change_fires_once_with_the_changes_and_counters_alone_fire_nothing(self):
        targets = self.targets("%s name=%s community-file=%s" % (self.peer, NAME, self.community))
        hook = ["--on-change", "%s %s 'one arg'" % (self.recorder, self.log)]
        collect = ["collect", "--targets", targets, "-t", "0.5", "-r", "1"] + hook
        first = self.run_trell(*collect)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(self.calls(), [], "a first document has nothing to differ from")
        second = self.run_trell(*collect, community="boxe2")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.hook_warnings(second.stderr), [])
        calls = self.calls()
        self.assertEqual(len(calls), 1, calls)
        call = calls[0]
        self.assertEqual(call["argv"], ["one arg"])
        env = call["env"]
        self.assertEqual(env["TRELL_EVENT"], "change")
        self.assertEqual(env["TRELL_TARGET"], NAME)
        self.assertEqual(env["TRELL_AGENT"], self.peer)
        self.assertEqual(env["TRELL_REASON"], "3 changes")
        self.assertEqual(env["TRELL_OLD"].split("\n"), [os.path.join(self.store, p) for p in
                                                        first.stdout.split()])
        self.assertEqual(env["TRELL_NEW"].split("\n"), [os.path.join(self.store, p) for p in
                                                        second.stdout.split()])
        # The changes, as trell changes tells them for the target.
        self.assertEqual(sorted(line for line, _ in edited.changes(call["stdin"])),
                         sorted([edited.FIRMWARE_LINE, edited.DISK_LINE, edited.PORT_LINE]))
        self.assertIn("kivFcaPhyDrvSerialNum=" + edited.REMOVED_SERIAL, call["stdin"])
        told = subprocess.run([common.TRELL, "--out", os.path.join(self.store, "out"),
                               "changes"], capture_output=True, text=True, cwd=self.store)
        self.assertEqual(call["stdin"], told.stdout)
        # Collected again, only the counters moved: nothing.
        third = self.run_trell(*collect, community="boxe3")
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertEqual(len(self.calls()), 1)
        # Nothing ran the name's commands, here or anywhere in the tree.
        for root, _, files in os.walk(self.work):
            for name in PWNED:
                self.assertNotIn(name, files, root)

    def test_a_single_collection_fires_too_with_its_agent_for_a_name(self):
        hook = ["--on-change", "%s %s" % (self.recorder, self.log)]
        for community in ("boxes", "boxe2"):
            r = self.run_trell("collect", "--community-file", self.community, self.peer, *hook,
                               community=community)
            self.assertEqual(r.returncode, 0, r.stderr)
        calls = self.calls()
        self.assertEqual(len(calls), 1)
        self.assertEqual(calls[0]["env"]["TRELL_TARGET"], self.peer)
        self.assertTrue(calls[0]["stdin"].startswith("=== %s\n" % self.peer), calls[0]["stdin"])

    def test_a_failed_target_fires_the_failure_hook_and_the_result_stays(self):
        targets = self.targets("%s name=silent community-file=%s" % (self.silent, self.community),
                               "%s name=fine community-file=%s" % (self.peer, self.community))
        plain = self.run_trell("collect", "--targets", targets, "-t", "2", "-r", "1")
        hooked = self.run_trell("collect", "--targets", targets, "-t", "2", "-r", "1",
                                "--on-failure", "%s %s" % (self.recorder, self.log),
                                "--on-change", "%s %s" % (self.recorder, self.log))
        self.assertEqual(plain.returncode, 1, plain.stderr)
        self.assertEqual(hooked.returncode, plain.returncode, hooked.stderr)
        calls = self.calls()
        self.assertEqual(len(calls), 1, calls)
        env = calls[0]["env"]
        self.assertEqual((env["TRELL_EVENT"], env["TRELL_TARGET"], env["TRELL_AGENT"]),
                         ("failure", "silent", self.silent))
        self.assertTrue(env["TRELL_REASON"], env)
        self.assertEqual(calls[0]["stdin"], env["TRELL_REASON"] + "\n")
        self.assertIn(env["TRELL_REASON"], hooked.stderr)
        self.assertEqual((env["TRELL_OLD"], env["TRELL_NEW"]), ("", ""))

    def test_a_hook_that_fails_is_one_warning_and_nothing_else(self):
        three = self.script("exit3", "#!/bin/sh\ncat > /dev/null\nexit 3\n")
        targets = self.targets("%s name=a7 community-file=%s" % (self.peer, self.community))
        cases = [(three, "exited with status 3"),
                 (os.path.join(self.work, "missing"),
                  "cannot run %s: No such file or directory" % os.path.join(self.work, "missing"))]
        for command, failure in cases:
            with self.subTest(command=command):
                shutil.rmtree(self.out, ignore_errors=True)
                args = ["collect", "--targets", targets, "--on-change", command]
                self.assertEqual(self.run_trell(*args).returncode, 0)
                r = self.run_trell(*args, community="boxe2")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.hook_warnings(r.stderr),
                                 ["trell: a7: --on-change hook %s: %s" % (command, failure)])
                self.assertIn("trell: fleet succeeded", r.stderr)

    def test_a_hook_that_hangs_is_killed_with_its_group_at_its_timeout(self):
        pid_file = os.path.join(self.store, "pid")
        hang = self.script("hang", "#!/bin/sh\nsleep 300 &\necho $! > %s\nwait\n" % pid_file)
        targets = self.targets("%s name=silent community-file=%s" % (self.silent, self.community))
        args = ["collect", "--targets", targets, "-t", "0.2", "-r", "0"]
        plain = self.run_trell(*args)
        r = self.run_trell(*(args + ["--on-failure", hang, "--hook-timeout", "1"]))
        self.assertEqual(r.returncode, plain.returncode, r.stderr)
        self.assertEqual(self.hook_warnings(r.stderr),
                         ["trell: silent: --on-failure hook %s: killed at its timeout of 1 s" %
                          hang])
        # Not killed, the hook would hold trell for its sleep's 300 s: only
        # that reaches the bound of 60 s.
        self.assertGreaterEqual(r.seconds, 1.0)
        self.assertLess(r.seconds, 60)
        with open(pid_file) as f:
            child = int(f.read())
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/stat" % child) as f:
                    if ") Z " in f.read():
                        break
            except FileNotFoundError:
                break
            time.sleep(0.05)
        else:
            os.kill(child, 9)
            self.fail("the hook's sleep (pid %d) outlived the timeout" % child)

    def test_commands_with_shell_syntax_are_refused_before_anything_runs(self):
        cases = ["hook $(touch pwned)", "hook `touch pwned`", "hook; touch pwned",
                 "hook | mail", "hook 'open"]
        for command in cases:
            for option in ("--on-change", "--on-failure"):
                with self.subTest(command=command, option=option):
                    r = self.run_trell("collect", option, command, "--community-file",
                                       self.community, self.peer)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertTrue(r.stderr.startswith("trell: %s: %s: " % (option, command)),
                                    r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertFalse(os.path.exists(self.out))
        self.assertFalse(os.path.exists(os.path.join(self.store, "pwned")))

    def test_the_configuration_file_sets_the_hooks(self):
        config = os.path.join(self.store, "trell.conf")
        with open(config, "w") as f:
            f.write('[collect]\non-change = "%s %s"\nhook-timeout = 5\n' % (self.recorder,
                                                                          self.log))
        shown = self.run_trell("--config", config, "--print-config")
        printed = installed.printed_settings(shown.stdout)
        self.assertEqual(printed["collect.on-change"],
                         ('"%s %s"' % (self.recorder, self.log), True))
        self.assertEqual(printed["collect.hook-timeout"], ("5", True))
        for community in ("boxes", "boxe2"):
            r = self.run_trell("--config", config, "collect", "--community-file", self.community,
                               self.peer, community=community)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([c["env"]["TRELL_EVENT"] for c in self.calls()], ["change"])


class MailHookTest(unittest.TestCase):
    """The shipped mail-diff hook, with a sendmail that keeps what it is
    given (tests/fakes/sendmail)."""

    HOOK = os.path.join(common.SOURCE, "packaging", "hooks", "mail-diff")
    FAKE = os.path.join(common.SOURCE, "tests", "fakes", "sendmail")

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-mail-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def mail(self, args, env, stdin="~ B: k=1: a: 1 \u2192 2\n"):
        kept = os.path.join(self.work, "mail")
        full = dict(os.environ, SENDMAIL=self.FAKE, FAKE_SENDMAIL_OUT=kept)
        full.update(env)
        r = subprocess.run([self.HOOK] + args, input=stdin, capture_output=True, text=True,
                           env=full, timeout=30)
        text = ""
        if os.path.exists(kept):
            with open(kept) as f:
                text = f.read()
        return r, text

    def test_the_changes_are_mailed_to_each_address(self):
        r, text = self.mail(["ops@example.org", "storage@example.org"],
                            {"TRELL_EVENT": "change", "TRELL_TARGET": "array7\nBcc: evil@x",
                             "TRELL_REASON": "3 changes"})
        self.assertEqual(r.returncode, 0, r.stderr)
        argv, message = text.split("\n", 1)
        self.assertEqual(argv, "-oi -- ops@example.org storage@example.org")
        headers, body = message.split("\n\n", 1)
        self.assertIn("To: ops@example.org,storage@example.org", headers.splitlines())
        self.assertIn("Subject: trell: array7 Bcc: evil@x changed: 3 changes",
                      headers.splitlines())
        self.assertFalse([h for h in headers.splitlines() if h.startswith("Bcc:")], headers)
        self.assertEqual(body, "~ B: k=1: a: 1 \u2192 2\n")
        r, text = self.mail(["ops@example.org"], {"TRELL_EVENT": "failure",
                                                  "TRELL_TARGET": "array7",
                                                  "TRELL_REASON": "timeout"}, "timeout\n")
        self.assertIn("Subject: trell: array7 failed: timeout", text.splitlines())

    def test_without_sendmail_or_addresses_it_says_so(self):
        r, _ = self.mail(["ops@example.org"], {"SENDMAIL": os.path.join(self.work, "none")})
        self.assertEqual(r.returncode, 1)
        self.assertIn("install a mail transfer agent", r.stderr)
        r, _ = self.mail([], {})
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main()
