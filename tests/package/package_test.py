"""The server's Debian package: built with cpack from the build folder,
inspected, unpacked with dpkg -x, its unit checked by systemd-analyze,
installed, reinstalled, removed and purged by dpkg in a temporary root, and
the unpacked program started with the unit's command line and settings file
outside systemd, against a temporary state directory."""

import gzip
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BUILD = os.environ["VARNEL_BUILD"]
SOURCE = os.environ["VARNEL_SOURCE"]
PROGRAM = os.path.join(os.environ["VARNEL_BIN"], "varnel-server")

UNIT = "lib/systemd/system/varnel-server.service"
SETTINGS = "etc/default/varnel-server"
SECRETS = ("VARNEL_SERVER_ADMIN_TOKEN", "VARNEL_SERVER_CLIENT_TOKEN", "VARNEL_SERVER_SIGNING_KEY")
SHUTDOWN_DEADLINE = 20  # seconds the server gives running requests after SIGTERM
NOBODY = 65534

# Every file of the package with its mode; directories are all drwxr-xr-x.
CONTENTS = {
    "usr/bin/varnel-server": "-rwxr-xr-x",
    UNIT: "-rw-r--r--",
    SETTINGS: "-rw-------",
    "usr/share/man/man8/varnel-server.8.gz": "-rw-r--r--",
    "usr/share/doc/varnel-server/changelog.gz": "-rw-r--r--",
    "usr/share/doc/varnel-server/copyright": "-rw-r--r--",
    "usr/share/doc/varnel-server/examples/tls.conf": "-rw-r--r--",
    "usr/share/doc/varnel-server/examples/low-port.conf": "-rw-r--r--",
    "usr/share/doc/varnel-server/examples/manifest-key.conf": "-rw-r--r--",
    "usr/share/lintian/overrides/varnel-server": "-rw-r--r--",
}


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)


