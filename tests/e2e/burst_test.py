#!/usr/bin/python3
"""The server after a burst of connections, under an open-file limit of 256.

A client opens far more connections than the server's cap (silent ones, ones
that each sent GET /healthz, and silent ones over TLS), checks that a new
request is answered while they are open (an idle connection gives up its
place), closes them all, and then expects /healthz answered within a second,
an upload to succeed right after, and /metrics to count no connection of the
burst any more. Environment: VARNEL_BIN (the build's bin
folder). Exits non-zero with a message on the first failed check.
"""
import http.client
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from support import backup_bytes, check, free_port, multipart, self_signed_cert

BIN = os.environ.get("VARNEL_BIN", "build/bin")
ADMIN, CLIENT, KEY = "burst-admin-token", "burst-client-token", "burst-signing-key"
METRICS = "burst-metrics-token"
FILE_LIMIT = 256
BURST = 600


class Server:
    def __init__(self, work, tls):
        self.port = free_port()
        self.tls = None
        args = []
        if tls:
            cert, key = self_signed_cert(work)
            args = ["-tls-cert", cert, "-tls-key", key]
            self.tls = ssl.create_default_context()
            self.tls.check_hostname = False
            self.tls.verify_mode = ssl.CERT_NONE
        self.log_path = os.path.join(work, "server.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            ["prlimit", f"--nofile={FILE_LIMIT}:{FILE_LIMIT}", os.path.join(BIN, "varnel-server"),
             "-listen", f"127.0.0.1:{self.port}", "-data", os.path.join(work, "data"),
             "-admin-token", ADMIN, "-client-token", CLIENT, "-signing-key", KEY, "-metrics-token", METRICS] + args,
            stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(200):
            if self.healthz(0.5) == 200:
                break
            time.sleep(0.05)
        else:
            raise SystemExit("FAILED: the server did not answer")

    def connection(self, timeout):
        if self.tls:
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=self.tls)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def metric(self, name):
        """The value of an unlabelled sample of GET /metrics."""
        conn = self.connection(5)
        try:
            conn.request("GET", "/metrics", headers={"Authorization": "Bearer " + METRICS})
            for line in conn.getresponse().read().decode().splitlines():
                if line.startswith(name + " "):
                    return float(line.split(" ")[1])
            raise SystemExit(f"FAILED: no {name} in /metrics")
        finally:
            conn.close()

    def healthz(self, timeout):
        """The status of GET /healthz on a new connection, or None."""
        conn = self.connection(timeout)
        try:
            conn.request("GET", "/healthz")
            return conn.getresponse().status
        except OSError:
            return None
        finally:
            conn.close()

    def upload(self, name):
        body, headers = multipart(backup_bytes(b"PReg\x01\x00\x00\x00"))
        headers["Authorization"] = "Bearer " + ADMIN
        conn = self.connection(5)
        try:
            conn.request("POST", f"/api/v1/admin/policies/{name}/versions", body, headers)
            return conn.getresponse().status
        except OSError as e:
            return repr(e)
        finally:
            conn.close()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()


def burst(server, send_request):
    sockets = []
    try:
        for _ in range(BURST):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            if send_request:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            sockets.append(s)
        check(server.healthz(2) == 200, "a new request is answered while the burst is open")
    finally:
        for s in sockets:
            s.close()


def run(case, tls, send_request):
    with tempfile.TemporaryDirectory() as work:
        server = Server(work, tls)
        try:
            with open(server.log_path) as log:
                cap = re.search(r"at most (\d+) connections", log.read())
            check(cap and int(cap.group(1)) < BURST, f"{case}: a cap below the burst is logged")
            burst(server, send_request)
            closed = time.monotonic()
            status = server.healthz(1)
            check(status == 200 and time.monotonic() - closed < 1,
                  f"{case}: /healthz answered within 1 s of the close, got {status}")
            status = server.upload("burst")
            check(status == 201, f"{case}: an upload right after the burst, got {status}")
            # Several probes in a row: every worker's share is free again.
            for i in range(20):
                check(server.healthz(1) == 200, f"{case}: probe {i} after the burst")
            check(server.metric("varnel_http_connections_closed_at_cap_total") >= 1,
                  f"{case}: idle connections were closed at the cap")
            # Nothing of the burst stays counted: only the scrape's own
            # connection is left once the last probe's has ended.
            for _ in range(50):
                if server.metric("varnel_http_connections_open") == 1:
                    break
                time.sleep(0.02)
            else:
                raise SystemExit(f"FAILED: {case}: connections still counted after the burst")
        finally:
            server.stop()


def main():
    for case, tls, send_request in [
        ("silent connections", False, False),
        ("connections that each sent GET /healthz", False, True),
        ("silent connections over TLS", True, False),
    ]:
        run(case, tls, send_request)
    print("burst: ok")


if __name__ == "__main__":
    sys.exit(main())
