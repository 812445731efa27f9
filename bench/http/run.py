#!/usr/bin/python3
"""HTTP benchmarks: varnel-server side by side with nginx serving the same bytes.

Run from the repository root after `make build` (or through `make bench`):
    /usr/bin/python3 bench/http/run.py [section ...]
Sections: healthz, policies, manifest, manifest-key, artifact, upload, h2,
metrics (all by default). The manifest-key line compares our server with
-manifest-key against itself without it; the metrics section compares our
server with -metrics-token set against the same build without it (the
manifest rows, alternating, twice), nginx not involved.
Every line prints ours, nginx's figure and the ratio ours/nginx measured in
this run; the manifest and artifact rows add the CPU time each server spent
per request (per MB), which moves far less than the rates when other work
shares the servers' CPUs. Both servers run on the same CPU set (taskset), nginx with one
worker per CPU of it, our server sizing its threads from it; wrk and h2load
run on other CPUs. Environment: BENCH_DURATION (wrk run time),
BENCH_SERVER_CPUS (default 0-3), BENCH_LOAD_CPUS (default 4-7),
BENCH_WRK_THREADS (default: one per load CPU), BENCH_SERVER (the
varnel-server binary; default build/bin/varnel-server).
"""
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The server program under test; BENCH_SERVER names another build's.
SERVER = os.environ.get("BENCH_SERVER", os.path.join(ROOT, "build", "bin", "varnel-server"))
ADMIN, CLIENT, KEY = "bench-admin", "bench-client", "bench-key"
DURATION = os.environ.get("BENCH_DURATION", "5s")
SERVER_CPUS = os.environ.get("BENCH_SERVER_CPUS", "0-3")
LOAD_CPUS = os.environ.get("BENCH_LOAD_CPUS", "4-7")


def cpu_count(cpu_list):
    """The number of CPUs in a taskset list such as 0-3,8."""
    count = 0
    for part in cpu_list.split(","):
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


