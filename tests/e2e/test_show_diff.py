"""trell show and trell diff on the golden documents, on documents with
failed and cut-short blocks, on a trap document, on a pair that differs
in one added row, one removed row and one changed value, on two documents
of 80,000 rows, and on inputs that are not documents at all."""
import json
import os
import re
import resource
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
from xml.sax.saxutils import unescape

import common

GOLDEN = [os.path.join(common.GOLDEN, n) for n in sorted(os.listdir(common.GOLDEN))
          if n.endswith(".xml")]
ENTRY = re.compile(r'^\t\t<ENTRY  ')
# The index attributes of an ENTRY: the leading ones followed by two spaces.
INDEX = re.compile(r'(\w+)="([^"]*)"  ')

TRAP = """<QOR_SW ipaddress="192.0.2.7" community="****" wwn="50:06" >
\t<QOR_SW_TRAP  trapOid="1.3.6.1.4.1.232.0.16001" genericTrap="6" specificTrap="16001" timeStamp="42" >
\t\t<TRAP_PARAMETER type="octet" kivTrapHostName="array7" />
\t\t<TRAP_PARAMETER type="integer" kivTrapCondition="4" />
\t</QOR_SW_TRAP>
</QOR_SW>
"""


# The largest document trell reads (README, trell(1)).
MAX_DOCUMENT_BYTES = 384 * 1024 * 1024
BLOCK = re.compile(r'^\t<(\w+)')
ATTRIBUTE = re.compile(r'(\w+)="([^"]*)"')


# The attributes diff leaves out unless --all: the table in its source.
with open(os.path.join(common.SOURCE, "platform", "trell", "inspect",
                       "volatile_attributes.cc")) as _f:
    VOLATILE = set(re.findall(r'\{"(\w+)", "\w+", "\w+"\},', _f.read()))
assert len(VOLATILE) > 20


def changes(stdout):
    """[(line, [NAME=VALUE, ...])]: each change diff printed, with the
    indented lines of a row's values that follow it."""
    out = []
    for line in stdout.splitlines():
        if line.startswith("    ") and out:
            out[-1][1].append(line[4:])
        else:
            out.append((line, []))
    return out


def row_values(line, hidden=VOLATILE):
    """NAME=VALUE of an ENTRY line's attributes after its index ones, those
    in `hidden` left out, read from the raw line."""
    body = line[line.index("<ENTRY  ") + len("<ENTRY  "):]
    key = index_key(line)
    attrs = ATTRIBUTE.findall(body)[len(key.split(" ")) if key else 0:]
    return ["%s=%s" % (n, unescape(v, {"&quot;": '"', "&apos;": "'"}))
            for n, v in attrs if n not in hidden]


def index_key(line):
    """The row key the diff names, read from the raw line independently."""
    body = line[line.index("<ENTRY  ") + len("<ENTRY  "):]
    key = []
    pos = 0
    for m in INDEX.finditer(body):
        if m.start() != pos:
            break
        key.append("%s=%s" % (m.group(1), m.group(2)))
        pos = m.end()
    return " ".join(key)


def cpu_seconds(*args):
    """(Run, the processor time of trell's run: user and system): the best
    of two runs, so that one run slowed by a busy machine's caches does
    not count."""
    best, run = None, None
    for _ in range(2):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        run = common.trell(*args)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        spent = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        best = spent if best is None else min(best, spent)
    return run, best


def spread(text, per_block):
    """`text` with the first ENTRY of each block repeated `per_block` times,
    its last index attribute numbered 1, 2, ...: a golden document of any
    size.  Returns the lines and, for each ENTRY line, its block."""
    out, blocks, seen, block = [], [], set(), None
    for line in text.splitlines(keepends=True):
        m = BLOCK.match(line)
        if m:
            block = m.group(1)
        if not ENTRY.match(line):
            out.append(line)
            blocks.append(None)
            continue
        if block in seen:
            continue
        seen.add(block)
        body = line[line.index("<ENTRY  ") + len("<ENTRY  "):]
        last = None
        for m in INDEX.finditer(body):
            last = m
        old = '%s="%s"  ' % (last.group(1), last.group(2))
        for k in range(1, per_block + 1):
            out.append(line.replace(old, '%s="%d"  ' % (last.group(1), k), 1))
            blocks.append(block)
    return out, blocks


