#pragma once
// Writes the hostile and boundary pack archives of the download tests into the folder given.
inline constexpr const char* kHostileArchivesScript = R"PY(
import os
import struct
import sys
import zipfile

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
chunk = b"\0" * (20 * 1024 * 1024)
with zipfile.ZipFile(os.path.join(out, "bomb.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr("pack.json", PACK)
    for i in range(41):
        z.writestr("data/%d.bin" % i, chunk)
write("nopack", [("assets/a.png", b"x"), ("Pack.json", PACK), ("sub/pack.json", PACK)])
write("badpack", [("pack.json", b"{broken")])
write("collision", [("pack.json", PACK), ("assets/a_b.png", b"first"), ("assets/a/b.png", b"second"),
                    ("assets\\c.png", b"c")])
open(os.path.join(out, "notzip.zip"), "wb").write(b"this is no archive")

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
