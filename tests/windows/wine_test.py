#!/usr/bin/python3
"""Black-box tests of the Windows programs, run under Wine.

The .exe files come from the Windows build (make windows; VARNEL_WINDOWS_BUILD
names its folder). Each run of this file makes a private Wine prefix in a
temporary folder, keeps one wineserver for it while the tests run and removes
it afterwards. No display is used. The real Linux varnel-server (VARNEL_BIN)
serves the agent on 127.0.0.1.
"""
import hashlib
import hmac
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import uuid
import warnings
import zipfile

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
WINDOWS_BUILD = os.environ.get("VARNEL_WINDOWS_BUILD", "")
LINUX_BIN = os.environ.get("VARNEL_BIN", "")
VERSION = os.environ["VARNEL_VERSION"]
AGENT = os.path.join(WINDOWS_BUILD, "bin", "varnel-agent.exe")
CTL = os.path.join(WINDOWS_BUILD, "bin", "varnelctl.exe")
ACCESS_CHECK = os.path.join(WINDOWS_BUILD, "checks", "access_check.exe")
STANDINS = os.path.join(WINDOWS_BUILD, "standins")
RUN_TIMEOUT = 120

ADMIN_TOKEN = "admin-token-for-wine-tests"
CLIENT_TOKEN = "client-token-for-wine-tests"
SIGNING_KEY = "signing-key-for-wine-tests"

# DLLs that every Windows installation has; the programs may import these
# and nothing else.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "kernel32.dll", "msvcrt.dll", "shell32.dll",
               "user32.dll", "winhttp.dll", "ws2_32.dll", "crypt32.dll", "ntdll.dll"}


def windows_path(path):
    """The path under which Wine's Windows programs see a Linux path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    """A private prefix with one wineserver kept alive while tests run."""

    def __init__(self, root):
        self.prefix = os.path.join(root, "prefix")
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # wineboot creates the prefix and starts Wine's own services, which
        # live as long as the server; they must not hold the pipes of a test's
        # program. One server then stays for all runs.
        os.makedirs(self.prefix)
        subprocess.run([WINESERVER, "-p"], env=self.env, check=True)
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=RUN_TIMEOUT)
        self.system32 = os.path.join(self.prefix, "drive_c", "windows", "system32")
        self.program_data = os.path.join(self.prefix, "drive_c", "ProgramData")

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, check=False)
        subprocess.run([WINESERVER, "-w"], env=self.env, check=False, timeout=60)

    def start(self, args, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        return subprocess.Popen([WINE] + args, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run(self, args, extra_env=None):
        proc = self.start(args, extra_env)
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
        return proc.returncode, out.decode(), err.decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The real varnel-server on 127.0.0.1, over plain HTTP or over TLS with a
    self-signed certificate."""

    def __init__(self, root, name="server", tls=False, extra_args=()):
        self.port = free_port()
        self.url = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)
        self.log = open(os.path.join(root, name + ".log"), "wb")
        args = [os.path.join(LINUX_BIN, "varnel-server"), "-listen", "127.0.0.1:%d" % self.port,
                "-data", os.path.join(root, name + "-data"), "-admin-token", ADMIN_TOKEN,
                "-client-token", CLIENT_TOKEN, "-signing-key", SIGNING_KEY]
        args += list(extra_args)
        self.context = None
        if tls:
            cert, key = os.path.join(root, name + ".crt"), os.path.join(root, name + ".key")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "2", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                           check=True, capture_output=True)
            args += ["-tls-cert", cert, "-tls-key", key]
            self.cert, self.key = cert, key
            self.context = ssl.create_default_context(cafile=cert)
            self.context.check_hostname = False
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(200):
            try:
                urllib.request.urlopen(self.url + "/healthz", timeout=2,
                                       context=self.context).read()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("varnel-server did not come up")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()

    def admin(self, method, path, body, content_type):
        request = urllib.request.Request(self.url + path, data=body, method=method, headers={
            "Authorization": "Bearer " + ADMIN_TOKEN, "Content-Type": content_type})
        with urllib.request.urlopen(request, timeout=30, context=self.context) as response:
            return json.loads(response.read())

    def upload(self, policy, zip_path, force=False):
        boundary = uuid.uuid4().hex
        with open(zip_path, "rb") as f:
            content = f.read()
        body = (b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"bundle\";"
                b" filename=\"b.zip\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
                b"\r\n")
        if force:
            body += (b"--" + boundary.encode() +
                     b"\r\nContent-Disposition: form-data; name=\"force\"\r\n\r\ntrue\r\n")
        body += b"--" + boundary.encode() + b"--\r\n"
        return self.admin("POST", "/api/v1/admin/policies/%s/versions" % policy, body,
                          "multipart/form-data; boundary=" + boundary)

    def set_profile(self, name, policies):
        body = json.dumps({"policies": [{"policy": p, "version": "latest"} for p in policies]})
        return self.admin("PUT", "/api/v1/admin/profiles/" + name, body.encode(),
                          "application/json")


