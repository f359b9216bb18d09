"""The installed layout: `cmake --install` into a DESTDIR, its manifest, and
the Debian package built from the same build directory."""
import os
import re
import shutil
import subprocess
import tempfile

import common

PREFIX = os.environ.get("TRELL_INSTALL_PREFIX", "/usr")
SYSCONFDIR = os.environ.get("TRELL_INSTALL_SYSCONFDIR", "/etc")
VERSION = os.environ.get("TRELL_VERSION", "")
MANIFEST = os.path.join(common.SOURCE, "tests", "install-manifest.txt")


def manifest():
    """{path below DESTDIR (no leading /): mode} of tests/install-manifest.txt."""
    files = {}
    with open(MANIFEST) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            path, mode = line.split()
            path = path.replace("@PREFIX@", PREFIX).replace("@SYSCONFDIR@", SYSCONFDIR)
            files[path.lstrip("/")] = int(mode, 8)
    return files


def tree_files(root):
    """{path below root: mode} of every file and link under root."""
    found = {}
    for d, dirs, names in os.walk(root):
        for n in names + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
            p = os.path.join(d, n)
            found[os.path.relpath(p, root)] = os.lstat(p).st_mode & 0o7777
    return found


def install_tree():
    """A fresh DESTDIR with the build installed into it; the caller removes it."""
    destdir = tempfile.mkdtemp(prefix="trell-destdir-")
    r = subprocess.run(["cmake", "--install", common.BUILD], capture_output=True, text=True,
                       env=dict(os.environ, DESTDIR=destdir))
    if r.returncode != 0:
        shutil.rmtree(destdir, ignore_errors=True)
        raise RuntimeError("cmake --install failed: " + r.stdout + r.stderr)
    return destdir


def build_package(out_dir):
    """Builds the Debian package into out_dir with cpack; returns its path."""
    r = subprocess.run(["cpack", "-G", "DEB", "--config",
                        os.path.join(common.BUILD, "CPackConfig.cmake"), "-B", out_dir],
                       capture_output=True, text=True, cwd=out_dir)
    if r.returncode != 0:
        raise RuntimeError("cpack failed: " + r.stdout + r.stderr)
    debs = [n for n in os.listdir(out_dir) if n.endswith(".deb")]
    if len(debs) != 1:
        raise RuntimeError("cpack made %s" % debs)
    return os.path.join(out_dir, debs[0])


def config_settings(text):
    """{name: value} of the settings of a trell configuration text: NAME =
    VALUE lines, "section.name" inside a [section], comments skipped."""
    settings = {}
    section = ""
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1] + "."
            continue
        name, _, value = line.partition("=")
        settings[section + name.strip()] = value.strip()
    return settings


def printed_settings(text):
    """{name: (value, given)} of trell --print-config's output: "NAME =
    VALUE" lines are given, "# NAME = VALUE" ones keep their default (or
    are a masked secret, a note after them); "section.name" inside a
    [section].  Other comment lines are descriptions.  A name twice is an
    error."""
    settings = {}
    section = ""
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1] + "."
            continue
        m = re.match(r"^(# )?([A-Za-z][A-Za-z0-9-]*) = (.*)$", line)
        if not m:
            if line and not line.startswith("#"):
                raise ValueError("not a setting: " + line)
            continue
        value = m.group(3)
        if value.startswith("["):
            value = value[:value.rindex("]") + 1]
        elif value[:1] in ("\"", "'"):
            value = value[:value.index(value[0], 1) + 1]
        else:
            value = value.split()[0]
        name = section + m.group(2)
        if name in settings:
            raise ValueError("twice: " + name)
        settings[name] = (value, m.group(1) is None)
    return settings


def unquote(value):
    """The text of a printed setting: '"x"' and "'x'" give x."""
    if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
        return value[1:-1]
    return value
