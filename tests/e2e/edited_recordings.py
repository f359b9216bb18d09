"""Copies of the simulated array of boxes.snmprec as a real array goes
through them: the base (with a second disk in box 1), then a firmware
change on the controller of box 1, that disk removed and a fibre port
added, with every volatile counter and time moved; then the same array
again with its counters moved once more.  Each is named by a community of
five characters, as long as "boxes", so that the masked community, and so
the documents, are alike."""
import os
import re
import subprocess
import sys

import common

sys.path.insert(0, os.path.join(common.SOURCE, "sim"))
import make_recordings  # noqa: E402

BOXES = os.path.join(common.RECORDINGS, "boxes.snmprec")
FIRMWARE = "1.3.6.1.4.1.232.16.2.2.1.1.4.1.1"  # kivFcaCntlrFWRev of box 1
PHY_DRIVE = "1.3.6.1.4.1.232.16.2.5.1.1"
FIBRE = "1.3.6.1.4.1.232.8.2.2.7.1"
OLD_FIRMWARE, NEW_FIRMWARE = "FCACNTLRFW-30", "FCACNTLRFW-31"
REMOVED_SERIAL, REMOVED_MODEL = "SN-REMOVED-0042", "MDL-REMOVED"

with open(os.path.join(common.SOURCE, "platform", "trell", "inspect",
                       "volatile_attributes.cc")) as _f:
    VOLATILE = set(re.findall(r'\{"(\w+)", "\w+", "\w+"\},', _f.read()))

# The expected lines of `trell diff --latest` between the base and the
# changed array.
FIRMWARE_LINE = ("~ QOR_KIVFCA_CNTLR_ENTRY: kivFcaCntlrBoxIndex=1 kivFcaCntlrBoxIoSlot=1: "
                 "kivFcaCntlrFWRev: %s \u2192 %s" % (OLD_FIRMWARE, NEW_FIRMWARE))
DISK_LINE = "- QOR_KIVFCA_PHY_DRIVE_ENTRY: kivFcaPhyDrvBoxIndex=1 kivFcaPhyDrvIndex=2"
PORT_LINE = "+ QOR_KIVFCA_FIBRE_ATTACH_ENTRY: kivSsFibreAttachmentIndex=2"


def read(path):
    records = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            oid, tag, value = line.rstrip("\n").split("|", 2)
            records[oid] = (tag, value)
    return records


def volatile_columns():
    """The OID prefixes ("ENTRY.COLUMN.") of every volatile column."""
    out = []
    for xml, entry, columns, _ in make_recordings.load_catalogue():
        for name, number in columns:
            if name in VOLATILE:
                out.append("%s.%s." % (entry, number))
    return out


def moved(records, step):
    """`records` with every volatile value moved by `step`."""
    prefixes = volatile_columns()
    out = dict(records)
    for oid, (tag, value) in records.items():
        if any(oid.startswith(p) for p in prefixes):
            out[oid] = (tag, str(int(value) + step) if value.isdigit() else "%s-%d" % (value, step))
    return out


def base():
    records = read(BOXES)
    # A second disk in box 1, copied from the first.
    for oid, (tag, value) in list(records.items()):
        if oid.startswith(PHY_DRIVE + ".") and oid.endswith(".1.1"):
            column = oid[len(PHY_DRIVE) + 1:].split(".")[0]
            new = "%s.%s.1.2" % (PHY_DRIVE, column)
            if column == "43":
                value = REMOVED_SERIAL
            elif column == "3":
                value = REMOVED_MODEL
            records[new] = (tag, value)
    return records


def changed(step=7):
    records = base()
    assert records[FIRMWARE] == ("4", OLD_FIRMWARE), records[FIRMWARE]
    records[FIRMWARE] = ("4", NEW_FIRMWARE)
    for oid in [o for o in records if o.startswith(PHY_DRIVE + ".") and o.endswith(".1.2")]:
        del records[oid]
    for oid, (tag, value) in list(records.items()):
        if oid.startswith(FIBRE + ".") and oid.endswith(".1"):
            column = oid[len(FIBRE) + 1:].split(".")[0]
            records["%s.%s.2" % (FIBRE, column)] = (tag, "4" if column == "6" else value)
    return moved(records, step)


# community -> records
VERSIONS = {"boxes": base, "boxe2": changed, "boxe3": lambda: changed(20)}


def write_all(folder):
    """The three recordings in `folder`."""
    for community, make in VERSIONS.items():
        make_recordings.write(os.path.join(folder, community + ".snmprec"), make())


def start_agent(work):
    """An snmpsim agent serving the three recordings, written to
    work/recordings, each community answering already: (agent, peer).  The
    agent is entered; the caller ends it with agent.__exit__(None, None,
    None)."""
    data = os.path.join(work, "recordings")
    os.makedirs(data)
    write_all(data)
    agent = common.agents.snmpsim_agent(data, probe_community="boxes")
    peer = agent.__enter__()
    try:
        for community in VERSIONS:
            subprocess.run(["snmpget", "-v2c", "-c", community, "-t", "5", "-r", "1", peer,
                            ".1.3.6.1.4.1.232.16.1.3.0"], capture_output=True, check=True)
    except BaseException:
        agent.__exit__(None, None, None)
        raise
    return agent, peer


def changes(stdout):
    """[(line, [NAME=VALUE, ...])]: each change of diff's text with the
    indented values of a row after it; headings left out."""
    out = []
    for line in stdout.splitlines():
        if line.startswith("    ") and out:
            out[-1][1].append(line[4:])
        elif line[:2] in ("~ ", "+ ", "- "):
            out.append((line, []))
    return out


CONDITION_WORDS = {"1": "Other", "2": "OK", "3": "Degraded", "4": "Failed"}


def shown(attribute, value):
    """A value as the text form shows it: "(none)" when absent, a
    condition in words with its number ("Failed (4)")."""
    if value is None:
        return "(none)"
    if attribute.endswith("Condition") and len(attribute) > len("Condition"):
        return "%s (%s)" % (CONDITION_WORDS.get(value, "unknown"), value)
    return value


def text_of(change):
    """A change of the JSON form as the text form prints it."""
    arrow = " \u2192 "
    none = "(none)"
    if change["change"] == "changed":
        key = ": " + change["key"] if change["key"] is not None else ""
        return "~ %s%s: %s: %s%s%s" % (change["block"], key, change["attribute"],
                                       shown(change["attribute"], change["old"]), arrow,
                                       shown(change["attribute"], change["new"]))
    if change["change"] == "state":
        return "~ %s: %s%s%s" % (change["block"], change["old"], arrow, change["new"])
    sign = "+" if change["change"] == "added" else "-"
    return "\n".join(["%s %s: %s" % (sign, change["block"], change["key"])] +
                     ["    %s=%s" % (k, v) for k, v in change["attributes"].items()])


def array_text(j, heading):
    """An array's changes in the JSON form as the text form prints them."""
    lines = []
    if heading:
        name = "=== " + j["target"]
        if j["agent"] and j["agent"] != j["target"]:
            name += " (%s)" % j["agent"]
        lines.append(name)
    if j["array_wide"]:
        lines.append("@@ every controller: %s @@" % " ".join(c["tag"] for c in j["controllers"]))
        lines += [text_of(c) for c in j["array_wide"]]
    for c in j["controllers"]:
        if c["changes"]:
            lines += ["--- " + c["old"], "+++ " + c["new"]] + [text_of(x) for x in c["changes"]]
    return "".join(line + "\n" for line in lines)