def parse_unit(text):
    """The unit's settings as {(section, key): [values]}, in file order."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key), []).append(value)
    return settings


def parse_settings(text):
    """The settings file's variables. The file holds only comments, blank
    lines and NAME=value lines, which systemd reads as these plain pairs."""
    variables = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        match = re.fullmatch(r"([A-Z_]+)=([^\s\"'\\]*)", line)
        if not match:
            raise AssertionError(f"line {number} is not a plain NAME=value: {line!r}")
        variables[match[1]] = match[2]
    return variables


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url):
    # No proxy from the environment: the server is on loopback.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=5) as response:
        return response.status, response.read()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="varnel-package-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        os.chmod(cls.tmp, 0o755)  # the unpacked program runs as another user
        out = os.path.join(cls.tmp, "out")
        packed = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                      "-B", out])
        if packed.returncode != 0:
            raise AssertionError("cpack failed:\n" + packed.stdout + packed.stderr)
        cls.version = run([PROGRAM, "-version"]).stdout.strip()
        cls.deb = os.path.join(out, f"varnel-server_{cls.version}_amd64.deb")
        cls.root = os.path.join(cls.tmp, "root")
        cls.control = os.path.join(cls.tmp, "control")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)
        with open(os.path.join(cls.root, UNIT)) as f:
            cls.unit = parse_unit(f.read())
        with open(os.path.join(cls.root, SETTINGS)) as f:
            cls.settings = parse_settings(f.read())

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "varnel-server")
        self.assertEqual(self.field("Version"), self.version)
        self.assertEqual(self.field("Architecture"), "amd64")
        self.assertRegex(self.field("Maintainer"), r"^\S.* <\S+@\S+>$")
        self.assertEqual(self.field("Section"), "admin")
        # The libraries come from the program's own links.
        depends = self.field("Depends")
        for library in ("libc6", "libssl3", "libzip4", "libnghttp2-14", "libboost-json1.81.0"):
            self.assertIn(library, depends)
        self.assertTrue(self.field("Description"))
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/" + SETTINGS])
        changelog = run(["dpkg-parsechangelog", "-l", os.path.join(SOURCE, "packaging/changelog"),
                         "-S", "Version"]).stdout.strip()
        self.assertEqual(changelog, self.version)

    def test_contents(self):
        files = {}
        for line in run(["dpkg-deb", "-c", self.deb]).stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
            self.assertEqual(owner, "root/root", path)
            path = path.removeprefix("./")
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", path)
            else:
                files[path] = mode
        self.assertEqual(files, CONTENTS)

    def test_man_page_lists_every_option(self):
        with gzip.open(os.path.join(self.root, "usr/share/man/man8/varnel-server.8.gz"), "rt") as f:
            page = f.read()
        self.assertIn(f'"varnel-server {self.version}"', page)
        options = "\n" + page.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
        usage = run([PROGRAM, "-h"]).stderr
        names = re.findall(r"(?m)^  -([a-z-]+)", usage)
        self.assertIn("signing-key", names)
        for name in names:
            self.assertIn("\n.TP\n\\fB\\-" + name.replace("-", "\\-") + "\\fR", options)

    def test_lintian_reports_no_error_or_warning(self):
        checked = run(["lintian", "--fail-on", "error,warning", self.deb])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_unit_and_drop_ins_verify(self):
        # The unit beside the example drop-ins, run from the unpacked tree;
        # the man page of Documentation= is looked up there too.
        units = os.path.join(self.tmp, "units")
        drop_ins = os.path.join(units, "varnel-server.service.d")
        os.makedirs(drop_ins)
        with open(os.path.join(self.root, UNIT)) as f:
            text = f.read().replace("ExecStart=/usr/bin/", f"ExecStart={self.root}/usr/bin/")
        with open(os.path.join(units, "varnel-server.service"), "w") as f:
            f.write(text)
        examples = os.path.join(self.root, "usr/share/doc/varnel-server/examples")
        for name in os.listdir(examples):
            shutil.copy(os.path.join(examples, name), drop_ins)
        env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"))
        verified = run(["systemd-analyze", "verify", os.path.join(units, "varnel-server.service")],
                       env=env)
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))

    def test_security_exposure_is_ok(self):
        assessed = run(["systemd-analyze", "security", "--offline=true", f"--root={self.root}",
                        "varnel-server.service"])
        self.assertEqual(assessed.returncode, 0, assessed.stderr)
        level = re.search(r"Overall exposure level for varnel-server.service: ([0-9.]+) (\w+)",
                          assessed.stdout)
        self.assertIsNotNone(level, assessed.stdout)
        self.assertLess(float(level[1]), 2.0, assessed.stdout)
        self.assertEqual(level[2], "OK")

    def test_unit_matches_program_and_files(self):
        exec_start = shlex.split(self.unit[("Service", "ExecStart")][0])
        data_dir = "/var/lib/" + self.unit[("Service", "StateDirectory")][0]
        self.assertEqual(exec_start, ["/usr/bin/varnel-server", "-data", data_dir])
        self.assertEqual(self.unit[("Service", "EnvironmentFile")], ["/" + SETTINGS])
        stop = self.unit[("Service", "TimeoutStopSec")][0]
        self.assertGreater(int(stop.removesuffix("s")), SHUTDOWN_DEADLINE)
        # The settings file names every variable the program reads, but the
        # data directory, which the command line gives.
        self.assertEqual(set(self.settings),
                         {*SECRETS, "VARNEL_SERVER_LISTEN", "VARNEL_SERVER_LOGIN_LIMIT"})
        self.assertTrue(all(self.settings[name] == "" for name in SECRETS))

    def dpkg(self, root, *args):
        """dpkg on a temporary root holding only its own database. The
        maintainer scripts run outside a chroot with DPKG_ROOT set; the
        libraries the package depends on are not in that root."""
        done = run(["dpkg", f"--root={root}", "--log=/dev/null", "--force-script-chrootless",
                    "--force-depends", *(["--force-not-root"] if os.geteuid() else []), *args])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def test_install_leaves_service_disabled_until_secrets_are_set(self):
        root = os.path.join(self.tmp, "installed")
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            os.makedirs(os.path.join(root, folder))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        notice = "varnel-server: the service stays disabled until its secrets are set."
        enabled = os.path.join(root, "etc/systemd/system/multi-user.target.wants")
        settings = os.path.join(root, SETTINGS)

        self.assertIn(notice, self.dpkg(root, "--install", self.deb))
        self.assertFalse(os.path.exists(enabled))
        self.assertEqual(os.stat(settings).st_mode & 0o777, 0o600)

        # The administrator's secrets survive a reinstall, which then has
        # nothing to say and still enables nothing.
        with open(settings) as f:
            text = f.read()
        for name in SECRETS:
            text = text.replace(f"\n{name}=\n", f"\n{name}={os.urandom(32).hex()}\n")
        with open(settings, "w") as f:
            f.write(text)
        self.assertNotIn(notice, self.dpkg(root, "--install", self.deb))
        self.assertFalse(os.path.exists(enabled))
        with open(settings) as f:
            self.assertEqual(f.read(), text)

        self.dpkg(root, "--remove", "varnel-server")
        self.assertFalse(os.path.exists(os.path.join(root, "usr/bin/varnel-server")))
        self.assertTrue(os.path.exists(settings))
        self.dpkg(root, "--purge", "varnel-server")
        self.assertFalse(os.path.exists(settings))

    def start(self, settings):
        """Starts the unpacked program as the unit would, with the settings
        file's variables and a temporary state directory and /var/tmp."""
        state = tempfile.mkdtemp(dir=self.tmp, prefix="state-")
        var_tmp = tempfile.mkdtemp(dir=self.tmp, prefix="var-tmp-")
        argv = shlex.split(self.unit[("Service", "ExecStart")][0])
        argv = [self.root + argv[0]] + [state if a.startswith("/var/lib/") else a for a in argv[1:]]
        env = {"PATH": "/usr/bin:/bin"}
        for assignment in self.unit[("Service", "Environment")]:
            name, _, value = assignment.partition("=")
            env[name] = var_tmp if value == "/var/tmp" else value
        env.update(settings)
        if os.geteuid() == 0:
            # As the dynamic user would: no privileges, and only the state
            # directory and the private /var/tmp writable.
            for folder in (state, var_tmp):
                os.chown(folder, NOBODY, NOBODY)
            argv = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + argv
        log = open(os.path.join(state + ".log"), "w+")
        self.addCleanup(log.close)
        process = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                                   umask=int(self.unit[("Service", "UMask")][0], 8))
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process, state, log

    def test_refuses_to_start_without_secrets(self):
        process, state, log = self.start(self.settings)
        self.assertEqual(process.wait(timeout=10), 1)
        log.seek(0)
        self.assertRegex(log.read(), r"(?m)^varnel-server [0-9/]{10} [0-9:]{8} "
                         r"admin token, client token and signing key are required$")

    def test_serves_and_stops_on_sigterm(self):
        port = free_port()
        settings = dict(self.settings, VARNEL_SERVER_LISTEN=f"127.0.0.1:{port}")
        settings.update({name: os.urandom(32).hex() for name in SECRETS})
        process, state, log = self.start(settings)
        deadline = time.monotonic() + 10
        while True:
            try:
                status, body = get(f"http://127.0.0.1:{port}/healthz")
                break
            except (urllib.error.URLError, ConnectionError):
                self.assertIsNone(process.poll(), "the server ended")
                self.assertLess(time.monotonic(), deadline, "no answer from /healthz")
                time.sleep(0.05)
        self.assertEqual((status, json.loads(body)), (200, {"status": "ok",
                                                            "version": self.version}))
        self.assertTrue(os.path.isfile(os.path.join(state, "catalog.json")))
        started = time.monotonic()
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=SHUTDOWN_DEADLINE + 5), 0)
        self.assertLess(time.monotonic() - started, SHUTDOWN_DEADLINE)
        log.seek(0)
        self.assertIn(f"version={self.version} listen=127.0.0.1:{port} data={state}", log.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
