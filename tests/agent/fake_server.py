#!/usr/bin/python3
"""A scriptable stand-in for the server's agent endpoints.

Usage: fake_server.py ROUTES_JSON REQUEST_LOG

ROUTES_JSON is read again for every request, so a test can change the answers
between runs. It maps "METHOD PATH" (or just PATH) to an answer:
  {"status": 200, "headers": {"Name": "value"}, "body": "latin-1 text"}
  {"file": "/path/of/body"}           the body comes from a file
  {"drop": true}                      read the request, close without answering
  {"stall_after": N}                  send the head and N body bytes, then stall
An unknown path answers 404 with a JSON error. Each request is appended to
REQUEST_LOG as one JSON line: method, path, headers (lower-case names), body
and the client's port (a new port means a new connection).
"""
import http.server
import json
import socket
import sys
import threading
import time

routes_path, log_path = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(routes_path) as f:
            routes = json.load(f)
        path = self.path
        route = routes.get(self.command + " " + path, routes.get(path))
        entry = {
            "method": self.command,
            "path": path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("latin-1"),
            "port": self.client_address[1],
        }
        with log_lock, open(log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")
        if route is None:
            route = {"status": 404, "body": '{"error":"not found"}\n',
                     "headers": {"Content-Type": "application/json"}}
        if route.get("drop"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if "file" in route:
            with open(route["file"], "rb") as f:
                data = f.read()
        else:
            data = route.get("body", "").encode("latin-1")
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if "stall_after" in route:
            self.wfile.write(data[:route["stall_after"]])
            self.wfile.flush()
            time.sleep(60)
            return
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_HEAD = answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("port=%d" % server.server_address[1], flush=True)
server.serve_forever()