def make_backup(path, payload):
    """A GPO backup ZIP: {id}/Backup.xml and files below DomainSysvol/GPO."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("{A1B2}/Backup.xml", "<GroupPolicyBackupScheme/>")
        for name, data in payload.items():
            z.writestr("{A1B2}/DomainSysvol/GPO/" + name, data)


def serve_one_policy(srv, folder, policy, profile):
    """A profile of one small policy on srv, and the stand-ins: LGPO.exe in
    folder, gpupdate.exe in the prefix's system32."""
    zip_path = os.path.join(folder, "backup.zip")
    make_backup(zip_path, {"Machine/registry.pol": b"PReg\x01\x00\x00\x00"})
    srv.upload(policy, zip_path)
    srv.set_profile(profile, [policy])
    shutil.copy(os.path.join(STANDINS, "LGPO.exe"), os.path.join(folder, "LGPO.exe"))
    shutil.copy(os.path.join(STANDINS, "gpupdate.exe"),
                os.path.join(wine.system32, "gpupdate.exe"))


wine = None
server = None
root = None


def setUpModule():
    global wine, server, root
    for path in (AGENT, CTL, os.path.join(STANDINS, "LGPO.exe"),
                 os.path.join(LINUX_BIN, "varnel-server")):
        if not os.path.exists(path):
            raise RuntimeError("%s is missing: run make build windows" % path)
    root = tempfile.mkdtemp(prefix="varnel-wine-")
    wine = Wine(root)
    server = Server(root)


def tearDownModule():
    if server:
        server.close()
    if wine:
        wine.close()
    if root:
        shutil.rmtree(root, ignore_errors=True)


class ImportsTest(unittest.TestCase):
    def test_programs_import_only_windows_dlls(self):
        for exe in (AGENT, CTL):
            dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], check=True,
                                  capture_output=True, text=True).stdout
            dlls = {line.split(":", 1)[1].strip().lower()
                    for line in dump.splitlines() if "DLL Name:" in line}
            self.assertTrue(dlls, exe)
            self.assertLessEqual(dlls, SYSTEM_DLLS, exe)


