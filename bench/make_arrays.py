#!/usr/bin/env python3
"""Writes the large simulated arrays of the benchmarks (.snmprec files).

    array2.snmprec     2 boxes, 60 rows per box in every table (community array2)
    array8.snmprec     8 boxes, 60 rows per box (community array8)
    rows1030.snmprec   1 box, one table of 1,030 rows, the others 2 (community rows1030)

Usage: make_arrays.py OUTDIR
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sim"))
import make_recordings as rec  # noqa: E402

BIG_TABLE = "QOR_KIVFCA_PHY_DRIVE_ENTRY"


def boxes(n):
    """Box b holds one controller, model 3 in odd boxes and 9 in even ones."""
    return {b: [3 if b % 2 else 9] for b in range(1, n + 1)}


def rows1030():
    records = rec.array_records(boxes(1), rows_per_box=2)
    big = rec.array_records(boxes(1), rows_per_box=1030)
    for xml, entry, _, _ in rec.load_catalogue():
        if xml == BIG_TABLE:
            records.update({oid: v for oid, v in big.items() if oid.startswith(entry + ".")})
    return records


ARRAYS = {
    "array2": lambda: rec.array_records(boxes(2), rows_per_box=60),
    "array8": lambda: rec.array_records(boxes(8), rows_per_box=60),
    "rows1030": rows1030,
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, make in ARRAYS.items():
        records = make()
        rec.write(os.path.join(sys.argv[1], name + ".snmprec"), records)
        print("%s: %d objects" % (name, len(records)))


if __name__ == "__main__":
    main()
