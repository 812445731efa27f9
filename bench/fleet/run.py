#!/usr/bin/python3
"""Fleet benchmark: varnel-server with N client reports in its catalog, pinned
to two CPUs, under open-loop load of client reports and conditional manifest
polls (build/bench/fleet_load, pinned to other CPUs).

Run from the repository root after `make build` (or through `make bench`):
    /usr/bin/python3 bench/fleet/run.py [N ...]
For each N (default 1000 10000 100000) it prints reports and polls answered,
their p50/p99/max latency, the server's CPU time and peak RSS, once for a
profile without a rollout and once with a rollout at 10 % (whose stable and
candidate manifests are the same, so every poll stays a 304 and the rows
differ only by the choice per client); then, for the largest N, the highest
report rate that still holds a p99 below 1 s.

With a store, the fleet of a million agents, each polling every 15 minutes:
    /usr/bin/python3 bench/fleet/run.py --store postgres|datadir [N ...]
(N default 1000000) runs BENCH_RATE (default 1111) reports and as many polls
a second. postgres: a PostgreSQL cluster (tests/e2e/pgcluster.py) and two
nodes on one database, all pinned to BENCH_SERVER_CPUS, the load spread over
both nodes in turn; the N reports are copied straight into the database's
client_reports. datadir: one server with the data directory store on the same
CPUs. It prints the same columns with each node's CPU and peak RSS and the
database's CPU, then the highest report rate that holds p99 below 1 s.

Environment: BENCH_SERVER (the varnel-server binary), BENCH_SERVER_CPUS
(default 2,3), BENCH_LOAD_CPUS (default 4,5), BENCH_SECONDS (default 60),
BENCH_DRAIN (seconds to wait for answers after the run, default 60),
BENCH_SEARCH (0 skips the rate search), BENCH_ROLLOUT (0 skips the rows with
a rollout), BENCH_RATE (the rate with a store).
"""
import argparse
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.environ.get("BENCH_SERVER", os.path.join(ROOT, "build", "bin", "varnel-server"))
LOAD = os.path.join(ROOT, "build", "bench", "fleet_load")
SERVER_CPUS = os.environ.get("BENCH_SERVER_CPUS", "2,3")
LOAD_CPUS = os.environ.get("BENCH_LOAD_CPUS", "4,5")
SECONDS = float(os.environ.get("BENCH_SECONDS", "60"))
DRAIN = float(os.environ.get("BENCH_DRAIN", "60"))
ADMIN, CLIENT, KEY = "bench-admin", "bench-client", "bench-key"
RATE = 111  # 100,000 agents polling every 15 minutes
STORE_RATE = int(os.environ.get("BENCH_RATE", "1111"))  # 1,000,000 agents
NODES = 2  # with the PostgreSQL store
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def generation(profile, policies):
    """The generation of the profile's manifest: SHA-256 of its compact JSON
    with an empty generation."""
    entries = []
    for entry in profile["policies"]:
        v = policies[entry["policy"]]["versions"][-1]
        entries.append({"name": entry["policy"], "version": v["version"],
                        "sha256": v["artifact_sha256"], "semantic_sha256": v["semantic_sha256"],
                        "size": v["size"],
                        "download_url": f"/api/v1/artifacts/{entry['policy']}/{v['version']}"})
    text = json.dumps({"profile": profile["name"], "profile_updated_at": profile["updated_at"],
                       "generation": "", "policies": entries}, separators=(",", ":"))
    return hashlib.sha256(text.encode()).hexdigest()


