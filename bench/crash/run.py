#!/usr/bin/python3
"""Crash benchmark: the crash-kill harness of tests/e2e with 50 SIGKILLs.

Run from the repository root after `make build` (or through `make bench`):
    /usr/bin/python3 bench/crash/run.py
Six workers mix uploads, deletions, profile changes and reports while the
server is killed at random moments and restarted on the same data directory;
every restart is checked (see tests/e2e/server_crash.py). Prints the
harness's figures: changes and their answers, the time from a restart to the
first answer, the start's repairs by kind, and the upload files that killed
uploads left in TMPDIR. Exits non-zero on the first violation.
Environment: VARNEL_BIN (default build/bin), BENCH_KILLS (default 50),
BENCH_SEED (default 7).
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    env = dict(os.environ)
    env.setdefault("VARNEL_BIN", os.path.join(ROOT, "build", "bin"))
    harness = os.path.join(ROOT, "tests", "e2e", "server_crash.py")
    return subprocess.run(
        ["/usr/bin/python3", harness, "--kills", os.environ.get("BENCH_KILLS", "50"), "--seed",
         os.environ.get("BENCH_SEED", "7")], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
