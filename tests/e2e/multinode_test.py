#!/usr/bin/python3
"""Two servers ("nodes") on one PostgreSQL database, as behind a load balancer.

A PostgreSQL 15 cluster in a temporary folder; every scenario gets a fresh
database and two nodes of its own, each with its own -data folder:
- an upload through one node is in the other's manifest within 1 s, and the
  node that made the change shows it at once; both nodes list one audit log;
- a deletion on one node racing a profile change on the other: exactly one is
  applied, the other refused, and both nodes and the database agree on the end;
- the same content uploaded through both nodes at once makes one version, the
  other upload answering that it exists;
- a report through either node is in both nodes' listings;
- a report row written without a notification (one lost) is in both
  listings after the full check every 30 s;
- a staged rollout halts at its max_failures when the failed reports come
  through both nodes, one after the other or at the same moment;
- the manifests' serials (the nodes seal them with one -manifest-key) rise as
  one sequence per profile whichever node made the change, and both nodes
  serve the same sealed manifest;
- a node SIGKILLed during uploads and reports: the other keeps answering, and
  every change answered 2xx is there afterwards (on the node started again
  too);
- the database stopped during traffic: changes and reports answer 503 with
  Retry-After: 5 and /readyz 503 while manifests, artifacts and listings are
  still served; once it is back both nodes recover without a restart and
  every answered change is there;
- a data directory made through the API of a default-store server, imported
  into an empty database, gives the same answers from a node; exported again,
  it gives the same answers from a default-store server;
- refused starts: a -store that is no postgres:// URL or names no database, a
  schema newer than the server knows, an import into a database that is not
  empty.
Usage: multinode_test.py [SCENARIO ...] (names of the functions below; all by
default). Environment: VARNEL_BIN (the build's bin folder). Exits non-zero
with a message on the first failed check.
"""
import hashlib
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from pgcluster import PgCluster
from support import backup_bytes, check, free_port, multipart, request, viewer_tokens

BIN = os.environ.get("VARNEL_BIN", "build/bin")
ADMIN, CLIENT, KEY = "multi-admin", "multi-client", "multi-key"
PROPAGATION = 1.0  # seconds within which a change reaches the other node
JSON = {"Content-Type": "application/json"}


class Node:
    """One varnel-server on 127.0.0.1 with its own data folder and log."""

    def __init__(self, work, name, store, extra=()):
        self.name, self.store, self.extra = name, store, list(extra)
        self.data = os.path.join(work, name)
        self.log_path = os.path.join(work, name + ".log")
        self.tokens = viewer_tokens(work, "viewer")
        self.process = None
        self.port = None
        self.killed = False

    def args(self):
        store = ["-store", self.store] if self.store else []
        return [os.path.join(BIN, "varnel-server"), *store, "-data", self.data, "-admin-token",
                ADMIN, "-client-token", CLIENT, "-signing-key", KEY, "-admin-tokens", self.tokens,
                *self.extra]

    def start(self):
        self.port = free_port()
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(self.args() + ["-listen", f"127.0.0.1:{self.port}"],
                                            stdout=log, stderr=subprocess.STDOUT)
        for _ in range(600):
            try:
                if request(self.port, "GET", "/healthz", timeout=1)[0] == 200:
                    return self
            except OSError:
                pass
            if self.process.poll() is not None:
                self.fail(f"exited with {self.process.returncode} at start")
            time.sleep(0.02)
        self.fail("did not answer /healthz")

    def kill(self):
        self.killed = True
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()

    def fail(self, message):
        with open(self.log_path, errors="replace") as f:
            tail = "".join(f.readlines()[-15:])
        raise SystemExit(f"FAILED: node {self.name}: {message}\nits log ends:\n{tail}")

    def call(self, method, path, body=None, headers=None, token=ADMIN, timeout=30):
        return request(self.port, method, path, body, headers, token, timeout)

    def get(self, path, token=ADMIN):
        status, body, _ = self.call("GET", path, token=token)
        check(status == 200, f"{self.name}: GET {path} answered {status} {body[:200]!r}")
        return json.loads(body)

    def upload(self, policy, payload):
        """Status and the version's name (None unless 200 or 201)."""
        body, headers = multipart(backup_bytes(payload))
        status, data, _ = self.call("POST", f"/api/v1/admin/policies/{policy}/versions", body,
                                    headers)
        version = json.loads(data)["version"]["version"] if status in (200, 201) else None
        return status, version

    def set_profile(self, name, entries):
        """entries: (policy, version or "latest") pairs; the status."""
        body = {"policies": [{"policy": p, "version": v} for p, v in entries]}
        return self.call("PUT", f"/api/v1/admin/profiles/{name}", json.dumps(body).encode(),
                         JSON)[0]

    def report(self, client, message):
        body = {"client_id": client, "profile": "Office", "success": True, "message": message,
                "agent_version": "0.2.2", "applied_at": "0001-01-01T00:00:00Z",
                "operating_system": "windows"}
        return self.call("POST", "/api/v1/client/report", json.dumps(body).encode(), JSON,
                         token=CLIENT)[0]

    def manifest(self, profile):
        """{policy: version} of the profile's manifest, None when it has none."""
        status, body, _ = self.call("GET", f"/api/v1/profiles/{profile}/manifest", token=CLIENT)
        if status == 404:
            return None
        check(status == 200, f"{self.name}: manifest of {profile} answered {status} {body[:200]}")
        return {e["name"]: e["version"] for e in json.loads(body)["policies"]}

    def versions(self, policy):
        status, body, _ = self.call("GET", f"/api/v1/admin/policies/{policy}")
        if status == 404:
            return []
        check(status == 200, f"{self.name}: policy {policy} answered {status}")
        return [v["version"] for v in json.loads(body)["versions"]]

    def profile(self, name):
        """The profile's (policy, version) entries, None when it is not listed."""
        for p in self.get("/api/v1/admin/profiles"):
            if p["name"] == name:
                return [(e["policy"], e["version"]) for e in p["policies"]]
        return None

    def clients(self):
        return {c["client_id"]: c.get("message") for c in self.get("/api/v1/admin/clients")}