def write_catalog(data, clients, rollout):
    """Five policies in profile "fleet" (with a rollout when asked), and one
    report per agent PC-000000 ..."""
    policies = {}
    for i in range(5):
        name = f"policy{i}"
        version = "v20261221-100000-" + hashlib.sha256(name.encode()).hexdigest()[:10]
        folder = os.path.join(data, "artifacts", name)
        os.makedirs(folder, mode=0o700)
        body = name.encode() * 100
        with open(os.path.join(folder, version + ".zip"), "wb") as f:
            f.write(body)
        policies[name] = {"name": name, "versions": [{
            "version": version, "created_at": "2026-12-21T10:00:00Z",
            "artifact_path": f"artifacts/{name}/{version}.zip",
            "artifact_sha256": hashlib.sha256(body).hexdigest(),
            "semantic_sha256": hashlib.sha256(version.encode()).hexdigest(),
            "size": len(body), "file_count": 2, "policy_file_count": 1}]}
    profile = {"name": "fleet", "updated_at": "2026-12-21T10:00:00Z",
               "policies": [{"policy": f"policy{i}", "version": "latest"} for i in range(5)]}
    if rollout:
        profile["rollout"] = {
            "percent": 10, "max_failures": 5,
            "stable_policies": [{"policy": name, "version": p["versions"][-1]["version"]}
                                for name, p in sorted(policies.items())],
            "stable_generation": generation(profile, policies),
            "stable_updated_at": profile["updated_at"],
            "candidate_since": "2026-12-21T10:00:00Z", "halted": False,
            "started_at": "2026-12-21T10:00:00Z", "updated_at": "2026-12-21T10:00:00Z"}
    reports = {}
    for i in range(clients):
        report = client_report(i)
        reports[report["client_id"]] = report
    path = os.path.join(data, "catalog.json")
    with open(path, "w") as f:
        json.dump({"policies": policies, "profiles": {"fleet": profile}, "clients": reports}, f,
                  indent=2)
    return os.path.getsize(path)


def client_report(i):
    """The report of agent i as the catalog holds it."""
    cid = f"PC-{i:06}"
    return {"client_id": cid, "hostname": cid, "profile": "fleet",
            "generation": hashlib.sha256(b"gen").hexdigest(), "success": True,
            "message": "applied 5 policies", "agent_version": "0.2.2",
            "reported_at": "2026-12-21T09:00:00.123456789Z",
            "applied_at": "2026-12-21T09:00:00Z", "operating_system": "windows"}


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_server(data, port, store=None, log=subprocess.DEVNULL):
    args = ["taskset", "-c", SERVER_CPUS, SERVER, "-listen", f"127.0.0.1:{port}", "-data", data,
            "-admin-token", ADMIN, "-client-token", CLIENT, "-signing-key", KEY]
    if store:
        args += ["-store", store]
    proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
    # A million reports take a while to load.
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1).read()
            return proc
        except Exception:
            time.sleep(0.05)
    raise SystemExit("server did not start")


def stop_server(server):
    # A server with requests still queued may not finish its graceful
    # shutdown in time.
    server.terminate()
    try:
        server.wait(timeout=60)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def manifest_etag(port, rollout):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/profiles/fleet/manifest",
                                 headers={"Authorization": f"Bearer {CLIENT}",
                                          "X-Varnel-Client": "PC-000000"})
    with urllib.request.urlopen(req) as r:
        if (r.headers.get("Vary") == "X-Varnel-Client") != rollout:
            raise SystemExit(f"rollout {rollout}, but Vary is {r.headers.get('Vary')!r}")
        return r.headers["ETag"]


def load(port, etag, clients, report_rate, seconds, drain, poll_rate=RATE):
    """port: one port, or several separated by commas."""
    out = subprocess.run(["taskset", "-c", LOAD_CPUS, LOAD, str(port), CLIENT, etag, str(clients),
                          str(report_rate), str(poll_rate), str(seconds), str(drain)],
                         capture_output=True, text=True, check=True).stdout
    return {r["kind"]: r for r in map(json.loads, out.splitlines())}


def holds(result, seconds, rate):
    """Every report sent on schedule answered 204 in time, p99 below 1 s."""
    r = result["report"]
    return (r["sent"] >= int(rate * seconds) - 1 and r["answered_in_time"] == r["sent"]
            and r["statuses"] == {"204": r["sent"]} and r["p99_ms"] < 1000)