WRK_THREADS = os.environ.get("BENCH_WRK_THREADS", str(cpu_count(LOAD_CPUS)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http(url, ctx=None, tries=200):
    for _ in range(tries):
        try:
            urllib.request.urlopen(url, context=ctx, timeout=1).read()
            return
        except Exception:
            time.sleep(0.05)
    raise SystemExit(f"no answer from {url}")


def write_catalog(data, artifact):
    """300 policies of one version each, a profile of five, one 5 MiB artifact."""
    os.makedirs(os.path.join(data, "artifacts", "policy000"), mode=0o700)
    policies = {}
    for i in range(300):
        name = f"policy{i:03}"
        version = "v20240501-100000-" + hashlib.sha256(name.encode()).hexdigest()[:10]
        digest, size = hashlib.sha256(name.encode()).hexdigest(), 1234
        if i == 0:
            shutil.copy(artifact, os.path.join(data, "artifacts", name, version + ".zip"))
            digest = hashlib.sha256(open(artifact, "rb").read()).hexdigest()
            size = os.path.getsize(artifact)
        policies[name] = {"name": name, "versions": [{
            "version": version, "created_at": "2024-05-01T10:00:00Z",
            "artifact_path": f"artifacts/{name}/{version}.zip", "artifact_sha256": digest,
            "semantic_sha256": hashlib.sha256(version.encode()).hexdigest(), "size": size,
            "file_count": 2, "policy_file_count": 1}]}
    profile = {"name": "bench", "updated_at": "2024-05-01T10:00:00Z",
               "policies": [{"policy": f"policy{i:03}", "version": "latest"} for i in range(5)]}
    with open(os.path.join(data, "catalog.json"), "w") as f:
        json.dump({"policies": policies, "profiles": {"bench": profile}, "clients": {}}, f, indent=2)
    return policies["policy000"]["versions"][0]["version"]


def start_server(data, port, tls=None, extra=()):
    args = ["taskset", "-c", SERVER_CPUS, SERVER, "-listen", f"127.0.0.1:{port}", "-data", data,
            "-admin-token", ADMIN,
            "-client-token", CLIENT, "-signing-key", KEY, *extra]
    if tls:
        args += ["-tls-cert", tls[0], "-tls-key", tls[1]]
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_nginx(tmp, www, plain, tls_port, cert, key):
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes {cpu_count(SERVER_CPUS)};
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types {{ application/json json; application/zip zip; }}
  server {{
    listen 127.0.0.1:{plain};
    listen 127.0.0.1:{tls_port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {www};
  }}
}}
""")
    subprocess.run(["taskset", "-c", SERVER_CPUS, "nginx", "-c", conf, "-p", tmp], check=True)
    wait_http(f"http://127.0.0.1:{plain}/healthz.json")


def wrk(url, headers=(), connections=64):
    args = ["taskset", "-c", LOAD_CPUS, "wrk", f"-t{WRK_THREADS}", f"-c{connections}",
            f"-d{DURATION}", url]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    scale = {"B": 1e-6, "KB": 1e-3, "MB": 1, "GB": 1e3}[m.group(2)]
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if non2xx:
        print(f"  warning: {non2xx.group(1)} non-2xx answers from {url}")
    return rps, float(m.group(1)) * scale


def h2load(url, headers=()):
    args = ["taskset", "-c", LOAD_CPUS, "h2load", "-n", "200000", "-c", "16", "-m", "10", "-t",
            WRK_THREADS, url]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))


def row(label, ours, theirs, unit):
    print(f"{label:<44} {ours:>12.1f} {theirs:>12.1f} {unit:<6} {ours / theirs:>6.2f}x")


def cpu_seconds(pids):
    """User and system CPU time the processes have used so far."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def nginx_workers(tmp):
    with open(os.path.join(tmp, "nginx.pid")) as f:
        master = int(f.read())
    with open(f"/proc/{master}/task/{master}/children") as f:
        return [int(pid) for pid in f.read().split()]


def costed(pids, measure):
    """measure()'s figure and the servers' CPU microseconds per unit of it
    (per request, or per MB for the MB/s rows)."""
    before = cpu_seconds(pids)
    figure = measure()
    used = cpu_seconds(pids) - before
    return figure, used * 1e6 / (figure * float(DURATION.rstrip("s")))


def costed_row(label, ours, theirs, unit):
    """A row with the CPU each server spent per unit: on a machine whose other
    work also runs on the servers' CPUs the rates move with it, the cost per
    request much less. The second ratio is nginx's cost over ours."""
    (mine, my_cost), (their, their_cost) = ours, theirs
    row(label, mine, their, unit)
    per = "req" if unit == "req/s" else "MB"
    print(f"  CPU us/{per:<37} {my_cost:>12.2f} {their_cost:>12.2f} {'':<6} {their_cost / my_cost:>6.2f}x")


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def make_backup(path, payload_bytes):
    """A GPO backup ZIP whose content is almost all payload (stored, incompressible)."""
    chunk = os.urandom(1 << 20)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("{GUID}/Backup.xml", "<GroupPolicyBackupScheme/>")
        with z.open("{GUID}/DomainSysvol/GPO/Machine/registry.pol", "w", force_zip64=True) as f:
            for _ in range(payload_bytes >> 20):
                f.write(chunk)


def upload_bench(tmp, port, server_pid):
    backup = os.path.join(tmp, "backup.zip")
    make_backup(backup, 256 << 20)
    dst = os.path.join(tmp, "copy.zip")
    start = time.monotonic()
    subprocess.run(["sha256sum", backup], check=True, capture_output=True)
    shutil.copyfile(backup, dst)
    subprocess.run(["sync"], check=True)
    anchor = time.monotonic() - start
    before = rss_kib(server_pid, "VmRSS")
    start = time.monotonic()
    subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                    f"Authorization: Bearer {ADMIN}", "-F", f"bundle=@{backup}", "-F", "force=true",
                    f"http://127.0.0.1:{port}/api/v1/admin/policies/upload/versions"], check=True,
                   capture_output=True)
    ours = time.monotonic() - start
    peak = rss_kib(server_pid, "VmHWM")
    print(f"{'upload 256 MiB (s; anchor sha256sum+cp+sync)':<44} {ours:>12.2f} {anchor:>12.2f}"
          f" {'s':<6} {ours / anchor:>6.2f}x (target <= 2.0x)")
    print(f"  server RSS before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB (target < 64 MiB)")


