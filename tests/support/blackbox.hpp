// Helpers of the black-box tests: temporary folders, child processes, a
// running varnel-server on a loopback port, an HTTP client, raw connections,
// multipart bodies and GPO-backup-shaped ZIP files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kAdminToken = "admin-secret-token";
inline constexpr std::string_view kClientToken = "client-secret-token";
inline constexpr std::string_view kSigningKey = "manifest-signing-key";

void writeFileText(const std::string& path, std::string_view text);
bool pathExists(const std::string& path);
// The names in a folder, without "." and "..".
std::vector<std::string> listDir(const std::string& path);

// A loopback port that nothing listens on at the moment of asking.
int freePort();

// The server program's path.
std::string serverBinary();

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (name without regard to case), "" if absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

struct Call {
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
};

// One request over a fresh connection; base is "http://127.0.0.1:port". A
// ca_file makes https verify against that certificate.
Response send(const std::string& base, const Call& call, const std::string& ca_file = "");

// A running varnel-server with a data folder and a TMPDIR of its own; its
// process output() is the log on standard output.
class Server {
 public:
  struct Options {
    std::vector<std::string> args;  // extra options
    std::map<std::string, std::optional<std::string>> env;
    std::string scheme = "http";
    std::string ca_file;  // for https
    std::string catalog;  // written to catalog.json before the start when not empty
    // Put before the program on its command line (a shell that sets limits
    // and runs "$@", say).
    std::vector<std::string> launcher;
  };
  explicit Server(Options options);
  Server() : Server(Options{}) {}

  const std::string& base() const { return base_; }
  int port() const { return port_; }
  std::string dataDir() const { return dir_.file("data"); }
  std::string tmpDir() const { return dir_.file("tmp"); }
  Process& process() { return *process_; }
  // What the process wrote to standard error (the HTTP layer's own messages).
  std::string errors() const;

  Response send(const Call& call) const;
  Response get(const std::string& path, std::vector<std::string> headers = {}) const;
  // With the admin or client bearer token.
  Response admin(Call call) const;
  Response client(Call call) const;

 private:
  Options options_;
  TempDir dir_;
  int port_ = 0;
  std::string base_;
  std::unique_ptr<Process> process_;
};

std::string bearer(std::string_view token);
// The API's error body for message.
std::string errorBody(std::string_view message);

// A plain TCP connection for what a client library would not do: stop in the
// middle of a body, or watch the server close the connection.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool sendAll(std::string_view data);
  // Reads until the server closes the connection or timeout passes; closed()
  // tells which.
  std::string readUntilClosed(std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }
  void close();

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// multipart/form-data bodies.
inline constexpr std::string_view kBoundary = "varnel-test-boundary-7f3a";
std::string formContentType();
struct FormPart {
  std::string name;
  std::string content;
  std::string filename;  // "" for a plain field
};
std::string formBody(const std::vector<FormPart>& parts);

// ZIP archives written with python3's zipfile.
using ZipEntries = std::vector<std::pair<std::string, std::string>>;
void writeZip(const std::string& path, const ZipEntries& entries, bool deflate = true);
// A backup description and one policy file holding payload below
// {GUID}/DomainSysvol/GPO.
ZipEntries backupEntries(std::string_view payload);
// writeZip of backupEntries into dir/name; returns the archive's bytes.
std::string makeBackup(const TempDir& dir, std::string_view name, std::string_view payload);

// An upload request of a backup with optional note and force fields.
Call uploadCall(std::string_view policy, const std::vector<FormPart>& parts);

}  // namespace varnel::testing