class AgentCommandLineTest(unittest.TestCase):
    def test_version_usage_and_statuses(self):
        cases = [
            # args, status, text expected on stdout, text expected on stderr
            (["-version"], 0, VERSION + "\n", ""),
            (["-version", "-config", "Z:\\nonexistent\\agent.json"], 0, VERSION + "\n", ""),
            (["-h"], 0, "", "synchronize once and exit"),
            (["-bogus"], 2, "", "flag provided but not defined: -bogus"),
            (["-config"], 2, "", "flag needs an argument: -config"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                code, stdout, stderr = wine.run([AGENT] + args)
                self.assertEqual(code, status, stderr)
                self.assertEqual(stdout, out)
                self.assertIn(err, stderr)
        code, _, stderr = wine.run([AGENT, "-h"])
        self.assertIn(r'(default "C:\\ProgramData\\Varnel\\agent.json")', stderr)

    def test_missing_configuration_is_one_fatal_line(self):
        missing = windows_path(os.path.join(root, "no such folder", "agent.json"))
        code, stdout, _ = wine.run([AGENT, "-once", "-config", missing])
        self.assertEqual(code, 1)
        lines = stdout.splitlines()
        self.assertEqual(len(lines), 1, stdout)
        self.assertRegex(lines[0], r"^varnel-agent \d{4}/\d\d/\d\d \d\d:\d\d:\d\d open ")
        self.assertIn(missing, lines[0])


class AgentApplyTest(unittest.TestCase):
    """One machine's life: first apply, up to date, a failing import, a stop."""

    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(root, "apply")
        os.makedirs(cls.dir)
        cls.calls = os.path.join(cls.dir, "calls.jsonl")
        # A state_dir with blanks and an umlaut, deep enough that the GPO tree
        # below it passes the 260 characters of a plain Windows path.
        cls.state = os.path.join(cls.dir, "Zustand mit Ümlaut", "x" * 90, "y" * 90)
        shutil.copy(os.path.join(STANDINS, "LGPO.exe"), os.path.join(cls.dir, "LGPO.exe"))
        shutil.copy(os.path.join(STANDINS, "gpupdate.exe"),
                    os.path.join(wine.system32, "gpupdate.exe"))
        cls.zip = os.path.join(cls.dir, "backup.zip")
        make_backup(cls.zip, {"Machine/registry.pol": b"PReg\x01\x00\x00\x00",
                              "Machine/Präferenzen/Grüße.xml": b"<x/>",
                              "User/" + "tief/" * 12 + "deep.txt": b"deep"})
        server.upload("baseline", cls.zip)
        server.set_profile("workstations", ["baseline"])
        # The default configuration path: %ProgramData%\Varnel\agent.json.
        config_dir = os.path.join(wine.program_data, "Varnel")
        os.makedirs(config_dir, exist_ok=True)
        cls.config = {
            "server_url": server.url, "profile": "workstations", "client_token": CLIENT_TOKEN,
            "signing_key": SIGNING_KEY, "lgpo_path": windows_path(os.path.join(cls.dir,
                                                                                "LGPO.exe")),
            "state_dir": windows_path(cls.state), "poll_interval": "1m",
            "client_id": "wine-client", "insecure_skip_verify": True}
        with open(os.path.join(config_dir, "agent.json"), "w", encoding="utf-8") as f:
            f.write("\ufeff" + json.dumps(cls.config, ensure_ascii=False))

    def run_agent(self, args, fail_on=None):
        env = {"VARNEL_STANDIN_LOG": windows_path(self.calls), "VARNEL_STANDIN_LIST": "1"}
        if fail_on:
            env["VARNEL_STANDIN_FAIL"] = fail_on
        if os.path.exists(self.calls):
            os.remove(self.calls)
        code, stdout, stderr = wine.run([AGENT] + args, env)
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls, encoding="utf-8") as f:
                calls = [json.loads(line) for line in f]
        return code, stdout, calls

    def test_1_first_apply_runs_the_tools_with_their_arguments_whole(self):
        code, stdout, calls = self.run_agent(["-once"])
        self.assertEqual(code, 0, stdout)
        self.assertRegex(stdout, r"profile=workstations generation=[0-9a-f]{64} policies=1 "
                                 r"status=applied")
        state = windows_path(self.state)
        self.assertEqual([c["tool"] for c in calls], ["LGPO", "LGPO", "gpupdate"], calls)
        backup, apply, refresh = calls
        self.assertEqual(backup["args"][:2], ["/q", "/b"])
        self.assertRegex(backup["args"][2],
                         "^" + state.replace("\\", "\\\\") + r"\\rollback\\\d{8}-\d{6}$")
        self.assertEqual(backup["args"][3:], ["/n", "Varnel pre-apply rollback"])
        self.assertEqual(apply["args"][:2], ["/q", "/g"])
        self.assertRegex(apply["args"][2], "^" + state.replace("\\", "\\\\") +
                         r"\\staging-[^\\]+\\000-baseline$")
        self.assertEqual(sorted(apply["files"]), sorted([
            "{A1B2}\\Backup.xml", "{A1B2}\\DomainSysvol\\GPO\\Machine\\registry.pol",
            "{A1B2}\\DomainSysvol\\GPO\\Machine\\Präferenzen\\Grüße.xml",
            "{A1B2}\\DomainSysvol\\GPO\\User\\" + "tief\\" * 12 + "deep.txt"]))
        self.assertEqual(refresh["args"], ["/force", "/wait:600"])
        with open(os.path.join(self.state, "state.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["policies"][0]["name"], "baseline")
        self.assertFalse([n for n in os.listdir(self.state) if n.startswith("staging-")])

    def test_2_second_run_is_up_to_date(self):
        code, stdout, calls = self.run_agent(["-once"])
        self.assertEqual(code, 0, stdout)
        self.assertIn("status=up-to-date", stdout)
        self.assertEqual(calls, [])

    def test_3_failing_import_is_rolled_back(self):
        server.upload("baseline", self.zip, force=True)
        code, stdout, calls = self.run_agent(["-once"], fail_on="staging-")
        self.assertEqual(code, 1, stdout)
        self.assertEqual([(c["tool"], c["args"][:2]) for c in calls], [
            ("LGPO", ["/q", "/b"]), ("LGPO", ["/q", "/g"]), ("LGPO", ["/q", "/g"]),
            ("gpupdate", ["/force", "/wait:600"])])
        rollback = calls[0]["args"][2]
        self.assertEqual(calls[2]["args"][2], rollback)
        failed_root = calls[1]["args"][2]
        self.assertIn("apply failed and rollback succeeded: %s /q /g %s failed: exit status 7: "
                      "LGPO failing on request\ndetails on standard error" %
                      (self.config["lgpo_path"], failed_root), stdout)

    def test_4_ctrl_c_during_the_wait_ends_the_loop_cleanly(self):
        env = {"VARNEL_STANDIN_LOG": windows_path(self.calls)}
        proc = wine.start([AGENT], env)
        lines = []
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline:
            line = proc.stdout.readline().decode()
            if not line:
                break
            lines.append(line)
            if "status=" in line or "sync failed" in line:
                break
        self.assertTrue(lines and ("status=" in lines[-1] or "sync failed" in lines[-1]), lines)
        # Wine turns SIGINT into the console's Ctrl+C event.
        time.sleep(1)
        proc.send_signal(signal.SIGINT)
        try:
            out, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.fail("the agent did not stop on Ctrl+C")
        self.assertEqual(proc.returncode, 0, "".join(lines) + out.decode())


class AgentDriftTest(unittest.TestCase):
    """Drift checks on Windows paths: the fingerprint after an apply, then a
    loop that finds the export changed and reports it."""

    POLICY_FILES = ["Machine/registry.pol", "User/registry.pol",
                    "Machine/microsoft/windows nt/SecEdit/GptTmpl.inf",
                    "Machine/microsoft/windows nt/Audit/audit.csv"]

    def fingerprint(self, text):
        return {path: hashlib.sha256((text + " " + path.replace("/", "\\")).encode()).hexdigest()
                for path in sorted(self.POLICY_FILES)}

    def test_fingerprint_then_drift_report(self):
        folder = tempfile.mkdtemp(prefix="drift-test-", dir=root)
        state_dir = os.path.join(folder, "state")
        serve_one_policy(server, folder, "drift-baseline", "drifting")
        config_path = os.path.join(folder, "agent.json")
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump({
                "server_url": server.url, "profile": "drifting", "client_token": CLIENT_TOKEN,
                "signing_key": SIGNING_KEY,
                "lgpo_path": windows_path(os.path.join(folder, "LGPO.exe")),
                "state_dir": windows_path(state_dir), "poll_interval": "1m",
                "client_id": "drift-client", "insecure_skip_verify": True,
                "drift_check_interval": "1h"}, f)
        calls = os.path.join(folder, "calls.jsonl")
        env = {"VARNEL_STANDIN_LOG": windows_path(calls), "VARNEL_STANDIN_EXPORT": "applied"}
        args = [AGENT, "-config", windows_path(config_path)]

        code, out, _ = wine.run(args + ["-once"], env)
        self.assertEqual(code, 0, out)
        with open(calls, encoding="utf-8") as f:
            export = [json.loads(line) for line in f][-1]
        self.assertEqual(export["args"][:2], ["/q", "/b"])
        self.assertRegex(export["args"][2], "^" + windows_path(state_dir).replace("\\", "\\\\") +
                         r"\\drift-[^\\]+$")
        self.assertEqual(export["args"][3:], ["/n", "Varnel drift check"])
        state_file = os.path.join(state_dir, "state.json")
        with open(state_file, encoding="utf-8") as f:
            state = json.load(f)
        self.assertEqual(state["fingerprint"], self.fingerprint("applied"))
        self.assertFalse([n for n in os.listdir(state_dir) if n.startswith("drift-")])

        # The fingerprint two hours old and the export changed: the loop's
        # first cycle reports the drift.
        state["fingerprint_at"] = time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                time.gmtime(time.time() - 7200))
        with open(state_file, "w", encoding="utf-8") as f:
            json.dump(state, f)
        env["VARNEL_STANDIN_EXPORT"] = "changed"
        proc = wine.start(args, env)
        lines = []
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline:
            line = proc.stdout.readline().decode()
            if not line or "drift: " in line or "sync failed" in line:
                lines.append(line)
                break
            lines.append(line)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
        self.assertIn("drift: 4 policy files differ from the applied state: "
                      "Machine/microsoft/windows nt/Audit/audit.csv, "
                      "Machine/microsoft/windows nt/SecEdit/GptTmpl.inf, "
                      "Machine/registry.pol, User/registry.pol", lines[-1], "".join(lines))
        self.assertEqual(proc.returncode, 0, "".join(lines) + out.decode())
        clients = server.admin("GET", "/api/v1/admin/clients", None, "application/json")
        report = [c for c in clients if c["client_id"] == "drift-client"][0]
        self.assertEqual(report["compliance"], "drift")
        self.assertFalse(report["success"])


class AgentOverHttpsTest(unittest.TestCase):
    """The agent against the real server over TLS: the certificate checks
    off as configured, or on."""

    def test_first_apply_over_https(self):
        folder = tempfile.mkdtemp(prefix="https-", dir=root)
        tls_server = Server(folder, "tls-server", tls=True)
        self.addCleanup(tls_server.close)
        serve_one_policy(tls_server, folder, "baseline", "workstations")
        for skip_verify in (False, True):
            with self.subTest(insecure_skip_verify=skip_verify):
                config = {
                    "server_url": tls_server.url, "profile": "workstations",
                    "client_token": CLIENT_TOKEN, "signing_key": SIGNING_KEY,
                    "lgpo_path": windows_path(os.path.join(folder, "LGPO.exe")),
                    "state_dir": windows_path(os.path.join(folder, "state")),
                    "poll_interval": "1m", "client_id": "https-client",
                    "insecure_skip_verify": skip_verify}
                config_path = os.path.join(folder, "agent.json")
                with open(config_path, "w", encoding="utf-8") as f:
                    json.dump(config, f)
                code, out, _ = wine.run([AGENT, "-once", "-config", windows_path(config_path)])
                if skip_verify:
                    self.assertEqual(code, 0, out)
                    self.assertIn("policies=1 status=applied", out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn('Get "%s/api/v1/profiles/workstations/manifest' %
                                  tls_server.url, out)


class LoopbackServer:
    """A request handler class served on 127.0.0.1 from a thread of its own
    until close()."""

    def start(self, handler):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


class TamperingServer(LoopbackServer):
    """Serves the manifest that url answers with its signature headers and
    one byte of its body changed."""

    def __init__(self, url):
        request = urllib.request.Request(url, headers={"Authorization": "Bearer " + CLIENT_TOKEN})
        with urllib.request.urlopen(request, timeout=30) as response:
            body = bytearray(response.read())
            headers = {k: v for k, v in response.getheaders() if k.startswith("X-Varnel")}
        body[body.index(b'"generation":"') + 14] ^= 1

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(bytes(body))

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.send_response(204)
                self.end_headers()

        self.start(Handler)


class AgentManifestKeyTest(unittest.TestCase):
    """The agent trusting only the server's public key verifies the ECDSA
    signature through the system's CNG."""

    def test_good_signature_applies_and_a_tampered_body_is_refused(self):
        folder = tempfile.mkdtemp(prefix="ecdsa-", dir=root)
        key = os.path.join(folder, "manifest.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-out", key], check=True, capture_output=True)
        os.chmod(key, 0o600)
        public_key = subprocess.run(
            [os.path.join(LINUX_BIN, "varnel-server"), "-print-manifest-public-key",
             "-manifest-key", key], check=True, capture_output=True, text=True).stdout.strip()
        signing_server = Server(folder, "ecdsa-server", extra_args=["-manifest-key", key])
        self.addCleanup(signing_server.close)
        zip_path = os.path.join(folder, "backup.zip")
        make_backup(zip_path, {"Machine/registry.pol": b"PReg\x01\x00\x00\x00"})
        signing_server.upload("baseline", zip_path)
        signing_server.set_profile("workstations", ["baseline"])
        shutil.copy(os.path.join(STANDINS, "LGPO.exe"), os.path.join(folder, "LGPO.exe"))
        shutil.copy(os.path.join(STANDINS, "gpupdate.exe"),
                    os.path.join(wine.system32, "gpupdate.exe"))
        tampering = TamperingServer(signing_server.url + "/api/v1/profiles/workstations/manifest")
        self.addCleanup(tampering.close)
        for name, url, expected in (
                ("good", signing_server.url, "policies=1 status=applied"),
                ("tampered", tampering.url, "manifest signature invalid")):
            with self.subTest(name):
                state = os.path.join(folder, "state-" + name)
                config = {
                    "server_url": url, "profile": "workstations", "client_token": CLIENT_TOKEN,
                    "manifest_public_keys": [public_key],
                    "lgpo_path": windows_path(os.path.join(folder, "LGPO.exe")),
                    "state_dir": windows_path(state), "poll_interval": "1m",
                    "client_id": "ecdsa-client", "insecure_skip_verify": True}
                config_path = os.path.join(folder, "agent-%s.json" % name)
                with open(config_path, "w", encoding="utf-8") as f:
                    json.dump(config, f)
                code, out, _ = wine.run([AGENT, "-once", "-config", windows_path(config_path)])
                self.assertIn(expected, out)
                if name == "good":
                    self.assertEqual(code, 0, out)
                    with open(os.path.join(state, "state.json"), encoding="utf-8") as f:
                        self.assertGreater(json.load(f)["manifest_serial"], 0)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertFalse(os.path.exists(os.path.join(state, "state.json")))


class StallingServer(LoopbackServer):
    """Reads a request and stalls until released: before the head, or after
    the head and the first bytes of a longer body."""

    def __init__(self, in_body):
        self.requested = threading.Event()
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.requested.set()
                if in_body:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "1000")
                    self.end_headers()
                    self.wfile.write(b'{"profile":')
                    self.wfile.flush()
                outer.release.wait(RUN_TIMEOUT)
                self.close_connection = True

        self.start(Handler)

    def close(self):
        self.release.set()
        super().close()


class AgentStalledExchangeTest(unittest.TestCase):
    """An exchange that the server never finishes ends at the agent's time
    limit or at Ctrl+C, long before the server lets go."""

    def run_against_stall(self, in_body, request_timeout=None, interrupt=False):
        stall = StallingServer(in_body)
        self.addCleanup(stall.close)
        folder = tempfile.mkdtemp(prefix="stall-", dir=root)
        config = {"server_url": stall.url, "profile": "workstations",
                  "client_token": CLIENT_TOKEN, "signing_key": SIGNING_KEY,
                  "lgpo_path": windows_path(os.path.join(folder, "LGPO.exe")),
                  "state_dir": windows_path(os.path.join(folder, "state")),
                  "poll_interval": "1m", "client_id": "stall-client",
                  "insecure_skip_verify": True}
        if request_timeout:
            config["request_timeout"] = request_timeout
        config_path = os.path.join(folder, "agent.json")
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config, f)
        proc = wine.start([AGENT, "-once", "-config", windows_path(config_path)])
        if interrupt:
            self.assertTrue(stall.requested.wait(RUN_TIMEOUT), "the agent sent no request")
            time.sleep(1)
            proc.send_signal(signal.SIGINT)
        try:
            # Well before the server would let go.
            out, _ = proc.communicate(timeout=RUN_TIMEOUT / 2)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.fail("the agent's exchange did not end")
        self.assertTrue(stall.requested.is_set())
        return proc.returncode, out.decode()

    def test_time_limit_ends_a_stalled_exchange(self):
        for in_body, reason in ((False, "timeout exceeded while awaiting headers"),
                                (True, "timeout exceeded while reading body")):
            with self.subTest(in_body=in_body):
                code, out = self.run_against_stall(in_body, request_timeout="2s")
                self.assertEqual(code, 1, out)
                self.assertRegex(out, r'Get "http://127\.0\.0\.1:\d+/api/v1/profiles/'
                                      r'workstations/manifest[^"]*": ' + reason)

    def test_ctrl_c_cancels_a_stalled_exchange(self):
        for in_body in (False, True):
            with self.subTest(in_body=in_body):
                code, out = self.run_against_stall(in_body, interrupt=True)
                self.assertEqual(code, 1, out)
                self.assertRegex(out, r'Get "http://127\.0\.0\.1:\d+/api/v1/profiles/'
                                      r'workstations/manifest[^"]*": context canceled')


