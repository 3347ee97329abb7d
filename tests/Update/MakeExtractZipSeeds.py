#!/usr/bin/env python3
"""Writes the seed packages of fuzz_extract_zip into fuzz_extract_zip.seeds/ beside this script.

Small archives of every kind the installation reads: stored, deflate, bzip2, Zip64, traditional PKWARE
(Info-ZIP's zip, with a data descriptor, also over bzip2), WinZip AES AE-1 and AE-2 (7-Zip),
directory entries, volume labels, GBK names with and without the UTF-8 flag, unsafe names, a Unix link and
a remove.log. The password is the harness's. Needs python3, zip and 7z (scripts/setup installs them).
"""

import io
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

PASSWORD = b"0123456789abcdef0123456789abcdef"
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fuzz_extract_zip.seeds")

INDEX = b"<!doctype html><title>Quorvel</title><script src=static/app.js></script>\n"
APP = b"console.log('quorvel');\n" * 6
REMOVE_LOG = b"\xef\xbb\xbf  *  \r\nstatic\\old.js\r\n../UpgradeConfig.xml\r\n**\r\n"


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def raw_zip(entries, zip64=False):
    """A stored archive written byte by byte. Each entry: name (bytes), data, and optional flags, made-by,
    external attributes, and pkware=True for traditional encryption under PASSWORD."""
    out, central = bytearray(), bytearray()
    for e in entries:
        name, data = e["name"], e.get("data", b"")
        flags, made_by, attrs = e.get("flags", 0), e.get("made_by", 0x031E), e.get("attrs", 0)
        c = crc(data)
        body = data
        if e.get("pkware"):
            flags |= 1
            body = pkware_encrypt(data, c)
        offset = len(out)
        size, csize = len(data), len(body)
        local_extra = struct.pack("<HHQQ", 1, 16, size, csize) if zip64 else b""
        central_extra = struct.pack("<HHQQQ", 1, 24, size, csize, offset) if zip64 else b""
        big = 0xFFFFFFFF
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if zip64 else 20, flags, 0, 0, 0x21, c,
                           big if zip64 else csize, big if zip64 else size, len(name), len(local_extra))
        out += name + local_extra + body
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 45 if zip64 else 20, flags, 0, 0, 0x21,
                               c, big if zip64 else csize, big if zip64 else size, len(name), len(central_extra),
                               0, 0, 0, attrs, big if zip64 else offset)
        central += name + central_extra
    cd_offset = len(out)
    out += central
    n = len(entries)
    if zip64:
        end64 = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(central), cd_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), cd_offset, 0)
    return bytes(out)


