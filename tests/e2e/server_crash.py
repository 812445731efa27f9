#!/usr/bin/python3
"""The server SIGKILLed at random moments under a mix of changes, and restarted.

Usage: server_crash.py [--kills N] [--seed S] [--workers W] [--store postgres]

Workers upload backups (now and then one again, a duplicate), delete versions
and policies, set and delete profiles, post and delete reports, each on names
of its own, so the last answered change of each name is known. No answer may
be a 5xx. At random moments the server is killed with SIGKILL and started
again on the same data directory; one start in four is itself killed within
its first 20 ms, where it may be repairing. After every restart:
- catalog.json parses, and every version's artifact is at its path with its
  SHA-256;
- no profile names a missing policy or version;
- every change that was answered 2xx is present (a change whose answer the kill
  cut off may be present or not);
- the data directory holds no leftover: no *.tmp, no *.delete-*, no ZIP under
  artifacts/ that no version names (orphans/ is where recovery puts those);
- the upload folder (TMPDIR) holds nothing but uploads' temporary files
  younger than an hour, which a killed server leaves and a later start
  removes once they are older;
- every manifest entry of every profile downloads with its SHA-256;
- every admin change that was answered (any status) has its line in the
  audit log, with its action, target and status.
With --store postgres the server keeps its catalog in a PostgreSQL database
(a cluster in a temporary folder) and its data directory holds only its
artifact cache, each file named by its SHA-256; the checks read a data
directory exported from the database after every restart (-export-data), and
the database holds no artifact that no version names.
Prints figures (changes, restart times, the recovery's repairs by kind, files
left in the upload folder); exits non-zero on the first violation.
Environment: VARNEL_BIN (the build's bin folder).
"""
import argparse
import collections
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from pgcluster import PgCluster
from support import backup_bytes, free_port, multipart, request, viewer_tokens

BIN = os.environ.get("VARNEL_BIN", "build/bin")
ADMIN, CLIENT, KEY = "crash-admin", "crash-client", "crash-key"


LOG_PATH = None  # the server's log, whose end a failure shows
UPLOAD_NAME = re.compile(r"varnel-upload-[0-9]+\.zip")
STALE_UPLOAD = 3600  # seconds after which a start removes an upload's file
# The recovery's repairs by the reason its log line gives.
REPAIRS = {"its deletion was not saved": "moved back", "its deletion was saved": "trash removed",
           "a save that did not complete": "catalog.json.tmp removed",
           "a copy that did not complete": "*.zip.tmp removed",
           "no version names it": "moved to orphans"}


def fail(message):
    print("FAILED: " + message, flush=True)
    if LOG_PATH:
        with open(LOG_PATH, errors="replace") as f:
            print("server log ends:\n" + "".join(f.readlines()[-20:]), flush=True)
    os._exit(1)