class Tls11Server:
    """A TLS server on 127.0.0.1 that speaks TLS 1.1 only and answers every
    request with an empty JSON list."""

    def __init__(self, cert, key):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            self.context = self.tls11_context(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = "https://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    @staticmethod
    def tls11_context(protocol):
        context = ssl.SSLContext(protocol)
        context.set_ciphers("DEFAULT@SECLEVEL=0")
        context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_1
        if protocol == ssl.PROTOCOL_TLS_CLIENT:
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        return context

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return  # closed
            with conn:
                conn.settimeout(RUN_TIMEOUT)
                try:
                    with self.context.wrap_socket(conn, server_side=True) as tls:
                        tls.recv(65536)
                        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                    b"Connection: close\r\n\r\n[]")
                except OSError:
                    pass  # a refused handshake

    def python_handshake(self):
        """The version a TLS 1.1 client of Python's agrees on with the server."""
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            context = self.tls11_context(ssl.PROTOCOL_TLS_CLIENT)
        port = self.sock.getsockname()[1]
        with socket.create_connection(("127.0.0.1", port), timeout=RUN_TIMEOUT) as conn:
            with context.wrap_socket(conn) as tls:
                version = tls.version()
                tls.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                tls.recv(65536)
                return version

    def close(self):
        # Closing alone does not wake the accept on Linux; shutting it down does.
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join()