def wait_until(what, predicate, seconds, detail=None):
    """Polls predicate until it holds; fails after seconds, with detail() in
    the message when given."""
    deadline = time.monotonic() + seconds
    while True:
        if predicate():
            return
        if time.monotonic() > deadline:
            raise SystemExit(f"FAILED: {what} not within {seconds:.2f} s"
                             + (f": {detail()}" if detail else ""))
        time.sleep(0.01)


def literal(text):
    """text as an SQL string literal."""
    return "'" + text.replace("'", "''") + "'"


def rows(cluster, url, query):
    """The rows of query, each a tuple of texts."""
    return [tuple(line.split("|")) for line in cluster.sql(url, query).splitlines()]


# ---------------------------------------------------------------------------
# Scenarios: each takes two started nodes on one fresh database, the cluster
# and the database's URL.

def upload_reaches_other_node(a, b, cluster, url):
    status, first = a.upload("Base", b"base 1")
    check(status == 201, f"first upload answered {status}")
    check(b.set_profile("Office", [("Base", "latest")]) == 200, "profile through b")
    check(b.manifest("Office") == {"Base": first}, "b shows its own profile change at once")
    wait_until("the profile in a's manifest", lambda: a.manifest("Office") == {"Base": first},
               PROPAGATION)
    for i, (writer, reader) in enumerate([(a, b), (b, a), (a, b)]):
        payload = f"base {i + 2}".encode() + os.urandom(64)
        status, version = writer.upload("Base", payload)
        answered = time.monotonic()
        check(status == 201, f"upload {i} through {writer.name} answered {status}")
        check(writer.manifest("Office") == {"Base": version},
              f"{writer.name} serves its own upload at once")
        wait_until(f"upload {i} through {writer.name} in {reader.name}'s manifest",
                   lambda: reader.manifest("Office") == {"Base": version},
                   PROPAGATION - (time.monotonic() - answered))
        check(version in reader.versions("Base"), f"{reader.name} lists {version}")
        # The other node has never held this artifact: it comes from the database.
        status, data, _ = reader.call("GET", f"/api/v1/artifacts/Base/{version}", token=CLIENT)
        check(status == 200 and data == backup_bytes(payload),
              f"{reader.name} serves the artifact of {version}: {status}")
    # One audit log: every change through either node, the same on both.
    logged = a.get("/api/v1/admin/audit")
    check(logged == b.get("/api/v1/admin/audit"), "the nodes' audit listings differ")
    check(sorted(e["action"] for e in logged["entries"]) == ["profile_set"] + ["upload"] * 4,
          f"audit entries: {logged}")


