// A PostgreSQL 15 cluster of the tests' own: initdb and pg_ctl from Debian's
// postgresql-15 on a fresh folder below /tmp, reachable only through a Unix
// socket in that folder. When the tests run as root, every PostgreSQL program
// runs as user nobody, who owns the folder. A watchdog process stops the
// cluster and removes the folder should the test program die without doing so.
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"

namespace varnel::testing {

class PgCluster {
 public:
  // Creates and starts the cluster; throws std::runtime_error (with the
  // server's log) when that fails.
  PgCluster();
  // Stops the cluster (pg_ctl stop -m fast) and removes its folder.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  struct Database {
    std::string name;
    std::string url;  // postgresql://varnel@/<name>?host=<socket folder>
  };
  // A new, empty database of its own for one test.
  Database createDatabase();
  // The connection URL of a database of this cluster.
  std::string url(std::string_view dbname) const;
  // The folder of the socket (and of everything else of the cluster).
  const std::string& folder() const { return root_; }

  // Stops the server, and starts it again on the same folder: databases and
  // their contents stay; connections made before the stop are broken.
  void stop();
  void start();
  void restart() {
    stop();
    start();
  }
  bool running() const { return running_; }

 private:
  // Runs a PostgreSQL program (as nobody when root) to its end within a
  // bounded time; throws with its output when it fails.
  void run(const std::string& what, std::vector<std::string> argv);
  std::vector<std::string> asOwner(std::vector<std::string> argv) const;

  std::string root_;
  std::string data_;
  bool running_ = false;
  int next_database_ = 0;
  std::unique_ptr<Process> watchdog_;
};

// The test program's one cluster, started on first use and stopped when the
// program ends.
PgCluster& sharedPgCluster();

}  // namespace varnel::testing