class AccessRulesTest(unittest.TestCase):
    """The protected DACLs of the state folder and agent.json. Wine maps a
    DACL onto the Unix mode and gives back one made from that mode, so the
    descriptor itself is read back from its binary form, and of the files
    only what Wine keeps is checked."""

    def test_dacls_are_built_and_set(self):
        folder = tempfile.mkdtemp(prefix="access-", dir=root)
        state = os.path.join(folder, "state")
        config_dir = os.path.join(folder, "config")
        os.makedirs(config_dir)
        config = os.path.join(config_dir, "agent.json")
        with open(config, "w") as f:
            f.write("{}")
        code, out, err = wine.run([ACCESS_CHECK, windows_path(state), windows_path(config)])
        self.assertEqual(code, 0, err)
        lines = dict(line.split(": ", 1) for line in out.splitlines())
        # Protected (P), SYSTEM and Administrators only (Wine's user is an
        # administrator); a folder's entries pass on to what it holds (OICI).
        self.assertEqual(lines["folder descriptor"], "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")
        self.assertEqual(lines["file descriptor"], "D:P(A;;FA;;;SY)(A;;FA;;;BA)")
        self.assertEqual(lines["round 1 state changed"], windows_path(state))
        self.assertEqual(lines["round 1 config changed"],
                         windows_path(config_dir) + "|" + windows_path(config))
        # What Wine kept: nobody but the owner and SYSTEM, in the Unix mode
        # too (no access for others).
        for path in (state, config_dir, config):
            self.assertEqual(os.stat(path).st_mode & 0o007, 0, path)
        self.assertIn("(A;OICI;FA;;;SY)", lines["state dacl"])
        self.assertNotIn(";;;WD)", lines["state dacl"])
        self.assertNotIn(";;;BU)", lines["config dacl"])


