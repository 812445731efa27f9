#!/usr/bin/python3
"""Writes the seed corpora of the clients' fuzz targets: agent.json, state.json
and manifest texts for agent_json, signed manifests for manifest_signature,
duration texts for duration, server answers for reindent. Run it from anywhere; it rewrites those folders
of fuzz/corpus/."""
import hashlib
import hmac
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = b"fuzz-signing-key"
ENTRY = {"name": "Baseline", "version": "v20240501-100000-3fa91c07d2", "sha256": "a" * 64,
         "semantic_sha256": "b" * 64, "size": 4096,
         "download_url": "/api/v1/artifacts/Baseline/v20240501-100000-3fa91c07d2"}
MANIFEST = json.dumps({"profile": "Office", "profile_updated_at": "2024-05-01T10:00:00.5Z",
                       "generation": "c" * 64, "policies": [ENTRY]}, separators=(",", ":"))
CONFIG = {"server_url": "https://varnel.example:8443/base/", "profile": "Office",
          "client_token": "t", "signing_key": "k", "lgpo_path": "C:\\LGPO\\LGPO.exe",
          "state_dir": "C:\\ProgramData\\Varnel\\state", "poll_interval": "15m",
          "client_id": "pc-001", "insecure_skip_verify": False, "request_timeout": "1h30m"}

JSON_SEEDS = {
    "config.json": json.dumps(CONFIG),
    "config-bom.json": "\ufeff" + json.dumps(dict(CONFIG, SERVER_URL="HTTPS://h")),
    "config-trailing.json": json.dumps(CONFIG) + "}{garbage",
    "config-unknown.json": json.dumps(dict(CONFIG, server_ur1="x")),
    "state.json": json.dumps({"generation": "c" * 64, "applied_at": "2024-05-01T10:00:00Z",
                              "policies": [ENTRY]}, indent=2, separators=(",", ": ")),
    "state-null.json": '{"generation":"x","applied_at":"0001-01-01T00:00:00Z","policies":null}',
    "manifest.json": MANIFEST,
    "escapes.json": '{"profile":"\\u003cb\\u003e\\ud800","generation":"\\u2028"}',
}
SIGNED = {
    "signed": "hmac-sha256=" + hmac.new(KEY, MANIFEST.encode(), hashlib.sha256).hexdigest()
              + "\n" + MANIFEST,
    "upper": "hmac-sha256=" + hmac.new(KEY, b"{}", hashlib.sha256).hexdigest().upper() + "\n{}",
    "empty-hex": "hmac-sha256=\n{}",
    "no-prefix": "abcdef\n{}",
}
DURATIONS = ["15m", "1h30m", "-1.5s", "0", "+0", "90s", "1.000000001s", "2562047h47m16.854775807s",
             "300ms", "1µs", "1us", "1ns", ".5h", "1.s", "15", "1d", "", "-"]

ANSWERS = [MANIFEST + "\n", '{"created":true,"version":"v1"}\n', "[]\n", "{}", '  [1, 2.50, 1e3, -0]  \n',
           '{"a":{"b":[{},[]]},"c":"\\u003c\\"\\\\"}', "not json", "", '{"a":1}{"b":2}', '"\\ud800"']


def write_folder(name, seeds):
    folder = os.path.join(HERE, "corpus", name)
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for file_name, text in seeds.items():
        with open(os.path.join(folder, file_name), "wb") as f:
            f.write(text.encode())


def main():
    write_folder("agent_json", JSON_SEEDS)
    write_folder("manifest_signature", SIGNED)
    write_folder("duration", {"d-%02d" % i: d for i, d in enumerate(DURATIONS)})
    write_folder("reindent", {"r-%02d" % i: a for i, a in enumerate(ANSWERS)})


if __name__ == "__main__":
    main()
