#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets: small valid and hostile GPO
backup archives for inspect_zip, and entry names for clean_archive_path.
Run it from anywhere; it rewrites fuzz/corpus/."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
UNIX, FAT, MACOS = 3, 0, 19
FILE, FOLDER, LINK, FIFO = 0o100644, 0o040755, 0o120777, 0o010644


def entry(name, data=b"", method=8, made_by=UNIX, mode=FILE, size=None, crc=None):
    return dict(name=name, data=data, method=method, made_by=made_by, mode=mode, size=size, crc=crc)


def archive(entries, zip64=False):
    out, directory = b"", b""
    for e in entries:
        data = e["data"]
        packed = data
        if e["method"] == 8:
            z = zlib.compressobj(6, zlib.DEFLATED, -15)
            packed = z.compress(data) + z.flush()
        crc = zlib.crc32(data) if e["crc"] is None else e["crc"]
        size = len(data) if e["size"] is None else e["size"]
        common = struct.pack("<HHHHHIIIHH", 20, 0, e["method"], 0, 0x21, crc, len(packed), size,
                             len(e["name"]), 0)
        offset = len(out)
        out += struct.pack("<I", 0x04034B50) + common + e["name"] + packed
        directory += (struct.pack("<IH", 0x02014B50, e["made_by"] << 8 | 20) + common +
                      struct.pack("<HHHII", 0, 0, 0, e["mode"] << 16, offset) + e["name"])
    count = len(entries)
    if zip64:
        end64 = len(out) + len(directory)
        directory += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count,
                                 len(directory), len(out))
        directory += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        return out + directory + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF,
                                             0xFFFFFFFF, 0xFFFFFFFF, 0)
    return out + directory + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count,
                                         len(directory), len(out), 0)


BACKUP = [entry(b"{A1}/Backup.xml", b"<GroupPolicyBackupScheme/>"),
          entry(b"{A1}/DomainSysvol/GPO/Machine/registry.pol", b"PReg\x01\x00\x00\x00" * 8)]

ARCHIVES = {
    "backup.zip": BACKUP,
    "backup-stored.zip": [dict(e, method=0) for e in BACKUP],
    "backup-set.zip": [entry(b"manifest.xml", b"<Backups/>"), entry(b"{A1}/", mode=FOLDER)] + BACKUP,
    "backslashes-fat.zip": [entry(b"X\\Backup.xml", b"<b/>", made_by=FAT, mode=0),
                            entry(b"X\\DomainSysvol\\GPO\\a.txt", b"abc", made_by=FAT, mode=0)],
    "symlink.zip": BACKUP + [entry(b"{A1}/link", b"/etc/passwd", method=0, mode=LINK)],
    "macos-fifo.zip": BACKUP + [entry(b"fifo", made_by=MACOS, mode=FIFO)],
    "climbing.zip": BACKUP + [entry(b"../../evil.txt", b"e")],
    "nul-name.zip": BACKUP + [entry(b"{A1}/a\x00b", b"n")],
    "longer-than-declared.zip": BACKUP[:1] + [dict(BACKUP[1], size=4)],
    "shorter-than-declared.zip": BACKUP[:1] + [dict(BACKUP[1], size=4096)],
    "crc-damaged.zip": BACKUP[:1] + [dict(BACKUP[1], crc=1)],
    "bzip2-method.zip": BACKUP[:1] + [dict(BACKUP[1], method=12)],
    "too-large.zip": BACKUP + [entry(b"big", b"x", size=(512 << 20) + 1)],
    "zip64-end.zip": BACKUP,
    "directories-only.zip": [entry(b"{A1}/", mode=FOLDER), entry(b"{A1}/DomainSysvol/GPO/", mode=FOLDER)],
    "empty.zip": [],
}

NAMES = ["a/b.txt", "./a/./b", "a//b/", "a/../b", ".", "./", "/", "../evil", "a\\..\\..\\x",
         "C:/Windows/x", "\\\\server\\share", "/..", "a/b:c", "a\0b", "x/DomainSysvol/GPO/a.txt"]


def main():
    zips = os.path.join(HERE, "corpus", "inspect_zip")
    names = os.path.join(HERE, "corpus", "clean_archive_path")
    for folder in (zips, names):
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            os.remove(os.path.join(folder, old))
    for file_name, entries in ARCHIVES.items():
        with open(os.path.join(zips, file_name), "wb") as f:
            f.write(archive(entries, zip64=file_name.startswith("zip64")))
    with open(os.path.join(zips, "not-a-zip.txt"), "wb") as f:
        f.write(b"PK\x03\x04 but nothing else")
    for i, name in enumerate(NAMES):
        with open(os.path.join(names, "name-%02d" % i), "wb") as f:
            f.write(name.encode())


if __name__ == "__main__":
    main()