class AgentProxyTest(unittest.TestCase):
    def test_https_proxy_is_refused_not_used_in_the_clear(self):
        folder = tempfile.mkdtemp(prefix="proxy-", dir=root)
        config = os.path.join(folder, "agent.json")
        with open(config, "w") as f:
            json.dump({"server_url": "https://varnel.example.org:8443", "profile": "p",
                       "client_token": CLIENT_TOKEN, "signing_key": SIGNING_KEY,
                       "lgpo_path": "C:\\LGPO.exe", "state_dir": windows_path(folder + "/state"),
                       "poll_interval": "1m", "insecure_skip_verify": True}, f)
        proxy = "https://127.0.0.1:%d" % free_port()
        code, out, err = wine.run([AGENT, "-once", "-config", windows_path(config)],
                                  {"HTTPS_PROXY": proxy})
        self.assertEqual(code, 1, out + err)
        self.assertIn('proxy "%s": only http:// proxies are supported here' % proxy, out)


class AliasServer:
    """The agent endpoints for one profile, with a signed manifest of one
    artifact whose entry names the real server would refuse."""

    def __init__(self):
        self.artifact = b""
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body, headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path.endswith("/manifest"):
                    body = outer.manifest()
                    signature = hmac.new(SIGNING_KEY.encode(), body, hashlib.sha256).hexdigest()
                    self.answer(200, body, [("X-Varnel-Signature", "hmac-sha256=" + signature)])
                elif self.path == "/api/v1/artifacts/alias/v1":
                    self.answer(200, outer.artifact)
                else:
                    self.answer(404, b'{"error":"not found"}\n')

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.answer(204, b"")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def manifest(self):
        digest = hashlib.sha256(self.artifact).hexdigest()
        return json.dumps({
            "profile": "aliases", "profile_updated_at": "2024-05-01T10:00:00Z",
            "generation": digest, "policies": [{
                "name": "alias", "version": "v1", "sha256": digest, "semantic_sha256": digest,
                "size": len(self.artifact), "download_url": "/api/v1/artifacts/alias/v1"}]},
            separators=(",", ":")).encode()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class AgentAliasTest(unittest.TestCase):
    """Entry names that Windows resolves to something else (a device, a
    trimmed name, one file under two names) are refused by the real agent
    before anything is written or imported."""

    CASES = [
        # extra entries of the backup, the refusal
        (["X/CON"], 'ZIP entry "X/CON": reserved device name'),
        (["X/nul.txt"], 'ZIP entry "X/nul.txt": reserved device name'),
        (["X/Aux/a.txt"], 'ZIP entry "X/Aux/a.txt": reserved device name'),
        (["COM\u00b9"], 'ZIP entry "COM\u00b9": reserved device name'),
        (["X/conout$"], 'ZIP entry "X/conout$": reserved device name'),
        (["X/Backup.xml "], 'ZIP entry "X/Backup.xml ": ends in a dot or blank'),
        (["X/Report.xml."], 'ZIP entry "X/Report.xml.": ends in a dot or blank'),
        (["X/DomainSysvol./GPO/a.txt"],
         'ZIP entry "X/DomainSysvol./GPO/a.txt": ends in a dot or blank'),
        (["X/what?.txt"], 'ZIP entry "X/what?.txt": invalid character'),
        (["X/Report.xml", "X/report.XML"],
         'ZIP entry "X/report.XML": same as "X/Report.xml" ignoring letter case'),
    ]

    def test_alias_names_are_refused(self):
        folder = tempfile.mkdtemp(prefix="alias-", dir=root)
        alias_server = AliasServer()
        self.addCleanup(alias_server.close)
        shutil.copy(os.path.join(STANDINS, "LGPO.exe"), os.path.join(folder, "LGPO.exe"))
        calls = os.path.join(folder, "calls.jsonl")
        state = os.path.join(folder, "state")
        config = os.path.join(folder, "agent.json")
        with open(config, "w") as f:
            json.dump({"server_url": alias_server.url, "profile": "aliases",
                       "client_token": CLIENT_TOKEN, "signing_key": SIGNING_KEY,
                       "lgpo_path": windows_path(os.path.join(folder, "LGPO.exe")),
                       "state_dir": windows_path(state), "poll_interval": "1m",
                       "insecure_skip_verify": True}, f)
        for names, refusal in self.CASES:
            with self.subTest(names=names):
                zip_path = os.path.join(folder, "alias.zip")
                with zipfile.ZipFile(zip_path, "w") as z:
                    z.writestr("X/Backup.xml", "<GroupPolicyBackupScheme/>")
                    z.writestr("X/DomainSysvol/GPO/a.txt", "abc")
                    for name in names:
                        z.writestr(name, "hostile")
                with open(zip_path, "rb") as f:
                    alias_server.artifact = f.read()
                code, out, err = wine.run(
                    [AGENT, "-once", "-config", windows_path(config)],
                    {"VARNEL_STANDIN_LOG": windows_path(calls)})
                self.assertEqual(code, 1, out + err)
                # Wine keeps no DACL, so every start repairs access again.
                lines = [line for line in out.splitlines() if "access restricted" not in line]
                self.assertEqual(len(lines), 1, out)
                self.assertTrue(lines[0].endswith(" extract alias: " + refusal), out)
                self.assertFalse(os.path.exists(calls), "nothing was run")
                self.assertFalse([n for n in os.listdir(state) if n.startswith("staging-")])


