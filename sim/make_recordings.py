#!/usr/bin/env python3
"""Writes the simulated arrays served by the agent simulator (.snmprec files).

The tables and columns come from the module's own catalogue source, so every
catalogued table and column is covered.  Each recording is named by the
community that selects it: demo.snmprec answers community "demo".

Usage: make_recordings.py OUTDIR
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CATALOGUE = os.path.join(HERE, "..", "mib", "table_catalogue.cc")

STATUS_OID = "1.3.6.1.4.1.232.16.1.3.0"
INTEGER, OCTETS, HEX, COUNTER, GAUGE = "2", "4", "4x", "65", "66"

TEXT_SUFFIXES = ("SerialNumber", "SerialNum", "SerNum", "Name", "Rev", "Version", "Vendor",
                 "Location", "PhyDrvIDs", "DateTime", "Time", "List", "HwLocation",
                 "Revision", "RomVersion", "VolumeId")
COUNTER_WORDS = ("Reads", "Writes", "Seeks", "Errs", "Hours", "Faults", "Timeouts", "Cmds")


def load_catalogue():
    """Returns [(xmlName, entryOid, [(name, number)], indexCount)] in walk order."""
    with open(CATALOGUE) as f:
        src = f.read()
    arrays = dict(re.findall(r'const char\* const (\w+)\[\] = \{([^}]*)\};', src))
    rows = re.findall(r'\{kMib, (\d), "([.\d]+)", "(\w+)", SPECS\((\w+)\), SPECS\((\w+)\)', src)
    tables = []
    seen = set()
    for kind, oid, xml, cols, idx in rows:
        if xml in seen:
            continue
        seen.add(xml)
        columns = [tuple(s.split(":")) for s in re.findall(r'"([^"]+)"', arrays[cols])]
        indexes = re.findall(r'"([^"]+)"', arrays[idx])
        tables.append((xml, oid.lstrip("."), columns, len(indexes)))
    assert len(tables) == 16, "catalogue has %d tables" % len(tables)
    return tables


def value_for(table, name, row_key):
    """A plausible value of column `name` for the row `row_key`."""
    seed = sum(row_key) * 7 + len(name)
    if name == "kivFcaCntlrModel":
        raise KeyError(name)  # set by the array description
    if name == "kivFcaCntlrWorldWideName":
        return HEX, "5006%04x0123ab%02x" % (seed, row_key[-1])  # binary octets
    if name == "kivFcaLogDrvOsName":
        return OCTETS, 'vol "%d" & <data>\'s' % row_key[-1]  # needs escaping
    if name == "kivSsChassisName":
        return OCTETS, "Chassis B\u00f6x %d" % row_key[0]  # UTF-8
    if name.endswith("Model"):
        return OCTETS, "MDL-%d" % seed
    if name.endswith(TEXT_SUFFIXES):
        return OCTETS, "%s-%d" % (name[3:].upper()[:10], seed)
    if any(w in name for w in COUNTER_WORDS):
        return COUNTER, str(1000 + seed)
    if name.endswith("Size") or name.endswith("Space") or name.endswith("Memory"):
        return GAUGE, str(4096 * (1 + seed % 5))
    return INTEGER, str(1 + seed % 4)


def array_records(boxes, rows_per_box=2, status=2, skip_cells=True):
    """Records of an array.  `boxes` maps a box number to the controller
    models of its slots, in slot order."""
    records = {STATUS_OID: (INTEGER, str(status))}
    for t_no, (xml, entry, columns, nindex) in enumerate(load_catalogue()):
        if nindex == 1:
            keys = [(b,) for b in sorted(boxes)] if "Chassis" in xml else \
                [(i,) for i in range(1, rows_per_box + 1)]
        elif xml == "QOR_KIVFCA_CNTLR_ENTRY":
            keys = [(b, s + 1) for b in sorted(boxes) for s in range(len(boxes[b]))]
        else:
            keys = [(b,) + (i,) * (nindex - 1) for b in sorted(boxes)
                    for i in range(1, rows_per_box + 1)]
        for r_no, key in enumerate(keys):
            for c_no, (name, number) in enumerate(columns):
                # Some cells are missing: never the walked first column.
                if skip_cells and c_no > 0 and (t_no + r_no + c_no) % 11 == 0:
                    continue
                if name == "kivFcaCntlrModel":
                    tag, value = INTEGER, str(boxes[key[0]][key[1] - 1])
                else:
                    tag, value = value_for(xml, name, key)
                oid = "%s.%s.%s" % (entry, number, ".".join(str(k) for k in key))
                records[oid] = (tag, value)
    return records


def write(path, records):
    def key(oid):
        return [int(x) for x in oid.split(".")]
    with open(path, "w", encoding="utf-8") as f:
        for oid in sorted(records, key=key):
            tag, value = records[oid]
            f.write("%s|%s|%s\n" % (oid, tag, value))


RECORDINGS = {
    # Two boxes: a model-3 controller in box 1 and a model-9 one in box 2.
    "demo": lambda: array_records({1: [3], 2: [9]}),
    # Boxes 1, 9, 10 and 12: box 10 is a controller of its own, and box 1
    # must not take the rows of boxes 10 and 12.
    "boxes": lambda: array_records({1: [3], 9: [9], 10: [3], 12: [2]}, rows_per_box=1,
                                   skip_cells=False),
    # An agent that answers but lists no controller of model 3 or 9.
    "nocontroller": lambda: array_records({1: [2], 2: [4]}, rows_per_box=1),
    # An agent reporting status Failed (4): collection still goes on.
    "failed": lambda: array_records({1: [9]}, rows_per_box=1, status=4),
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, make in RECORDINGS.items():
        write(os.path.join(out, name + ".snmprec"), make())


if __name__ == "__main__":
    main()