def pkware_encrypt(data, c):
    keys = [0x12345678, 0x23456789, 0x34567890]

    def crc_byte(value, b):
        return zlib.crc32(bytes([b]), value ^ 0xFFFFFFFF) ^ 0xFFFFFFFF

    def update(b):
        keys[0] = crc_byte(keys[0], b)
        keys[1] = ((keys[1] + (keys[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = crc_byte(keys[2], keys[1] >> 24)

    for b in PASSWORD:
        update(b)
    out = bytearray()
    for b in bytes(range(11)) + bytes([c >> 24]) + data:
        t = (keys[2] | 2) & 0xFFFF
        out.append(b ^ (((t * (t ^ 1)) >> 8) & 0xFF))
        update(b)
    return bytes(out)


def with_zipfile(files, method):
    path = os.path.join(tempfile.mkdtemp(), "p.zip")
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in files:
            info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            z.writestr(info, data)
    return open(path, "rb").read()


def streamed_zip64(files):
    """Written to a stream that cannot seek: sizes in data descriptors, Zip64 forced."""
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += b
            return len(b)

    out = Unseekable()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            with z.open(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), "w", force_zip64=True) as f:
                f.write(data)
    return bytes(out.data)


def commented(data, comment):
    return data[:-2] + struct.pack("<H", len(comment)) + comment


def packer(files, command):
    """Runs zip or 7z in a folder holding the files; returns the archive's bytes."""
    folder = tempfile.mkdtemp()
    for name, data in files:
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    names = [name for name, _ in files]
    subprocess.run(command + ["p.zip"] + names, cwd=folder, check=True, capture_output=True)
    return open(os.path.join(folder, "p.zip"), "rb").read()


def to_ae1(data, files):
    """7-Zip writes AE-2 (no CRC); AE-1 keeps the CRC and says so in the AES extra field."""
    data = bytearray(data)
    crcs = {name.encode(): crc(content) for name, content in files}
    for sig, central in ((b"PK\3\4", False), (b"PK\1\2", True)):
        pos = data.find(sig)
        while pos >= 0:
            name_at = pos + (46 if central else 30)
            name_len, extra_len = struct.unpack_from("<HH", data, pos + (28 if central else 26))
            name = bytes(data[name_at:name_at + name_len])
            if name in crcs:
                struct.pack_into("<I", data, pos + (16 if central else 14), crcs[name])
                e = name_at + name_len
                while e + 4 <= name_at + name_len + extra_len:
                    eid, esize = struct.unpack_from("<HH", data, e)
                    if eid == 0x9901:
                        struct.pack_into("<H", data, e + 4, 1)
                    e += 4 + esize
            pos = data.find(sig, pos + 4)
    return bytes(data)


def main():
    for tool in ("zip", "7z"):
        if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode != 0:
            sys.exit(tool + " is missing")
    os.makedirs(OUT, exist_ok=True)
    page = [("index.html", INDEX), ("static/app.js", APP)]
    pw = PASSWORD.decode()
    seeds = {
        "stored.zip": with_zipfile(page + [("img/", b"")], zipfile.ZIP_STORED),
        "deflate.zip": with_zipfile(page + [("remove.log", REMOVE_LOG)], zipfile.ZIP_DEFLATED),
        "bzip2.zip": with_zipfile(page, zipfile.ZIP_BZIP2),
        "zip64.zip": raw_zip([{"name": b"index.html", "data": INDEX}, {"name": b"a/b.txt", "data": b"b"}],
                             zip64=True),
        "pkware-raw.zip": raw_zip([{"name": b"index.html", "data": INDEX, "pkware": True}]),
        "pkware-deflate.zip": packer(page, ["zip", "-q", "-X", "-P", pw]),
        "pkware-bzip2.zip": packer(page, ["zip", "-q", "-X", "-Z", "bzip2", "-P", pw]),
        "aes256-ae2.zip": packer(page, ["7z", "a", "-tzip", "-bd", "-mem=AES256", "-p" + pw]),
        "aes128-ae1.zip": to_ae1(packer(page, ["7z", "a", "-tzip", "-bd", "-mem=AES128", "-p" + pw]), page),
        "aes-bzip2.zip": packer(page, ["7z", "a", "-tzip", "-bd", "-mm=BZip2", "-mem=AES256", "-p" + pw]),
        "names.zip": raw_zip([
            {"name": b"\xc4\xe3\xba\xc3.txt", "data": b"gbk"},
            {"name": "你好/好.txt".encode(), "data": b"utf-8", "flags": 0x0800},
            {"name": b"dir-by-attribute", "made_by": 0x0014, "attrs": 0x10},
            {"name": b"ntfs-label", "made_by": 0x0A14, "attrs": 0x08},
            {"name": b"unix-attrs-ignored", "attrs": 0x18, "data": b"file"},
            {"name": b"folder\\", "made_by": 0x0014},
            {"name": b"../x", "data": b"x"},
            {"name": b"a/../../x", "data": b"x"},
            {"name": b"/x", "data": b"x"},
            {"name": b"\\x", "data": b"x"},
            {"name": b"a\\b.txt", "data": b"ab"},
            {"name": b"..a", "data": b"dots"},
            {"name": b"./c/./d.txt", "data": b"d"},
            {"name": b"C:/x", "data": b"c"},
            {"name": b"a\\b.txt", "data": b"later"},
        ]),
        "link.zip": raw_zip([{"name": b"link", "data": b"../../outside", "attrs": 0o120777 << 16},
                             {"name": b"link/x", "data": b"through"}]),
        "remove-log.zip": raw_zip([{"name": b"remove.log", "data": REMOVE_LOG},
                                   {"name": b"index.html", "data": INDEX, "pkware": True}]),
        "empty.zip": raw_zip([]),
        "zip64-streamed.zip": streamed_zip64(page),
        "prefixed-commented.zip": commented(b"#!/bin/sh\nexit 0\n" + raw_zip(
            [{"name": b"index.html", "data": INDEX}, {"name": b"static/app.js", "data": APP, "pkware": True}]),
            b"Quorvel web package"),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
