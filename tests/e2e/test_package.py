"""The Debian package made by CPack: its files, its control fields and
scripts, lintian's verdict, and, run as root, a real install, use, upgrade,
removal and purge on this machine: the units enabled as deb-systemd-helper
does it, started and restarted where systemd runs, and what purge takes and
leaves."""
import fcntl
import grp
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

import common
import installed

PACKAGE = "trell"
UNIT_DIR = "/etc/systemd/system"
HELPER_STATE = ("/var/lib/systemd/deb-systemd-helper-enabled",
                "/var/lib/systemd/deb-systemd-helper-masked")
SERVICE_MANAGER_FAKES = os.path.abspath(os.path.join(common.SOURCE, "tests", "fakes",
                                                     "service-manager"))
UNITS = ("trell-listen.service", "trell-collect.service", "trell-collect.timer",
         "trell-prune.service", "trell-prune.timer", "trell-serve.service")
# What the package enables, and the target that wants each.
WANTED = {"trell-listen.service": "multi-user.target", "trell-collect.timer": "timers.target",
          "trell-prune.timer": "timers.target"}


def dpkg_status(name):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True,
                       text=True)
    return r.stdout if r.returncode == 0 else ""


def contents(deb):
    """{path: (mode, owner)} of the package's files, and its directories."""
    files, dirs = {}, set()
    out = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        perms, owner, _, _, _, path = line.split(None, 5)
        path = path.split(" -> ")[0].lstrip("./")
        if perms.startswith("d"):
            dirs.add(path.rstrip("/"))
        else:
            files[path] = (perms, owner)
    return files, dirs


def owning_package(path):
    """The installed package that holds `path` (or its real path), or ""."""
    for p in (path, os.path.realpath(path)):
        r = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":")[0]
    return ""


def unit_links():
    """{link: its target} of every trell unit link below /etc/systemd/system:
    the .wants links of enabled units, the masks (links to /dev/null)."""
    links = {}
    for d, dirs, names in os.walk(UNIT_DIR):
        for n in names + dirs:
            p = os.path.join(d, n)
            if n.startswith("trell") and os.path.islink(p):
                links[os.path.relpath(p, UNIT_DIR)] = os.readlink(p)
    return links


def helper_state():
    """deb-systemd-helper's state files that name a trell unit."""
    found = []
    for top in HELPER_STATE:
        for d, _, names in os.walk(top):
            found += [os.path.join(d, n) for n in names if "trell" in n]
    return sorted(found)


def unit_settings(path):
    """{Key: [values]} of a unit file, sections run together."""
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and line[0] not in "#;[" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def installed_unit(name):
    return os.path.join(installed.PREFIX, "lib/systemd/system", name)


