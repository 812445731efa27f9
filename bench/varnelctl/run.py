#!/usr/bin/python3
"""varnelctl upload against curl -F: the same 256 MiB backup to the same server.

Run from the repository root after `make build` (or through `make bench`):
    /usr/bin/python3 bench/varnelctl/run.py
Both clients upload BENCH_RUNS times (5 by default), alternating, with force,
so every run takes the server's whole path. Prints the median wall time of
each (the server's inspection and storing included), the ratio varnelctl/curl,
each client's median CPU time and its peak RSS. Environment: BENCH_SERVER (the
varnel-server binary), BENCH_CTL (the varnelctl binary); both default to
build/bin.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
import run as http_bench  # noqa: E402  (shares the server start and the backup maker)

RUNS = int(os.environ.get("BENCH_RUNS", "5"))
CTL = os.environ.get("BENCH_CTL", os.path.join(http_bench.ROOT, "build", "bin", "varnelctl"))


def timed(args):
    """Wall time, CPU time (user and system) and peak RSS of one child process;
    fails on a non-zero exit. The RSS is sampled from /proc every 5 ms, since
    the rusage of a child counts the forking interpreter's pages too."""
    start = time.monotonic()
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid != 0:
            break
        peak = max(peak, http_bench.rss_kib(child.pid, "VmHWM"))
        time.sleep(0.005)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{args[0]} failed: {child.stderr.read().decode()}")
    return elapsed, usage.ru_utime + usage.ru_stime, peak


def summary(samples):
    """Median wall time, median CPU time and largest RSS of timed() samples."""
    def mid(values):
        return sorted(values)[len(values) // 2]
    return mid([s[0] for s in samples]), mid([s[1] for s in samples]), max(s[2] for s in samples)


def main():
    tmp = tempfile.mkdtemp(prefix="varnel-bench-ctl-")
    server = None
    try:
        backup = os.path.join(tmp, "backup.zip")
        http_bench.make_backup(backup, 256 << 20)
        port = http_bench.free_port()
        server = http_bench.start_server(os.path.join(tmp, "data"), port)
        base = f"http://127.0.0.1:{port}"
        http_bench.wait_http(base + "/healthz")
        url = base + "/api/v1/admin/policies/upload/versions"
        curl = ["curl", "-sS", "-f", "-o", "/dev/null", "-H",
                f"Authorization: Bearer {http_bench.ADMIN}", "-F", f"bundle=@{backup}", "-F",
                "force=true", url]
        ctl = [CTL, "upload", "-server", base, "-token", http_bench.ADMIN, "-insecure-skip-verify",
               "-policy", "upload", "-file", backup, "-force"]
        # Alternating runs, so that load from elsewhere on the machine falls on both.
        runs = {"curl": [], "ctl": []}
        for _ in range(RUNS):
            for name, args in (("curl", curl), ("ctl", ctl)):
                runs[name].append(timed(args))
        curl_time, curl_cpu, curl_rss = summary(runs["curl"])
        ours, ours_cpu, ours_rss = summary(runs["ctl"])
        print(f"{'benchmark':<34} {'varnelctl':>10} {'curl -F':>10} {'unit':<5} {'ratio':>7}")
        print(f"{'upload 256 MiB, whole exchange':<34} {ours:>10.2f} {curl_time:>10.2f} {'s':<5}"
              f" {ours / curl_time:>6.2f}x (target <= 1.1x)")
        print(f"{'client CPU time (user + system)':<34} {ours_cpu:>10.2f} {curl_cpu:>10.2f} {'s':<5}"
              f" {ours_cpu / curl_cpu:>6.2f}x")
        print(f"{'client peak RSS':<34} {ours_rss / 1024:>10.1f} {curl_rss / 1024:>10.1f}"
              f" {'MiB':<5} (target < 16 MiB)")
    finally:
        if server:
            server.terminate()
            server.wait(timeout=30)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
