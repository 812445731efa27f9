#!/usr/bin/python3
"""The road of one policy, with the three real programs over HTTPS on loopback.

varnelctl uploads two backups and sets a profile (one policy following
"latest", one pinned); two agents with state folders of their own and stand-in
LGPO/gpupdate apply it; a new upload of the "latest" policy rolls out on their
next runs; deleting the pinned version is refused; varnelctl clients shows both
agents with the new generation, and so does the console in headless Chromium
(tests/console's browser set-up). Environment: VARNEL_BIN (the build's bin
folder). Exits non-zero with a message on the first failed check.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from support import backup_bytes, check, free_port, self_signed_cert

BIN = os.environ.get("VARNEL_BIN", "build/bin")
HERE = os.path.dirname(os.path.abspath(__file__))
ADMIN, CLIENT, KEY = "e2e-admin-token", "e2e-client-token", "e2e-signing-key"


def backup(path, payload):
    with open(path, "wb") as f:
        f.write(backup_bytes(payload))


def stand_in(path, name, log):
    with open(path, "w") as f:
        f.write(f"""#!/bin/sh
line='{name}'
for a in "$@"; do line="$line|$a"; done
echo "$line" >> '{log}'
if [ "$2" = "/b" ]; then echo backup > "$3/backup.marker"; fi
""")
    os.chmod(path, 0o755)


class Road:
    def __init__(self, work):
        self.work = work
        self.port = free_port()
        self.url = f"https://127.0.0.1:{self.port}"
        cert, key = self_signed_cert(work)
        self.server_log = open(os.path.join(work, "server.log"), "w")
        self.server = subprocess.Popen(
            [os.path.join(BIN, "varnel-server"), "-listen", f"127.0.0.1:{self.port}", "-data",
             os.path.join(work, "data"), "-admin-token", ADMIN, "-client-token", CLIENT,
             "-signing-key", KEY, "-tls-cert", cert, "-tls-key", key],
            stdout=self.server_log, stderr=subprocess.STDOUT)
        for _ in range(200):
            if self.curl("/healthz", check_status=False)[0] == "200":
                break
            time.sleep(0.05)
        else:
            raise SystemExit("FAILED: the server did not answer")
        # The server offers HTTP/2 through ALPN; the clients' libcurl takes it.
        version = subprocess.run(["curl", "-sk", "--http2", "-o", "/dev/null", "-w",
                                  "%{http_version}", self.url + "/healthz"],
                                 capture_output=True, text=True).stdout
        check(version == "2", f"HTTP/2 not negotiated: {version!r}")
        self.win = os.path.join(work, "win")
        os.makedirs(os.path.join(self.win, "System32"))

    def close(self):
        self.server.terminate()
        self.server.wait(30)
        self.server_log.close()

    def curl(self, path, method="GET", check_status=True):
        out = subprocess.run(["curl", "-sk", "-X", method, "-o", "-", "-w", "\n%{http_code}",
                              "-H", "Authorization: Bearer " + ADMIN, self.url + path],
                             capture_output=True, text=True).stdout
        body, _, status = out.rpartition("\n")
        return status, body

    def ctl(self, *args):
        run = subprocess.run([os.path.join(BIN, "varnelctl"), args[0], "-server", self.url,
                              "-token", ADMIN, "-insecure-skip-verify", *args[1:]],
                             capture_output=True, text=True, timeout=120)
        check(run.returncode == 0, f"varnelctl {' '.join(args)}: {run.returncode} {run.stderr}")
        return json.loads(run.stdout)

    def agent(self, name):
        """Runs agent `name` once; returns its log and its stand-in calls."""
        folder = os.path.join(self.work, name)
        os.makedirs(folder, exist_ok=True)
        calls = os.path.join(folder, "calls.log")
        stand_in(os.path.join(folder, "LGPO.exe"), "lgpo", calls)
        stand_in(os.path.join(self.win, "System32", "gpupdate.exe"), "gpupdate",
                 os.path.join(self.work, "gpupdate.log"))
        config = os.path.join(folder, "agent.json")
        with open(config, "w") as f:
            json.dump({"server_url": self.url, "profile": "Office", "client_token": CLIENT,
                       "signing_key": KEY, "lgpo_path": os.path.join(folder, "LGPO.exe"),
                       "state_dir": os.path.join(folder, "state"), "poll_interval": "15m",
                       "client_id": name, "insecure_skip_verify": True}, f)
        open(calls, "w").close()
        run = subprocess.run([os.path.join(BIN, "varnel-agent"), "-config", config, "-once"],
                             capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, SystemRoot=self.win))
        check(run.returncode == 0, f"agent {name}: {run.returncode} {run.stdout}")
        with open(calls) as f:
            lines = f.read().splitlines()
        with open(os.path.join(folder, "state", "state.json")) as f:
            generation = json.load(f)["generation"]
        return run.stdout, lines, generation


def main():
    work = tempfile.mkdtemp(prefix="varnel-e2e-")
    road = Road(work)
    try:
        for name, payload in (("Baseline", "baseline 1"), ("Firewall", "firewall 1")):
            backup(os.path.join(work, name + ".zip"), payload)
            answer = road.ctl("upload", "-policy", name, "-file", os.path.join(work, name + ".zip"))
            check(answer["created"] is True, f"upload {name}: {answer}")
        firewall = road.ctl("policies")
        pinned = [p for p in firewall if p["name"] == "Firewall"][0]["versions"][0]["version"]
        road.ctl("profile-set", "-name", "Office", "-policy", "Baseline@latest",
                 "-policy", "Firewall@" + pinned)

        first = {}
        for name in ("pc-a", "pc-b"):
            log, calls, generation = road.agent(name)
            check("policies=2 status=applied" in log, f"{name} first run: {log}")
            imports = [c for c in calls if c.startswith("lgpo|/q|/g|")]
            check(len(imports) == 2 and imports[0].endswith("/000-Baseline")
                  and imports[1].endswith("/001-Firewall"), f"{name} imports: {calls}")
            first[name] = generation
        check(first["pc-a"] == first["pc-b"], "both agents applied the same generation")

        # A new upload into the policy that follows "latest" rolls out.
        backup(os.path.join(work, "Baseline2.zip"), "baseline 2")
        answer = road.ctl("upload", "-policy", "Baseline", "-file",
                          os.path.join(work, "Baseline2.zip"), "-note", "second")
        check(answer["created"] is True, f"second upload: {answer}")
        latest = {}
        for name in ("pc-a", "pc-b"):
            log, calls, generation = road.agent(name)
            check("policies=2 status=applied" in log, f"{name} second run: {log}")
            check(generation != first[name], f"{name} kept the old generation")
            latest[name] = generation
            log, calls, _ = road.agent(name)
            check("status=up-to-date" in log and calls == [], f"{name} third run: {log} {calls}")

        status, body = road.curl(f"/api/v1/admin/policies/Firewall/versions/{pinned}",
                                 method="DELETE")
        check(status == "409", f"deleting the pinned version answered {status} {body}")

        clients = {c["client_id"]: c for c in road.ctl("clients")}
        check(sorted(clients) == ["pc-a", "pc-b"], f"clients: {clients}")
        for name, c in clients.items():
            check(c["success"] is True and c["generation"] == latest[name],
                  f"{name} report: {c}")
        console = subprocess.run(
            ["node", os.path.join(HERE, "console_clients.mjs"), road.url, ADMIN,
             *[f"{name}={generation}" for name, generation in latest.items()]],
            capture_output=True, text=True, timeout=120)
        check(console.returncode == 0, f"console: {console.stdout} {console.stderr}")
        print("road of one policy: ok")
    finally:
        road.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