def metrics_cost(data, manifest_path, client, not_modified, procs):
    """The manifest rows with -metrics-token against without, over plain HTTP."""
    port = free_port()
    procs.append(start_server(data, port, extra=("-metrics-token", "bench-metrics")))
    wait_http(f"http://127.0.0.1:{port}/healthz")
    plain = procs[0].args[procs[0].args.index("-listen") + 1]
    for label, headers in (("signed manifest 200", client), ("manifest 304", client + not_modified)):
        with_token, without = [], []
        for _ in range(2):
            with_token.append(wrk(f"http://127.0.0.1:{port}{manifest_path}", headers)[0])
            without.append(wrk(f"http://{plain}{manifest_path}", headers)[0])
        print(f"{label + ', HTTP, -metrics-token vs none':<44} {sum(with_token) / 2:>12.1f} "
              f"{sum(without) / 2:>12.1f} {'req/s':<6} {sum(with_token) / sum(without):>6.2f}x"
              " (target >= 0.98x)")
    metrics = urllib.request.urlopen(urllib.request.Request(
        f"http://127.0.0.1:{port}/metrics",
        headers={"Authorization": "Bearer bench-metrics"})).read().decode()
    counted = sum(float(line.rsplit(" ", 1)[1]) for line in metrics.splitlines()
                  if line.startswith("varnel_http_requests_total{"))
    print(f"  requests counted by /metrics: {counted:.0f}")


