"""What the whole-program tests share: ports, a certificate, backups, uploads."""
import hashlib
import http.client
import io
import json
import os
import socket
import subprocess
import zipfile

GUID = "{6AC1786C-016F-11D2-945F-00C04FB984F9}"


def check(condition, message):
    if not condition:
        raise SystemExit("FAILED: " + message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def self_signed_cert(work):
    """A P-256 certificate for 127.0.0.1 and its key in work: (cert, key)."""
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                    key, "-out", cert], check=True, capture_output=True)
    return cert, key


def viewer_tokens(work, name):
    """An administrators' token file in work naming one viewer (token
    "viewer"): named administrators turn the audit log on, and calls with
    the built-in token are logged as "admin". Returns its path."""
    path = os.path.join(work, "admins.json")
    with open(path, "w") as f:
        json.dump({"admins": [{"name": name, "role": "viewer",
                               "token_sha256": hashlib.sha256(b"viewer").hexdigest()}]}, f)
    return path


def backup_bytes(payload):
    """A GPO backup ZIP whose registry.pol holds payload; the same bytes for
    the same payload (the entries' times are fixed)."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in ((GUID + "/Backup.xml", "<GroupPolicyBackupScheme/>"),
                           (GUID + "/DomainSysvol/GPO/Machine/registry.pol", payload)):
            z.writestr(zipfile.ZipInfo(name, (2026, 1, 1, 0, 0, 0)), data,
                       zipfile.ZIP_DEFLATED)
    return out.getvalue()


def multipart(data):
    """An upload form with data as its bundle: (body, headers)."""
    boundary = "e2e-test-boundary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"bundle\"; "
            f"filename=\"b.zip\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
    body += data + f"\r\n--{boundary}--\r\n".encode()
    return body, {"Content-Type": "multipart/form-data; boundary=" + boundary}


def request(port, method, path, body=None, headers=None, token=None, timeout=30):
    """One request on a new connection to 127.0.0.1:port, with token as its
    bearer: (status, body, headers with lower-case names)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = dict(headers or {})
        if token:
            headers["Authorization"] = "Bearer " + token
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        return (response.status, response.read(),
                {k.lower(): v for k, v in response.getheaders()})
    finally:
        conn.close()
