"""Dataset properties: which exist, how values are checked and shown."""

import re

from .errors import einval

_KI = 1024


def human_size(n):
    """Bytes as a short text with a binary unit: 1536 -> 1.5K, 10 GiB -> 10G."""
    if n < _KI:
        return f"{n}B"
    units = "KMGTPE"
    v = float(n)
    unit = ""
    for u in units:
        v /= _KI
        unit = u
        if v < _KI:
            break
    if v < 10:
        text = f"{v:.2f}"
    elif v < 100:
        text = f"{v:.1f}"
    else:
        text = f"{v:.0f}"
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text + unit


_SIZE_RE = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([KMGTP]?)(?:i?B)?\s*$", re.IGNORECASE)


def parse_size(name, value):
    """A size given as a whole number of bytes or as a text like 16K."""
    if isinstance(value, bool):
        raise einval(f"{name}: expected a size, got a boolean")
    if isinstance(value, (int, float)):
        if value != int(value) or value < 0:
            raise einval(f"{name}: size must be a whole, non-negative number of bytes")
        return int(value)
    if isinstance(value, str):
        m = _SIZE_RE.match(value)
        if m:
            mult = _KI ** ("KMGTP".find(m.group(2).upper()) + 1) if m.group(2) else 1
            return int(float(m.group(1)) * mult)
    raise einval(f"{name}: {value!r} is not a size")


def _pow2_sizes(lo, hi):
    out = {}
    v = lo
    while v <= hi:
        out[v] = human_size(v) if v >= _KI else str(v)
        v *= 2
    return out


BLOCK_SIZES = _pow2_sizes(512, 128 * _KI)
RECORD_SIZES = _pow2_sizes(512, 16 * _KI * _KI)

_COMPRESSION = (["ON", "OFF", "GZIP"] + [f"GZIP-{i}" for i in range(1, 10)]
                + ["LZ4", "LZJB", "ZLE", "ZSTD"] + [f"ZSTD-{i}" for i in range(1, 20)]
                + ["ZSTD-FAST"] + [f"ZSTD-FAST-{i}" for i in list(range(1, 11))
                                   + [20, 30, 40, 50, 60, 70, 80, 90, 100, 500, 1000]])


class Prop:
    def __init__(self, kind, default, inherit=True, fs=True, vol=True, values=(),
                 create_only=False, lo=None, hi=None, readonly=False):
        self.kind = kind
        self.default = default
        self.inherit = inherit
        self.fs = fs
        self.vol = vol
        self.values = tuple(values)
        self.create_only = create_only
        self.lo = lo
        self.hi = hi
        self.readonly = readonly


_ONOFF = ("ON", "OFF")

PROPS = {
    "compression": Prop("enum", "LZ4", values=_COMPRESSION),
    "sync": Prop("enum", "STANDARD", values=("STANDARD", "ALWAYS", "DISABLED")),
    "snapdir": Prop("enum", "HIDDEN", vol=False, values=("DISABLED", "HIDDEN", "VISIBLE")),
    "atime": Prop("onoff", "ON", vol=False, values=_ONOFF),
    "exec": Prop("onoff", "ON", vol=False, values=_ONOFF),
    "acltype": Prop("enum", "POSIX", vol=False, values=("POSIX", "NFSV4", "OFF")),
    "aclmode": Prop("enum", "DISCARD", vol=False,
                    values=("PASSTHROUGH", "RESTRICTED", "DISCARD")),
    "deduplication": Prop("enum", "OFF", values=("ON", "VERIFY", "OFF")),
    "checksum": Prop("enum", "ON", values=("ON", "OFF", "FLETCHER2", "FLETCHER4", "SHA256",
                                           "SHA512", "SKEIN", "EDONR", "BLAKE3")),
    "readonly": Prop("onoff", "OFF", values=_ONOFF),
    "casesensitivity": Prop("enum", "SENSITIVE", vol=False, create_only=True,
                            values=("SENSITIVE", "INSENSITIVE", "MIXED")),
    "share_type": Prop("enum", "GENERIC", inherit=False, vol=False,
                       values=("GENERIC", "MULTIPROTOCOL", "NFS", "SMB", "APPS")),
    "snapdev": Prop("enum", "HIDDEN", values=("HIDDEN", "VISIBLE")),
    "recordsize": Prop("recsize", 128 * _KI, vol=False),
    "copies": Prop("int", 1, lo=1, hi=3),
    "quota": Prop("size", 0, inherit=False, vol=False),
    "refquota": Prop("size", 0, inherit=False, vol=False),
    "reservation": Prop("size", 0, inherit=False),
    "refreservation": Prop("size", 0, inherit=False),
    "special_small_block_size": Prop("smallblock", 0),
    "quota_warning": Prop("int", 80, vol=False, lo=0, hi=100),
    "quota_critical": Prop("int", 95, vol=False, lo=0, hi=100),
    "refquota_warning": Prop("int", 80, vol=False, lo=0, hi=100),
    "refquota_critical": Prop("int", 95, vol=False, lo=0, hi=100),
    "comments": Prop("str", "", inherit=False),
    "managedby": Prop("str", ""),
    "volsize": Prop("size", 0, inherit=False, fs=False),
    "volblocksize": Prop("blocksize", 16 * _KI, inherit=False, fs=False, create_only=True),
    # Figures the server computes; they cannot be set.
    "used": Prop("size", 0, inherit=False, readonly=True),
    "available": Prop("size", 0, inherit=False, readonly=True),
    "referenced": Prop("size", 0, inherit=False, readonly=True),
    "usedbydataset": Prop("size", 0, inherit=False, readonly=True),
    "usedbychildren": Prop("size", 0, inherit=False, readonly=True),
    "usedbysnapshots": Prop("size", 0, inherit=False, readonly=True),
    "creation": Prop("str", "", inherit=False, readonly=True),
    "origin": Prop("str", "", inherit=False, readonly=True),
    "compressratio": Prop("str", "1.00x", inherit=False, readonly=True),
    "encryption": Prop("str", "off", inherit=False, readonly=True),
}

