/*
 * Runs the server as a child process and talks to it from outside, over HTTP through libcurl or
 * over raw loopback sockets. The Server constructor prepares directories, picks a port, starts the
 * process and waits until a connection succeeds. Afterwards get, admin and client go through
 * Server::send into the free send function, which opens a new curl handle for each call. A failed
 * exchange shows as status 0, while a server that does not start throws. The remaining helpers
 * build multipart bodies and zip files for upload requests.
 */
#include "tests/support/blackbox.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace varnel::testing {

namespace fs = std::filesystem;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool canConnect(int port) {
  RawConnection probe(port);
  return !probe.closed();
}

// Used as a local static in send, so curl's global setup runs once, before the first handle
// exists.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
};

// libcurl aborts the transfer if a callback returns anything but the byte count it was given; the
// same holds for collectHeader.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl passes one complete header line per call, including the status line and the final blank
// line, which has no colon and is dropped. "ETag: x" followed by CRLF is stored as the pair "ETag"
// and "x".
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* out) {
  auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new response (after 100 Continue)
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

}  // namespace

void writeFileText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throwErrno("write " + path);
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code passed in, a directory that can't be opened gives an empty list instead of
  // an exception. The order of entries is unspecified.
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still zero here, so the kernel picks an unused one and getsockname reads it back.
  // Nothing holds it once the socket is closed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throwErrno("bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string serverBinary() {
  const char* bin = std::getenv("VARNEL_BIN");
  return std::string(bin != nullptr ? bin : "build/bin") + "/varnel-server";
}

// Returns the first match. A missing header and one with an empty value both give an empty string;
// has tells them apart.
std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

bool Response::has(std::string_view name) const { return !all(name).empty(); }

std::vector<std::string> Response::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) out.push_back(v);
  }
  return out;
}

Response send(const std::string& base, const Call& call, const std::string& ca_file) {
  static CurlGlobal global;
  CURL* curl = curl_easy_init();
  Response response;
  const std::string url = base + call.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Stops curl from collapsing "/../" and "/./", so the server sees the path just as the test
  // wrote it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  // Setting only the method name to HEAD would leave curl waiting for the body that Content-Length
  // announces.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.body) {
    // curl keeps this pointer without copying, so the body must outlive the transfer. The explicit
    // size lets it contain zero bytes, as zip uploads do.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  curl_slist* headers = nullptr;
  for (const std::string& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle refers to this list during the transfer, so it is freed only after
  // curl_easy_perform.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;  // status 0 when the exchange failed
}

Server::Server(Options options) : options_(std::move(options)) {
  fs::create_directory(tmpDir());
  if (!options_.catalog.empty()) {
    fs::create_directory(dataDir());
    writeFileText(dataDir() + "/catalog.json", options_.catalog);
  }
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = freePort();
    // The launcher's words come first, so a non-empty launcher is the program that runs and gets
    // the server's command line as its arguments.
    std::vector<std::string> argv = options_.launcher;
    argv.insert(argv.end(), {serverBinary(), "-listen", "127.0.0.1:" + std::to_string(port_),
                             "-data", dataDir()});
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    std::map<std::string, std::optional<std::string>> env = {
        {"TMPDIR", tmpDir()},
        {"VARNEL_SERVER_ADMIN_TOKEN", std::string(kAdminToken)},
        {"VARNEL_SERVER_CLIENT_TOKEN", std::string(kClientToken)},
        {"VARNEL_SERVER_SIGNING_KEY", std::string(kSigningKey)},
    };
    // Applied last, so a test can replace any of the defaults above.
    for (const auto& [name, value] : options_.env) env[name] = value;
    // The HTTP layer's own messages go to standard error, apart from the log.
    process_ =
        std::make_unique<Process>(argv, env, dir_.file("server.log"), dir_.file("server.err"));
    bool ready = false;
    // Allows about ten seconds per attempt (1000 waits of 10 ms), but stops early if the process
    // exits.
    for (int i = 0; i < 1000 && !ready && process_->running(); ++i) {
      ready = canConnect(port_);
      if (!ready) std::this_thread::sleep_for(10ms);
    }
    // Another process may have taken the port in between: try another one.
    if (!ready) process_.reset();
  }
  if (!process_) throw std::runtime_error("varnel-server did not start");
  base_ = options_.scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::string Server::errors() const { return readFileText(dir_.file("server.err")); }

Response Server::send(const Call& call) const {
  // The qualifier is needed: a plain send would find the member function and hide the free one.
  return testing::send(base_, call, options_.ca_file);
}

Response Server::get(const std::string& path, std::vector<std::string> headers) const {
  return send(Call{"GET", path, std::move(headers), std::nullopt});
}

std::string bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token); }