class Server:
    def __init__(self, work, cluster=None):
        global LOG_PATH
        self.work, self.cluster = work, cluster
        self.store_url = cluster.create_database() if cluster else None
        self.data = os.path.join(work, "data")
        self.tmp = os.path.join(work, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        LOG_PATH = os.path.join(work, "server.log")
        self.log = open(LOG_PATH, "a")
        self.tokens = viewer_tokens(work, "crash-viewer")
        self.process = None
        self.port = None
        self.start_times = []  # seconds from the start to the first answer
        self.repairs = {kind: 0 for kind in REPAIRS.values()}

    def spawn(self):
        self.port = free_port()
        store = ["-store", self.store_url] if self.store_url else []
        self.process = subprocess.Popen(
            [os.path.join(BIN, "varnel-server"), *store, "-listen", f"127.0.0.1:{self.port}",
             "-data", self.data, "-admin-token", ADMIN, "-client-token", CLIENT, "-signing-key",
             KEY, "-admin-tokens", self.tokens],
            stdout=self.log, stderr=subprocess.STDOUT, env=dict(os.environ, TMPDIR=self.tmp))

    def start(self):
        self.log.flush()
        offset = os.path.getsize(LOG_PATH)
        began = time.monotonic()
        self.spawn()
        for _ in range(2000):
            try:
                if request(self.port, "GET", "/healthz")[0] == 200:
                    self.start_times.append(time.monotonic() - began)
                    self.count_repairs(offset)
                    return
            except OSError:
                pass
            if self.process.poll() is not None:
                fail(f"the server exited with {self.process.returncode} at start")
            time.sleep(0.005)
        fail("the server did not answer after a restart")

    def count_repairs(self, offset):
        """The repairs this start logged, all before the start-up line."""
        with open(LOG_PATH, errors="replace") as f:
            f.seek(offset)
            lines = f.read().splitlines()
        started = False
        for line in lines:
            if " version=" in line:
                started = True
            if "recovery: " not in line:
                continue
            if started:
                fail(f"a repair after the start-up line: {line}")
            reason = re.search(r"\(([^()]*)\)$", line)
            kind = REPAIRS.get(reason.group(1)) if reason else None
            if kind is None:
                fail(f"an unexpected recovery line: {line}")
            self.repairs[kind] += 1

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def kill_while_starting(self, delay):
        """A start cut off after delay seconds, perhaps in its repairs."""
        self.log.flush()
        offset = os.path.getsize(LOG_PATH)
        self.spawn()
        time.sleep(delay)
        self.kill()
        self.count_repairs(offset)

    def stop(self):
        self.process.terminate()
        self.process.wait(30)

    def catalog_folder(self):
        """The data directory the checks read: the server's own, or one
        exported from the database afresh."""
        if not self.store_url:
            return self.data
        folder = os.path.join(self.work, "export")
        shutil.rmtree(folder, ignore_errors=True)
        run = subprocess.run([os.path.join(BIN, "varnel-server"), "-store", self.store_url,
                              "-export-data", folder], capture_output=True, text=True,
                             timeout=120)
        if run.returncode != 0:
            fail(f"-export-data exited {run.returncode}: {run.stdout} {run.stderr}")
        # The database's counterpart of an artifact file no version names.
        orphans = self.cluster.sql(self.store_url, "SELECT sha256 FROM artifacts WHERE sha256 "
                                   "NOT IN (SELECT artifact_sha256 FROM versions)")
        if orphans.strip():
            fail(f"artifacts no version names: {orphans.split()}")
        return folder


def audit_key(method, path, status):
    """The action, target and status of an admin change's audit line."""
    parts = path.split("/")[4:]  # after /api/v1/admin
    if parts[0] == "policies":
        if method == "POST":
            return "upload", parts[1], status
        if len(parts) == 4:
            return "version_delete", f"{parts[1]}/{parts[3]}", status
        return "policy_delete", parts[1], status
    if parts[0] == "profiles":
        return ("profile_set" if method == "PUT" else "profile_delete"), parts[1], status
    return "client_delete", parts[1], status


def audit_lines(data):
    """The (action, target, status) of every whole line of the audit log."""
    lines = collections.Counter()
    folder = os.path.join(data, "audit")
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for line in f:
                try:
                    e = json.loads(line)
                except ValueError:
                    continue  # cut off by a kill before its answer
                lines[(e["action"], e["target"], e["status"])] += 1
    return lines


class Worker(threading.Thread):
    """Changes names of its own; records what each answered change implies."""

    def __init__(self, index, server, rng):
        super().__init__(daemon=True)
        self.index, self.server, self.rng = index, server, rng
        self.policies = [f"w{index}p{j}" for j in range(3)]
        self.profile, self.client = f"w{index}prof", f"w{index}client"
        self.counter = 0
        # Facts: ("version", policy, version) -> True (exists) / False (gone);
        # ("profile", name) -> list of entries or None (deleted);
        # ("report", id) -> message or None.
        self.facts = {}
        self.known = {p: [] for p in self.policies}  # versions believed to exist
        self.payloads = {}  # policy -> the payload uploaded last
        self.running = threading.Event()
        self.idle = threading.Event()
        self.done = False
        self.answered = self.changes = 0
        self.statuses = {}  # status (or "none": cut off by a kill) -> count
        self.audited = collections.Counter()  # (action, target, status) of answered changes

    def call(self, key, method, path, body=None, headers=None, token=ADMIN):
        """One change; on no answer, the facts about key become unknown."""
        self.changes += 1
        try:
            status, data, _ = request(self.server.port, method, path, body, headers, token)
        except (OSError, http.client.HTTPException):
            self.statuses["none"] = self.statuses.get("none", 0) + 1
            for k in list(self.facts):
                if k[:len(key)] == key:
                    del self.facts[k]
            return None, b""
        self.statuses[status] = self.statuses.get(status, 0) + 1
        if token == ADMIN:
            self.audited[audit_key(method, path, status)] += 1
        if status >= 500:
            fail(f"{method} {path} answered {status} {data[:200]!r}")
        if 200 <= status < 300:
            self.answered += 1
        return status, data

    def step(self):
        policy = self.rng.choice(self.policies)
        op = self.rng.random()
        if op < 0.4:
            if policy in self.payloads and self.rng.random() < 0.1:
                payload = self.payloads[policy]
            else:
                self.counter += 1
                size = 2 << 20 if self.rng.random() < 0.1 else 200
                payload = f"{self.index}-{self.counter}-".encode() + os.urandom(size)
            self.payloads[policy] = payload
            body, headers = multipart(backup_bytes(payload))
            status, data = self.call(("version", policy), "POST",
                                     f"/api/v1/admin/policies/{policy}/versions", body, headers)
            if status in (200, 201):
                version = json.loads(data)["version"]["version"]
                self.facts[("version", policy, version)] = True
                if version not in self.known[policy]:
                    self.known[policy].append(version)
        elif op < 0.55 and len(self.known[policy]) > 1:
            version = self.rng.choice(self.known[policy][:-1])
            status, _ = self.call(("version", policy, version), "DELETE",
                                  f"/api/v1/admin/policies/{policy}/versions/{version}")
            if status == 204:
                self.facts[("version", policy, version)] = False
            if status in (204, 404, None):
                self.known[policy].remove(version)
        elif op < 0.6:
            status, _ = self.call(("version", policy), "DELETE", f"/api/v1/admin/policies/{policy}")
            if status == 204:
                for version in self.known[policy]:
                    self.facts[("version", policy, version)] = False
            if status in (204, 404, None):
                self.known[policy] = []
        elif op < 0.8:
            entries = []
            for p in self.rng.sample(self.policies, self.rng.randint(1, 3)):
                if self.known[p]:
                    pin = self.rng.random() < 0.5
                    entries.append({"policy": p,
                                    "version": self.known[p][-1] if pin else "latest"})
            if not entries:
                return
            status, _ = self.call(("profile",), "PUT", f"/api/v1/admin/profiles/{self.profile}",
                                  json.dumps({"policies": entries}).encode(),
                                  {"Content-Type": "application/json"})
            if status == 200:
                self.facts[("profile", self.profile)] = entries
        elif op < 0.85:
            status, _ = self.call(("profile",), "DELETE", f"/api/v1/admin/profiles/{self.profile}")
            if status in (204, 404):
                self.facts[("profile", self.profile)] = None
        elif op < 0.88:
            status, _ = self.call(("report",), "DELETE", f"/api/v1/admin/clients/{self.client}")
            if status in (204, 404):
                self.facts[("report", self.client)] = None
        else:
            self.counter += 1
            message = f"run {self.counter}"
            report = {"client_id": self.client, "profile": self.profile, "success": True,
                      "message": message, "agent_version": "0.2.2",
                      "reported_at": "0001-01-01T00:00:00Z",
                      "applied_at": "0001-01-01T00:00:00Z", "operating_system": "windows"}
            status, _ = self.call(("report",), "POST", "/api/v1/client/report",
                                  json.dumps(report).encode(),
                                  {"Content-Type": "application/json"}, token=CLIENT)
            if status == 204:
                self.facts[("report", self.client)] = message

    def run(self):
        while not self.done:
            if not self.running.is_set():
                self.idle.set()
                self.running.wait(0.1)
                continue
            self.idle.clear()
            self.step()

    def resync(self, catalog):
        """After a restart: believe what the catalog says about own policies."""
        for p in self.policies:
            self.known[p] = [v["version"] for v in
                             (catalog["policies"].get(p) or {}).get("versions") or []]


def check(server, workers):
    data = server.catalog_folder()
    with open(os.path.join(data, "catalog.json")) as f:
        try:
            catalog = json.load(f)
        except ValueError as e:
            fail(f"catalog.json does not parse: {e}")
    named = set()
    for name, policy in catalog["policies"].items():
        for v in policy.get("versions") or []:
            path = os.path.join(data, v["artifact_path"])
            named.add(os.path.normpath(path))
            if not os.path.isfile(path):
                fail(f"{name}/{v['version']}: artifact missing at {v['artifact_path']}")
            with open(path, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != v["artifact_sha256"]:
                    fail(f"{name}/{v['version']}: artifact hash differs")
    for name, profile in catalog["profiles"].items():
        for e in profile["policies"]:
            versions = [v["version"] for v in
                        (catalog["policies"].get(e["policy"]) or {}).get("versions") or []]
            if not versions or (e["version"] != "latest" and e["version"] not in versions):
                fail(f"profile {name} names a missing {e['policy']}@{e['version']}")
    for w in workers:
        for key, value in w.facts.items():
            if key[0] == "version":
                versions = [v["version"] for v in
                            (catalog["policies"].get(key[1]) or {}).get("versions") or []]
                if (key[2] in versions) != value:
                    fail(f"answered change lost: {key} should {'exist' if value else 'be gone'}")
            elif key[0] == "profile":
                got = catalog["profiles"].get(key[1])
                if (got["policies"] if got else None) != value:
                    fail(f"answered profile change lost: {key[1]}: {got} != {value}")
            elif key[0] == "report":
                got = catalog["clients"].get(key[1])
                if (got["message"] if got else None) != value:
                    fail(f"answered report lost: {key[1]}: {got} != {value}")
        w.resync(catalog)
    logged = audit_lines(data)
    for w in workers:
        for key, n in w.audited.items():
            if logged[key] < n:
                fail(f"audit line missing: {key} answered {n} times, logged {logged[key]}")
            logged[key] -= n
    for folder in {data, server.data}:
        check_leftovers(folder, named)
    for item in os.listdir(server.tmp):
        path = os.path.join(server.tmp, item)
        if not UPLOAD_NAME.fullmatch(item):
            fail(f"leftover {path}")
        if time.time() - os.stat(path).st_mtime > STALE_UPLOAD:
            fail(f"stale upload file {path} left after a start")
    for name in catalog["profiles"]:
        status, body, _ = request(server.port, "GET", f"/api/v1/profiles/{name}/manifest",
                                  token=CLIENT)
        if status != 200:
            fail(f"manifest of {name} answered {status} {body[:200]}")
        for entry in json.loads(body)["policies"]:
            status, data, _ = request(server.port, "GET", entry["download_url"], token=CLIENT)
            if status != 200 or hashlib.sha256(data).hexdigest() != entry["sha256"]:
                fail(f"{entry['download_url']} answered {status}")


def check_leftovers(data, named):
    """No temporary or moved-aside file, no artifact that no version names,
    and a cache of files named by their SHA-256 alone."""
    for root, dirs, files in os.walk(data):
        top = os.path.relpath(root, data).split(os.sep)[0]
        if top in ("orphans", "audit"):
            continue
        for item in dirs + files:
            if item.endswith(".tmp") or ".delete-" in item:
                fail(f"leftover {os.path.join(root, item)}")
        for item in files:
            path = os.path.join(root, item)
            if top == "artifacts" and os.path.normpath(path) not in named:
                fail(f"unnamed artifact {path}")
            if top == "artifact-cache":
                with open(path, "rb") as f:
                    if hashlib.sha256(f.read()).hexdigest() != item:
                        fail(f"cached artifact {path} is not named by its SHA-256")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kills", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=6)
    parser.add_argument("--store", choices=["datadir", "postgres"], default="datadir")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="varnel-crash-")
    server = None
    cluster = PgCluster() if args.store == "postgres" else None
    try:
        server = Server(work, cluster)
        server.start()
        workers = [Worker(i, server, random.Random(rng.random())) for i in range(args.workers)]
        for w in workers:
            w.start()
        for kill in range(args.kills):
            for w in workers:
                w.running.set()
            time.sleep(rng.uniform(0.1, 1.0))
            # Workers start no new step; the kill cuts off the ones under way.
            for w in workers:
                w.running.clear()
            server.kill()
            for w in workers:
                if not w.idle.wait(60):
                    fail("a worker did not come to rest")
            if rng.random() < 0.25:
                server.kill_while_starting(rng.uniform(0, 0.02))
            server.start()
            check(server, workers)
        for w in workers:
            w.done = True
        changes = sum(w.changes for w in workers)
        answered = sum(w.answered for w in workers)
        times = sorted(server.start_times[1:])
        uploads = os.listdir(server.tmp)
        upload_bytes = sum(os.path.getsize(os.path.join(server.tmp, u)) for u in uploads)
        print(f"server crash-kill ({args.store}): {args.kills} kills, {changes} changes, "
              f"{answered} answered 2xx, no violation", flush=True)
        statuses = {}
        for w in workers:
            for status, n in w.statuses.items():
                statuses[str(status)] = statuses.get(str(status), 0) + n
        print("answers: " + ", ".join(f"{n} {status}" for status, n in sorted(statuses.items())),
              flush=True)
        print(f"restart to first answer: median {times[len(times) // 2] * 1000:.0f} ms, "
              f"max {times[-1] * 1000:.0f} ms", flush=True)
        print("repairs at start: " + ", ".join(f"{n} {kind}" for kind, n in server.repairs.items()),
              flush=True)
        print(f"upload files left in TMPDIR by killed uploads (younger than an hour, kept by "
              f"design): {len(uploads)}, {upload_bytes / (1 << 20):.1f} MiB", flush=True)
        server.stop()
    finally:
        if server and server.process and server.process.poll() is None:
            server.kill()
        if cluster:
            cluster.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
