#!/usr/bin/python3
"""A staged rollout that halts itself, with the three real programs over HTTPS.

Three agents follow profile Office (Baseline@latest). varnelctl starts a
rollout at 34 %, which puts pc-c alone among the three on the candidate; a bad
new version of Baseline then fails to import on pc-c (the stand-in LGPO fails
on it) and the agent rolls back and reports the failure. With max_failures 1
that one report halts the rollout: every agent gets the stable manifest again,
pc-c is up to date with it at its next run, and the other two never saw the
bad version. Environment: VARNEL_BIN (the build's bin folder). Exits non-zero with
a message on the first failed check.
"""
import hashlib
import os
import shutil
import sys
import tempfile

from road_test import FAILING, Road, backup
from support import check

CANARY, STABLE = "pc-c", ("pc-a", "pc-b")


def bucket(profile, client):
    return int(hashlib.sha256(f"{profile}\n{client}".encode()).hexdigest()[:8], 16) % 100


def main():
    check(bucket("Office", CANARY) < 34 and all(bucket("Office", c) >= 34 for c in STABLE),
          "the client ids no longer split at 34 %")
    work = tempfile.mkdtemp(prefix="varnel-rollout-")
    road = Road(work)
    try:
        backup(os.path.join(work, "good.zip"), "baseline 1")
        road.ctl("upload", "-policy", "Baseline", "-file", os.path.join(work, "good.zip"))
        road.ctl("profile-set", "-name", "Office", "-policy", "Baseline@latest")
        stable = {}
        for name in (CANARY, *STABLE):
            log, _, stable[name] = road.agent(name)
            check("status=applied" in log, f"{name} first run: {log}")
        generation = stable[CANARY]

        started = road.ctl("rollout", "-profile", "Office", "-percent", "34", "-max-failures", "1")
        check(started["percent"] == 34 and started["stable_generation"] == generation,
              f"rollout start: {started}")
        backup(os.path.join(work, "bad.zip"), "baseline 2 " + FAILING)
        road.ctl("upload", "-policy", "Baseline", "-file", os.path.join(work, "bad.zip"))
        candidate = road.ctl("rollout", "-profile", "Office")["candidate_generation"]
        check(candidate != generation, "the upload made no candidate")

        for name in STABLE:
            log, calls, state = road.agent(name)
            check("status=up-to-date" in log and calls == [] and state == generation,
                  f"{name} on stable: {log} {calls}")
        log, calls, state = road.agent(CANARY, status=1)
        check(any(c.startswith("lgpo|/q|/g|") for c in calls), f"canary imports: {calls}")
        check(any(c.startswith("lgpo|/q|/g|") and "rollback" in c for c in calls),
              f"canary did not roll back: {calls}")

        status = road.ctl("rollout", "-profile", "Office")
        check(status["halted"] is True and status["percent"] == 0, f"not halted: {status}")
        check(status["halted_reason"] == f"1 failed reports of generation {candidate[:10]}",
              f"halted_reason: {status}")
        check(status["counts"] == {"candidate_success": 0, "candidate_failed": 1, "stable": 2},
              f"counts: {status['counts']}")

        # The canary rolled back at once; now it is served the stable manifest,
        # which is what it holds, so its next run has nothing to do.
        log, calls, state = road.agent(CANARY)
        check("status=up-to-date" in log and calls == [] and state == generation,
              f"canary after the halt: {log} {calls}")
        clients = {c["client_id"]: c for c in road.ctl("clients")}
        for name in STABLE:
            c = clients[name]
            check(c["success"] is True and c["generation"] == generation, f"{name} report: {c}")
        check(clients[CANARY]["generation"] == candidate and clients[CANARY]["success"] is False,
              f"canary report: {clients[CANARY]}")

        road.ctl("rollout", "-profile", "Office", "-abort")
        status, _ = road.curl("/api/v1/admin/profiles/Office/rollout")
        check(status == "404", f"rollout after abort answered {status}")
        print("rollout halted on the canary's failure: ok")
    finally:
        road.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