def expected_json(path):
    """{block: [rows]} made with ElementTree."""
    root = ET.parse(path).getroot()
    out = {root.tag: [dict(root.attrib)]}
    failed, incomplete = [], []
    for block in root:
        names = [n for n in block.get("blocks", "").split(":") if n]
        if block.tag == "QOR_FAILED_BLOCKS":
            failed = names
            continue
        if block.tag == "QOR_INCOMPLETE_BLOCKS":
            incomplete = names
            continue
        rows = [dict(c.attrib) for c in block]
        own = {k: v for k, v in block.attrib.items() if k != "mib"}
        if len(block) == 0:
            out[block.tag] = [dict(block.attrib)]
        elif not own:
            out[block.tag] = rows
        else:
            out[block.tag] = [own]
            out[block.tag + "/" + block[0].tag] = rows
    for name in failed:
        out.setdefault(name, [])
    out["QOR_FAILED_BLOCKS"] = failed
    out["QOR_INCOMPLETE_BLOCKS"] = incomplete
    return out


class ShowDiffTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-show-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def golden_text(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def edited(self):
        """A golden document with a failed block, a cut-short block, and
        the variants for diff."""
        text = self.golden_text(GOLDEN[0])
        lines = text.splitlines(keepends=True)
        return text, lines

    def test_show_json_is_every_block_row_by_row(self):
        docs = list(GOLDEN)
        text, lines = self.edited()
        # Without its SPARE block, which is named failed, and the ACCEL
        # block cut short.
        start = next(i for i, l in enumerate(lines) if "<QOR_KIVFCA_SPARE_ENTRY" in l)
        end = next(i for i, l in enumerate(lines) if "</QOR_KIVFCA_SPARE_ENTRY>" in l)
        cut = lines[:start] + lines[end + 1:]
        cut.insert(len(cut) - 1, '<QOR_FAILED_BLOCKS blocks="QOR_KIVFCA_SPARE_ENTRY:" />\n')
        cut.insert(len(cut) - 1, '<QOR_INCOMPLETE_BLOCKS blocks="QOR_KIVFCA_ACCEL_ENTRY:" />\n')
        docs.append(self.write("cut.xml", "".join(cut)))
        docs.append(self.write("trap.xml", TRAP))
        for path in docs:
            r = common.trell("show", "--json", path)
            self.assertEqual(r.code, 0, r.stderr)
            self.assertEqual(json.loads(r.stdout), expected_json(path), path)

    def test_show_tables_have_a_row_per_entry_and_fit_100_columns(self):
        text, lines = self.edited()
        start = next(i for i, l in enumerate(lines) if "<QOR_KIVFCA_SPARE_ENTRY" in l)
        end = next(i for i, l in enumerate(lines) if "</QOR_KIVFCA_SPARE_ENTRY>" in l)
        cut = lines[:start] + lines[end + 1:]
        cut.insert(len(cut) - 1, '<QOR_FAILED_BLOCKS blocks="QOR_KIVFCA_SPARE_ENTRY:" />\n')
        cut.insert(len(cut) - 1, '<QOR_INCOMPLETE_BLOCKS blocks="QOR_KIVFCA_ACCEL_ENTRY:" />\n')
        for path in GOLDEN + [self.write("cut.xml", "".join(cut)), self.write("t.xml", TRAP)]:
            r = common.trell("show", path)
            self.assertEqual(r.code, 0, r.stderr)
            out = r.stdout.splitlines()
            root = ET.parse(path).getroot()
            for block in root:
                if block.tag in ("QOR_FAILED_BLOCKS", "QOR_INCOMPLETE_BLOCKS"):
                    continue
                heading = [l for l in out if l.startswith(block.tag + "  ") or l == block.tag]
                self.assertEqual(len(heading), 1, (path, block.tag))
                if len(block) == 0:
                    continue
                self.assertIn("(%d row%s" % (len(block), "" if len(block) == 1 else "s"),
                              heading[0])
                # Each panel: a header line and a line per row; every value
                # of every row is shown.
                shown = "\n".join(out)
                for row in block:
                    for value in row.attrib.values():
                        self.assertIn(value, shown, (path, block.tag))
            for line in out:
                # No column is wider than 100 here: every line fits.
                self.assertLessEqual(len(line), 100, (path, line))
            if path.endswith("cut.xml"):
                self.assertIn("QOR_KIVFCA_SPARE_ENTRY  (0 rows, FAILED: no row read)", out)
                self.assertTrue([l for l in out if l.startswith("QOR_KIVFCA_ACCEL_ENTRY ")
                                 and "CUT SHORT" in l], r.stdout)

    def test_show_of_something_else_fails(self):
        for text in ["", "<QOR_ARRAY>\n<ENTRY a='1'>\n", "not xml at all\n"]:
            r = common.trell("show", self.write("bad.xml", text))
            self.assertEqual(r.code, 1, text)
            self.assertIn("not a well-formed document", r.stderr, text)
        r = common.trell("show", os.path.join(self.work, "missing.xml"))
        self.assertEqual(r.code, 1)

    def test_diff_names_every_row_by_its_index_attributes(self):
        # Against a copy with every ENTRY gone, each row is reported removed
        # under the key read from its own line.
        for path in GOLDEN:
            text = self.golden_text(path)
            rows = [l for l in text.splitlines() if ENTRY.match(l)]
            empty = self.write("empty.xml", "".join(
                l for l in text.splitlines(keepends=True) if not ENTRY.match(l)))
            r = common.trell("diff", path, empty)
            self.assertEqual(r.code, 1, r.stderr)
            found = changes(r.stdout)
            removed = sorted(l.split(": ", 1)[1] for l, _ in found)
            self.assertEqual(removed, sorted(index_key(l) for l in rows), path)
            for key in removed:
                self.assertTrue(key, path)
            self.assertTrue(all(l.startswith("- ") for l, _ in found), r.stdout)
            # Each removed row with its values but the volatile ones, and
            # with --all every one.
            by_key = {l.split(": ", 1)[1]: values for l, values in found}
            for line in rows:
                self.assertEqual(by_key[index_key(line)], row_values(line), (path, line))
            every = {l.split(": ", 1)[1]: values
                     for l, values in changes(common.trell("diff", "--all", path, empty).stdout)}
            for line in rows:
                self.assertEqual(every[index_key(line)], row_values(line, set()), (path, line))
            self.assertTrue(any(len(row_values(l, set())) > len(row_values(l)) for l in rows))

    def test_diff_of_a_document_with_itself_is_empty(self):
        for path in GOLDEN:
            r = common.trell("diff", path, path)
            self.assertEqual((r.code, r.stdout), (0, ""), path)

    def test_diff_reports_added_removed_and_changed_rows(self):
        text = self.golden_text(GOLDEN[0])
        lines = text.splitlines(keepends=True)
        accel = [i for i, l in enumerate(lines) if "<ENTRY  kivFcaAccelBoxIndex=" in l]
        fan = [i for i, l in enumerate(lines) if "<ENTRY  kivSsFanModuleChassisIndex=" in l]
        chassis = next(i for i, l in enumerate(lines) if "kivSsChassisName=" in l)
        removed_key = index_key(lines[accel[-1]])
        added = lines[fan[-1]].replace('kivSsFanModuleIndex="2"', 'kivSsFanModuleIndex="7"')
        added_key = index_key(added)
        old_name = re.search(r'kivSsChassisName="([^"]*)"', lines[chassis]).group(1)
        new = list(lines)
        new[chassis] = lines[chassis].replace('kivSsChassisName="%s"' % old_name,
                                              'kivSsChassisName="Chassis 9"')
        new.insert(fan[-1] + 1, added)
        del new[accel[-1]]
        old_path = self.write("old.xml", text)
        new_path = self.write("new.xml", "".join(new))
        r = common.trell("diff", old_path, new_path)
        self.assertEqual(r.code, 1, r.stderr)
        self.assertEqual(sorted(changes(r.stdout)), sorted([
            ("- QOR_KIVFCA_ACCEL_ENTRY: " + removed_key, row_values(lines[accel[-1]])),
            ("+ QOR_KIVFCA_FAN_MODULE_ENTRY: " + added_key, row_values(added)),
            ("~ QOR_KIVFCA_CHASSIS_ENTRY: %s: kivSsChassisName: %s \u2192 Chassis 9" % (
                index_key(lines[chassis]), old_name), []),
        ]))
        # The other way round, the other way round.
        r = common.trell("diff", new_path, old_path)
        self.assertEqual(sorted(changes(r.stdout)), sorted([
            ("+ QOR_KIVFCA_ACCEL_ENTRY: " + removed_key, row_values(lines[accel[-1]])),
            ("- QOR_KIVFCA_FAN_MODULE_ENTRY: " + added_key, row_values(added)),
            ("~ QOR_KIVFCA_CHASSIS_ENTRY: %s: kivSsChassisName: Chassis 9 \u2192 %s" % (
                index_key(lines[chassis]), old_name), []),
        ]))

    def test_diff_of_two_controllers_differs(self):
        r = common.trell("diff", GOLDEN[0], GOLDEN[1])
        self.assertEqual(r.code, 1, r.stderr)
        self.assertIn("~ QOR_CNTLR_MODEL: controller_model: ", r.stdout)

    def test_diff_errors_exit_2(self):
        cases = [(GOLDEN[0], os.path.join(self.work, "missing.xml")),
                 (self.write("bad.xml", "<QOR_ARRAY>"), GOLDEN[0]),
                 (GOLDEN[0], self.write("trap.xml", TRAP))]
        for old, new in cases:
            r = common.trell("diff", old, new)
            self.assertEqual(r.code, 2, (old, new, r.stderr))
            self.assertTrue(r.stderr.startswith("trell: "), r.stderr)


    def test_diff_of_two_80000_row_documents_is_linear(self):
        lines, blocks = spread(self.golden_text(GOLDEN[0]), 5000)
        rows = [i for i, b in enumerate(blocks) if b is not None]
        self.assertEqual(len(rows), 80000)
        self.assertEqual(len(set(blocks[i] for i in rows)), 16)
        new = list(lines)
        expected = []
        # A changed column in three rows, far apart.
        for i in (rows[10], rows[40000], rows[79990]):
            line = lines[i]
            # The first column: the attribute after the last index value.
            m = ATTRIBUTE.search(line, line.rindex('"  ') + 3)
            name, value = m.group(1), m.group(2)
            new[i] = line[:m.start()] + '%s="%s-changed"' % (name, value) + line[m.end():]
            expected.append("~ %s: %s: %s: %s \u2192 %s-changed" % (
                blocks[i], index_key(line), name, value, value))
        # Two rows removed, two added past the last numbers.
        for i in (rows[123], rows[65000]):
            new[i] = ""
            expected.append("- %s: %s" % (blocks[i], index_key(lines[i])))
        for i in (rows[4999], rows[70000 - 1]):
            key = index_key(lines[i])
            name, number = key.rsplit(" ", 1)[-1].split("=")
            added = lines[i].replace('%s="%s"  ' % (name, number), '%s="9%s"  ' % (name, number), 1)
            new[i] = lines[i] + added
            expected.append("+ %s: %s" % (blocks[i], index_key(added)))
        old_path = self.write("old.xml", "".join(lines))
        new_path = self.write("new.xml", "".join(new))
        r, big = cpu_seconds("diff", old_path, new_path)
        self.assertEqual(r.code, 1, r.stderr)
        self.assertEqual(sorted(l for l, _ in changes(r.stdout)), sorted(expected))
        r, big_same = cpu_seconds("diff", old_path, old_path)
        self.assertEqual((r.code, r.stdout, r.stderr), (0, "", ""))
        # Linear, measured against the same diff of documents ten times
        # smaller, in processor time (which other work on the machine
        # hardly changes, unlike wall time): linear work is at most ten
        # times as much, a quadratic walk a hundred times.
        small_lines, small_blocks = spread(self.golden_text(GOLDEN[0]), 500)
        small_new = list(small_lines)
        small_rows = [i for i, b in enumerate(small_blocks) if b is not None]
        for i in (small_rows[1], small_rows[4000], small_rows[7999]):
            small_new[i] = ""
        small_old_path = self.write("small-old.xml", "".join(small_lines))
        small_new_path = self.write("small-new.xml", "".join(small_new))
        r, small = cpu_seconds("diff", small_old_path, small_new_path)
        self.assertEqual(r.code, 1, r.stderr)
        r, small_same = cpu_seconds("diff", small_old_path, small_old_path)
        self.assertEqual(r.code, 0, r.stderr)
        print("diff of two 80,000-row documents (%d MB): %.2f s of processor time, of two "
              "8,000-row ones %.2f s; the same document: %.2f s and %.2f s" % (
                  os.path.getsize(old_path) // 1000000, big, small, big_same, small_same))
        for what, large, little in (("changed", big, small), ("the same", big_same, small_same)):
            self.assertLess(large, 30 * max(little, 0.01), what)

    def test_what_is_not_a_document_is_refused_with_one_line(self):
        fifo = os.path.join(self.work, "fifo.xml")
        os.mkfifo(fifo)
        directory = os.path.join(self.work, "dir.xml")
        os.mkdir(directory)
        # Sparse: nothing is written, and nothing may be read.
        big = os.path.join(self.work, "big.xml")
        with open(big, "wb") as f:
            f.truncate(MAX_DOCUMENT_BYTES + 1)
        cases = [
            ("a FIFO", fifo, "not a regular file"),
            ("a directory", directory, "not a regular file"),
            ("/dev/zero", "/dev/zero", "not a regular file"),
            ("one byte over the bound", big,
             "larger than %d bytes, more than any document holds" % MAX_DOCUMENT_BYTES),
        ]
        for what, path, reason in cases:
            for args, code in ((["show", path], 1), (["show", "--json", path], 1),
                               (["diff", path, GOLDEN[0]], 2), (["diff", GOLDEN[0], path], 2)):
                # A read of /dev/zero or of a FIFO without a writer would
                # not end: only that reaches the 60 s.
                try:
                    r = common.trell(*args, timeout=60)
                except subprocess.TimeoutExpired:
                    self.fail("%s: %s still running after 60 s" % (what, args))
                self.assertEqual(r.code, code, (what, args, r.stderr))
                self.assertEqual(r.stderr, "trell: %s: %s\n" % (path, reason), (what, args))
                self.assertEqual(r.stdout, "", (what, args))
        # A link to a document is the document.
        link = os.path.join(self.work, "link.xml")
        os.symlink(GOLDEN[0], link)
        self.assertEqual(common.trell("show", link).stdout, common.trell("show", GOLDEN[0]).stdout)


if __name__ == "__main__":
    unittest.main()
