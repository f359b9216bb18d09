"""trell as the people who run it use it: help and usage errors, net-snmp's
option forms, a reason for every failure, a quiet terminal, and trell
listen on several addresses, streaming paths, reloading on SIGHUP."""
import os
import pwd
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import common

LINK_DOWN = ".1.3.6.1.6.3.1.1.5.3"
IF_INDEX = ".1.3.6.1.2.1.2.2.1.1"


def run(*args, timeout=60):
    return subprocess.run([common.TRELL] + list(args), capture_output=True, text=True,
                          timeout=timeout)


def unused_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UsageTest(unittest.TestCase):
    def test_command_lines(self):
        # (arguments, exit code, the first line of stderr; None: stderr empty)
        cases = [
            (["--frobnicate", "info"], 2,
             "trell: The following argument was not expected: --frobnicate (see trell info --help)"),
            (["info", "--frobnicate"], 2,
             "trell: The following argument was not expected: --frobnicate (see trell info --help)"),
            ([], 2, "trell: a command is needed: info, collect, listen, show, diff, changes, "
                    "status, prune, serve, consume or reindex (see trell --help)"),
            (["prune"], 2, "trell: --keep-days is required (see trell prune --help)"),
            (["prune", "--keep-days", "x"], 2,
             "trell: --keep-days: must be a whole number from 0 to 36500, not x (see trell "
             "prune --help)"),
            (["prune", "--keep-days", "1", "--keep-last", "0"], 2,
             "trell: --keep-last: must be a whole number from 1 to 1000000, not 0 (see trell "
             "prune --help)"),
            (["frobnicate"], 2,
             "trell: The following argument was not expected: frobnicate (see trell --help)"),
            (["collect"], 2, "trell: collect needs an AGENT or the parameters address=AGENT "
                             "read_community=TEXT (see trell collect --help)"),
            (["collect", "--bogus"], 2, "trell: The following argument was not expected: --bogus "
                                        "(see trell collect --help)"),
            (["collect", "a", "b", "-c", "x"], 2,
             "trell: collect takes one AGENT, not 2 (see trell collect --help)"),
            (["collect", "array1"], 2, "trell: collect array1 needs a community: -c COMMUNITY or "
                                       "--community-file FILE"),
            (["collect", "-c", "x", "--community-file", "f", "a"], 2,
             "trell: -c excludes --community-file (see trell collect --help)"),
            (["collect", "-t", "0", "-c", "x", "a"], 2,
             "trell: -t: must be a number of seconds above 0 to 3600, not 0 "
             "(see trell collect --help)"),
            (["collect", "-t", "soon", "-c", "x", "a"], 2,
             "trell: -t: must be a number of seconds above 0 to 3600, not soon "
             "(see trell collect --help)"),
            (["collect", "-r", "101", "-c", "x", "a"], 2,
             "trell: -r: must be a whole number from 0 to 100, not 101 (see trell collect --help)"),
            (["collect", "-v", "3", "-c", "x", "a"], 2, None),
            (["collect", "-c"], 2, "trell: -c needs a value (see trell collect --help)"),
            (["collect", "--community-file", "/nonexistent", "a"], 2,
             "trell: cannot read community file /nonexistent: No such file or directory"),
            (["--log-format", "xml", "info"], 2, None),
            (["--log-level", "x", "info"], 2,
             "trell: --log-level: must be a whole number from 0 to 100000, not x "
             "(see trell info --help)"),
            (["--syslog", "kern", "info"], 2,
             "trell: --syslog: no facility kern (user, daemon, local0 to local7)"),
            (["-Lf"], 2, "trell: --log needs a value (see trell --help)"),
            (["--log", "/nonexistent/dir/log", "info"], 2,
             "trell: cannot open log file /nonexistent/dir/log: No such file or directory"),
            (["help", "frobnicate"], 2, "trell: no command frobnicate (see trell --help)"),
            (["listen"], 2, "trell: listen: refusing to act on traps from anyone; give "
                            "--accept-community FILE (one community a line) or "
                            "--accept-any-community"),
            (["listen", "--accept-community", "a", "--accept-any-community"], 2,
             "trell: --accept-community excludes --accept-any-community "
             "(see trell listen --help)"),
        ] + self.input_file_cases()
        for args, code, first in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                if first is not None:
                    self.assertEqual(lines[0], first)
                self.assertEqual(r.stdout, "")

    def input_file_cases(self):
        """Rows of target lists, community files and accepted-community files
        that are refused before anything is collected or received."""
        work = tempfile.mkdtemp(prefix="trell-cli-inputs-")
        self.addCleanup(shutil.rmtree, work, True)
        out = os.path.join(work, "out")

        def made(name, data, mode):
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
            return path

        fifo = os.path.join(work, "fifo")
        os.mkfifo(fifo, 0o600)
        nul = made("nul", b"127.0.0.1\0x:21161\n", 0o644)
        long_name = made("long-name", b"127.0.0.1 name=" + b"n" * 300 + b"\n", 0o644)
        group_writable = made("group-writable", b"127.0.0.1\n", 0o664)
        others_writable = made("others-writable", b"127.0.0.1\n", 0o646)
        big_list = made("big-list", b"", 0o644)
        os.truncate(big_list, 16 * 1024 * 1024 + 1)
        big_community = made("big-community", b"x" * (64 * 1024 + 1), 0o600)
        fifo_line = made("fifo-line", b"127.0.0.1 community-file=" + fifo.encode() + b"\n",
                         0o644)
        fleet = ["--out", out, "collect", "-c", "x", "--targets"]
        one = ["--out", out, "collect", "--community-file"]
        listen = ["--out", out, "listen", "--port", "1", "--accept-community"]
        cases = [
            (fleet + [fifo], 2, "trell: target list %s is a FIFO, not a regular file" % fifo),
            (fleet + ["/dev/zero"], 2,
             "trell: target list /dev/zero is a character device, not a regular file"),
            (fleet + [work], 2, "trell: target list %s is a directory, not a regular file" % work),
            (fleet + [big_list], 2, "trell: target list %s is larger than 16 MiB" % big_list),
            (fleet + [nul], 2, "trell: %s: line 1: a NUL byte in the line" % nul),
            (fleet + [long_name], 2,
             "trell: %s: line 1: name= is longer than 200 octets" % long_name),
            (fleet + [group_writable], 2, "trell: target list %s is writable by others; chmod "
                                          "go-w %s" % (group_writable, group_writable)),
            (fleet + [others_writable], 2, "trell: target list %s is writable by others; chmod "
                                           "go-w %s" % (others_writable, others_writable)),
            (fleet + [fifo_line], 2, "trell: %s: line 1: community file %s is a FIFO, not a "
                                     "regular file" % (fifo_line, fifo)),
            (one + [fifo, "a"], 2, "trell: community file %s is a FIFO, not a regular file" % fifo),
            (one + ["/dev/zero", "a"], 2,
             "trell: community file /dev/zero is a character device, not a regular file"),
            (one + [big_community, "a"], 2,
             "trell: community file %s is larger than 64 KiB" % big_community),
            (listen + [fifo], 2, "trell: listen: %s is a FIFO, not a regular file" % fifo),
            (listen + [big_community], 2,
             "trell: listen: %s is larger than 64 KiB" % big_community),
        ]
        if os.geteuid() == 0:
            # Only root gives a file away.
            foreign = made("foreign", b"127.0.0.1\n", 0o644)
            os.chown(foreign, 65534, 65534)
            try:
                owner = pwd.getpwuid(65534).pw_name
            except KeyError:
                owner = "65534"
            cases.append((fleet + [foreign], 2, "trell: target list %s belongs to %s, not to root; "
                                                "chown root %s" % (foreign, owner, foreign)))
        return cases

    def test_help_forms(self):
        for args, usage in ((["--help"], "Usage: trell [OPTIONS] [SUBCOMMAND]"),
                            (["-h"], "Usage: trell [OPTIONS] [SUBCOMMAND]"),
                            (["collect", "--help"], "Usage: trell collect [OPTIONS] [AGENT...]"),
                            (["help", "collect"], "Usage: trell collect [OPTIONS] [AGENT...]"),
                            (["listen", "--help"], "Usage: trell listen [OPTIONS] [ADDRESS...]"),
                            (["help", "listen"], "Usage: trell listen [OPTIONS] [ADDRESS...]"),
                            (["help", "prune"], "Usage: trell prune [OPTIONS]"),
                            (["help"], "Usage: trell [OPTIONS] [SUBCOMMAND]")):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(usage, r.stdout)
                self.assertEqual(r.stderr, "")
                # A command's help names the global options too.
                self.assertIn("--out", r.stdout)
        r = run("--version")
        self.assertEqual((r.returncode, r.stdout), (0, "trell 3.3.0.0\n"))

    def test_the_manual_page_lists_every_option(self):
        page = subprocess.run(["man", "-l", os.path.join(common.BUILD, "trell.1")],
                              capture_output=True, text=True, env=dict(os.environ, MANWIDTH="200",
                                                                       MAN_KEEP_FORMATTING=""))
        self.assertEqual(page.returncode, 0, page.stderr)
        text = page.stdout.replace("\u2010", "-")
        for option in ("--module", "--log", "-Lf", "-Le", "-Ls", "--syslog", "--log-level",
                       "--log-format", "--debug", "--out", "--snmp-version", "--community-file",
                       "-t", "-r", "-v", "-c", "--accept-community", "--accept-any-community",
                       "--bind", "--port", "--count", "--duration", "--workers", "--queue",
                       "--receive-buffer", "--status-interval", "--metrics-file", "--max-age",
                       "--allow-core-dumps", "--keep-days", "--keep-last", "--dry-run",
                       "--ignore", "--all", "--json", "--publish", "--subject", "--stream",
                       "--durable", "--replicas", "STREAM",
                       "--latest", "--since", "--on-change", "--on-failure", "--on-health",
                       "--hook-timeout", "HARDWARE HEALTH", "TRELL_HEALTH_OLD", "TRELL_HEALTH_NEW",
                       "trell_array_health", "trell_component_health",
                       "VOLATILE ATTRIBUTES", "HOOKS", "CHANGES", "TRELL_TARGET", "TRELL_AGENT",
                       "TRELL_OLD", "TRELL_NEW", "TRELL_REASON", "-u", "-l", "-a", "-A", "-x",
                       "-X", "-e", "-n", "--security-file", "security-file=", "defSecurityName",
                       "EXIT STATUS", "FILES", "EXAMPLES"):
            self.assertIn(option, text)
        # listen's --metrics, apart from collect's --metrics-file.
        self.assertIn("--metrics ADDRESS", text)