def main():
    sections = sys.argv[1:] or ["healthz", "policies", "manifest", "manifest-key", "artifact",
                                "upload", "h2", "metrics"]
    tmp = tempfile.mkdtemp(prefix="varnel-bench-")
    os.chmod(tmp, 0o755)  # nginx's workers run as an unprivileged user
    procs = []
    try:
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"], check=True,
                       capture_output=True)
        artifact = os.path.join(tmp, "artifact.zip")
        with open(artifact, "wb") as f:
            f.write(os.urandom(5 << 20))
        data = os.path.join(tmp, "data")
        version = write_catalog(data, artifact)
        plain, tls_port = free_port(), free_port()
        procs.append(start_server(data, plain))
        procs.append(start_server(data, tls_port, (cert, key)))
        insecure = ssl.create_default_context()
        insecure.check_hostname, insecure.verify_mode = False, ssl.CERT_NONE
        wait_http(f"http://127.0.0.1:{plain}/healthz")
        wait_http(f"https://127.0.0.1:{tls_port}/healthz", insecure)

        def fetch(path, token):
            req = urllib.request.Request(f"http://127.0.0.1:{plain}{path}",
                                         headers={"Authorization": f"Bearer {token}"} if token else {})
            with urllib.request.urlopen(req) as r:
                return r.read(), r.headers

        www = os.path.join(tmp, "www")
        os.makedirs(www)
        manifest, mh = fetch("/api/v1/profiles/bench/manifest", CLIENT)
        bodies = {"healthz.json": fetch("/healthz", None)[0],
                  "policies.json": fetch("/api/v1/admin/policies", ADMIN)[0],
                  "manifest.json": manifest}
        for name, body in bodies.items():
            with open(os.path.join(www, name), "wb") as f:
                f.write(body)
        shutil.copy(artifact, os.path.join(www, "artifact.zip"))
        ng_plain, ng_tls = free_port(), free_port()
        start_nginx(tmp, www, ng_plain, ng_tls, cert, key)
        ng_etag = urllib.request.urlopen(f"http://127.0.0.1:{ng_plain}/manifest.json").headers["ETag"]

        print(f"{'benchmark':<44} {'ours':>12} {'nginx':>12} {'unit':<6} {'ratio':>7}")
        admin = [f"Authorization: Bearer {ADMIN}"]
        client = [f"Authorization: Bearer {CLIENT}"]
        if "healthz" in sections:
            row("GET /healthz, HTTP", wrk(f"http://127.0.0.1:{plain}/healthz")[0],
                wrk(f"http://127.0.0.1:{ng_plain}/healthz.json")[0], "req/s")
            row("GET /healthz, HTTPS", wrk(f"https://127.0.0.1:{tls_port}/healthz")[0],
                wrk(f"https://127.0.0.1:{ng_tls}/healthz.json")[0], "req/s")
        if "policies" in sections:
            row(f"GET admin policies (300, {len(bodies['policies.json'])} B), HTTP",
                wrk(f"http://127.0.0.1:{plain}/api/v1/admin/policies", admin)[0],
                wrk(f"http://127.0.0.1:{ng_plain}/policies.json")[0], "req/s")
        manifest_path = "/api/v1/profiles/bench/manifest"
        not_modified = [f"If-None-Match: {mh['ETag']}"]
        ng_not_modified = [f"If-None-Match: {ng_etag}"]
        bases = (("HTTP", f"http://127.0.0.1:{plain}", f"http://127.0.0.1:{ng_plain}"),
                 ("HTTPS", f"https://127.0.0.1:{tls_port}", f"https://127.0.0.1:{ng_tls}"))
        ng_pids = nginx_workers(tmp)
        ours_pid = {"HTTP": [procs[0].pid], "HTTPS": [procs[1].pid]}
        if "manifest" in sections:
            for scheme, ours, theirs in bases:
                costed_row(f"signed manifest 200 (5 policies), {scheme}",
                           costed(ours_pid[scheme], lambda: wrk(ours + manifest_path, client)[0]),
                           costed(ng_pids, lambda: wrk(theirs + "/manifest.json")[0]), "req/s")
                costed_row(f"manifest 304, {scheme}",
                           costed(ours_pid[scheme],
                                  lambda: wrk(ours + manifest_path, client + not_modified)[0]),
                           costed(ng_pids, lambda: wrk(theirs + "/manifest.json", ng_not_modified)[0]),
                           "req/s")
        if "manifest-key" in sections:
            # The same catalog served by a server that also signs with ECDSA;
            # four runs each, alternating, averaged, so drift of the machine
            # hits both alike.
            manifest_key = os.path.join(tmp, "manifest-key.pem")
            subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-out", manifest_key], check=True,
                           capture_output=True)
            os.chmod(manifest_key, 0o600)
            keyed_data = os.path.join(tmp, "keyed-data")
            shutil.copytree(data, keyed_data)
            keyed = free_port()
            procs.append(start_server(keyed_data, keyed, extra=["-manifest-key", manifest_key]))
            wait_http(f"http://127.0.0.1:{keyed}/healthz")
            with_key, without = [], []
            for i in range(4):
                # Either goes first in turn, so neither gains from the order.
                pair = [(with_key, keyed), (without, plain)]
                for results, port in pair if i % 2 == 0 else reversed(pair):
                    results.append(wrk(f"http://127.0.0.1:{port}{manifest_path}", client)[0])
            row("manifest 200 -manifest-key / without, HTTP", sum(with_key) / 4,
                sum(without) / 4, "req/s")
        if "artifact" in sections:
            for scheme, ours, theirs in bases:
                costed_row(f"artifact 5 MiB, 16 connections, {scheme}",
                           costed(ours_pid[scheme], lambda: wrk(
                               f"{ours}/api/v1/artifacts/policy000/{version}", client, 16)[1]),
                           costed(ng_pids, lambda: wrk(f"{theirs}/artifact.zip", (), 16)[1]), "MB/s")
        if "h2" in sections:
            ours, theirs = f"https://127.0.0.1:{tls_port}", f"https://127.0.0.1:{ng_tls}"
            row("GET /healthz, h2 (h2load)", h2load(ours + "/healthz"),
                h2load(theirs + "/healthz.json"), "req/s")
            row("signed manifest 200, h2 (h2load)", h2load(ours + manifest_path, client),
                h2load(theirs + "/manifest.json"), "req/s")
            row("manifest 304, h2 (h2load)", h2load(ours + manifest_path, client + not_modified),
                h2load(theirs + "/manifest.json", ng_not_modified), "req/s")
        if "metrics" in sections:
            metrics_cost(data, manifest_path, client, not_modified, procs)
        if "upload" in sections:
            upload_bench(tmp, plain, procs[0].pid)
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=30)
        if os.path.exists(os.path.join(tmp, "nginx.pid")):
            subprocess.run(["nginx", "-c", os.path.join(tmp, "nginx.conf"), "-p", tmp, "-s", "quit"])
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