def deletion_races_profile_change(a, b, cluster, url):
    """Deleting a version (or its whole policy) on one node while the other
    pins it (or follows its latest) in a profile."""
    cases = [("version", lambda p, v: f"/api/v1/admin/policies/{p}/versions/{v}",
              lambda v: v),
             ("policy", lambda p, v: f"/api/v1/admin/policies/{p}", lambda v: "latest")]
    outcomes = set()
    for kind, delete_path, entry_version in cases:
        for r in range(8):
            deleter, setter = (a, b) if r % 2 == 0 else (b, a)
            policy, profile = f"Race{kind}{r}", f"Race{kind}{r}"
            status, old = a.upload(policy, f"{kind} {r} old".encode())
            status2, _ = a.upload(policy, f"{kind} {r} new".encode())
            check(status == status2 == 201, f"race set-up uploads: {status} {status2}")
            # No waiting for the other node's refresh: a change runs on the
            # database's state, whatever the node has seen so far.
            answers = {}
            ready = threading.Barrier(2)

            def delete():
                ready.wait()
                answers["delete"] = deleter.call("DELETE", delete_path(policy, old))[:2]

            def pin():
                ready.wait()
                answers["profile"] = (setter.set_profile(profile,
                                                         [(policy, entry_version(old))]), b"")

            threads = [threading.Thread(target=delete), threading.Thread(target=pin)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            deleted, profiled = answers["delete"][0], answers["profile"][0]
            what = f"{kind} race {r}: delete on {deleter.name} {answers['delete']}, " \
                   f"profile on {setter.name} {profiled}"
            # The loser is refused as on one server: a profile naming what is
            # gone answers 404, a deletion of what a profile uses 409.
            check((deleted, profiled) in ((204, 404), (409, 200)),
                  f"{what}: exactly one applied, the other refused")
            outcomes.add("delete" if deleted == 204 else "profile")
            kept = deleted != 204
            want_profile = [(policy, entry_version(old))] if kept else None

            def settled(node):
                return ((old in node.versions(policy)) == kept
                        and node.profile(profile) == want_profile)

            for node in (a, b):
                wait_until(f"{what}: the end state on {node.name}", lambda: settled(node),
                           PROPAGATION)
            stored = rows(cluster, url, "SELECT count(*) FROM versions WHERE policy = "
                                        f"{literal(policy)} AND version = {literal(old)}")
            entries = rows(cluster, url, "SELECT policy, coalesce(pinned, 'latest') FROM "
                                         f"profile_policies WHERE profile = {literal(profile)} "
                                         "ORDER BY ord")
            check(stored == [(str(int(kept)),)], f"{what}: the database's versions {stored}")
            check(entries == (want_profile or []), f"{what}: the database's profile rows {entries}")
            check(a.versions(policy) == b.versions(policy), f"{what}: the nodes' versions")
    print(f"  races won by: {', '.join(sorted(outcomes))}", flush=True)


def same_upload_on_both_nodes(a, b, cluster, url):
    for r in range(6):
        policy, payload = f"Twin{r}", f"twin {r}".encode()
        answers = {}
        ready = threading.Barrier(2)

        def upload(node):
            body, headers = multipart(backup_bytes(payload))
            ready.wait()
            status, data, _ = node.call("POST", f"/api/v1/admin/policies/{policy}/versions", body,
                                        headers)
            answers[node.name] = (status, json.loads(data) if status in (200, 201) else data)

        threads = [threading.Thread(target=upload, args=(n,)) for n in (a, b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        statuses = sorted(s for s, _ in answers.values())
        check(statuses == [200, 201], f"round {r}: the twin uploads answered {answers}")
        created = {n: body["created"] for n, (_, body) in answers.items()}
        names = {body["version"]["version"] for _, body in answers.values()}
        check(sorted(created.values()) == [False, True] and len(names) == 1,
              f"round {r}: one version created, the other answer naming it: {answers}")
        for node in (a, b):
            wait_until(f"round {r}: one version of {policy} on {node.name}",
                       lambda: node.versions(policy) == list(names), PROPAGATION)


def reports_in_both_listings(a, b, cluster, url):
    check(a.report("pc-a", "through a") == 204, "report through a")
    check(b.report("pc-b", "through b") == 204, "report through b")
    want = {"pc-a": "through a", "pc-b": "through b"}
    for node in (a, b):
        wait_until(f"both reports in {node.name}'s listing",
                   lambda: all(node.clients().get(k) == v for k, v in want.items()), PROPAGATION)
    # The later of two reports of one client wins on both nodes.
    check(a.report("pc-c", "first, through a") == 204, "first report of pc-c")
    check(b.report("pc-c", "second, through b") == 204, "second report of pc-c")
    check(b.clients().get("pc-c") == "second, through b", "b shows its own report at once")
    wait_until("the later report of pc-c on a",
               lambda: a.clients().get("pc-c") == "second, through b", PROPAGATION)


FULL_CHECK = 30  # seconds between a node's full checks of the database


def lost_notification_caught_by_full_check(a, b, cluster, url):
    record = {"client_id": "pc-silent", "profile": "Office", "success": True,
              "message": "no notification", "agent_version": "0.2.2",
              "reported_at": "2026-12-21T09:00:00Z", "applied_at": "0001-01-01T00:00:00Z",
              "operating_system": "windows"}
    cluster.sql(url, "INSERT INTO client_reports (id, seq, record) VALUES ('pc-silent', "
                     f"nextval('report_seq'), {literal(json.dumps(record))})")
    for node in (a, b):
        wait_until(f"the silent report on {node.name}",
                   lambda: node.clients().get("pc-silent") == "no notification", FULL_CHECK + 5)


def rollout_bucket(profile, client):
    """Where a client falls in a rollout's split (below percent: candidate)."""
    return int(hashlib.sha256(f"{profile}\n{client}".encode()).hexdigest()[:8], 16) % 100


def rollout_halts_across_nodes(a, b, cluster, url):
    """Two failed reports on the candidate halt a rollout with max_failures 2,
    one through each node."""
    canaries = [c for c in (f"pc-{i}" for i in range(100)) if rollout_bucket("Canary", c) < 50]
    for mode in ("one after the other", "at the same moment"):
        profile = "Canary"
        status, _ = a.upload("Canary", f"stable {mode}".encode())
        check(status == 201 and a.set_profile(profile, [("Canary", "latest")]) == 200, "set-up")
        status, body, _ = a.call("PUT", f"/api/v1/admin/profiles/{profile}/rollout",
                                 json.dumps({"percent": 50, "max_failures": 2}).encode(), JSON)
        check(status == 200, f"rollout start: {status} {body[:200]}")
        status, _ = b.upload("Canary", f"candidate {mode}".encode())
        check(status == 201, f"the candidate's upload answered {status}")
        candidate = b.get(f"/api/v1/admin/profiles/{profile}/rollout")["candidate_generation"]
        reports = []
        for node, client in ((a, canaries.pop()), (b, canaries.pop())):
            reports.append((node, json.dumps({
                "client_id": client, "profile": profile, "success": False, "message": "failed",
                "generation": candidate, "agent_version": "0.2.2",
                "applied_at": "0001-01-01T00:00:00Z", "operating_system": "windows"}).encode()))
        answers = []
        if mode == "one after the other":
            for node, body in reports:
                answers.append(node.call("POST", "/api/v1/client/report", body, JSON,
                                         token=CLIENT)[0])
                wait_until(f"{mode}: the failure on both nodes",
                           lambda: all(n.get(f"/api/v1/admin/profiles/{profile}/rollout")
                                       ["counts"]["candidate_failed"] >= len(answers)
                                       for n in (a, b)), PROPAGATION)
        else:
            ready = threading.Barrier(2)

            def post(node, body):
                ready.wait()
                answers.append(node.call("POST", "/api/v1/client/report", body, JSON,
                                         token=CLIENT)[0])

            threads = [threading.Thread(target=post, args=r) for r in reports]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        check(answers == [204, 204], f"{mode}: the failed reports answered {answers}")
        for node in (a, b):
            wait_until(f"{mode}: the rollout halted on {node.name}",
                       lambda: node.get(f"/api/v1/admin/profiles/{profile}/rollout")["halted"],
                       2 * PROPAGATION,
                       lambda: node.get(f"/api/v1/admin/profiles/{profile}/rollout"))
        # The next round starts a rollout afresh.
        check(a.call("DELETE", f"/api/v1/admin/profiles/{profile}/rollout")[0] == 204,
              "the rollout's end")


def sealed(node, profile):
    """The manifest's version of the profile's one policy, its serial and
    its bytes."""
    status, body, headers = node.call("GET", f"/api/v1/profiles/{profile}/manifest", token=CLIENT)
    check(status == 200, f"{node.name}: manifest of {profile} answered {status}")
    fields = dict(f.split("=", 1) for f in
                  headers["x-varnel-manifest-signature"].split("; ") if "=" in f)
    return json.loads(body)["policies"][0]["version"], int(fields["serial"]), body


def serials_rise_across_nodes(a, b, cluster, url):
    status, version = a.upload("Sealed", b"sealed 0")
    check(status == 201 and b.set_profile("Sealed", [("Sealed", "latest")]) == 200, "set-up")
    seen = 0
    for i, writer in enumerate([a, b, b, a, b, a]):
        status, version = writer.upload("Sealed", f"sealed {i + 1}".encode())
        check(status == 201, f"upload {i} through {writer.name} answered {status}")
        wait_until(f"upload {i} in both manifests",
                   lambda: all(sealed(n, "Sealed")[0] == version for n in (a, b)), PROPAGATION)
        (_, serial_a, body_a), (_, serial_b, body_b) = sealed(a, "Sealed"), sealed(b, "Sealed")
        check(serial_a == serial_b and body_a == body_b,
              f"upload {i}: the nodes serve serials {serial_a} and {serial_b}")
        check(serial_a > seen, f"upload {i} through {writer.name}: serial {serial_a} after {seen}")
        seen = serial_a
    stored = rows(cluster, url, "SELECT highest FROM manifest_serials WHERE profile = 'Sealed'")
    check(stored and int(stored[0][0]) >= seen, f"manifest_serials {stored} below {seen}")
    # A node started again serves what the other node serves.
    a.stop()
    a.start()
    check(sealed(a, "Sealed") == sealed(b, "Sealed"),
          f"after a's restart: {sealed(a, 'Sealed')[:2]} and {sealed(b, 'Sealed')[:2]}")


class Traffic(threading.Thread):
    """Uploads (now and then of 2 MiB, more than one chunk) and reports of
    names of its own through one node; remembers what was answered 2xx."""

    def __init__(self, index, node, allowed=()):
        super().__init__(daemon=True)
        self.node, self.allowed = node, allowed
        self.policy, self.client = f"t{index}policy", f"t{index}client"
        self.rng = random.Random(index)
        self.uploaded = []  # versions answered 200/201
        self.reported = 0  # highest report number answered 204
        self.sent_reports = 0
        self.statuses = {}
        self.bad = []  # answers outside 2xx and allowed, each with its body
        self.stopping = threading.Event()

    def record(self, status, body, headers):
        self.statuses[status] = self.statuses.get(status, 0) + 1
        if not 200 <= status < 300 and status not in self.allowed:
            self.bad.append((status, body[:200]))
        if status == 503:
            form = json.loads(body) if body.startswith(b"{") else {}
            if headers.get("retry-after") != "5" or not form.get("error"):
                self.bad.append((status, f"Retry-After {headers.get('retry-after')!r}, "
                                         f"body {body[:200]!r}"))

    def step(self):
        if self.rng.random() < 0.5:
            size = 2 << 20 if self.rng.random() < 0.1 else 100
            body, headers = multipart(backup_bytes(os.urandom(size)))
            status, data, answer = self.node.call(
                "POST", f"/api/v1/admin/policies/{self.policy}/versions", body, headers)
            if status in (200, 201):
                self.uploaded.append(json.loads(data)["version"]["version"])
        else:
            self.sent_reports += 1
            body = json.dumps({"client_id": self.client, "profile": "Office", "success": True,
                               "message": str(self.sent_reports), "agent_version": "0.2.2",
                               "applied_at": "0001-01-01T00:00:00Z",
                               "operating_system": "windows"}).encode()
            status, data, answer = self.node.call("POST", "/api/v1/client/report", body, JSON,
                                                  token=CLIENT)
            if status == 204:
                self.reported = self.sent_reports
        self.record(status, data, answer)

    def run(self):
        while not self.stopping.is_set():
            try:
                self.step()
            except (OSError, http.client.HTTPException) as e:
                self.statuses["no answer"] = self.statuses.get("no answer", 0) + 1
                if self.node.killed:
                    return
                self.bad.append(("no answer", repr(e)))

    def finish(self):
        self.stopping.set()
        self.join(60)
        check(not self.is_alive(), f"traffic through {self.node.name} did not stop")

    def missing(self, node):
        """What of the answered uploads and the last answered report node
        lacks, None when nothing."""
        versions = set(node.versions(self.policy))
        lost = [v for v in self.uploaded if v not in versions]
        if lost:
            return f"answered uploads of {self.policy} missing on {node.name}: {lost}"
        got = node.clients().get(self.client)
        if self.reported and (got is None or not self.reported <= int(got) <= self.sent_reports):
            return f"{self.client} on {node.name}: report {got}, answered up to {self.reported}"
        return None

    def check_present(self, node):
        """Fails unless node shows what missing() looks for within the time a
        change takes to reach every node."""
        wait_until(f"the answered changes of {self.policy} on {node.name}",
                   lambda: self.missing(node) is None, PROPAGATION,
                   lambda: self.missing(node))


def node_killed_under_traffic(a, b, cluster, url):
    traffic = [Traffic(i, node) for i, node in enumerate([a, a, b, b])]
    for t in traffic:
        t.start()
    time.sleep(1.5)
    a.kill()
    answered_before = sum(t.statuses.get(204, 0) for t in traffic[2:])
    time.sleep(1.5)
    for t in traffic:
        t.finish()
    for t in traffic:
        check(not t.bad, f"traffic through {t.node.name}: {t.bad[:3]}")
    check(sum(t.statuses.get(204, 0) for t in traffic[2:]) > answered_before,
          "b answered reports after a was killed")
    check(sum(len(t.uploaded) for t in traffic[:2]) > 0, "a answered uploads before its kill")
    answered = [sum(n for s, n in t.statuses.items() if s != "no answer") for t in traffic]
    print(f"  answered through a before its kill: {sum(answered[:2])}, through b: "
          f"{sum(answered[2:])} ({sum(t.statuses.get(204, 0) for t in traffic[2:])} reports, "
          f"{answered_before} of them before the kill)", flush=True)
    for t in traffic:
        t.check_present(b)
    a.start()
    for t in traffic:
        t.check_present(a)
    check_artifact_cache(a)


def check_artifact_cache(node):
    """Every file of the node's artifact cache is named by its SHA-256."""
    folder = os.path.join(node.data, "artifact-cache")
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        path = os.path.join(folder, name)
        check(os.path.isfile(path), f"{node.name}: {path} is no file")
        with open(path, "rb") as f:
            check(hashlib.sha256(f.read()).hexdigest() == name,
                  f"{node.name}: cache file {name} holds other bytes")


def database_restarted_under_traffic(a, b, cluster, url):
    status, version = a.upload("Base", b"base before")
    check(status == 201 and a.set_profile("Office", [("Base", "latest")]) == 200, "set-up")
    wait_until("the set-up on b", lambda: b.manifest("Office") == {"Base": version},
               PROPAGATION)
    before = {}
    for node in (a, b):
        # Each node serves the artifact once, so it is in its cache.
        status, data, _ = node.call("GET", f"/api/v1/artifacts/Base/{version}", token=CLIENT)
        check(status == 200, f"{node.name}: artifact before the stop answered {status}")
        before[node.name] = node.call("GET", "/api/v1/profiles/Office/manifest", token=CLIENT)
        check(node.call("GET", "/readyz")[0] == 200, f"{node.name}: /readyz before the stop")
    traffic = [Traffic(i, node, allowed=(503,)) for i, node in enumerate([a, a, b, b])]
    for t in traffic:
        t.start()
    time.sleep(1)
    cluster.stop()
    time.sleep(1)
    for node in (a, b):
        status, body, _ = node.call("GET", "/readyz")
        check(status == 503 and body, f"{node.name}: /readyz while the database is down: "
                                      f"{status} {body[:200]!r}")
        check(node.call("GET", "/healthz")[0] == 200, f"{node.name}: /healthz while down")
        for what, (status, body, headers) in [
                ("report", node.call("POST", "/api/v1/client/report", json.dumps(
                    {"client_id": "down", "profile": "Office", "success": True}).encode(), JSON,
                    token=CLIENT)),
                ("upload", node.call("POST", "/api/v1/admin/policies/Down/versions",
                                     *multipart(backup_bytes(b"down")))),
                ("profile change", node.call("PUT", "/api/v1/admin/profiles/Down", json.dumps(
                    {"policies": [{"policy": "Base", "version": "latest"}]}).encode(), JSON))]:
            check(status == 503 and headers.get("retry-after") == "5"
                  and json.loads(body).get("error"),
                  f"{node.name}: {what} while down: {status} {headers} {body[:200]!r}")
        status, body, headers = node.call("GET", "/api/v1/profiles/Office/manifest",
                                          token=CLIENT)
        check((status, body) == before[node.name][:2],
              f"{node.name}: the manifest while down: {status} {body[:200]!r}")
        status, _, _ = node.call("GET", "/api/v1/profiles/Office/manifest",
                                 headers={"If-None-Match": headers.get("etag", "")},
                                 token=CLIENT)
        check(status == 304, f"{node.name}: a conditional poll while down answered {status}")
        status, data, _ = node.call("GET", f"/api/v1/artifacts/Base/{version}", token=CLIENT)
        check(status == 200 and data == backup_bytes(b"base before"),
              f"{node.name}: the cached artifact while down answered {status}")
        check(version in node.versions("Base"), f"{node.name}: listings while down")
    cluster.start()
    for node in (a, b):
        wait_until(f"{node.name}'s /readyz after the restart",
                   lambda: node.call("GET", "/readyz")[0] == 200, 30)
    # Once ready again, a node's answers are 2xx again within a moment.
    time.sleep(2)
    counts = [dict(t.statuses) for t in traffic]
    time.sleep(1)
    for t in traffic:
        t.finish()
    for t, count in zip(traffic, counts):
        check(not t.bad, f"traffic through {t.node.name}: {t.bad[:3]}")
        check(t.statuses.get(503, 0) > 0, f"traffic through {t.node.name} met no 503")
        check(t.statuses.get(503, 0) == count.get(503, 0),
              f"traffic through {t.node.name}: 503 after recovery: {t.statuses}")
        check(sum(n for s, n in t.statuses.items() if s != 503) >
              sum(n for s, n in count.items() if s != 503),
              f"traffic through {t.node.name}: no answer after recovery")
    for t in traffic:
        for node in (a, b):
            t.check_present(node)
    # The changes refused with 503 left nothing behind. (A report whose
    # commit failed stays for the next group, as with the data directory
    # store, whose next save writes it: agents report again anyway.)
    for node in (a, b):
        check(node.versions("Down") == [] and node.profile("Down") is None,
              f"{node.name}: a change answered 503 while down is there after all")
    # The nodes listen again: a change on one reaches the other in time.
    status, version = a.upload("Base", b"base after")
    check(status == 201, f"upload after the restart answered {status}")
    wait_until("an upload after the restart on b",
               lambda: b.manifest("Office") == {"Base": version}, PROPAGATION)


# ---------------------------------------------------------------------------
# Moving a data directory in and out

def answers(node):
    """What the API says about everything the catalog holds."""
    got = {"policies": node.get("/api/v1/admin/policies"),
           "profiles": node.get("/api/v1/admin/profiles"),
           "clients": node.get("/api/v1/admin/clients"),
           "audit": node.get("/api/v1/admin/audit?limit=10000"), "manifests": {},
           "rollouts": {}, "artifacts": {}}
    for p in got["profiles"]:
        name = p["name"]
        got["rollouts"][name] = node.call("GET", f"/api/v1/admin/profiles/{name}/rollout")[:2]
        # Clients on either side of a rollout's split.
        for client in ("pc-0", "pc-1", "pc-2", "pc-4"):
            status, body, headers = node.call("GET", f"/api/v1/profiles/{name}/manifest",
                                              headers={"X-Varnel-Client": client}, token=CLIENT)
            got["manifests"][f"{name} {client}"] = (status, body.decode(), headers.get("etag"))
    for p in got["policies"]:
        for v in p["versions"]:
            status, data, _ = node.call("GET", f"/api/v1/artifacts/{p['name']}/{v['version']}",
                                        token=CLIENT)
            got["artifacts"][f"{p['name']}/{v['version']}"] = (status,
                                                               hashlib.sha256(data).hexdigest())
    return got


def build_data_directory(work):
    """A default-store server's data directory, filled through its API."""
    node = Node(work, "datadir", None).start()
    try:
        for name, payload in [("Base", b"base 1"), ("Base", b"base 2"),
                              ("Large", os.urandom(3 << 20)), ("Firewall", b"fw 1")]:
            status, _ = node.upload(name, payload)
            check(status == 201, f"upload {name}: {status}")
        pinned = node.versions("Base")[0]
        check(node.set_profile("Office", [("Base", "latest"), ("Firewall", "latest")]) == 200,
              "profile Office")
        check(node.set_profile("Lab", [("Base", pinned), ("Large", "latest")]) == 200,
              "profile Lab")
        check(node.set_profile("Gone", [("Firewall", "latest")]) == 200, "profile Gone")
        check(node.call("DELETE", "/api/v1/admin/profiles/Gone")[0] == 204, "delete Gone")
        status, _ = node.upload("Base", b"base 3")
        check(status == 201, "third upload of Base")
        status, body, _ = node.call("PUT", "/api/v1/admin/profiles/Office/rollout",
                                    json.dumps({"percent": 20, "max_failures": 3}).encode(), JSON)
        check(status == 200, f"rollout on Office: {status} {body[:200]}")
        status, _ = node.upload("Firewall", b"fw 2")
        check(status == 201, "candidate upload of Firewall")
        for i in range(5):
            check(node.report(f"pc-{i}", f"report {i}") == 204, f"report {i}")
        check(node.call("DELETE", "/api/v1/admin/clients/pc-3")[0] == 204, "delete pc-3")
        return answers(node)
    finally:
        node.stop()


def run_server(*args):
    """varnel-server run to its end (a copy, or a refused start), its log
    (standard output and error together) in stdout."""
    try:
        return subprocess.run([os.path.join(BIN, "varnel-server"), *args], text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"FAILED: varnel-server {' '.join(args)} still ran after 120 s")


def import_export_round_trip(work, cluster):
    source = os.path.join(work, "datadir")
    want = build_data_directory(work)
    url = cluster.create_database()
    run = run_server("-store", url, "-import-data", source)
    check(run.returncode == 0, f"-import-data exited {run.returncode}: {run.stdout}")
    again = run_server("-store", url, "-import-data", source)
    lines = again.stdout.strip().splitlines()
    check(again.returncode != 0 and len(lines) == 1 and "not empty" in lines[0],
          f"a second import into the filled database: {again.returncode} {again.stdout!r}")
    node = Node(work, "imported", url).start()
    try:
        compare(want, answers(node), "after the import")
    finally:
        node.stop()
    exported = os.path.join(work, "exported")
    run = run_server("-store", url, "-export-data", exported)
    check(run.returncode == 0, f"-export-data exited {run.returncode}: {run.stdout}")
    node = Node(work, "exported", None).start()
    try:
        compare(want, answers(node), "after the export")
    finally:
        node.stop()


def compare(want, got, when):
    differ = [f"{key} {when} differ:\n want {json.dumps(want[key])[:1000]}\n got  "
              f"{json.dumps(got[key])[:1000]}" for key in want if want[key] != got[key]]
    check(not differ, "\n".join(differ))


def refused_starts(work, cluster):
    url = cluster.create_database()
    for args, wanted in [
            (["-store", "mysql://localhost/varnel"], "store must be empty or a postgres:// URL"),
            (["-store", cluster.url("missing")], "database unavailable"),
            (["-import-data", os.path.join(work, "none")], "-store"),
            (["-export-data", os.path.join(work, "none")], "-store")]:
        run = run_server(*args, "-data", os.path.join(work, "refused"), "-listen",
                         f"127.0.0.1:{free_port()}", "-admin-token", ADMIN, "-client-token",
                         CLIENT, "-signing-key", KEY)
        check(run.returncode != 0 and wanted in run.stdout,
              f"{args}: exit {run.returncode}, {run.stdout!r}")
    node = Node(work, "migrated", url).start()
    node.stop()
    known = int(rows(cluster, url, "SELECT max(version) FROM schema_migrations")[0][0])
    cluster.sql(url, f"INSERT INTO schema_migrations (version) VALUES ({known + 1})")
    run = run_server(*node.args()[1:], "-listen", f"127.0.0.1:{free_port()}")
    wanted = f"database schema version {known + 1} is newer than this server knows ({known})"
    check(run.returncode != 0 and wanted in run.stdout,
          f"a newer schema: exit {run.returncode}, {run.stdout!r}")


TWO_NODES = (upload_reaches_other_node, deletion_races_profile_change, same_upload_on_both_nodes,
             reports_in_both_listings,
             rollout_halts_across_nodes, serials_rise_across_nodes, node_killed_under_traffic,
             database_restarted_under_traffic, lost_notification_caught_by_full_check)
OWN_SET_UP = (import_export_round_trip, refused_starts)


def run_two_nodes(scenario, folder, cluster, key):
    """The scenario on a fresh database with two nodes of its own."""
    url = cluster.create_database()
    nodes = [Node(folder, name, url, ["-manifest-key", key]) for name in ("a", "b")]
    try:
        for node in nodes:
            node.start()
        scenario(*nodes, cluster, url)
    finally:
        for node in nodes:
            node.stop()


def main():
    chosen = set(sys.argv[1:])
    unknown = chosen - {s.__name__ for s in TWO_NODES + OWN_SET_UP}
    check(not unknown, f"unknown scenarios {sorted(unknown)}")
    work = tempfile.mkdtemp(prefix="varnel-multinode-")
    # Every pair of nodes seals its manifests with one key, as in production.
    key = os.path.join(work, "manifest.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-out", key], check=True, capture_output=True)
    os.chmod(key, 0o600)
    cluster = PgCluster()
    failed = []
    try:
        # Every scenario runs, each failure is shown; the exit status counts them.
        for scenario in [s for s in TWO_NODES + OWN_SET_UP if not chosen or s.__name__ in chosen]:
            name = scenario.__name__.replace("_", " ")
            folder = os.path.join(work, scenario.__name__)
            os.makedirs(folder)
            try:
                if scenario in TWO_NODES:
                    run_two_nodes(scenario, folder, cluster, key)
                else:
                    scenario(folder, cluster)
                print(f"multinode: {name}: ok", flush=True)
            except SystemExit as e:
                print(f"multinode: {name}: {e}", flush=True)
                failed.append(name)
    finally:
        cluster.close()
        shutil.rmtree(work, ignore_errors=True)
    if failed:
        print(f"FAILED: {len(failed)} scenarios: {', '.join(failed)}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
