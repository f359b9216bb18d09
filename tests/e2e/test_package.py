"""The Debian package made by CPack: its files, its control fields and
scripts, lintian's verdict, and, run as root, a real install, use, removal
and purge on this machine."""
import fcntl
import grp
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import unittest

import common
import installed

PACKAGE = "trell"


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

    def dpkg(self, *args):
        r = subprocess.run(["dpkg"] + list(args), capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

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
        for unit in ("trell-listen.service", "trell-collect.service", "trell-collect.timer"):
            with self.subTest(unit=unit):
                r = subprocess.run(["systemd-analyze", "verify",
                                    os.path.join(installed.PREFIX, "lib/systemd/system", unit)],
                                   capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

        # Removed: every file but the conffiles is gone.
        self.dpkg("-r", PACKAGE)
        self.assertEqual(dpkg_status(PACKAGE), "deinstall ok config-files")
        for path in files:
            with self.subTest(after="remove", path=path):
                self.assertEqual(os.path.exists("/" + path), "/" + path in conffiles)

        # Purged: nothing of it is left, the user neither.
        self.dpkg("--purge", PACKAGE)
        self.assertEqual(dpkg_status(PACKAGE), "")
        for path in sorted(conffiles) + ["/var/lib/trell", "/var/log/trell",
                                         os.path.join(installed.SYSCONFDIR, "trell")]:
            with self.subTest(after="purge", path=path):
                self.assertFalse(os.path.exists(path))
        with self.assertRaises(KeyError):
            pwd.getpwnam("trell")


if __name__ == "__main__":
    unittest.main()
