#!/usr/bin/python3
"""A stand-in for the admin API that records every request and answers with a
canned response.

Usage: fake_api.py DIR
Listens on 127.0.0.1 on a free port and prints "port=N". Each request is
appended to DIR/requests.jsonl as one JSON object: method, path, headers (a
list of [name, value] in arrival order), body (base64url without padding, the
chunked framing removed) and chunked (whether the body came chunked). The
answer has the status in DIR/status (200 when the file is missing) and the
bytes of DIR/body as its body.
"""
import base64
import http.server
import json
import os
import sys

DIR = sys.argv[1]


def read_file(name, default):
    try:
        with open(os.path.join(DIR, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body), True
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0"))), False

    def handle_one(self):
        body, chunked = self.read_body()
        record = {"method": self.command, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()],
                  "body": base64.urlsafe_b64encode(body).rstrip(b"=").decode(),
                  "chunked": chunked}
        with open(os.path.join(DIR, "requests.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")
        answer = read_file("body", b"")
        self.send_response(int(read_file("status", b"200")))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_GET = do_POST = do_PUT = do_DELETE = handle_one

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(f"port={server.server_address[1]}", flush=True)
server.serve_forever()
