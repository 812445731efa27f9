/*
 * Sets up, drives and tears down a private PostgreSQL server for tests. The constructor makes the
 * folder, starts the watchdog, runs initdb, appends the settings and starts the server, in that
 * order. PostgreSQL's programs go through asOwner, which picks the user and folder, and run adds a
 * time limit and error text. running_ makes start and stop harmless to repeat. Databases are then
 * created over the socket that url() points to.
 */
#include "tests/support/pg_cluster.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "internal/base/base.hpp"
#include "internal/pg/pg.hpp"

namespace varnel::testing {

namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";

// Settings for a throwaway cluster: no TCP, the socket in the cluster's
// folder, no flushing to disk (a crash of the machine loses only a test run).
std::string settings(const std::string& socket_dir) {
  // The leading newline keeps the first setting on a line of its own whatever the file ended with.
  return "\nlisten_addresses = ''\n"
         "unix_socket_directories = '" +
         socket_dir +
         "'\n"
         "fsync = off\n"
         "full_page_writes = off\n"
         "shared_buffers = 32MB\n";
}

// The last lines of a file, for an error message.
std::string tail(const std::string& path) {
  // Cuts by bytes, so the text may begin in the middle of a line: of 5000 bytes, the last 4000 are
  // kept.
  const std::string text = readFileText(path);
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

}  // namespace

PgCluster::PgCluster() {
  std::string pattern = "/tmp/varnel-pg-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throwErrno("mkdtemp");
  root_ = pattern;
  data_ = root_ + "/data";
  // PostgreSQL refuses to run as root, so the folder must belong to the user that asOwner switches
  // to.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      throwErrno("chown " + root_ + " to nobody");
    }
  }
  // Stops the server and removes the folder once this process is gone,
  // unless the destructor did so first (and ended the watchdog).
  std::vector<std::string> watch = {"setsid",
                                    "/bin/sh",
                                    "-c",
                                    "p=$1; r=$2; shift 2; "
                                    "while kill -0 \"$p\" 2>/dev/null; do sleep 1; done; "
                                    "\"$@\" >/dev/null 2>&1; rm -rf \"$r\"",
                                    "pg-watchdog",
                                    std::to_string(::getpid()),
                                    root_};
  // The shell takes the pid as $1 and the folder as $2; after "shift 2" these appended words are
  // the whole of "$@", the stop command.
  for (std::string& arg : asOwner({kBin + "pg_ctl", "stop", "-m", "immediate", "-D", data_})) {
    watch.push_back(std::move(arg));
  }
  // Started before initdb so that the death of the test program during set-up is covered too.
  // setsid keeps it out of the terminal's session, so a Ctrl-C that ends the tests does not end
  // it.
  watchdog_ = std::make_unique<Process>(watch, std::map<std::string, std::optional<std::string>>{},
                                        "/dev/null");
  run("initdb", {kBin + "initdb", "-D", data_, "-A", "trust", "-U", "varnel", "-E", "UTF8",
                 "--no-locale", "--no-sync"});
  // PostgreSQL uses the last value given for a setting, so appending overrides initdb's defaults.
  // The temporary stream closes at the end of this statement, before the server reads the file.
  std::ofstream(data_ + "/postgresql.conf", std::ios::app) << settings(root_);
  start();
}

// Nothing may be thrown from here, so a failed stop is caught. The watchdog is a member and ends
// only after this body, so it still guards the clean-up.
PgCluster::~PgCluster() {
  try {
    stop();
  } catch (const std::exception&) {
    // The watchdog's immediate stop below is the fallback.
    (void)runCommand(asOwner({kBin + "pg_ctl", "stop", "-m", "immediate", "-D", data_}));
  }
  (void)removeAll(root_);
}

// Builds a prefix that changes folder first and then, for root, drops user, group and
// supplementary groups before argv runs.
std::vector<std::string> PgCluster::asOwner(std::vector<std::string> argv) const {
  // The programs start in the cluster's folder, which its owner may enter.
  std::vector<std::string> out = {"env", "-C", root_};
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    out.insert(out.end(), {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                           "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void PgCluster::run(const std::string& what, std::vector<std::string> argv) {
  const std::string output = root_ + "/command.log";
  // The log is truncated for each command, so an error quotes only the one that failed. LC_ALL=C
  // keeps its messages untranslated.
  Process child(asOwner(std::move(argv)), {{"LC_ALL", "C"}}, output);
  const std::optional<int> status = child.wait(120s);
  // An empty status (timeout) also differs from 0 and throws; child's destructor then kills the
  // program.
  if (status != 0) {
    throw std::runtime_error("PostgreSQL " + what + " failed: " + readFileText(output) +
                             "\nserver log:\n" + tail(root_ + "/postgres.log"));
  }
}

void PgCluster::start() {
  if (running_) return;
  run("start",
      {kBin + "pg_ctl", "start", "-w", "-t", "60", "-D", data_, "-l", root_ + "/postgres.log"});
  // Set only after pg_ctl -w has reported success, so a start that threw can be tried again.
  running_ = true;
}

void PgCluster::stop() {
  if (!running_) return;
  running_ = false;
  run("stop", {kBin + "pg_ctl", "stop", "-m", "fast", "-w", "-t", "60", "-D", data_});
}

std::string PgCluster::url(std::string_view dbname) const {
  return "postgresql://varnel@/" + std::string(dbname) + "?host=" + root_;
}

PgCluster::Database PgCluster::createDatabase() {
  Database db{.name = "t_" + std::to_string(++next_database_)};
  db.url = url(db.name);
  // CREATE DATABASE needs a connection to an existing database, and initdb always makes
  // "postgres". The server must be running.
  auto conn = pg::Connection::Open(url("postgres"));
  if (!conn) throw std::runtime_error(conn.error().message());
  if (auto made = conn->exec("CREATE DATABASE " + db.name); !made) {
    throw std::runtime_error("create database " + db.name + ": " + made.error().message());
  }
  return db;
}

// If the constructor throws, the static stays uninitialised and the next call tries again.
PgCluster& sharedPgCluster() {
  static PgCluster cluster;
  return cluster;
}

}  // namespace varnel::testing
