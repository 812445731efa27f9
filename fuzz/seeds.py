#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets: small valid and hostile GPO
backup archives for inspect_zip (extract_zip reads them too), entry names for
clean_archive_path, and for the server's other readers catalogs, request
bodies, multipart forms, HTTP/1.1 requests, request targets and session
cookies. Run it from anywhere; it rewrites fuzz/corpus/."""
import base64
import hashlib
import hmac
import json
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


# --- Inputs read through FuzzedDataProvider: strings taken from the front
# (ConsumeRandomLengthString ends one at a backslash and another character),
# numbers one byte each from the back, in the order the target asks for them;
# the rest is what ConsumeRemainingBytes returns.
def fdp(strings=(), rest=b"", numbers=()):
    front = b"".join(s.replace(b"\\", b"\\\\") + b"\\;" for s in strings)
    return front + rest + bytes(reversed(numbers))


CATALOG = {
    "policies": {"p": {"name": "p", "versions": [{
        "version": "v20240501-100000-3fa91c07d2", "created_at": "2024-05-01T10:00:00Z",
        "note": "first <upload> & more", "artifact_path": "artifacts/p/v20240501-100000-3fa91c07d2.zip",
        "artifact_sha256": "a" * 64, "semantic_sha256": "b" * 64, "size": 1234, "file_count": 3,
        "policy_file_count": 2}]}},
    "profiles": {"desk": {"name": "desk", "policies": [{"policy": "p", "version": "latest"}],
                          "updated_at": "2024-05-01T10:00:00.5Z"}},
    "clients": {"pc1": {"client_id": "pc1", "hostname": "PC1", "profile": "desk",
                        "generation": "c" * 64, "success": True, "message": "applied",
                        "agent_version": "0.2.2", "reported_at": "2024-05-01T10:05:00Z",
                        "applied_at": "0001-01-01T00:00:00Z", "operating_system": "Windows 10"}},
}

CATALOGS = {
    "full.json": json.dumps(CATALOG, indent=2).encode(),
    "empty.json": b'{"policies": {}, "profiles": {}, "clients": {}}',
    "null-clients.json": b'{"policies":{},"profiles":{},"clients":null}',
    "mixed-case.json": b'{"POLICIES":{"a":{"Name":"a","Versions":null}},"Profiles":{}}',
    "offset-time.json": b'{"profiles":{"x":{"updated_at":"2024-05-01T12:00:00.25+02:00"}}}',
    "unknown-keys.json": b'{"extra":[1,2,{"deep":null}],"policies":{}}',
    "bad-utf8.json": b'{"clients":{"pc\xff":{"client_id":"pc\xff","message":"\\ud800"}}}',
    "huge-number.json": b'{"policies":{"a":{"versions":[{"size":9223372036854775808}]}}}',
    "not-json.json": b'{"policies": ',
    "rollout.json": json.dumps({"profiles": {"desk": dict(CATALOG["profiles"]["desk"], rollout={
        "percent": 10, "max_failures": 5,
        "stable_policies": [{"policy": "p", "version": "v20240501-100000-3fa91c07d2"}],
        "stable_generation": "d" * 64, "stable_updated_at": "2024-05-01T09:00:00Z",
        "candidate_since": "2024-05-01T10:00:00.5Z", "halted": True,
        "halted_reason": "5 failed reports of generation dddddddddd",
        "started_at": "2024-05-01T09:00:00Z", "updated_at": "2024-05-01T09:30:00Z"})}}).encode(),
    "rollout-null.json": b'{"profiles":{"desk":{"name":"desk","rollout":null}}}',
}

BODIES = {  # kind: 0 profile, 1 client report, 2 login
    "profile": (0, b'{"policies":[{"policy":"p","version":"latest"},{"policy":"q","version":"v1"}]}'),
    "profile-unknown-key": (0, b'{"policies":[],"name":"x"}'),
    "profile-two-values": (0, b'{"policies":[]} {"policies":[]}'),
    "report": (1, json.dumps(CATALOG["clients"]["pc1"]).encode() + b"\n\t "),
    "report-trailing": (1, b'{"client_id":"pc"}x'),
    "login": (2, b'{"token":"admin-secret"}'),
    "login-number": (2, b'{"token":12}'),
    "empty": (2, b""),
}

FORM = (b"--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
        b"--B\r\nContent-Disposition: form-data; name=\"force\"\r\n\r\n true \r\n"
        b"--B\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"b.zip\"\r\n"
        b"Content-Type: application/zip\r\n\r\nPK\x03\x04zip\r\n--B--\r\n")
FORMS = {
    "form": FORM,
    "preamble-epilogue": b"preamble\r\n" + FORM + b"epilogue",
    "padded-boundary": FORM.replace(b"--B\r\n", b"--B \t\r\n", 1),
    "unterminated": FORM[: len(FORM) // 2],
    "boundary-in-content": FORM.replace(b"hello", b"hel\r\n--Bx lo"),
    "no-name": b"--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--",
}

REQUESTS = {
    "get": b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n",
    "post-length": b"POST /a?b=c HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
    "chunked-trailer": (b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                        b"3;x=y\r\nabc\r\n0\r\nTrailer: t\r\n\r\n"),
    "te-list": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    "te-and-length": (b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n"
                      b"Content-Length: 3\r\n\r\nabc"),
    "http10-te": b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "two-hosts": b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    "absolute": b"GET http://h:80/x%2Fy?q HTTP/1.1\r\nHost: h:80\r\n\r\n",
    "options-star": b"OPTIONS * HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n",
    "continue": (b"PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok"
                 b"GET /next HTTP/1.1\r\nHost: h\r\n\r\n"),
}

METHODS = ["GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"]
TARGETS = [  # method, target, credential (0 admin, 1 client, 3 none), body
    ("GET", b"/healthz", 3, b""),
    ("GET", b"/ui/app.js?x=1", 3, b""),
    ("GET", b"//ui/./a/../app.js", 3, b""),
    ("GET", b"/api/v1/admin/policies/p%2Fq", 0, b""),
    ("PUT", b"/api/v1/admin/profiles/desk", 0, b'{"policies":[{"policy":"p","version":"latest"}]}'),
    ("DELETE", b"/api/v1/admin/clients/pc1", 0, b""),
    ("GET", b"/api/v1/profiles/desk/manifest", 1, b""),
    ("GET", b"/api/v1/artifacts/p/latest", 1, b""),
    ("POST", b"/api/v1/client/report", 1, b'{"client_id":"pc1","success":true}'),
    ("POST", b"/ui/api/session", 3, b'{"token":"fuzz-admin-token"}'),
    ("PATCH", b"/api/v1/admin/policies", 0, b""),
    ("GET", b"/%2e%2e/%2E/x/", 3, b""),
]


def session_token(payload_json, key=b"fuzz-admin-token"):
    payload = base64.urlsafe_b64encode(payload_json).rstrip(b"=")
    mac = hmac.new(key, b"varnel.session.v01\0" + payload, hashlib.sha256).hexdigest().encode()
    return payload + b"." + mac


SESSION = b'{"exp":4102444800,"csrf":"' + b"c" * 43 + b'","nonce":"' + b"n" * 22 + b'"}'
COOKIES = {  # numbers: the last one picks the mode (1 signed payload, 0 cookie fields)
    "signed-payload": fdp([b"theme=dark; ", b"; other=1"], SESSION, [1]),
    "signed-expired": fdp([b"", b""], SESSION.replace(b"4102444800", b"1"), [1]),
    "signed-odd-keys": fdp([b"", b""], b'{"EXP":4102444800,"CSRF":"c","Nonce":"n","x":[1]}', [1]),
    "cookie-fields": fdp([b"a=b; varnel_admin_session=" + session_token(SESSION),
                          b'varnel_admin_session="' + session_token(SESSION) + b'"'], b"", [0]),
    "cookie-bad-mac": fdp([b"varnel_admin_session=" + session_token(SESSION, b"other")], b"", [0]),
}


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    corpus = os.path.join(HERE, "corpus")
    folders = ["inspect_zip", "clean_archive_path", "json_catalog", "json_body", "multipart",
               "http_request", "routes", "session_cookie"]
    for name in folders:
        folder = os.path.join(corpus, name)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            os.remove(os.path.join(folder, old))
    zips = os.path.join(corpus, "inspect_zip")
    for file_name, entries in ARCHIVES.items():
        write(zips, file_name, archive(entries, zip64=file_name.startswith("zip64")))
    write(zips, "not-a-zip.txt", b"PK\x03\x04 but nothing else")
    for i, name in enumerate(NAMES):
        write(os.path.join(corpus, "clean_archive_path"), "name-%02d" % i, name.encode())
    for name, text in CATALOGS.items():
        write(os.path.join(corpus, "json_catalog"), name, text)
    for name, (kind, body) in BODIES.items():
        # slice, the real limit (true), kind
        write(os.path.join(corpus, "json_body"), name, fdp([], body, [7, 1, kind]))
    for name, body in FORMS.items():
        # slice and buffer (two bytes each), a boundary parameter (true)
        write(os.path.join(corpus, "multipart"), name, fdp([b"B"], body, [0, 100, 0, 7, 1]))
    for name, request in REQUESTS.items():
        write(os.path.join(corpus, "http_request"), name, request + bytes([len(request) // 2, 0]))
    for i, (method, target, credential, body) in enumerate(TARGETS):
        content_type = b"application/json" if body else b""
        numbers = [METHODS.index(method), credential, 1 if content_type else 0]
        strings = [target] + ([content_type] if content_type else [])
        write(os.path.join(corpus, "routes"), "target-%02d" % i, fdp(strings, body, numbers))
    for name, data in COOKIES.items():
        write(os.path.join(corpus, "session_cookie"), name, data)


if __name__ == "__main__":
    main()
