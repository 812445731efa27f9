"""A PostgreSQL 15 cluster of the tests' own, for the whole-program tests.

initdb and pg_ctl from Debian's postgresql-15 on a fresh folder below /tmp,
reachable only through a Unix socket in that folder. When the tests run as
root, every PostgreSQL program runs as user nobody, who owns the folder. A
watchdog process stops the cluster and removes the folder should the test die
without doing so.

    with PgCluster() as cluster:
        url = cluster.create_database()   # postgresql://varnel@/t_1?host=...
        ...
        cluster.restart()                 # or stop() ... start()
"""
import os
import pwd
import shutil
import subprocess
import tempfile

BIN = "/usr/lib/postgresql/15/bin"

SETTINGS = """
listen_addresses = ''
unix_socket_directories = '{socket_dir}'
fsync = off
full_page_writes = off
shared_buffers = 32MB
"""

WATCHDOG = ('p=$1; r=$2; shift 2; while kill -0 "$p" 2>/dev/null; do sleep 1; done; '
            '"$@" >/dev/null 2>&1; rm -rf "$r"')


class PgCluster:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="varnel-pg-", dir="/tmp")
        self.data = os.path.join(self.folder, "data")
        self.running = False
        self._databases = 0
        self._owner = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.folder, nobody.pw_uid, nobody.pw_gid)
            self._owner = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                           "--clear-groups"]
        self._watchdog = subprocess.Popen(
            ["/bin/sh", "-c", WATCHDOG, "pg-watchdog", str(os.getpid()), self.folder]
            + self._as_owner("pg_ctl", "stop", "-m", "immediate", "-D", self.data),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        try:
            self._run("initdb", "-D", self.data, "-A", "trust", "-U", "varnel", "-E", "UTF8",
                      "--no-locale", "--no-sync")
            with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
                conf.write(SETTINGS.format(socket_dir=self.folder))
            self.start()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _as_owner(self, program, *args):
        return ["env", "-C", self.folder] + self._owner + [os.path.join(BIN, program), *args]

    def _run(self, program, *args):
        """Runs a PostgreSQL program to its end (at most two minutes)."""
        done = subprocess.run(self._as_owner(program, *args), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120,
                              env={**os.environ, "LC_ALL": "C"})
        if done.returncode != 0:
            log = ""
            try:
                with open(os.path.join(self.folder, "postgres.log")) as f:
                    log = f.read()[-4000:]
            except OSError:
                pass
            raise RuntimeError(f"PostgreSQL {program} failed: {done.stdout}"
                               f"{done.stderr}\nserver log:\n{log}")
        return done.stdout

    def start(self):
        if not self.running:
            self._run("pg_ctl", "start", "-w", "-t", "60", "-D", self.data, "-l",
                      os.path.join(self.folder, "postgres.log"))
            self.running = True

    def stop(self):
        if self.running:
            self.running = False
            self._run("pg_ctl", "stop", "-m", "fast", "-w", "-t", "60", "-D", self.data)

    def restart(self):
        self.stop()
        self.start()

    def url(self, dbname):
        return f"postgresql://varnel@/{dbname}?host={self.folder}"

    def create_database(self):
        """A new, empty database of its own; returns its URL."""
        self._databases += 1
        name = f"t_{self._databases}"
        self._run("psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.url("postgres"),
                  "-c", f"CREATE DATABASE {name}")
        return self.url(name)

    def sql(self, url, statement):
        """Runs statements with psql on a database's URL; returns the rows, one line
        each, fields separated by |."""
        return self._run("psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", url,
                         "-c", statement)

    def close(self):
        """Stops the cluster and removes its folder."""
        try:
            self.stop()
        except (RuntimeError, subprocess.TimeoutExpired):
            subprocess.run(self._as_owner("pg_ctl", "stop", "-m", "immediate", "-D", self.data),
                           capture_output=True, timeout=60)
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
            self._watchdog.kill()
            self._watchdog.wait()
