"""The store's index and links under hostile conditions: a line cut short,
a full filesystem under the index, lines that are not index lines, and
links planted in the store by someone else.  The index must heal, a lost
index line must fail the collection with its reason, and nothing outside
the store may ever be written or removed."""
import json
import os
import re
import subprocess
import tempfile
import unittest

import common

AGENT_SUMMARY = re.compile(r"trell: collect (succeeded|failed): ")


def index_text(out):
    with open(os.path.join(out, "index.jsonl"), encoding="utf-8") as f:
        return f.read()


def parsed_lines(text):
    """Every line of an index text as JSON; fails on any that is not."""
    assert text == "" or text.endswith("\n"), repr(text[-80:])
    return [json.loads(line) for line in text.split("\n")[:-1]]


def dead_pid():
    """The id of a process that has ended and been reaped."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def snapshot(directory):
    """{name: (kind, content or link target)} of everything under `directory`."""
    out = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, directory)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir", None)
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read())
    return out


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def mount(*args):
    return subprocess.run(["mount"] + list(args), capture_output=True).returncode == 0


class StoreTestBase(common.SimAgentTest):
    work_prefix = "trell-store-"

    def setUp(self):
        super().setUp()
        self.community = common.community_file(self.work, "demo")

    def store(self):
        """A fresh work folder; its store is WORK/out."""
        w = tempfile.mkdtemp(dir=self.work)
        os.makedirs(os.path.join(w, "out"))
        return w

    def collect(self, w):
        return common.trell("collect", "--community-file", self.community, self.peer, work=w)


class IndexHealsTest(StoreTestBase):
    def test_a_line_cut_short_is_dropped_before_the_next_append(self):
        w = self.store()
        out = os.path.join(w, "out")
        first = self.collect(w)
        self.assertEqual(first.code, 0, first.stderr)
        whole = index_text(out)
        # An append cut short, as a full filesystem or a crash leaves it.
        torn = whole.split("\n")[0][:57]
        with open(os.path.join(out, "index.jsonl"), "a") as f:
            f.write(torn)
        for _ in range(2):
            r = self.collect(w)
            self.assertEqual(r.code, 0, r.stderr)
        text = index_text(out)
        lines = parsed_lines(text)
        self.assertTrue(text.startswith(whole))
        self.assertNotIn(torn + "{", text)
        self.assertEqual(len(lines), 3 * len(first.paths))
        self.assertEqual(sorted(e["path"] for e in lines),
                         sorted(n for n in os.listdir(out) if n.endswith(".xml")))
        self.assertIn("dropped a last line cut short (57 bytes)", r.log)
        d = common.trell("diff", "--latest", self.peer, work=w)
        self.assertEqual(d.code, 0, d.stdout + d.stderr)
        self.assertEqual(d.stdout, "")

    def test_a_full_filesystem_under_the_index_fails_the_collection_and_keeps_lines_whole(self):
        # The documents go to the disk; the index is a file of a tiny,
        # full filesystem, bound over OUT/index.jsonl.
        small = os.path.join(self.work, "small")
        os.makedirs(small)
        if not mount("-t", "tmpfs", "-o", "size=64k,mode=0777", "tmpfs", small):
            self.skipTest("this machine does not let the test mount a small filesystem")
        self.addCleanup(subprocess.run, ["umount", "-l", small])
        w = self.store()
        out = os.path.join(w, "out")
        r = self.collect(w)
        self.assertEqual(r.code, 0, r.stderr)
        on_disk = index_text(out)
        line = on_disk.split("\n")[0] + "\n"
        # Whole lines up to just short of a page's end: the next line
        # starts in the page and needs another that the filesystem lacks,
        # so its write is cut short.
        before = line * ((4096 - 60) // len(line))
        self.assertGreater(len(before) + len(line), 4096)
        with open(os.path.join(small, "index.jsonl"), "w") as f:
            f.write(before)
        with open(os.path.join(small, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"x" * 4096)
            except OSError:
                pass
        if not mount("--bind", os.path.join(small, "index.jsonl"),
                     os.path.join(out, "index.jsonl")):
            self.skipTest("this machine does not let the test bind a file")
        self.addCleanup(subprocess.run, ["umount", "-l", os.path.join(out, "index.jsonl")])
        r = self.collect(w)
        self.assertEqual(r.code, 1, r.stderr)
        self.assertRegex(r.stderr, r"(?m)^trell: QOR1: index not written: No space left on device$")
        self.assertRegex(r.stderr, r"(?m)^trell: QOR2: index not written: No space left on device$")
        self.assertIn("trell: collect failed: ", r.stderr)
        self.assertNotIn("collect succeeded", r.stderr)
        # The documents stand, the index holds no part of their lines.
        self.assertEqual(len(r.paths), 2)
        for p in r.paths:
            self.assertTrue(os.path.exists(p), p)
        self.assertEqual(index_text(out), before)
        parsed_lines(index_text(out))
        # The latest links still name indexed documents.
        indexed = {e["path"] for e in parsed_lines(on_disk)}
        for link in os.listdir(os.path.join(out, "latest")):
            self.assertIn(os.path.basename(os.readlink(os.path.join(out, "latest", link))),
                          indexed, link)


class BadIndexLinesTest(StoreTestBase):
    def test_lines_that_are_not_index_lines_are_skipped_and_counted(self):
        w = self.store()
        out = os.path.join(w, "out")
        for _ in range(2):
            r = self.collect(w)
            self.assertEqual(r.code, 0, r.stderr)
        good = index_text(out).split("\n")[:-1]
        bad = ['{"path": 1}', '[1, 2]', 'not json', '{"path": "x.xml", "bytes": "12"}',
               '{"path": "x.xml", "incomplete": 1}', '{"path": "../../etc/passwd"}',
               '{"path": "x.xml", "tag": ["QOR1"]}', '"just a string"', '{"path": null}']
        # Bad lines between the good ones, and a last line cut short.
        lines = [good[0]] + bad[:5] + good[1:3] + bad[5:] + good[3:]
        with open(os.path.join(out, "index.jsonl"), "w") as f:
            f.write("\n".join(lines) + "\n" + '{"path": "QOR')
        numbers = [i + 1 for i, l in enumerate(lines) if l in bad]
        d = common.trell("diff", "--latest", self.peer, work=w)
        self.assertEqual(d.code, 0, d.stdout + d.stderr)
        self.assertEqual(d.stdout, "")
        where = "%s/index.jsonl" % out
        self.assertIn("trell: %s: skipped %d lines that are not index lines (lines %s and %d "
                      "more)" % (where, len(bad), ", ".join(map(str, numbers[:5])), len(bad) - 5),
                      d.stderr + d.log)


class PlantedLinksTest(StoreTestBase):
    """Links someone else planted in the store: refused, or left as they
    are; nothing outside the store is written or removed."""

    def test_planted_links(self):
        gone = dead_pid()
        cases = [
            # (what, plant(out, outside), exit code, stderr line or None)
            ("latest is a link to a folder outside",
             lambda o, x: os.symlink(x, os.path.join(o, "latest")), 2,
             "trell: {out}/latest is a symbolic link; refusing to write through it"),
            ("index.jsonl is a link to a file outside",
             lambda o, x: os.symlink(os.path.join(x, "victim"), os.path.join(o, "index.jsonl")),
             2, "trell: {out}/index.jsonl is a symbolic link; refusing to write through it"),
            ("a document's name is a link to a file outside",
             lambda o, x: os.symlink(os.path.join(x, "victim"),
                                     os.path.join(o, "QOR-planted-QOR1-20260101T000000.000Z-1-1.xml")),
             0, None),
            ("a dead writer's temporary name in the store is a link outside",
             lambda o, x: os.symlink(os.path.join(x, "victim"),
                                     os.path.join(o, ".QOR-h-QOR1.tmp-%d-AbC123" % gone)),
             0, None),
            ("a dead writer's temporary name under latest is a regular file",
             lambda o, x: (os.makedirs(os.path.join(o, "latest")),
                           write_file(os.path.join(o, "latest", ".tmp-%d-7" % gone), "x")),
             0, None),
            ("a latest link points outside",
             lambda o, x: (os.makedirs(os.path.join(o, "latest")),
                           os.symlink(os.path.join(x, "victim"),
                                      os.path.join(o, "latest", "%s-QOR1.xml" %
                                                   re.sub(r"[^A-Za-z0-9.-]", "_", self.peer)))),
             0, None),
        ]
        for what, plant, code, line in cases:
            w = self.store()
            out = os.path.join(w, "out")
            outside = os.path.join(w, "outside")
            os.makedirs(outside)
            with open(os.path.join(outside, "victim"), "w") as f:
                f.write("not trell's\n")
            # A regular file named as trell's temporary links, outside.
            with open(os.path.join(outside, ".tmp-%d-1" % gone), "w") as f:
                f.write("not trell's either\n")
            plant(out, outside)
            planted = snapshot(out)
            before = snapshot(outside)
            r = self.collect(w)
            self.assertEqual(r.code, code, "%s: %s" % (what, r.stderr))
            self.assertEqual(snapshot(outside), before, what)
            if line is not None:
                self.assertEqual(r.stderr, line.format(out=out) + "\n", what)
                self.assertEqual(r.stdout, "", what)
                self.assertEqual(snapshot(out), planted, what)
                continue
            # What was planted is still there as it was, beside the new
            # documents; the latest links are trell's own and name them.
            after = snapshot(out)
            for name, entry in planted.items():
                if name.startswith("latest/") and entry[0] == "link":
                    continue  # a latest link, replaced by trell's
                self.assertEqual(after.get(name), entry, "%s: %s" % (what, name))
            for p in r.paths:
                self.assertTrue(os.path.isfile(p) and not os.path.islink(p), (what, p))
            for link in os.listdir(os.path.join(out, "latest")):
                if link.startswith(".tmp-"):
                    continue
                target = os.readlink(os.path.join(out, "latest", link))
                self.assertIn(os.path.join(out, os.path.basename(target)), r.paths, (what, link))
            for e in parsed_lines(index_text(out)):
                self.assertIn(os.path.join(out, e["path"]), r.paths, what)

    def test_only_links_of_a_dead_writer_are_removed_from_latest(self):
        gone = dead_pid()
        w = self.store()
        out = os.path.join(w, "out")
        latest = os.path.join(out, "latest")
        os.makedirs(latest)
        outside = os.path.join(w, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "victim"), "w") as f:
            f.write("not trell's\n")
        os.symlink("../QOR-gone.xml", os.path.join(latest, ".tmp-%d-3" % gone))  # trell's
        os.symlink(os.path.join(outside, "victim"), os.path.join(latest, ".tmp-%d-4" % gone))
        kept = {".tmp-%d-5" % gone: "a regular file", ".tmp-%d-x" % gone: "not the pattern",
                ".tmp-%d-6" % os.getpid(): "a living writer"}
        for name in kept:
            with open(os.path.join(latest, name), "w") as f:
                f.write("x")
        os.symlink("../x.xml", os.path.join(latest, ".tmp-%d-9" % os.getpid()))
        r = self.collect(w)
        self.assertEqual(r.code, 0, r.stderr)
        names = set(os.listdir(latest))
        self.assertNotIn(".tmp-%d-3" % gone, names)
        self.assertNotIn(".tmp-%d-4" % gone, names)
        for name, why in kept.items():
            self.assertIn(name, names, why)
        self.assertIn(".tmp-%d-9" % os.getpid(), names, "a living writer's link")
        with open(os.path.join(outside, "victim")) as f:
            self.assertEqual(f.read(), "not trell's\n")

    def test_diff_refuses_an_index_that_is_a_link(self):
        w = self.store()
        out = os.path.join(w, "out")
        r = self.collect(w)
        self.assertEqual(r.code, 0, r.stderr)
        os.rename(os.path.join(out, "index.jsonl"), os.path.join(w, "elsewhere.jsonl"))
        os.symlink(os.path.join(w, "elsewhere.jsonl"), os.path.join(out, "index.jsonl"))
        d = common.trell("diff", "--latest", self.peer, work=w)
        self.assertEqual(d.code, 2, d.stderr)
        self.assertEqual(d.stderr, "trell: %s/index.jsonl is a symbolic link; refusing to read "
                         "through it\n" % out)


if __name__ == "__main__":
    unittest.main()
