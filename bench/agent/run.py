#!/usr/bin/python3
"""Agent benchmark: one sync of a 256 MiB artifact from the real server.

Run from the repository root after `make build` (or through `make bench`):
    /usr/bin/python3 bench/agent/run.py
The agent (`varnel-agent -once`, stand-in LGPO and gpupdate that exit at once)
downloads, verifies and unpacks the artifact; the anchor is `curl -o` +
`sha256sum` + `unzip -q` of the same file, run back to back. Both start with
an empty cache and a warm server page cache; each figure is the best of
BENCH_RUNS runs (default 3). Peak RSS is the agent's own (its VmHWM).
Environment: BENCH_SIZE_MIB (default 256), BENCH_RUNS, BENCH_BIN (the build's
bin folder; default build/bin).
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("BENCH_BIN", os.path.join(ROOT, "build", "bin"))
SIZE_MIB = int(os.environ.get("BENCH_SIZE_MIB", "256"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
ADMIN, CLIENT, KEY = "bench-admin", "bench-client", "bench-key"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_backup(path):
    """A GPO backup whose payload is SIZE_MIB of incompressible files of 8 MiB."""
    guid = "{6AC1786C-016F-11D2-945F-00C04FB984F9}"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(guid + "/Backup.xml", "<GroupPolicyBackupScheme/>")
        for i in range(SIZE_MIB // 8):
            z.writestr(f"{guid}/DomainSysvol/GPO/Machine/Files/f{i:03}.bin", os.urandom(8 << 20))


def request(base, method, path, body=None, headers=None):
    req = urllib.request.Request(base + path, data=body, method=method, headers=headers or {})
    req.add_header("Authorization", "Bearer " + ADMIN)
    with urllib.request.urlopen(req, timeout=600) as r:
        return r.status, r.read()


def timed(argv, **kw):
    """Wall time and peak RSS (KiB) of one child process.

    The peak is the child's own VmHWM, sampled until it exits: ru_maxrss would
    also count the copy of this Python process that the fork made before exec.
    """
    start = time.perf_counter()
    child = subprocess.Popen(argv, **kw)
    peak = 0
    while child.poll() is None:
        try:
            with open(f"/proc/{child.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.002)
    elapsed = time.perf_counter() - start
    if child.returncode != 0:
        raise SystemExit(f"{argv[0]} exited with {child.returncode}")
    return elapsed, peak


def main():
    work = tempfile.mkdtemp(prefix="varnel-bench-agent-")
    server = None
    try:
        backup = os.path.join(work, "backup.zip")
        make_backup(backup)
        size = os.path.getsize(backup)
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        server = subprocess.Popen(
            [os.path.join(BIN, "varnel-server"), "-listen", f"127.0.0.1:{port}", "-data",
             os.path.join(work, "data"), "-admin-token", ADMIN, "-client-token", CLIENT,
             "-signing-key", KEY], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                urllib.request.urlopen(base + "/healthz", timeout=1).read()
                break
            except Exception:
                time.sleep(0.05)
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer " + ADMIN,
                        "-F", f"bundle=@{backup}", base + "/api/v1/admin/policies/Big/versions"],
                       check=True)
        request(base, "PUT", "/api/v1/admin/profiles/bench",
                b'{"policies":[{"policy":"Big","version":"latest"}]}',
                {"Content-Type": "application/json"})
        _, body = request(base, "GET", "/api/v1/admin/policies")
        version = json.loads(body)[0]["versions"][-1]["version"]
        url = f"{base}/api/v1/artifacts/Big/{version}"

        stand_in = os.path.join(work, "stand-in")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(stand_in, 0o755)
        os.makedirs(os.path.join(work, "win", "System32"))
        shutil.copy(stand_in, os.path.join(work, "win", "System32", "gpupdate.exe"))
        state = os.path.join(work, "state")
        config = os.path.join(work, "agent.json")
        with open(config, "w") as f:
            json.dump({"server_url": base, "profile": "bench", "client_token": CLIENT,
                       "signing_key": KEY, "lgpo_path": stand_in, "state_dir": state,
                       "poll_interval": "15m", "insecure_skip_verify": True}, f)
        env = dict(os.environ, SystemRoot=os.path.join(work, "win"))

        # Warm the server's page cache once.
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer " + CLIENT,
                        url], check=True)
        agent_times, anchor_times, rss = [], [], 0
        for _ in range(RUNS):
            shutil.rmtree(state, ignore_errors=True)
            t, r = timed([os.path.join(BIN, "varnel-agent"), "-config", config, "-once"],
                         env=env, stdout=subprocess.DEVNULL)
            agent_times.append(t)
            rss = max(rss, r)
            out = os.path.join(work, "anchor")
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            start = time.perf_counter()
            subprocess.run(["curl", "-sS", "-o", os.path.join(out, "a.zip"), "-H",
                            "Authorization: Bearer " + CLIENT, url], check=True)
            subprocess.run(["sha256sum", os.path.join(out, "a.zip")], check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run(["unzip", "-q", os.path.join(out, "a.zip"), "-d",
                            os.path.join(out, "x")], check=True)
            anchor_times.append(time.perf_counter() - start)
        ours, anchor = min(agent_times), min(anchor_times)
        print(f"artifact {size / 2**20:.1f} MiB: agent sync {ours:.2f} s, "
              f"curl+sha256sum+unzip {anchor:.2f} s, ratio {ours / anchor:.2f}; "
              f"agent peak RSS {rss / 1024:.1f} MiB")
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
