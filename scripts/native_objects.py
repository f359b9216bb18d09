"""The objects of a .snmprec file as the native agent's (snmpd) override
lines take them: every object, Gauge32 as `unsigned`, octet strings quoted
(with their quotes and backslashes escaped), hex strings as 0x..."""

TYPES = {"2": "integer", "4": "octet_str", "4x": "octet_str", "65": "counter",
         "66": "unsigned", "67": "timeticks", "6": "object_id", "64": "ipaddress"}


def override_value(tag, value):
    if tag == "4x":
        return "0x" + value if value else '""'
    if tag == "4":
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return value


def native_objects(path):
    """[(oid, type, value)] of every object in the recording at `path`."""
    objects = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            oid, tag, value = line.rstrip("\n").split("|", 2)
            if tag not in TYPES:
                raise ValueError("%s: type %s has no override form" % (oid, tag))
            objects.append(("." + oid, TYPES[tag], override_value(tag, value)))
    return objects