def fmt_kind(r):
    return (f"{r['answered_in_time']:>6}/{r['sent']:<6} {r['p50_ms']:>9.1f} {r['p99_ms']:>9.1f} "
            f"{r['max_ms']:>9.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", choices=["datadir", "postgres"])
    parser.add_argument("sizes", nargs="*", type=int)
    args = parser.parse_args()
    if args.store:
        return fleet(args.store, args.sizes or [1000000])
    sizes = args.sizes or [1000, 10000, 100000]
    print(f"server {SERVER} on CPUs {SERVER_CPUS}, load on CPUs {LOAD_CPUS}; "
          f"{RATE} reports/s + {RATE} polls/s for {SECONDS:.0f} s, answers awaited "
          f"{DRAIN:.0f} s more")
    modes = [False] + ([True] if os.environ.get("BENCH_ROLLOUT", "1") != "0" else [])
    print(f"{'N':>7} {'rollout':>7} {'file MiB':>8} | {'reports in time/sent':>13} {'p50 ms':>9} {'p99 ms':>9} "
          f"{'max ms':>9} | {'polls in time/sent':>13} {'p50 ms':>9} {'p99 ms':>9} {'max ms':>9} "
          f"| {'CPU %':>6} {'RSS MiB':>7} {'peak':>7}")
    for n, rollout in [(n, r) for n in sizes for r in modes]:
        tmp = tempfile.mkdtemp(prefix="varnel-fleet-")
        try:
            data = os.path.join(tmp, "data")
            size = write_catalog(data, n, rollout)
            port = free_port()
            server = start_server(data, port)
            try:
                etag = manifest_etag(port, rollout)
                rss_start = proc_status(server.pid, "VmRSS")
                cpu_before, start = cpu_seconds(server.pid), time.monotonic()
                result = load(port, etag, n, RATE, SECONDS, DRAIN)
                cpu = (cpu_seconds(server.pid) - cpu_before) / (time.monotonic() - start)
                peak = proc_status(server.pid, "VmHWM")
                print(f"{n:>7} {'10 %' if rollout else '-':>7} {size / 2**20:>8.1f} | "
                      f"{fmt_kind(result['report'])} | "
                      f"{fmt_kind(result['poll'])} | {cpu * 100:>6.1f} {rss_start / 1024:>7.1f} "
                      f"{peak / 1024:>7.1f}")
                for kind in ("report", "poll"):
                    r = result[kind]
                    want = "204" if kind == "report" else "304"
                    if r["statuses"] != {want: r["answered"]} or r["failed"]:
                        print(f"  {kind}: statuses {r['statuses']}, failed {r['failed']}")
                if n == sizes[-1] and not rollout and os.environ.get("BENCH_SEARCH", "1") != "0":
                    search(port, etag, n)
            finally:
                stop_server(server)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def search(port, etag, clients, start=RATE, poll_rate=RATE):
    """Doubles the report rate until p99 reaches 1 s (or, when the first rate
    misses, halves it until one holds), then narrows the step twice."""
    seconds = 20

    def attempt(rate):
        result = load(port, etag, clients, rate, seconds, 30, poll_rate)
        r = result["report"]
        print(f"  {rate:>7} reports/s for {seconds} s: p50 {r['p50_ms']:.1f} ms, "
              f"p99 {r['p99_ms']:.1f} ms, answered in time {r['answered_in_time']}/{r['sent']}",
              flush=True)
        return holds(result, seconds, rate)

    best, rate, failed_at = 0, start, None
    while failed_at is None:
        if attempt(rate):
            best, rate = rate, rate * 2
        else:
            failed_at = rate
    while best == 0 and failed_at > start // 32:
        rate = failed_at // 2
        if attempt(rate):
            best = rate
        else:
            failed_at = rate
    for _ in range(2):
        rate = (best + failed_at) // 2
        if attempt(rate):
            best = rate
        else:
            failed_at = rate
    print(f"highest report rate with p99 < 1 s at N={clients}: {best} reports/s "
          f"(with {poll_rate} polls/s)", flush=True)


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children.get(p, [])
    return found


def total_cpu_seconds(pids):
    total = 0.0
    for pid in pids:
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass  # ended meanwhile
    return total


def seed_database(url, folder, clients):
    """The fleet's policies and profile through -import-data, then the N
    reports copied straight into client_reports (seq 1..N)."""
    write_catalog(folder, 0, False)
    run = subprocess.run([SERVER, "-store", url, "-import-data", folder], capture_output=True,
                         text=True)
    if run.returncode != 0:
        raise SystemExit(f"-import-data failed: {run.stderr}")
    copy = subprocess.Popen(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-c",
                             "COPY client_reports (id, seq, record) FROM STDIN"],
                            stdin=subprocess.PIPE)
    batch = []
    for i in range(clients):
        report = client_report(i)
        batch.append(f"{report['client_id']}\t{i + 1}\t"
                     f"{json.dumps(report, separators=(',', ':'))}\n")
        if len(batch) == 10000 or i == clients - 1:
            copy.stdin.write("".join(batch).encode())
            batch = []
    copy.stdin.close()
    if copy.wait() != 0:
        raise SystemExit("COPY into client_reports failed")
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-c",
                    f"SELECT setval('report_seq', {max(clients, 1)}); ANALYZE"], check=True,
                   capture_output=True)


