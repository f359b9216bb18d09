"""The configuration file: what it sets, what the command line overrides,
what --print-config shows and hides, and files with communities that others
can read, which trell refuses."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import common
import installed


def print_config(config_text, *args, work, mode=0o644):
    path = os.path.join(work, "trell.conf")
    with open(path, "w") as f:
        f.write(config_text)
    os.chmod(path, mode)
    r = subprocess.run([common.TRELL, "--config", path, "--print-config"] + list(args),
                       capture_output=True, text=True, timeout=30)
    printed = installed.printed_settings(r.stdout) if r.returncode == 0 else {}
    return r, {k: installed.unquote(v) for k, (v, _) in printed.items()}


FILE = """
out = "/srv/trell/documents"
log = "/srv/trell/trell.log"
log-format = "json"
log-level = 3000
snmp-version = "1"
[collect]
agent = "udp:192.0.2.7:1161"
community-file = "/srv/trell/community"
timeout = 2.5
retries = 4
[listen]
addresses = ["udp:0.0.0.0:1162", "udp6:[::]:1162"]
accept-community = "/srv/trell/traps"
workers = 2
"""


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-config-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_settings_and_their_overrides(self):
        _, defaults = print_config("", work=self.work)
        # (command line after --print-config, {setting: value in effect})
        cases = [
            ([], {"out": "/srv/trell/documents", "log": "/srv/trell/trell.log",
                  "log-format": "json", "log-level": "3000", "snmp-version": "1",
                  "collect.agent": '["udp:192.0.2.7:1161"]',
                  "collect.community-file": "/srv/trell/community",
                  "collect.timeout": "2.5", "collect.retries": "4",
                  "listen.addresses": '["udp:0.0.0.0:1162", "udp6:[::]:1162"]',
                  "listen.accept-community": "/srv/trell/traps", "listen.workers": "2"}),
            (["--out", "/tmp/o", "--log-level", "1000", "--log-format", "text"],
             {"out": "/tmp/o", "log-level": "1000", "log-format": "text",
              "log": "/srv/trell/trell.log"}),
            (["--log", "/tmp/l"], {"log": "/tmp/l"}),
            # Another kind of destination replaces the file's.
            (["-Le"], {"log": "", "log-stderr": "true"}),
            (["--syslog", "daemon"], {"log": "", "syslog": "daemon"}),
            (["collect", "-t", "7", "-r", "0", "udp:192.0.2.9:161"],
             {"collect.timeout": "7", "collect.retries": "0",
              "collect.agent": '["udp:192.0.2.9:161"]', "collect.community-file":
              "/srv/trell/community"}),
            (["collect", "-c", "hush"], {"collect.community-file": "",
                                          "collect.community": "********"}),
            (["collect", "--community-file", "/tmp/c"], {"collect.community-file": "/tmp/c"}),
            (["collect", "-v", "2c"], {"collect.version": "2c", "snmp-version": "1"}),
            (["listen", "udp:127.0.0.1:2162"],
             {"listen.addresses": '["udp:127.0.0.1:2162"]'}),
            (["listen", "--port", "2162"], {"listen.addresses": defaults["listen.addresses"],
                                            "listen.port": "2162"}),
            (["listen", "--accept-any-community"],
             {"listen.accept-community": "", "listen.accept-any-community": "true"}),
            (["listen", "--workers", "8"], {"listen.workers": "8"}),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                r, effective = print_config(FILE, *args, work=self.work)
                self.assertEqual(r.returncode, 0, r.stderr)
                for name, value in expected.items():
                    self.assertEqual(effective.get(name), value, name)
                self.assertIn("# configuration file: " + os.path.join(self.work, "trell.conf"),
                              r.stdout)

    def test_the_file_changes_only_what_it_names(self):
        _, defaults = print_config("", work=self.work)
        _, with_file = print_config(FILE, work=self.work)
        named = set(installed.config_settings(FILE))
        self.assertGreater(len(named), 5)
        for name, value in defaults.items():
            with self.subTest(setting=name):
                if name in named:
                    self.assertNotEqual(with_file[name], value)
                else:
                    self.assertEqual(with_file[name], value)

    def test_no_secret_is_printed(self):
        for text, args in (('[collect]\ncommunity = "s3cret-c0mm"\n', []),
                           ("", ["collect", "-c", "s3cret-c0mm"])):
            with self.subTest(text=text, args=args):
                # A file with a community must be private (see below).
                r, effective = print_config(text, *args, work=self.work, mode=0o600)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("s3cret-c0mm", r.stdout + r.stderr)
                self.assertEqual(effective["collect.community"], "********")

    def test_errors_of_the_file(self):
        # (file, the command line, exit code, words of the one line of stderr
        # (BAD: the file's path)[, the file's mode, else 0644])
        missing = os.path.join(self.work, "nonexistent.conf")
        secret = "BAD holds a community and is readable by its group and others; chmod 600 BAD"
        by_group = "BAD holds a community and is readable by its group; chmod 600 BAD"
        by_others = "BAD holds a community and is readable by others; chmod 600 BAD"
        cases = [
            ('frobnicate = 1\n', ["info"], 2, "frobnicate"),
            ('[collect]\ntimeout = 0\n', ["info"], 2, "must be a number of seconds above 0"),
            ('log-format = "xml"\n', ["info"], 2, "log-format"),
            ('log = "/tmp/x"\nsyslog = "daemon"\n', ["info"], 2, "excludes"),
            (None, ["--config", missing, "info"], 2, missing),
            # A community in a file others can read, as for community files.
            ('[collect]\ncommunity = "s3cret-c0mm"\n', ["info"], 2, secret),
            ('[collect]\ncommunity = "s3cret-c0mm"\n', ["--print-config"], 2, secret),
            ('[collect]\ncommunity = "s3cret-c0mm"\n', ["info"], 2, by_group, 0o640),
            ('[collect]\nc = "s3cret-c0mm"\n', ["info"], 2, by_others, 0o604),
            ('collect.community = "s3cret-c0mm"\n', ["info"], 2, secret),
            # A section or a setting given twice: CLI11 would keep the first.
            ('[collect]\ntimeout = 2\n[listen]\nworkers = 2\n[collect]\nretries = 1\n',
             ["info"], 2, "BAD: line 5: [collect] appears twice (first on line 1)"),
            ('[collect]\ntimeout = 2\ntimeout = 3\n', ["info"], 2,
             "BAD: line 3: collect.timeout appears twice (first on line 2)"),
            ('log-level = 1000\n\nlog-level = 2000\n', ["info"], 2,
             "BAD: line 3: log-level appears twice (first on line 1)"),
            ('[collect]\ntimeout = 2\nt = 3\n', ["info"], 2,
             "BAD: line 3: collect.t appears twice (first on line 2)"),
            ('collect.timeout = 2\n[collect]\ntimeout = 3\n', ["info"], 2,
             "BAD: line 3: collect.timeout appears twice (first on line 1)"),
            ('[listen]\naddresses = ["udp:1162",\n  "udp:1163"]\naddresses = ["udp:1164"]\n',
             ["info"], 2, "BAD: line 4: listen.addresses appears twice (first on line 2)"),
            ('[collect]\ncommunity = "s3cret-c0mm"\n[collect]\ntimeout = 2\n', ["info"], 2,
             "BAD: line 3: [collect] appears twice (first on line 1)", 0o600),
            # The mask --print-config shows is no community, wherever it is.
            ('[collect]\ncommunity = "********"\n', ["info"], 2,
             "BAD: collect.community is the mask --print-config writes, not a community",
             0o600),
            ('[collect]\nc = "***"\n', ["info"], 2,
             "BAD: collect.community is the mask --print-config writes", 0o600),
        ]
        for text, args, code, words, *mode in cases:
            with self.subTest(text=text, args=args, mode=mode):
                path = os.path.join(self.work, "bad.conf")
                if text is not None:
                    with open(path, "w") as f:
                        f.write(text)
                    os.chmod(path, mode[0] if mode else 0o644)
                    args = ["--config", path] + args
                r = subprocess.run([common.TRELL] + args, capture_output=True, text=True)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(words.replace("BAD", path), r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertNotIn("s3cret-c0mm", r.stderr)

    def test_a_path_that_is_no_regular_file_is_refused_before_it_is_read(self):
        # A FIFO would hang the open (no writer comes); the others hold no
        # settings.  Before --print-config or the command runs.
        fifo = os.path.join(self.work, "trell.fifo")
        os.mkfifo(fifo)
        for path, kind in ((fifo, "a FIFO"), (self.work, "a directory"),
                           ("/dev/null", "a device")):
            for args in (["--config", path, "info"], ["--config=" + path, "--print-config"],
                         ["info", "--config", path]):
                with self.subTest(args=args):
                    r = subprocess.run([common.TRELL] + args, capture_output=True, text=True,
                                       timeout=20)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(r.stderr, "trell: %s is %s; --config takes a regular file\n"
                                     % (path, kind))
                    self.assertEqual(r.stdout, "")

    def test_a_private_file_may_hold_the_community(self):
        for mode in (0o600, 0o400):
            with self.subTest(mode=oct(mode)):
                r, effective = print_config('[collect]\ncommunity = "s3cret-c0mm"\n',
                                            work=self.work, mode=mode)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(effective["collect.community"], "********")

    def test_a_missing_default_file_is_no_error(self):
        # The build tree's default is trell.conf beside trell: not there.
        default = os.path.join(common.BUILD, "trell.conf")
        self.assertFalse(os.path.exists(default))
        r = subprocess.run([common.TRELL, "--print-config"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("# configuration file: none read", r.stdout)


# Every command's settings, each given once in a file or on the command
# line: (file text, command line after --print-config, {setting: value
# printed}).
ROUND_TRIPS = [
    ("", [], {}),
    (FILE, [], {"out": '"/srv/trell/documents"', "log-level": "3000",
                "log": '"/srv/trell/trell.log"', "log-format": '"json"', "snmp-version": "1",
                "collect.community-file": '"/srv/trell/community"',
                "listen.accept-community": '"/srv/trell/traps"',
                "collect.agent": '["udp:192.0.2.7:1161"]', "collect.timeout": "2.5",
                "collect.retries": "4",
                "listen.addresses": '["udp:0.0.0.0:1162", "udp6:[::]:1162"]',
                "listen.workers": "2"}),
    ('ignore = ["kiv*", "x"]\nallow-core-dumps = true\nsyslog = "daemon"\n'
     '[collect]\ntargets = "/srv/targets"\njobs = 3\nshard = "1/4"\nno-bulk = true\n'
     'summary-json = "/srv/s.json"\nmetrics-file = "/srv/m.prom"\n'
     'on-change = "/bin/echo changed"\non-failure = "/bin/echo failed"\n'
     'on-health = "/bin/echo health"\nhook-timeout = 7\n'
     'version = "1"\n',
     [], {"ignore": '["kiv*", "x"]', "allow-core-dumps": "true", "syslog": '"daemon"',
          "collect.targets": '"/srv/targets"', "collect.jobs": "3", "collect.shard": '"1/4"',
          "collect.no-bulk": "true", "collect.summary-json": '"/srv/s.json"',
          "collect.metrics-file": '"/srv/m.prom"', "collect.on-change": '"/bin/echo changed"',
          "collect.on-failure": '"/bin/echo failed"',
          "collect.on-health": '"/bin/echo health"', "collect.hook-timeout": "7",
          "collect.version": "1"}),
    ('[listen]\nbind = "127.0.0.1"\nport = 2162\naccept-any-community = true\ncount = 5\n'
     'duration = 2.5\nqueue = 100\nreceive-buffer = 65536\nstatus-interval = 60\n'
     '[show]\njson = true\n[diff]\nlatest = "box-a"\njson = true\nall = true\n'
     '[changes]\nsince = "24h"\njson = true\nall = true\n[status]\njson = true\n'
     'max-age = "2h"\n[prune]\nkeep-days = 30\nkeep-last = 2\n',
     [], {"listen.bind": '"127.0.0.1"', "listen.port": "2162",
          "listen.accept-any-community": "true", "listen.count": "5",
          "listen.duration": "2.5", "listen.queue": "100", "listen.receive-buffer": "65536",
          "listen.status-interval": "60", "show.json": "true", "diff.latest": '"box-a"',
          "diff.json": "true", "diff.all": "true", "changes.since": '"24h"',
          "changes.json": "true", "changes.all": "true", "status.json": "true",
          "status.max-age": '"2h"', "prune.keep-days": "30", "prune.keep-last": "2"}),
    # From the command line, lists of one, a single letter, a double quote.
    ("", ["--ignore", "a", "--log-format", "json", "-d", "collect", "-t", "0.5", "-r", "0",
          "--on-change", 'echo "q"', "udp:192.0.2.9:161"],
     {"ignore": '["a"]', "log-format": '"json"', "debug": "true", "collect.timeout": "0.5",
      "collect.retries": "0", "collect.on-change": "'echo \"q\"'",
      "collect.agent": '["udp:192.0.2.9:161"]'}),
    ("", ["listen", "udp:127.0.0.1:2162", "udp6:[::1]:2162", "--workers", "3"],
     {"listen.addresses": '["udp:127.0.0.1:2162", "udp6:[::1]:2162"]', "listen.workers": "3"}),
]

# Each command's real defaults, as printed (commented out).
DEFAULTS = {"out": '"collected"', "log-format": '"text"', "snmp-version": '"2c"',
            "ignore": "[]", "collect.timeout": "1.5", "collect.retries": "9",
            "collect.jobs": "8", "collect.agent": "[]", "collect.hook-timeout": "30",
            "listen.addresses": "[]", "listen.workers": "64", "status.max-age": '"26h"',
            "prune.keep-last": "1"}


class PrintedConfigurationTest(unittest.TestCase):
    """What --print-config writes, read back with --config."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-print-config-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def printed(self, config_text, args):
        path = os.path.join(self.work, "in.conf")
        with open(path, "w") as f:
            f.write(config_text)
        os.chmod(path, 0o600)
        r = subprocess.run([common.TRELL, "--config", path, "--print-config"] + args,
                           capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        return r.stdout

    def test_what_is_printed_is_read_back_the_same(self):
        for text, args, expected in ROUND_TRIPS:
            with self.subTest(file=text, args=args):
                first = self.printed(text, args)
                settings = installed.printed_settings(first)
                given = {n: v for n, (v, g) in settings.items() if g}
                self.assertEqual(given, expected)
                again = os.path.join(self.work, "printed.conf")
                with open(again, "w") as f:
                    f.write(first)
                os.chmod(again, 0o600)
                r = subprocess.run([common.TRELL, "--config", again, "--print-config"],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                # The same text but for the first line, which names the file.
                self.assertEqual(r.stdout.splitlines()[0], "# configuration file: " + again)
                self.assertEqual(r.stdout.splitlines()[1:], first.splitlines()[1:])

    def test_the_defaults_are_real_and_every_command_has_its_section(self):
        printed = self.printed("", [])
        settings = installed.printed_settings(printed)
        for name, value in DEFAULTS.items():
            with self.subTest(setting=name):
                self.assertEqual(settings[name], (value, False))
        self.assertEqual([n for n, (_, g) in settings.items() if g], [])
        sections = [l for l in printed.splitlines() if l.startswith("[")]
        self.assertEqual(sections, ["[collect]", "[listen]", "[show]", "[diff]", "[changes]",
                                    "[status]", "[prune]", "[serve]", "[consume]"])
        # No positional arguments but the two the file names, no options
        # that are no setting, no "section.name" forms.
        for name in ("show.DOC", "diff.OLD NEW", "diff.OLD", "help.COMMAND", "print-config",
                     "config", "help", "version"):
            self.assertNotIn(name, settings)
        self.assertFalse([l for l in printed.splitlines() if "." in l.split("=")[0]
                          and not l.startswith("#")])
        self.assertNotIn('"[]"', printed)
        self.assertNotIn("/..", printed.splitlines()[0])

    def test_the_command_line_wins_over_the_file_for_agent_and_targets(self):
        mine = os.path.join(self.work, "mine")
        theirs = os.path.join(self.work, "theirs")
        for path, agent in ((mine, "udp:192.0.2.5:161"), (theirs, "udp:192.0.2.6:161")):
            with open(path, "w") as f:
                f.write(agent + " name=" + os.path.basename(path) + "\n")
        text = ('[collect]\ntargets = "%s"\njobs = 16\nagent = "udp:192.0.2.1:161"\n'
                % theirs)
        # (command line, {setting: (value, given)})
        cases = [
            ([], {"collect.agent": ('["udp:192.0.2.1:161"]', True),
                  "collect.targets": ('"%s"' % theirs, True), "collect.jobs": ("16", True)}),
            (["--targets", mine], {"collect.agent": ("[]", False),
                                   "collect.targets": ('"%s"' % mine, True),
                                   "collect.jobs": ("16", True)}),
            # One AGENT: not the file's list, nor its fleet settings.
            (["udp:192.0.2.9:161"], {"collect.agent": ('["udp:192.0.2.9:161"]', True),
                                     "collect.targets": ('""', False),
                                     "collect.jobs": ("8", False)}),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                settings = installed.printed_settings(self.printed(text, ["collect"] + args))
                for name, value in expected.items():
                    self.assertEqual(settings[name], value, name)
        # What collect does with it: --targets on the command line lists its
        # own targets, not the file's agent.
        config = os.path.join(self.work, "in.conf")
        r = subprocess.run([common.TRELL, "--config", config, "collect", "--targets", mine,
                            "--list-targets"], capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (0, "udp:192.0.2.5:161 name=mine\n"),
                         r.stderr)

    def test_a_given_community_is_written_masked_and_commented_out(self):
        for text, args in (('[collect]\ncommunity = "s3cret-c0mm"\n', []),
                           ("", ["collect", "-c", "s3cret-c0mm"])):
            with self.subTest(text=text, args=args):
                first = self.printed(text, args)
                self.assertNotIn("s3cret-c0mm", first)
                self.assertEqual(installed.printed_settings(first)["collect.community"],
                                 ('"********"', False))
                self.assertIn('# community = "********"  # given; never written out, nor '
                              'read back', first.splitlines())
                # Read back, it is no community: the default again.
                again = self.printed(first, [])
                self.assertEqual(installed.printed_settings(again)["collect.community"],
                                 ('""', False))

    def test_help_shows_the_real_defaults(self):
        # (command, words of its help, words never in it)
        cases = [
            (["collect"], ["-t SECONDS=1.5", "-r RETRIES:0 to 100=9", "--jobs UINT:1 to 256=8"],
             ["=0 ", "=-1"]),
            ([], ["--out DIR=collected"], ["/../"]),
            (["listen"], ["--port INT:1 to 65535 "], ["65535=0"]),
        ]
        for command, present, absent in cases:
            with self.subTest(command=command):
                r = subprocess.run([common.TRELL] + command + ["--help"], capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                for words in present:
                    self.assertIn(words, r.stdout)
                for words in absent:
                    self.assertNotIn(words, r.stdout)


class SettingsTakeEffectTest(unittest.TestCase):
    """trell run with nothing but a configuration file."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-config-run-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_collect_from_the_file_alone(self):
        community = common.community_file(self.work, "demo")
        with common.agents.snmpsim_agent(common.RECORDINGS) as peer:
            config = os.path.join(self.work, "trell.conf")
            out = os.path.join(self.work, "documents")
            log = os.path.join(self.work, "trell.log")
            with open(config, "w") as f:
                f.write('out = "%s"\nlog = "%s"\nlog-format = "json"\n[collect]\n'
                        'agent = "%s"\ncommunity-file = "%s"\ntimeout = 2\nretries = 1\n'
                        % (out, log, peer, community))
            r = subprocess.run([common.TRELL, "--config", config, "collect"],
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        paths = [p for p in r.stdout.splitlines() if p]
        self.assertGreater(len(paths), 0)
        # The documents, beside the store's index and its latest/ links.
        documents = [n for n in os.listdir(out) if n.endswith(".xml")]
        self.assertEqual(sorted(paths), sorted(os.path.join(out, n) for n in documents))
        with open(log) as f:
            lines = f.read().splitlines()
        self.assertGreater(len(lines), 0)
        self.assertTrue(all(line.startswith("{") for line in lines), lines[:3])


def unused_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrivateFilesTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-private-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def file_with_mode(self, mode):
        path = os.path.join(self.work, "communities-%o" % mode)
        with open(path, "w") as f:
            f.write("public\n")
        os.chmod(path, mode)
        return path

    def test_files_others_can_read_are_refused(self):
        silent = "127.0.0.1:%d" % unused_udp_port()
        commands = {
            "collect": lambda p: ["collect", "-t", "0.2", "-r", "0", "--community-file", p,
                                  silent],
            "listen": lambda p: ["listen", "--port", str(unused_udp_port()), "--duration",
                                 "0.2", "--accept-community", p],
            "listen from the file": lambda p: ["listen", "--port", str(unused_udp_port()),
                                               "--duration", "0.2"],
        }
        # (mode, refused)
        modes = [(0o600, False), (0o400, False), (0o700, False), (0o640, True), (0o604, True),
                 (0o644, True), (0o440, True)]
        for command, argv in commands.items():
            for mode, refused in modes:
                with self.subTest(command=command, mode=oct(mode)):
                    path = self.file_with_mode(mode)
                    config = os.path.join(self.work, "trell.conf")
                    with open(config, "w") as f:
                        f.write('[listen]\naccept-community = "%s"\n' % path)
                    r = subprocess.run(
                        [common.TRELL, "--config", config, "--out",
                         os.path.join(self.work, "out"), "--log",
                         os.path.join(self.work, "log")] + argv(path),
                        capture_output=True, text=True, timeout=60)
                    readers = {0o640: "its group", 0o440: "its group", 0o604: "others",
                               0o644: "its group and others"}.get(mode, "")
                    message = "%s is readable by %s; chmod 600 %s" % (path, readers, path)
                    if refused:
                        self.assertEqual(r.returncode, 2, r.stderr)
                        self.assertIn(message, r.stderr)
                    else:
                        self.assertNotIn("is readable by", r.stderr)
                        # collect reaches the silent agent and fails; listen
                        # runs its 0.2 s.
                        self.assertEqual(r.returncode, 1 if command == "collect" else 0,
                                         r.stderr)


if __name__ == "__main__":
    unittest.main()