class VarnelctlTest(unittest.TestCase):
    """varnelctl.exe against the real server, over HTTP and over HTTPS."""

    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(root, "ctl")
        os.makedirs(cls.dir)
        # A path with blanks and umlauts.
        cls.zip = os.path.join(cls.dir, "Sicherung für Büro", "office.zip")
        os.makedirs(os.path.dirname(cls.zip))
        # Large enough to go out in many chunks.
        make_backup(cls.zip, {"Machine/registry.pol": os.urandom(3 << 20)})
        cls.tls_server = Server(root, "tls-server", tls=True)

    @classmethod
    def tearDownClass(cls):
        cls.tls_server.close()

    def ctl(self, *args):
        code, out, err = wine.run([CTL] + list(args))
        return code, out.replace("\r\n", "\n"), err.replace("\r\n", "\n")

    def test_version_usage_and_statuses(self):
        self.assertEqual(self.ctl("version", "-bogus")[:2], (0, VERSION + "\n"))
        for args in ([], ["help"], ["Policies"]):
            with self.subTest(args=args):
                code, out, err = self.ctl(*args)
                self.assertEqual((code, out), (2, ""))
                self.assertIn("upload", err)
        code, _, err = self.ctl("policies", "-server", server.url, "-token", ADMIN_TOKEN)
        self.assertEqual(code, 1)
        self.assertEqual(err, "error: server must use https (or -insecure-skip-verify for tests)\n")
        code, _, err = self.ctl("policies", "-server", server.url, "-token", "wrong",
                                "-insecure-skip-verify")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("error: HTTP 403: "), err)

    def test_tls_below_1_2_and_unverified_certificates_are_refused(self):
        old = Tls11Server(self.tls_server.cert, self.tls_server.key)
        self.addCleanup(old.close)
        self.assertEqual(old.python_handshake(), "TLSv1.1")
        # TLS 1.1 even with the certificate check off; the self-signed
        # certificate of the real server without -insecure-skip-verify.
        for url, extra in ((old.url, ["-insecure-skip-verify"]), (self.tls_server.url, [])):
            with self.subTest(url=url):
                code, out, err = self.ctl("policies", "-server", url, "-token", ADMIN_TOKEN, *extra)
                self.assertEqual((code, out), (1, ""))
                # Wine's TLS library may say something first.
                self.assertTrue(err.splitlines()[-1].startswith(
                    'error: Get "%s/api/v1/admin/policies": ' % url), err)

    def test_upload_profile_set_and_listings(self):
        for target in (server, self.tls_server):
            with self.subTest(server=target.url):
                common = ["-server", target.url + "/", "-token", ADMIN_TOKEN,
                          "-insecure-skip-verify"]
                code, out, err = self.ctl("upload", *common, "-policy", "office",
                                          "-file", windows_path(self.zip), "-note", "über")
                self.assertEqual(code, 0, err)
                self.assertTrue(json.loads(out)["created"], out)
                code, out, err = self.ctl("profile-set", *common, "-name", "pcs",
                                          "-policy", "office@latest")
                self.assertEqual(code, 0, err)
                self.assertEqual(json.loads(out)["policies"],
                                 [{"policy": "office", "version": "latest"}])
                code, out, err = self.ctl("policies", *common)
                self.assertEqual(code, 0, err)
                policies = json.loads(out)
                self.assertIn("\n  ", out)  # re-indented
                office = [p for p in (policies if isinstance(policies, list) else
                                      policies.get("policies", [])) if p["name"] == "office"]
                self.assertEqual(len(office), 1, out)
                self.assertEqual(office[0]["versions"][0]["note"], "über")
                # The streamed, chunked body arrived whole.
                self.assertEqual(office[0]["versions"][0]["size"], os.path.getsize(self.zip))
                for listing in ("profiles", "clients"):
                    code, out, err = self.ctl(listing, *common)
                    self.assertEqual(code, 0, err)
                    json.loads(out)

    def test_settings_and_diff_as_text(self):
        def pol(value, data):
            def u16(text):
                return text.encode("utf-16-le")
            raw = u16(data + "\0")
            return (b"PReg" + struct.pack("<I", 1) + u16("[Software\\Büro\0;" + value + "\0;") +
                    struct.pack("<I", 1) + u16(";") + struct.pack("<I", len(raw)) + u16(";") + raw +
                    u16("]"))

        common = ["-server", server.url, "-token", ADMIN_TOKEN, "-insecure-skip-verify"]
        versions = []
        for data in ("ein", "zwei"):
            path = os.path.join(self.dir, data + ".zip")
            make_backup(path, {"Machine/registry.pol": pol("Größe", data)})
            code, out, err = self.ctl("upload", *common, "-policy", "texts", "-file",
                                      windows_path(path))
            self.assertEqual(code, 0, err)
            versions.append(json.loads(out)["version"]["version"])
        code, out, err = self.ctl("settings", *common, "-policy", "texts", "-version", versions[0],
                                  "-text")
        self.assertEqual((code, out, err), (0, "Machine\\Software\\Büro\\Größe = ein [REG_SZ]\n", ""))
        code, out, err = self.ctl("diff", *common, "-policy", "texts", "-from", versions[0],
                                  "-to", versions[1], "-text")
        self.assertEqual((code, out, err),
                         (0, "~ Machine\\Software\\Büro\\Größe = ein -> zwei [REG_SZ]\n", ""))


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (max(result.testsRun - failed, 0), failed))
    sys.exit(1 if failed else 0)