def postmaster(cluster):
    with open(os.path.join(cluster.data, "postmaster.pid")) as f:
        return int(f.readline())


def bench_cluster():
    """The tests' PostgreSQL cluster made durable as in production (fsync,
    full pages), with room for the reports in its buffers, pinned to the
    servers' CPUs (the backends it forks inherit them)."""
    from pgcluster import PgCluster
    cluster = PgCluster()
    admin = cluster.url("postgres")
    for setting in ("fsync = on", "full_page_writes = on", "shared_buffers = '1GB'"):
        cluster.sql(admin, f"ALTER SYSTEM SET {setting}")
    cluster.restart()
    for pid in descendants(postmaster(cluster)):
        os.sched_setaffinity(pid, parse_cpus(SERVER_CPUS))
    return cluster


def fleet(store, sizes):
    """The fleet at STORE_RATE reports and polls a second against one store."""
    print(f"store {store}: server{'s' if store == 'postgres' else ''} {SERVER} on CPUs "
          f"{SERVER_CPUS}, load on CPUs {LOAD_CPUS}; {STORE_RATE} reports/s + {STORE_RATE} "
          f"polls/s for {SECONDS:.0f} s, answers awaited {DRAIN:.0f} s more", flush=True)
    for n in sizes:
        tmp = tempfile.mkdtemp(prefix="varnel-fleet-")
        cluster, servers = None, []
        try:
            began = time.monotonic()
            if store == "postgres":
                cluster = bench_cluster()
                url = cluster.create_database()
                seed_database(url, os.path.join(tmp, "seed"), n)
                for i in range(NODES):
                    servers.append(start_server(os.path.join(tmp, f"node{i}"), free_port(),
                                                url))
            else:
                write_catalog(os.path.join(tmp, "data"), n, False)
                servers.append(start_server(os.path.join(tmp, "data"), free_port()))
            ports = [int(s.args[s.args.index("-listen") + 1].rsplit(":", 1)[1]) for s in servers]
            print(f"N={n}: seeded and started in {time.monotonic() - began:.0f} s", flush=True)
            etags = {manifest_etag(port, False) for port in ports}
            if len(etags) != 1:
                raise SystemExit(f"the nodes serve different manifests: {etags}")
            etag = etags.pop()
            port_list = ",".join(map(str, ports))
            database = descendants(postmaster(cluster)) if cluster else []
            cpu_before = [cpu_seconds(s.pid) for s in servers]
            db_before, start = total_cpu_seconds(database), time.monotonic()
            result = load(port_list, etag, n, STORE_RATE, SECONDS, DRAIN, STORE_RATE)
            took = time.monotonic() - start
            cpu = [(cpu_seconds(s.pid) - b) / took for s, b in zip(servers, cpu_before)]
            db_cpu = (total_cpu_seconds(database) - db_before) / took
            peaks = [proc_status(s.pid, "VmHWM") / 1024 for s in servers]
            print(f"{'N':>7} {'nodes':>5} | {'reports in time/sent':>13} {'p50 ms':>9} "
                  f"{'p99 ms':>9} {'max ms':>9} | {'polls in time/sent':>13} {'p50 ms':>9} "
                  f"{'p99 ms':>9} {'max ms':>9} | node CPU %, peak RSS MiB | database CPU %")
            print(f"{n:>7} {len(servers):>5} | {fmt_kind(result['report'])} | "
                  f"{fmt_kind(result['poll'])} | "
                  f"{', '.join(f'{c * 100:.0f} % {p:.0f}' for c, p in zip(cpu, peaks))} | "
                  f"{db_cpu * 100:.0f}", flush=True)
            for kind in ("report", "poll"):
                r = result[kind]
                want = "204" if kind == "report" else "304"
                if r["statuses"] != {want: r["answered"]} or r["failed"]:
                    print(f"  {kind}: statuses {r['statuses']}, failed {r['failed']}")
            if os.environ.get("BENCH_SEARCH", "1") != "0":
                search(port_list, etag, n, STORE_RATE, STORE_RATE)
        finally:
            for server in servers:
                stop_server(server)
            if cluster:
                cluster.close()
            shutil.rmtree(tmp, ignore_errors=True)


def parse_cpus(text):
    """The CPUs of a taskset list such as 2-9,12."""
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


if __name__ == "__main__":
    main()