SNAPSHOT_PROPS = ("createtxg", "creation", "used", "referenced", "name", "type")


def applies(name, dstype):
    p = PROPS[name]
    return p.fs if dstype == "FILESYSTEM" else p.vol


def normalize(name, value, dstype):
    """Check one settable property value and return it in stored form.

    Returns the text INHERIT for a request to drop a local value.
    """
    p = PROPS.get(name)
    if p is None or p.readonly:
        raise einval(f"{name}: Field was not expected")
    if not applies(name, dstype):
        raise einval(f"{name}: not a property of a {dstype.lower()}")
    if isinstance(value, str) and value.upper() == "INHERIT":
        if not p.inherit:
            raise einval(f"{name}: this property cannot be inherited")
        return "INHERIT"
    if p.kind in ("enum", "onoff"):
        if not isinstance(value, str) or value.upper() not in p.values:
            raise einval(f"{name}: invalid choice {value!r}; valid choices: {', '.join(p.values)}")
        return value.upper()
    if p.kind == "size":
        return parse_size(name, value)
    if p.kind == "int":
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value):
            raise einval(f"{name}: expected an integer, got {value!r}")
        value = int(value)
        if (p.lo is not None and value < p.lo) or (p.hi is not None and value > p.hi):
            raise einval(f"{name}: {value} is outside {p.lo}..{p.hi}")
        return value
    if p.kind in ("recsize", "blocksize", "smallblock"):
        size = parse_size(name, value)
        table = RECORD_SIZES if p.kind == "recsize" else BLOCK_SIZES
        if p.kind == "smallblock":
            if size == 0 or size in RECORD_SIZES and size <= _KI * _KI:
                return size
            raise einval(f"{name}: must be 0 or a power of two up to 1M")
        if size not in table:
            raise einval(f"{name}: invalid block size {value!r}")
        return size
    if p.kind == "str":
        if not isinstance(value, str):
            raise einval(f"{name}: expected a string, got {value!r}")
        if name == "managedby" and value == "":
            raise einval("managedby: must not be empty")
        return value
    raise einval(f"{name}: unsupported")


def prop_object(name, stored, source, source_info=None):
    """The property object of a query answer."""
    p = PROPS.get(name)
    kind = p.kind if p else "str"
    if kind in ("size", "recsize", "blocksize", "smallblock"):
        none_text = name in ("quota", "refquota", "reservation", "refreservation")
        value = "none" if (none_text and stored == 0) else (
            BLOCK_SIZES.get(stored) if kind == "blocksize" else
            RECORD_SIZES.get(stored) if kind == "recsize" else human_size(stored)
            if stored else "0")
        raw, parsed = str(stored), stored
    elif kind == "onoff":
        value, raw, parsed = stored, stored.lower(), stored == "ON"
    elif kind == "enum":
        value, raw, parsed = stored, stored.lower(), stored.lower()
    elif kind == "int":
        value, raw, parsed = str(stored), str(stored), stored
    else:
        value, raw, parsed = stored, stored, stored
    obj = {"value": value, "rawvalue": raw, "parsed": parsed, "source": source}
    if source_info is not None:
        obj["source_info"] = source_info
    return obj


def user_value_text(value):
    """User properties are texts; other JSON scalars are stored as they read."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if value is None:
        raise einval("user property value must not be null")
    if isinstance(value, float) and value == int(value):
        return str(int(value))
    if isinstance(value, (int, float, str)):
        return str(value)
    raise einval(f"user property value {value!r} is not a scalar")
