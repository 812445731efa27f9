#!/usr/bin/python3
"""Signed manifests on the road: the server holds an ECDSA key, the agent only
its public key (no shared signing key). The agent applies two generations in
turn; then whoever answers in the server's place replays the first one, still
validly signed, and the agent refuses it as older than what it applied.
Environment: VARNEL_BIN (the build's bin folder). Exits non-zero with a
message on the first failed check.
"""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road_test import BIN, CLIENT, Road, backup, check  # noqa: E402


def fetch_manifest(url):
    """The manifest answer's body and its signature headers."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    request = urllib.request.Request(url + "/api/v1/profiles/Office/manifest",
                                     headers={"Authorization": "Bearer " + CLIENT})
    with urllib.request.urlopen(request, timeout=30, context=context) as response:
        headers = {k: v for k, v in response.getheaders() if k.startswith("X-Varnel")}
        return response.read(), headers


class Replay:
    """Answers every manifest request with a recorded answer and takes the
    agent's reports."""

    def __init__(self, body, headers):
        self.reports = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                outer.reports.append(json.loads(data))
                self.send_response(204)
                self.end_headers()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def main():
    work = tempfile.mkdtemp(prefix="varnel-signed-")
    key = os.path.join(work, "manifest.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-out", key], check=True, capture_output=True)
    os.chmod(key, 0o600)
    public_key = subprocess.run(
        [os.path.join(BIN, "varnel-server"), "-print-manifest-public-key", "-manifest-key", key],
        check=True, capture_output=True, text=True).stdout.strip()
    road = Road(work, server_args=["-manifest-key", key],
                agent_config={"signing_key": "", "manifest_public_keys": [public_key]})
    replay = None
    try:
        backup(os.path.join(work, "Baseline.zip"), "baseline 1")
        road.ctl("upload", "-policy", "Baseline", "-file", os.path.join(work, "Baseline.zip"))
        road.ctl("profile-set", "-name", "Office", "-policy", "Baseline@latest")
        old_body, old_headers = fetch_manifest(road.url)
        log, _, first = road.agent("pc-a")
        check("policies=1 status=applied" in log, f"first run: {log}")

        backup(os.path.join(work, "Baseline2.zip"), "baseline 2")
        road.ctl("upload", "-policy", "Baseline", "-file", os.path.join(work, "Baseline2.zip"))
        log, _, second = road.agent("pc-a")
        check("policies=1 status=applied" in log and second != first, f"second run: {log}")
        state_path = os.path.join(work, "pc-a", "state", "state.json")
        with open(state_path) as f:
            state = f.read()
        applied = json.loads(state)["manifest_serial"]

        replay = Replay(old_body, old_headers)
        log, calls, generation = road.agent("pc-a", server_url=replay.url, status=1)
        old_serial = old_headers["X-Varnel-Manifest-Signature"].split("; ")[2][len("serial="):]
        refusal = f"manifest serial {old_serial} is not newer than applied serial {applied}"
        check(refusal in log, f"replayed run: {log}")
        check(calls == [] and generation == second, "the replayed manifest changed nothing")
        with open(state_path) as f:
            check(f.read() == state, "state.json kept as it was")
        check([(r["success"], r["message"], r["generation"]) for r in replay.reports] ==
              [(False, refusal, second)], f"refusal report: {replay.reports}")
        print("signed manifests on the road: ok")
    finally:
        if replay:
            replay.close()
        road.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