std::string errorBody(std::string_view message) {
  return boost::json::serialize(boost::json::object{{"error", message}}) + "\n";
}

// The call is taken by value, so the token is added to a copy and the caller's headers stay
// unchanged.
Response Server::admin(Call call) const {
  call.headers.push_back(bearer(kAdminToken));
  return send(call);
}

Response Server::client(Call call) const {
  call.headers.push_back(bearer(kClientToken));
  return send(call);
}

// A refused connection does not throw. It sets closed_, which canConnect relies on while the
// server is starting, and which makes readUntilClosed return at once.
RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) closed_ = true;
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::sendAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. A send may accept only part of the data, so the loop continues
    // with the rest.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns what arrived before the peer closed, an error occurred or time ran out; on a timeout
// closed_ stays false. The deadline is fixed at the start, so a slow trickle of data can't extend
// it.
std::string RawConnection::readUntilClosed(std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative value from reaching poll, which would then wait forever.
    if (left <= 0ms) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
    } else {
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return out;
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor call close again after an explicit close without touching a descriptor
  // number that may have been reused.
  fd_ = -1;
}

std::string formContentType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

// A part with a filename is sent as a zip file, one without as a plain field. An empty list yields
// just the closing delimiter.
std::string formBody(const std::vector<FormPart>& parts) {
  std::string body;
  for (const FormPart& part : parts) {
    body += "--" + std::string(kBoundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.filename.empty()) {
      body += "; filename=\"" + part.filename + "\"\r\nContent-Type: application/zip";
    }
    body += "\r\n\r\n" + part.content + "\r\n";
  }
  body += "--" + std::string(kBoundary) + "--\r\n";
  return body;
}

// Writes each entry's content to a numbered staging file, so entry names may contain slashes, then
// passes name and source pairs to Python. Entries a and b arrive as a, 0, b, 1 (the numbers with
// their staging path) from sys.argv[3] on, where one slice takes the names and the other the
// sources.
void writeZip(const std::string& path, const ZipEntries& entries, bool deflate) {
  TempDir staging;
  std::vector<std::string> argv = {
      "/usr/bin/python3", "-c",
      "import sys, zipfile\n"
      "method = zipfile.ZIP_DEFLATED if sys.argv[2] == 'deflate' else zipfile.ZIP_STORED\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', method) as z:\n"
      "    for name, src in zip(sys.argv[3::2], sys.argv[4::2]):\n"
      "        z.write(src, name)\n",
      path, deflate ? "deflate" : "store"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string src = staging.file(std::to_string(i));
    writeFileText(src, entries[i].second);
    argv.push_back(entries[i].first);
    argv.push_back(src);
  }
  if (runCommand(argv) != 0) throw std::runtime_error("python3 zipfile failed for " + path);
}

ZipEntries backupEntries(std::string_view payload) {
  const std::string root = "{6AC1786C-016F-11D2-945F-00C04FB984F9}";
  return {
      {root + "/Backup.xml", "<GroupPolicyBackupScheme/>"},
      {root + "/DomainSysvol/GPO/Machine/registry.pol", std::string(payload)},
  };
}

// Leaves the zip in dir under the given name and returns its bytes, ready to be a part's content.
std::string makeBackup(const TempDir& dir, std::string_view name, std::string_view payload) {
  const std::string path = dir.file(name);
  writeZip(path, backupEntries(payload));
  return readFileText(path);
}

// The header and the body both take their boundary from kBoundary; they must agree for the parts
// to be found.
Call uploadCall(std::string_view policy, const std::vector<FormPart>& parts) {
  return Call{"POST",
              "/api/v1/admin/policies/" + std::string(policy) + "/versions",
              {"Content-Type: " + formContentType()},
              formBody(parts)};
}

}  // namespace varnel::testing