def enabled_links():
    """unit_links() as they are when the package's units are enabled."""
    return {os.path.join(WANTED[u] + ".wants", u): u for u in WANTED}


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trell-package-")
        cls.deb = installed.build_package(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def dpkg_deb(self, *args):
        return subprocess.run(["dpkg-deb"] + list(args) + [self.deb], capture_output=True,
                              text=True, check=True).stdout

    def contents(self):
        return contents(self.deb)

    def test_files_are_the_listed_ones_owned_by_root(self):
        files, _ = self.contents()
        expected = installed.manifest()
        self.assertEqual(sorted(files), sorted(expected))
        for path, mode in expected.items():
            with self.subTest(path=path):
                perms, owner = files[path]
                self.assertEqual(owner, "root/root")
                want = "".join(c if mode & bit else "-" for c, bit in zip(
                    "rwxrwxrwx", (0o400, 0o200, 0o100, 0o40, 0o20, 0o10, 0o4, 0o2, 0o1)))
                self.assertEqual(perms[1:], want)

    def test_programs_are_stripped(self):
        root = os.path.join(self.work, "root")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        for path in installed.manifest():
            full = os.path.join(root, path)
            with open(full, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
            with self.subTest(path=path):
                sections = subprocess.run(["readelf", "-S", full], capture_output=True,
                                          text=True, check=True).stdout
                self.assertNotIn(".debug_info", sections)
                self.assertNotIn(os.path.realpath(common.BUILD),
                                 subprocess.run(["strings", full], capture_output=True,
                                                text=True).stdout)

    def test_control_fields(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        # (field, a test of its value)
        cases = [
            ("Package", lambda v: v == PACKAGE),
            ("Version", lambda v: v == installed.VERSION and v != ""),
            ("Architecture", lambda v: v == arch),
            ("Maintainer", lambda v: "@" in v),
            ("Section", lambda v: v != ""),
            ("Priority", lambda v: v == "optional"),
            ("Description", lambda v: len(v.splitlines()) > 1),
            # Computed from the programs by dpkg-shlibdeps, and adduser for
            # the scripts.
            ("Depends", lambda v: all(d in v for d in ("libc6", "libsnmp", "libstdc++6",
                                                       "adduser"))),
        ]
        for field, ok in cases:
            with self.subTest(field=field):
                value = subprocess.run(["dpkg-deb", "-f", self.deb, field],
                                       capture_output=True, text=True,
                                       check=True).stdout.strip()
                self.assertTrue(ok(value), "%s: %r" % (field, value))

    def test_every_shared_library_used_is_depended_on_or_shipped(self):
        # A library missing from Depends would leave the program unable to
        # start on a machine without it.
        root = os.path.join(self.work, "deps-root")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        depends = subprocess.run(["dpkg-deb", "-f", self.deb, "Depends"], capture_output=True,
                                 text=True, check=True).stdout
        packages = {d.strip().split()[0] for d in depends.split(",")}
        shipped = {os.path.basename(p) for p in installed.manifest()}
        elves = [p for p in installed.manifest() if p.endswith(".so") or p.endswith("bin/trell")]
        self.assertGreater(len(elves), 1)
        for path in elves:
            full = os.path.join(root, path)
            resolved = {}
            for line in subprocess.run(["ldd", full], capture_output=True, text=True,
                                       check=True).stdout.splitlines():
                if "=>" in line:
                    lib, where = line.split("=>")
                    resolved[lib.strip()] = where.split("(")[0].strip()
                elif line.strip().startswith("/"):  # the dynamic loader
                    where = line.split()[0]
                    resolved[os.path.basename(where)] = where
            needed = [line.split("[", 1)[1].rstrip("]") for line in subprocess.run(
                ["readelf", "-d", full], capture_output=True, text=True,
                check=True).stdout.splitlines() if "(NEEDED)" in line]
            for lib in needed:
                with self.subTest(program=path, library=lib):
                    where = resolved.get(lib, "")
                    if lib in shipped:
                        self.assertTrue(os.path.realpath(where).startswith(
                            os.path.realpath(root)), where)
                        continue
                    owner = owning_package(where)
                    self.assertIn(owner.split(":")[0], packages,
                                  "%s needs %s of %s" % (path, lib, owner))

    def test_maintainer_scripts_and_conffiles(self):
        control = os.path.join(self.work, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
        names = sorted(os.listdir(control))
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                self.assertIn(script, names)
                self.assertTrue(os.access(os.path.join(control, script), os.X_OK))
                r = subprocess.run(["sh", "-n", os.path.join(control, script)],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(control, "conffiles")) as f:
            conffiles = sorted(line.strip() for line in f if line.strip())
        files, _ = self.contents()
        etc = sorted("/" + p for p in files if p.startswith(installed.SYSCONFDIR.lstrip("/")))
        # Every file under /etc is a conffile, and each conffile is shipped.
        self.assertEqual(conffiles, etc)
        self.assertIn(os.path.join(installed.SYSCONFDIR, "trell", "trell.conf"), conffiles)

    def test_lintian_finds_no_error(self):
        r = subprocess.run(["lintian", "--tag-display-limit", "0", self.deb], capture_output=True,
                           text=True)
        tags = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:", "I:")]
        errors = [t for t in tags if t.startswith("E:")]
        self.assertEqual(errors, [], r.stdout + r.stderr)
        for t in tags:
            print("lintian:", t)


class _Terminated(Exception):
    pass


def _raise_terminated(signum, frame):
    raise _Terminated("signal %d" % signum)


@unittest.skipUnless(os.geteuid() == 0, "installing a package needs root")
class InstallOnThisMachineTest(unittest.TestCase):
    """dpkg -i, trell from /usr/bin, dpkg -r, dpkg --purge.  The package is
    purged again however the test ends."""

    def setUp(self):
        self.lock = open(os.path.join(tempfile.gettempdir(), "trell-package-test.lock"), "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.addCleanup(self.lock.close)
        if dpkg_status(PACKAGE):
            self.skipTest("a trell package is on this machine already: %s" %
                          dpkg_status(PACKAGE))
        self.work = tempfile.mkdtemp(prefix="trell-dpkg-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.deb = installed.build_package(self.work)
        # A SIGTERM (a ctest timeout) ends the test through its clean-ups.
        previous = signal.signal(signal.SIGTERM, _raise_terminated)
        self.addCleanup(signal.signal, signal.SIGTERM, previous)
        self.addCleanup(self.purge)

    def purge(self):
        if dpkg_status(PACKAGE):
            subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True)

    def dpkg(self, *args, env=None):
        """dpkg ARGS; its output."""
        r = subprocess.run(["dpkg"] + list(args), capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout + r.stderr

    def link_targets(self):
        """unit_links() with each target as the unit name it resolves to."""
        return {link: os.path.basename(os.path.realpath(os.path.join(UNIT_DIR, link)))
                for link in unit_links()}

    def remove_left(self, paths):
        """A clean-up: the package purged, then `paths` (files the test made
        that purge leaves) and their directories when empty."""
        def clean():
            self.purge()
            for p in paths:
                if os.path.lexists(p):
                    os.remove(p)
            for d in sorted({os.path.dirname(p) for p in paths}, reverse=True):
                if os.path.isdir(d) and not os.listdir(d):
                    os.rmdir(d)
        self.addCleanup(clean)

    def install_and_collect(self):
        """Installs the package, puts the administrator's files in place and
        collects as the service's user: (community, targets, notes, the
        documents made)."""
        self.dpkg("-i", self.deb)
        user = pwd.getpwnam("trell")
        etc = os.path.join(installed.SYSCONFDIR, "trell")
        community = os.path.join(etc, "community")
        targets = os.path.join(etc, "targets")
        notes = "/var/lib/trell/notes.txt"
        self.remove_left([community, targets, notes])
        # The administrator's: the community as the README has it made
        # (the service's own, 0600), a targets file and a note of root's.
        with open(community, "w") as f:
            f.write("demo\n")
        os.chown(community, user.pw_uid, user.pw_gid)
        os.chmod(community, 0o600)
        with open(notes, "w") as f:
            f.write("arrays moved to rack 4\n")
        # The service's: documents, the index, latest/ and the log, written
        # by trell as its user with the installed configuration.
        with common.agents.snmpsim_agent(common.RECORDINGS) as peer:
            with open(targets, "w") as f:
                f.write("%s name=array1\n" % peer)
            r = subprocess.run(["runuser", "-u", "trell", "--", os.path.join(
                installed.PREFIX, "bin", "trell"), "collect", "--community-file", community,
                peer], capture_output=True, text=True, timeout=120, cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        made = [p for p in r.stdout.splitlines() if p]
        self.assertGreater(len(made), 0)
        for p in made + ["/var/lib/trell/index.jsonl", "/var/log/trell/trell.log"]:
            with self.subTest(made=p):
                self.assertTrue(p.startswith("/var/"), p)
                self.assertEqual(os.lstat(p).st_uid, user.pw_uid)
        self.assertTrue(os.listdir("/var/lib/trell/latest"))
        return community, targets, notes, made

    def test_purge_keeps_only_the_administrators_files(self):
        # Asked to take the store too.
        community, targets, notes, made = self.install_and_collect()
        etc = os.path.join(installed.SYSCONFDIR, "trell")
        out = self.dpkg("--purge", PACKAGE, env=dict(os.environ, TRELL_PURGE_STORE="yes"))
        self.assertEqual(dpkg_status(PACKAGE), "")
        notes_lines = [line for line in out.splitlines() if line.startswith("trell: purge")]
        self.assertEqual(notes_lines, [
            "trell: purge left 3 files the package did not make (those of user trell now "
            "belong to root): %s - remove them by hand when no longer needed" %
            " ".join(sorted([community, targets, notes]))], out)
        # Only those three are left, with their contents; the service's
        # files and the log directory are gone, and nothing left belongs to
        # the deleted user.
        left = sorted(os.path.join(d, n) for top in (etc, "/var/lib/trell", "/var/log/trell")
                      for d, _, names in os.walk(top) for n in names)
        # And the list of what was the user's, for a new install.
        owned = "/var/lib/trell/.trell-owned"
        self.assertEqual(left, sorted([community, targets, notes, owned]))
        with open(owned) as f:
            self.assertEqual(sorted(f.read().splitlines()), [community, "/var/lib/trell"])
        self.assertEqual(os.stat(owned).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists("/var/log/trell"))
        self.assertEqual(sorted(os.listdir("/var/lib/trell")), [".trell-owned", "notes.txt"])
        with self.assertRaises(KeyError):
            pwd.getpwnam("trell")
        for path in left + [etc, "/var/lib/trell"]:
            with self.subTest(left=path):
                st = os.lstat(path)
                self.assertEqual((st.st_uid, st.st_gid), (0, 0))
        self.assertEqual(os.stat(community).st_mode & 0o777, 0o600)
        with open(community) as f:
            self.assertEqual(f.read(), "demo\n")

    def test_purge_keeps_the_store_and_a_new_install_owns_it_again(self):
        community, targets, notes, made = self.install_and_collect()
        stamps = ["/var/lib/systemd/timers/stamp-trell-%s.timer" % t for t in ("collect", "prune")]
        os.makedirs("/var/lib/systemd/timers", exist_ok=True)
        for stamp in stamps:
            open(stamp, "w").close()
        self.remove_left([community, targets, notes] + stamps)
        self.addCleanup(shutil.rmtree, "/var/lib/trell", True)
        # Every file and link of the store (what purge counts).
        stored = sorted(os.path.join(d, n) for d, dirs, names in os.walk("/var/lib/trell")
                        for n in names + dirs
                        if not stat.S_ISDIR(os.lstat(os.path.join(d, n)).st_mode))
        self.assertIn(notes, stored)
        out = self.dpkg("--purge", PACKAGE)
        self.assertEqual(dpkg_status(PACKAGE), "")
        # One line for the store, kept, and one for the other files left.
        lines = [line for line in out.splitlines() if line.startswith("trell: purge")]
        self.assertEqual(lines, [
            "trell: purge kept the store /var/lib/trell (%d files, the collected history): "
            "remove it with rm -rf /var/lib/trell when no longer needed, or purge with "
            "TRELL_PURGE_STORE=yes" % len(stored),
            "trell: purge left 2 files the package did not make (those of user trell now "
            "belong to root): %s - remove them by hand when no longer needed" %
            " ".join(sorted([community, targets]))], out)
        # The history as it was, root's now; the timers' stamps and the log
        # directory gone.
        for path in stored:
            with self.subTest(kept=path):
                self.assertTrue(os.path.lexists(path))
                self.assertEqual(os.lstat(path).st_uid, 0)
        for stamp in stamps:
            self.assertFalse(os.path.exists(stamp), stamp)
        self.assertFalse(os.path.exists("/var/log/trell"))
        with self.assertRaises(KeyError):
            pwd.getpwnam("trell")

        # Installed again: what was the old user's is the new user's.
        self.dpkg("-i", self.deb)
        user = pwd.getpwnam("trell")
        for path in [p for p in stored if p != notes] + [community]:
            with self.subTest(again=path):
                self.assertEqual(os.lstat(path).st_uid, user.pw_uid)
        self.assertEqual(os.lstat(notes).st_uid, 0)  # root's all along
        self.assertFalse(os.path.lexists("/var/lib/trell/.trell-owned"))
        # The service reads its community again.
        r = subprocess.run(["runuser", "-u", "trell", "--", "cat", community],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (0, "demo\n"), r.stderr)

    def dpkg_with_systemd(self, *args):
        """dpkg as on a machine where systemd runs: /run/systemd/system
        exists (in a mount namespace of the call's own), and the service
        manager's commands are the recording doubles of
        tests/fakes/service-manager.  The calls they saw."""
        script = 'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec "$@"'
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                            "sh", "dpkg"] + list(args), capture_output=True, text=True,
                           env=self.fake_env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return self.fake_calls()

    def fake_calls(self):
        """The calls of the maintainer scripts since the last look;
        deb-systemd-helper's own reload after it changed links aside."""
        with open(self.calls_path) as f:
            calls = f.read().splitlines()
        open(self.calls_path, "w").close()
        return [c for c in calls if c != "systemctl daemon-reload"]

    def test_units_are_started_on_install_and_restarted_on_upgrade(self):
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                "mount -t tmpfs tmpfs /run/systemd"], capture_output=True,
                               text=True)
        if probe.returncode != 0 or not os.path.isdir("/run/systemd"):
            self.skipTest("no mount namespace here: " + probe.stderr)
        self.calls_path = os.path.join(self.work, "calls")
        open(self.calls_path, "w").close()
        self.fake_env = dict(os.environ, TRELL_FAKE_CALLS=self.calls_path,
                             PATH=SERVICE_MANAGER_FAKES + ":" + os.environ["PATH"])
        # The same package as an older version, to upgrade from.
        old_root = os.path.join(self.work, "old")
        subprocess.run(["dpkg-deb", "-R", self.deb, old_root], check=True)
        control = os.path.join(old_root, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(re.sub(r"^Version: .*$", "Version: %s~old" % installed.VERSION, text,
                           flags=re.M))
        old = os.path.join(self.work, "trell-old.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", old_root, old], check=True,
                       capture_output=True)

        reload = "systemctl --system daemon-reload"
        enabled = "trell-listen.service trell-collect.timer trell-prune.timer"
        # A first install starts what it enabled.
        self.assertEqual(self.dpkg_with_systemd("-i", old),
                         [reload, "deb-systemd-invoke start " + enabled])
        self.assertEqual(self.link_targets(), enabled_links())
        # The administrator disables the listener; the upgrade restarts the
        # units (deb-systemd-invoke passes over a disabled one that is not
        # running) and keeps the listener disabled.
        subprocess.run(["systemctl", "--root=/", "disable", "trell-listen.service"], check=True,
                       capture_output=True)
        self.assertEqual(self.dpkg_with_systemd("-i", self.deb),
                         [reload, "deb-systemd-invoke restart " + enabled])
        self.assertEqual(dpkg_status(PACKAGE), "install ok installed")
        self.assertEqual(self.link_targets(),
                         {"timers.target.wants/trell-collect.timer": "trell-collect.timer",
                          "timers.target.wants/trell-prune.timer": "trell-prune.timer"})
        # Removal stops all six before the program goes.
        self.assertEqual(self.dpkg_with_systemd("-r", PACKAGE),
                         ["deb-systemd-invoke stop " + enabled +
                          " trell-collect.service trell-prune.service trell-serve.service", reload])
        self.assertEqual(self.dpkg_with_systemd("--purge", PACKAGE), [])
        self.assertEqual(unit_links(), {})
        # Without systemd running, the units are enabled and nothing is
        # started or reloaded.
        self.dpkg("-i", self.deb, env=self.fake_env)
        self.assertEqual(self.fake_calls(), [])
        self.assertEqual(self.link_targets(), enabled_links())

    def test_install_run_remove_purge(self):
        files, _ = contents(self.deb)
        conffiles = {"/" + p for p in files if p.startswith(installed.SYSCONFDIR.lstrip("/"))}
        self.dpkg("-i", self.deb)
        self.assertEqual(dpkg_status(PACKAGE), "install ok installed")

        trell = os.path.join(installed.PREFIX, "bin", "trell")
        r = subprocess.run(["env", "-i", trell, "info"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        built = subprocess.run([common.TRELL, "info"], capture_output=True, text=True)
        self.assertEqual(r.stdout, built.stdout)

        # The service's user owns what it writes.
        user = pwd.getpwnam("trell")
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, "trell")
        self.assertLess(user.pw_uid, 1000)
        for d in ("/var/lib/trell", "/var/log/trell"):
            with self.subTest(directory=d):
                st = os.stat(d)
                self.assertEqual((st.st_uid, st.st_mode & 0o777), (user.pw_uid, 0o750))

        # systemd takes the installed units as they stand.
        for unit in UNITS:
            with self.subTest(unit=unit):
                r = subprocess.run(["systemd-analyze", "verify", installed_unit(unit)],
                                   capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

        # Enabled as deb-systemd-helper does it (no systemd runs here): the
        # listener and the timer wanted by their targets, the collection
        # only through the timer.
        self.assertEqual(self.link_targets(), enabled_links())
        state = {os.path.basename(p) for p in helper_state()}
        for unit in WANTED:
            self.assertIn(unit + ".dsh-also", state)

        # A usage error (2) or a module that cannot be loaded (3) is not
        # restarted; systemd makes the store and the log directory.
        listen = unit_settings(installed_unit("trell-listen.service"))
        self.assertEqual(listen["Restart"], ["on-failure"])
        self.assertEqual(sorted(" ".join(listen["RestartPreventExitStatus"]).split()),
                         ["2", "3"])
        # Not started (not failed) until its communities or users exist;
        # reloaded with nothing the package does not depend on (no procps).
        self.assertEqual(sorted(listen["ConditionPathExists"]),
                         ["|/etc/trell/trap-communities", "|/etc/trell/trap-users"])
        (reload,) = listen["ExecReload"]
        self.assertTrue(reload.startswith("/bin/sh "), reload)
        self.assertNotIn("/bin/kill", reload)
        self.assertEqual(unit_settings(installed_unit("trell-serve.service"))["Type"], ["notify"])
        for unit in ("trell-listen.service", "trell-collect.service", "trell-prune.service"):
            with self.subTest(unit=unit):
                settings = unit_settings(installed_unit(unit))
                self.assertEqual(settings["StateDirectory"], ["trell"])
                self.assertEqual(settings["LogsDirectory"], ["trell"])
                self.assertEqual(settings["WorkingDirectory"], ["/var/lib/trell"])
                self.assertEqual(settings["StateDirectoryMode"], ["0750"])
                self.assertEqual(settings["LogsDirectoryMode"], ["0750"])
                # Only the collection writes outside its own directories:
                # node_exporter's textfile directory, where there is one.
                self.assertEqual(settings.get("ReadWritePaths", []),
                                 ["-/var/lib/prometheus/node-exporter"]
                                 if unit == "trell-collect.service" else [])

        # Removed: every file but the conffiles is gone; the units are
        # masked and their enabling kept for a new install.
        self.dpkg("-r", PACKAGE)
        self.assertEqual(dpkg_status(PACKAGE), "deinstall ok config-files")
        for path in files:
            with self.subTest(after="remove", path=path):
                self.assertEqual(os.path.exists("/" + path), "/" + path in conffiles)
        masks = {u: "/dev/null" for u in UNITS}
        self.assertEqual(unit_links(), dict(masks, **{
            link: os.readlink(os.path.join(UNIT_DIR, link)) for link in enabled_links()}))

        # Purged: nothing of it is left, the user, the links and the
        # helper's state neither, and there is no note of files kept.
        out = self.dpkg("--purge", PACKAGE)
        self.assertEqual(dpkg_status(PACKAGE), "")
        for path in sorted(conffiles) + ["/var/lib/trell", "/var/log/trell",
                                         os.path.join(installed.SYSCONFDIR, "trell")]:
            with self.subTest(after="purge", path=path):
                self.assertFalse(os.path.exists(path))
        with self.assertRaises(KeyError):
            pwd.getpwnam("trell")
        self.assertEqual(unit_links(), {})
        self.assertEqual(helper_state(), [])
        self.assertNotIn("trell: purge left", out)


if __name__ == "__main__":
    unittest.main()