class CoreDumpsTest(unittest.TestCase):
    """A core file would hold the communities: trell runs with a core file
    size limit of 0 unless --allow-core-dumps (or allow-core-dumps = true in
    the configuration file) keeps the limits it was started with."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-cli-core-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def core_limits(self, started_with, globals_, command):
        """(soft, hard) of "Max core file size" in /proc/PID/limits of trell
        started with the limits `started_with`, once it is at work."""
        run = len(os.listdir(self.work))
        out = os.path.join(self.work, "out-%d" % run)
        log = os.path.join(self.work, "log-%d" % run)
        die = common.agents.die_with_parent()

        def prepare():
            resource.setrlimit(resource.RLIMIT_CORE, started_with)
            die()

        proc = subprocess.Popen([common.TRELL, "--out", out, "--log", log] + globals_ + command,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, preexec_fn=prepare)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        if command[0] == "listen":
            self.assertIn("listening on", proc.stderr.readline())
        else:
            # At work once the module has the request.
            deadline = time.monotonic() + 60
            def started():
                if not os.path.exists(log):
                    return False
                with open(log) as f:
                    return "Configuration() - Call" in f.read()
            while not started():
                self.assertLess(time.monotonic(), deadline, "collect did not start")
                if proc.poll() is not None:
                    self.fail("collect ended: " + proc.stderr.read())
                time.sleep(0.02)
        with open("/proc/%d/limits" % proc.pid) as f:
            line = next(l for l in f if l.startswith("Max core file size"))
        proc.kill()
        proc.communicate()
        return tuple(line[len("Max core file size"):].split()[:2])

    def test_the_core_file_size_limit(self):
        inf = resource.RLIM_INFINITY
        hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
        if hard != inf and os.geteuid() != 0:
            self.skipTest("the hard core limit is %d: cannot start trell with more" % hard)
        config = os.path.join(self.work, "allow.conf")
        with open(config, "w") as f:
            f.write("allow-core-dumps = true\n")
        silent = "127.0.0.1:%d" % common.agents.free_udp_port()
        commands = {
            "listen": ["listen", "--accept-any-community", "--port",
                       str(common.agents.free_udp_port())],
            "collect": ["collect", "-t", "60", "-r", "0", "-c", "x", silent],
        }
        # (the limits trell is started with, global options, (soft, hard) it runs with)
        cases = [
            ((inf, inf), [], ("0", "0")),
            ((1 << 20, inf), [], ("0", "0")),
            ((0, 1 << 21), [], ("0", "0")),
            ((inf, inf), ["--allow-core-dumps"], ("unlimited", "unlimited")),
            ((1 << 20, inf), ["--allow-core-dumps"], ("1048576", "unlimited")),
            ((1 << 20, 1 << 21), ["--allow-core-dumps"], ("1048576", "2097152")),
            ((inf, inf), ["--config", config], ("unlimited", "unlimited")),
        ]
        for name, command in commands.items():
            for started_with, globals_, limits in cases:
                with self.subTest(command=name, started_with=started_with, options=globals_):
                    self.assertEqual(self.core_limits(started_with, globals_, command), limits)


class CollectConventionsTest(common.SimAgentTest):
    work_prefix = "trell-cli-"

    def texts(self, stdout):
        return [open(p).read() for p in stdout.splitlines() if p]

    def test_agent_form_gives_the_documents_of_the_parameter_form(self):
        out_a, out_b = os.path.join(self.work, "a"), os.path.join(self.work, "b")
        a = run("--out", out_a, "collect", "address=" + self.peer, "read_community=demo")
        # Options after the command, the global one among them.
        b = run("collect", "-v", "2c", "-c", "demo", self.peer, "--out", out_b)
        self.assertEqual((a.returncode, b.returncode), (0, 0), a.stderr + b.stderr)
        self.assertEqual(len(self.texts(a.stdout)), 2)
        self.assertEqual(self.texts(a.stdout), self.texts(b.stdout))
        self.assertTrue(all(p.startswith(out_b + "/") for p in b.stdout.split()))
        self.assertFalse(os.path.exists("collected") and os.listdir("collected"))

    def test_the_default_store_is_made_in_the_working_directory(self):
        r = subprocess.run([common.TRELL, "collect", "-c", "demo", self.peer], cwd=self.work,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        store = os.path.join(self.work, "collected")
        self.assertEqual(sorted(r.stdout.split()),
                         sorted(os.path.join("collected", n) for n in os.listdir(store)
                                if n.endswith(".xml")))

    def test_a_quiet_terminal_and_everything_with_debug(self):
        quiet = run("--out", self.work, "collect", "-c", "demo", self.peer)
        self.assertEqual(quiet.returncode, 0, quiet.stderr)
        lines = quiet.stderr.splitlines()
        self.assertEqual(len(lines), 1, quiet.stderr)
        self.assertRegex(lines[0], r"^trell: collect succeeded: %s: 2 controllers, 2 documents "
                                   r"committed, 0 dropped, \d+ SNMP requests, [\d.]+ s$" % self.peer)
        loud = run("-d", "--out", self.work, "collect", "-c", "demo", self.peer)
        self.assertIn(" 1000 2 > QORInt::get_controllers (entry point): \n", loud.stderr)
        self.assertIn(" 3000 2 > LISTNAME  kivFcaCntlrModel:3 \n", loud.stderr)
        # -Le (net-snmp's form) and a level: only what is at or above it.
        level = run("-Le", "--log-level", "3000", "--out", self.work, "collect", "-c", "demo",
                    self.peer)
        self.assertIn(" 3000 2 > LISTNAME", level.stderr)
        self.assertNotIn(" 1000 2 ", level.stderr)

    def test_every_failure_has_a_reason_on_one_line(self):
        silent = "127.0.0.1:%d" % unused_port()
        refused = "tcp:127.0.0.1:%d" % unused_port(socket.SOCK_STREAM)
        cases = [
            (["-t", "0.5", "-r", "1", silent],
             "trell: no response from %s after 1.0 s (agent down or wrong community)" % silent),
            (["-t", "0.5", "-r", "1", "-c", "wrong", self.peer],
             "trell: no response from %s after 1.0 s (agent down or wrong community)" % self.peer),
            (["nosuch.invalid"], "trell: unknown host nosuch.invalid"),
            ([refused], "trell: cannot reach %s: Connection refused" % refused),
            (["-c", "nocontroller", self.peer],
             "trell: %s lists no controller of model 3 or 9" % self.peer),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                if "-c" not in args:
                    args = ["-c", "demo"] + args
                r = run("--out", self.work, "collect", *args)
                self.assertEqual(r.returncode, 1, r.stderr)
                lines = r.stderr.splitlines()
                # The seconds a reason gives are measured (see at_budget).
                self.assertEqual(common.at_budget(lines[0], 1.0), reason, r.stderr)
                self.assertRegex(lines[-1], r"^trell: collect failed: ")
                self.assertEqual(len(lines), 2, r.stderr)

    def test_a_short_budget_on_a_silent_port(self):
        # A port of the test's own that never answers, so that the attempts
        # are counted: -r 0 is one.  -t 3 is longer than the default 1.5 s
        # an attempt waits, so that a request never ending before its time
        # tells -t was heeded on any machine; the default budget of ten
        # attempts would be seen as ten datagrams.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            silent = "127.0.0.1:%d" % s.getsockname()[1]
            start = time.monotonic()
            r = run("--out", self.work, "collect", "-t", "3", "-r", "0", "-c", "x", silent)
            took = time.monotonic() - start
            s.setblocking(False)
            attempts = 0
            while True:
                try:
                    s.recv(65536)
                except BlockingIOError:
                    break
                attempts += 1
        self.assertEqual(r.returncode, 1)
        self.assertEqual(attempts, 1, r.stderr)
        self.assertGreaterEqual(took, 3.0)
        self.assertIn("after 3.0 s", common.at_budget(r.stderr, 3.0))

    def test_the_community_stays_out_of_sight(self):
        community = "s3cr3t-comm"
        path = os.path.join(self.work, "community")
        with open(path, "w") as f:
            f.write(community + "\n")
        os.chmod(path, 0o600)
        silent = "127.0.0.1:%d" % unused_port()
        log = os.path.join(self.work, "log")
        # A file, and -c COMMUNITY (blanked once read, as -A and -X are),
        # glued or not.
        for given in (["--community-file", path], ["-c", community], ["-c" + community]):
            with self.subTest(given=given[0][:2]):
                proc = subprocess.Popen([common.TRELL, "--out", self.work, "--log", log,
                                         "collect", "-t", "2", "-r", "0"] + given + [silent],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                time.sleep(0.5)
                with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                    cmdline = f.read()
                out, err = proc.communicate(timeout=30)
                self.assertIn(b"collect", cmdline)
                self.assertIn(silent.encode(), cmdline)
                self.assertNotIn(community.encode(), cmdline)
                with open(log) as f:
                    self.assertNotIn(community, f.read() + out + err)


class ListenAsPeopleWatchItTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-cli-listen-")
        self.accept = os.path.join(self.work, "accept")
        with open(self.accept, "w") as f:
            f.write("public\n")
        os.chmod(self.accept, 0o600)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, *args):
        out = os.path.join(self.work, "out")
        self.log = os.path.join(self.work, "log")
        proc = subprocess.Popen(
            [common.TRELL, "--out", out, "--log", self.log, "listen", "--accept-community",
             self.accept] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1,
            preexec_fn=common.agents.die_with_parent())
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        line = proc.stderr.readline()
        self.assertIn("listening on", line)
        return proc, out

    def trap(self, peer, n):
        subprocess.run(["snmptrap", "-v", "2c", "-c", "public", peer, "", LINK_DOWN,
                        IF_INDEX + "." + str(n), "i", str(n)], check=True)

    def test_two_addresses_and_paths_as_they_are_committed(self):
        p4 = common.agents.free_udp_port()
        p6 = common.agents.free_udp_port("::1")
        proc, out = self.start("udp:127.0.0.1:%d" % p4, "udp6:[::1]:%d" % p6,
                               "--status-interval", "0.2")
        self.trap("127.0.0.1:%d" % p4, 1)
        first = proc.stdout.readline().strip()  # before any stop
        self.assertTrue(os.path.exists(first), first)
        self.trap("udp6:[::1]:%d" % p6, 2)
        second = proc.stdout.readline().strip()
        self.assertTrue(os.path.exists(second), second)
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        rest, err = proc.communicate(timeout=30)
        self.assertEqual(rest.strip(), "", "each path is printed once")
        # Trap documents stand in the store's shard directories.
        self.assertEqual(sorted(common.xml_names(out)),
                         sorted(os.path.relpath(p, out) for p in (first, second)))
        self.assertRegex(err, r"trell: listen: 2 received, 2 documents, 0 unknown, 0 rejected, "
                              r"0 malformed, 0 dropped\n")

    def test_sighup_under_a_steady_stream_loses_nothing(self):
        port = common.agents.free_udp_port()
        proc, out = self.start("udp:127.0.0.1:%d" % port)
        rotated = self.log + ".1"
        sent = 0
        for n in range(60):
            self.trap("127.0.0.1:%d" % port, n)
            sent += 1
            if n == 30:
                os.rename(self.log, rotated)
                proc.send_signal(signal.SIGHUP)
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(len(common.xml_names(out)), sent, err)
        self.assertIn("%d received" % sent, err)
        with open(rotated) as f:
            before = f.read()
        with open(self.log) as f:
            after = f.read()
        # Every trap's records are in one of the two files, the later ones
        # in the new file.
        calls = before.count("snmp_trap - Call") + after.count("snmp_trap - Call")
        self.assertEqual(calls, sent)
        self.assertGreater(after.count("snmp_trap - Call"), 0)
        self.assertIn("trell listen: reloaded " + self.accept, after)


if __name__ == "__main__":
    unittest.main()
