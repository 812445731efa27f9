#!/usr/bin/python3
"""Writes the seed corpora of the policy-file parsers: registry.pol files with
every registry type and the special value names, security templates in both
encodings, and audit policy files. Run it from anywhere; it rewrites
fuzz/corpus/registry_pol, gpttmpl and audit_csv."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(text):
    return text.encode("utf-16-le")


def pol_entry(key, value, kind, data):
    return (u16("[") + u16(key) + b"\0\0" + u16(";") + u16(value) + b"\0\0" + u16(";") +
            struct.pack("<I", kind) + u16(";") + struct.pack("<I", len(data)) + u16(";") + data +
            u16("]"))


def pol(*entries, version=1):
    return b"PReg" + struct.pack("<I", version) + b"".join(pol_entry(*e) for e in entries)


def sz(text):
    return u16(text) + b"\0\0"


K = "Software\\Policies\\Test"
POLS = {
    "types.pol": pol((K, "None", 0, b""), (K, "Sz", 1, sz("text")), (K, "Expand", 2, sz("%TEMP%")),
                     (K, "Bin", 3, b"\x00\xff"), (K, "Dword", 4, struct.pack("<I", 7)),
                     (K, "Big", 5, struct.pack(">I", 7)), (K, "Link", 6, sz("\\x")),
                     (K, "Multi", 7, sz("a") + sz("b") + b"\0\0"),
                     (K, "Qword", 11, struct.pack("<Q", 2**60))),
    "special.pol": pol((K, "**del.X", 1, sz(" ")), (K, "**delvals.", 1, sz(" ")),
                       (K, "**DeleteValues", 1, sz("a;b")), (K, "**DeleteKeys", 1, sz("S")),
                       (K, "**SecureKey", 4, struct.pack("<I", 1)), (K, "**soft.Y", 1, sz("y"))),
    "empty.pol": pol(),
    "version2.pol": pol(version=2),
    "truncated.pol": pol((K, "Sz", 1, sz("text")))[:-5],
    "odd.pol": pol((K, "Sz", 1, b"abc")),
}

TEMPLATE = ("[Unicode]\r\nUnicode=yes\r\n[System Access]\r\nMinimumPasswordAge = 1\r\n"
            "[Privilege Rights]\r\nSeBackupPrivilege = *S-1-5-32-544\r\n"
            "[File Security]\r\n\"%SystemRoot%\\x\",2,\"D:PAR\"\r\n"
            "[Version]\r\nsignature=\"$CHICAGO$\"\r\nRevision=1\r\n")
TEMPLATES = {
    "utf16.inf": b"\xff\xfe" + u16(TEMPLATE),
    "utf8.inf": TEMPLATE.encode(),
    "utf8-bom.inf": b"\xef\xbb\xbf" + TEMPLATE.encode(),
    "no-bom.inf": u16(TEMPLATE),
}

HEADER = ("Machine Name,Policy Target,Subcategory,Subcategory GUID,Inclusion Setting,"
          "Exclusion Setting,Setting Value\r\n")
AUDITS = {
    "audit.csv": (HEADER + ",System,Audit Logon,{0cce9215-69ae-11d9-bed3-505054503030},"
                  "Success and Failure,,3\r\n,,Option:CrashOnAuditFail,,Enabled,,1\r\n").encode(),
    "quoted.csv": (HEADER + ",System,\"Audit \"\"x\"\", y\",{0cce921b-69ae-11d9-bed3-505054503030},"
                   "Success,,1\r\n").encode(),
    "utf16.csv": b"\xff\xfe" + u16(HEADER + ",System,A,{g},Success,,1\r\n"),
    "header-only.csv": HEADER.encode(),
}


def main():
    corpus = os.path.join(HERE, "corpus")
    for folder, files in (("registry_pol", POLS), ("gpttmpl", TEMPLATES), ("audit_csv", AUDITS)):
        path = os.path.join(corpus, folder)
        os.makedirs(path, exist_ok=True)
        for old in os.listdir(path):
            os.remove(os.path.join(path, old))
        for name, data in files.items():
            with open(os.path.join(path, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
