#pragma once
// Writes the hostile and boundary pack archives of the download tests into the folder given.
inline constexpr const char* kHostileArchivesScript = R"PY(
import os
import struct
import sys
import warnings
import zipfile

warnings.simplefilter("ignore")

out = sys.argv[1]
PACK = b'{"name":"p","assets":[]}'


def write(name, entries, compression=zipfile.ZIP_DEFLATED):
    path = os.path.join(out, name + ".zip")
    with zipfile.ZipFile(path, "w", compression) as z:
        for entry in entries:
            if isinstance(entry, zipfile.ZipInfo):
                z.writestr(entry, entry.comment)
                entry.comment = b""
            else:
                z.writestr(entry[0], entry[1])
    return path


def patch(path, fn):
    data = bytearray(open(path, "rb").read())
    fn(data)
    open(path, "wb").write(bytes(data))


def headers(data, sig):
    at = data.find(sig)
    while at >= 0:
        yield at
        at = data.find(sig, at + 4)


write("dotdot", [("pack.json", PACK), ("../x", b"x")])
write("abs", [("pack.json", PACK), ("/abs", b"x")])
write("drive", [("pack.json", PACK), ("C:/x", b"x")])
write("backslash", [("pack.json", PACK), ("assets\\..\\x", b"x")])
link = zipfile.ZipInfo("assets/link")
link.external_attr = (0o120777 << 16)
link.comment = b"/etc/passwd"
write("symlink", [("pack.json", PACK), link])


def set_encrypted(data):
    for at in headers(data, b"PK\x03\x04"):
        data[at + 6] |= 1
    for at in headers(data, b"PK\x01\x02"):
        data[at + 8] |= 1


patch(write("encrypted", [("pack.json", PACK), ("assets/a.png", b"secret")]), set_encrypted)
write("bzip2", [("pack.json", PACK), ("assets/a.png", b"b" * 100)], zipfile.ZIP_BZIP2)


def lie_about_size(data):
    # The second entry (the big one) claims 100 bytes in both its headers.
    local = list(headers(data, b"PK\x03\x04"))[1]
    data[local + 22:local + 26] = struct.pack("<I", 100)
    central = list(headers(data, b"PK\x01\x02"))[1]
    data[central + 24:central + 28] = struct.pack("<I", 100)


patch(write("lying", [("pack.json", PACK), ("assets/big.bin", b"\0" * (20 * 1024 * 1024 + 1))]), lie_about_size)
write("many", [("pack.json", PACK)] + [("assets/%d.png" % i, b"x") for i in range(64)])
write("nopack", [("assets/a.png", b"x"), ("Pack.json", PACK), ("sub/pack.json", PACK)])
write("badpack", [("pack.json", b"{broken")])
write("longname", [("pack.json", PACK), ("assets/" + "a" * 300 + ".png", b"x")])
write("collision", [("pack.json", PACK), ("assets/a_b.png", b"first"), ("assets/a/b.png", b"second"),
                    ("assets\\c.png", b"c")])
open(os.path.join(out, "notzip.zip"), "wb").write(b"this is no archive")


import zlib
_blob = zlib.compressobj(9, zlib.DEFLATED, -15)
_plain = b"\0" * (20 * 1024 * 1024)
ZEROS = (_plain, _blob.compress(_plain) + _blob.flush(), zlib.crc32(_plain))


# Bombs: a deflated 20 MiB run of zeros (about 20 KB) behind many names. "bomb" gives each name
# its own copy of it (41 entries outside assets/); the overlapping ones have forty central
# directory records all point at one copy, with and without a pack.json in front.
def overlapping(name, with_pack, shared=True, prefix="assets/", count=40):
    plain, packed, crc = ZEROS
    body = b""
    central = b""
    records = 0

    def local(fname, data, method, size, crc_):
        return struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0x21, crc_, len(data), size,
                           len(fname), 0) + fname + data

    def record(fname, offset, clen, size, method, crc_):
        return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, method, 0, 0x21, crc_, clen, size,
                           len(fname), 0, 0, 0, 0, 0, offset) + fname

    if with_pack:
        pj = b'{"name":"p","assets":[]}'
        central += record(b"pack.json", len(body), len(pj), len(pj), 0, zlib.crc32(pj))
        body += local(b"pack.json", pj, 0, len(pj), zlib.crc32(pj))
        records += 1
    at = len(body)
    for i in range(count):
        fname = ("%s%d.png" % (prefix, i)).encode()
        if not shared or i == 0:
            at = len(body)
            body += local(fname, packed, 8, len(plain), crc)
        central += record(fname, at, len(packed), len(plain), 8, crc)
        records += 1
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, records, records, len(central), len(body), 0)
    open(os.path.join(out, name + ".zip"), "wb").write(body + central + end)


overlapping("bomb", True, shared=False, prefix="data/", count=41)
overlapping("overlap", True)
overlapping("overlap_nopack", False)
write("duplicate", [("pack.json", PACK), ("assets/a.png", b"first"), ("assets/a.png", b"second")])
full = open(write("whole", [("pack.json", PACK), ("assets/a.png", os.urandom(4096))]), "rb").read()
open(os.path.join(out, "truncated.zip"), "wb").write(full[: len(full) // 2])
os.remove(os.path.join(out, "whole.zip"))


def unknown_method(data):
    for at in headers(data, b"PK\x03\x04"):
        data[at + 8:at + 10] = struct.pack("<H", 99)
    for at in headers(data, b"PK\x01\x02"):
        data[at + 10:at + 12] = struct.pack("<H", 99)


patch(write("method99", [("pack.json", PACK), ("assets/a.png", b"a" * 100)]), unknown_method)
write("hugestring", [("pack.json", b'{"name":"' + b"x" * (18 * 1024 * 1024) + b'"}')])
write("packjson_max", [("pack.json", b'{"name":"' + b"x" * (1024 * 1024 - 11) + b'"}')])
for kind, text in [("null", b"null"), ("string", b'"pack"'), ("array", b"[1]")]:
    write("pack_" + kind, [("pack.json", text), ("assets/a.png", b"a")])

# Exactly 80 MiB: four stored entries outside assets/, the last one sized to fill the limit.
limit = 83886080
sizes = [20 * 1024 * 1024] * 3
path = os.path.join(out, "exact.zip")


def exact(last):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("pack.json", PACK)
        for i, n in enumerate(sizes + [last]):
            z.writestr("pad/%d" % i, b"\x01" * n)
    return os.path.getsize(path)


first = exact(1000)
exact(1000 + limit - first)
assert os.path.getsize(path) == limit
data = open(path, "rb").read()
open(os.path.join(out, "over.zip"), "wb").write(data + b"\0")
)PY";
