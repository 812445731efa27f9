// The server program as a process: command line, start-up failures, log
// lines, TLS and the shutdown on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/base/version.hpp"
#include "tests/support/blackbox.hpp"

namespace varnel::testing {
namespace {

// Starts the real server binary as a child process and judges it from outside, by exit status,
// output files, log lines, answers on the socket and its entries under /proc. Runs that end by
// themselves go through runServer, which waits and then returns both outputs as text. Tests that
// need a live server build a Server, send requests or signals, and read its log with
// process().output(). Log patterns start with kStamp, the program name and time that open a log
// line. The shutdown tests need a request already in progress when the signal arrives, so they
// construct a SlowUpload first and send its second half afterwards.
const std::string kStamp = "varnel-server [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
// Tests copy this map and change single entries, so a case differs from a working environment in
// just the settings it is about. The help test also walks over it to look for leaked values.
const std::map<std::string, std::optional<std::string>> kSecrets = {
    {"VARNEL_SERVER_ADMIN_TOKEN", std::string(kAdminToken)},
    {"VARNEL_SERVER_CLIENT_TOKEN", std::string(kClientToken)},
    {"VARNEL_SERVER_SIGNING_KEY", std::string(kSigningKey)},
    {"VARNEL_SERVER_METRICS_TOKEN", "metrics-secret-token"},
};

// An empty status compares unequal to any number, so a check such as EXPECT_EQ(status, 0) also
// fails when there is no exit status.
struct ProgramRun {
  std::optional<int> status;
  std::string out, err;
};

// Runs the program to its end (bounded) with the given arguments.
ProgramRun runServer(const TempDir& dir, std::vector<std::string> args,
                     std::map<std::string, std::optional<std::string>> env) {
  // The program path has to be the first element; args is taken by value, so the insert leaves the
  // caller's list as it was.
  args.insert(args.begin(), serverBinary());
  Process p(args, env, dir.file("out"), dir.file("err"));
  ProgramRun run;
  // Waiting comes before the two reads, because the output files are complete only once the
  // process has ended. Runs in the same dir share these file names, so the texts are copied out
  // before the next run.
  run.status = p.wait(20s);
  run.out = readFileText(dir.file("out"));
  run.err = readFileText(dir.file("err"));
  return run;
}

// A newline at the end of the text adds no empty element: "a\nb\n" gives {"a", "b"}. That is why
// back() of the result is the last log line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A separate listener holding a loopback port.
struct HeldPort {
  // Close-on-exec keeps the server processes started by the test from inheriting this listener;
  // the port must be held by the test alone.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  HeldPort() {
    // sin_port stays zero from the braces, which asks the kernel for a free port; getsockname
    // below then reads back the one it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname takes the length as input and output, so it needs a variable that holds the size
    // of the buffer beforehand.
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket address holds the port in network byte order.
    port = ntohs(addr.sin_port);
  }
  // The port is held for as long as the object lives, so a test must keep it in scope until the
  // last run that should find the port taken.
  ~HeldPort() { ::close(fd); }
};

// The runs here end while the options are read: version and help with status 0, a bad option with
// status 2.
TEST(Program, VersionHelpAndBadOptions) {
  TempDir dir;
  const std::string data = dir.file("data");
  auto env = kSecrets;
  // An empty variable counts as unset: the usage below must still show the built-in ":8443".
  env["VARNEL_SERVER_LISTEN"] = "";
  // A value from the environment becomes the option's default, so this path has to appear in the
  // usage text, which is allowed because it is no secret.
  env["VARNEL_SERVER_TLS_CERT"] = "/etc/cert.pem";

  // The first list spells out its type so that the element type of the range can be deduced; the
  // second converts to it. The two runs cover one and two dashes, "=true", and the option before
  // and after -data, with no tokens given.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-data", data, "-version"}, {"--version=true", "-data", data}}) {
    ProgramRun run = runServer(dir, args, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(kVersion) + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(pathExists(data)) << "-version touches nothing";
  }

  // Help that was asked for is a success, yet its text goes to standard error and standard output
  // stays empty.
  ProgramRun help = runServer(dir, {"-h"}, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_TRUE(help.err.starts_with("Usage of varnel-server:\n")) << help.err;
  // The patterns that end in a line break right after the description also prove that no default
  // is printed there, which is what keeps the four secrets out although they are set in env.
  for (const std::string expected :
       {"-listen string\n    \tlisten address (default \":8443\")",
        "-data string\n    \tdata directory (default \"./data\")",
        "-admin-token string\n    \tadmin bearer token\n",
        "-client-token string\n    \tclient bearer token\n",
        "-signing-key string\n    \tmanifest HMAC signing key\n",
        "-tls-cert string\n    \tTLS certificate path (default \"/etc/cert.pem\")",
        "-tls-key string\n    \tTLS private key path\n",
        "-metrics-token string\n    \tbearer token of GET /metrics (none: no metrics)\n",
        "-max-upload int\n    \tmaximum upload size in bytes (default 536870912)",
        "-version\n    \tprint version\n"}) {
    EXPECT_NE(help.err.find(expected), std::string::npos) << expected;
  }
  // Searches for the values themselves, so a secret would be found wherever in the text it stood,
  // not just as a default.
  for (const auto& [name, secret] : kSecrets) {
    EXPECT_EQ(help.err.find(*secret), std::string::npos) << name << " shown in the usage";
  }
  // Compared under the same env, since the defaults in the usage text depend on it.
  EXPECT_EQ(runServer(dir, {"--help"}, env).err, help.err);

  // With a non-empty variable the shown default changes from ":8443" to this address.
  env["VARNEL_SERVER_LISTEN"] = "127.0.0.1:9000";
  EXPECT_NE(runServer(dir, {"-h"}, env).err.find("(default \"127.0.0.1:9000\")"),
            std::string::npos);

  // An unknown option, a value that is not a number, and an option whose value is missing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-bogus"}, {"-max-upload", "lots"}, {"-listen"}}) {
    ProgramRun bad = runServer(dir, args, env);
    EXPECT_EQ(bad.status, 2) << args[0];
    EXPECT_EQ(bad.out, "");
    // The line break in front demands that something, the message about the option, comes before
    // the usage text.
    EXPECT_NE(bad.err.find("\nUsage of varnel-server:\n"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find(kAdminToken), std::string::npos);
  }
  EXPECT_FALSE(pathExists(data));
}

// Each case must end with status 1, unlike the 2 of a bad option, and give its reason as the last
// line of standard output.
TEST(Program, StartupFailures) {
  TempDir dir;
  // Lives to the end of the test, so its port is still taken when the last case tries to listen on
  // it.
  HeldPort held;
  const std::string data = dir.file("data");
  const std::string listen = "127.0.0.1:" + std::to_string(freePort());
  writeFileText(dir.file("garbage.pem"), "not a certificate\n");
  // One empty secret is enough for the refusal; the message names all three required ones
  // whichever is missing.
  auto no_client = kSecrets;
  no_client["VARNEL_SERVER_CLIENT_TOKEN"] = "";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string last_line;  // a regular expression after the time stamp
  };
  // "-data=" is an explicit empty value and is refused, whereas leaving the option out would give
  // "./data". The two certificate cases accept any message with ".+", and the last case accepts
  // either spelling of the system's text for a taken port.
  const Case cases[] = {
      {"no client token",
       {"-data", data, "-listen", listen},
       no_client,
       "admin token, client token and signing key are required"},
      {"explicit empty data",
       {"-data=", "-listen", listen},
       kSecrets,
       "data directory is required"},
      {"key without certificate",
       {"-data", data, "-listen", listen, "-tls-key", "k.pem"},
       kSecrets,
       "both -tls-cert and -tls-key are required"},
      {"unreadable certificate",
       {"-data", data, "-listen", listen, "-tls-cert", dir.file("none.pem"), "-tls-key",
        dir.file("none.pem")},
       kSecrets,
       ".+"},
      {"invalid certificate",
       {"-data", data, "-listen", listen, "-tls-cert", dir.file("garbage.pem"), "-tls-key",
        dir.file("garbage.pem")},
       kSecrets,
       ".+"},
      {"address in use",
       {"-data", data, "-listen", "127.0.0.1:" + std::to_string(held.port)},
       kSecrets,
       ".*[Aa]ddress already in use.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = runServer(dir, c.args, c.env);
    EXPECT_EQ(run.status, 1);
    const auto out = lines(run.out);
    // Has to stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(out.empty());
    // regex_match covers the whole line, so extra text before or after the expected message fails
    // as well.
    EXPECT_TRUE(std::regex_match(out.back(), std::regex(kStamp + c.last_line))) << out.back();
    // Needed for the ".+" cases: without it an ordinary start-up line, printed last, would pass as
    // the error message.
    EXPECT_FALSE(std::regex_match(out.back(), std::regex(kStamp + "(version=|WARNING).*")));
  }
  // The store opened (and created its files) before the settings were refused.
  EXPECT_EQ(readFileText(data + "/catalog.json"),
            "{\n  \"policies\": {},\n  \"profiles\": {},\n  \"clients\": {}\n}");
}

// Sends the admin token in a body, a query, a header and, as a session, in a cookie, then checks
// the exact log lines and that none of these values is in them.
TEST(Program, LogLinesKeepSecretsOut) {
  // Port 1 differs from the port the server is really given, so the first log line shows which of
  // the two settings was used.
  Server server(Server::Options{.env = {{"VARNEL_SERVER_LISTEN", "127.0.0.1:1"}}});
  Response login = server.send(
      Call{"POST", "/ui/api/session", {}, "{\"token\":\"" + std::string(kAdminToken) + "\"}"});
  ASSERT_EQ(login.status, 200);
  // Each request's line is awaited before the next request: an I/O thread
  // writes the lines of a turn of its loop together, just after the answers,
  // so lines of two threads could otherwise swap places.
  ASSERT_TRUE(server.process().waitForOutput("path=/ui/api/session", 5s));
  // "varnel_admin_session=" is 21 characters long, so the value starts at offset 21 and runs up to
  // the first semicolon.
  const std::string cookie_value =
      login.header("Set-Cookie").substr(21, login.header("Set-Cookie").find(';') - 21);
  server.get("/healthz?token=" + std::string(kAdminToken),
             {bearer(kAdminToken), "Cookie: varnel_admin_session=" + cookie_value});
  ASSERT_TRUE(server.process().waitForOutput("path=/healthz", 5s));
  server.client(Call{"GET", "/api/v1/profiles/p/manifest", {}, {}});
  ASSERT_TRUE(server.process().waitForOutput("path=/api/v1/profiles/p/manifest", 5s));
  // %0A is a line break and %20 a space. If the path were logged fully decoded, this request would
  // start a second line, "varnel-server forged", that looks like the program's own.
  server.get("/nope%0Avarnel-server%20forged");
  ASSERT_TRUE(server.process().waitForOutput("path=/nope", 5s));

  const std::string log = server.process().output();
  const auto out = lines(log);
  // Three start-up lines and one line for each of the four requests; the indices up to out[6]
  // below rely on this.
  ASSERT_GE(out.size(), 7u) << log;
  const std::string port = std::to_string(server.port());
  // The -listen option wins over the environment.
  EXPECT_TRUE(std::regex_match(
      out[0], std::regex(kStamp + "version=0\\.2\\.2 listen=127\\.0\\.0\\.1:" + port +
                         " data=" + server.dataDir())))
      << out[0];
  EXPECT_TRUE(std::regex_match(
      out[1], std::regex(kStamp + "WARNING: TLS disabled; use only behind a TLS reverse proxy or "
                                  "in a test network")))
      << out[1];
  EXPECT_TRUE(std::regex_match(
      out[2], std::regex(kStamp + "open file limit [0-9]+( \\(raised from [0-9]+\\))?; at most "
                                  "[0-9]+ connections")))
      << out[2];
  // Accepts "0s", whole milliseconds without a leading zero such as "15ms", or seconds such as
  // "1.5s".
  const std::string request = " remote=127\\.0\\.0\\.1:[0-9]+ duration=(0s|[1-9][0-9]*ms|[0-9.]+s)";
  EXPECT_TRUE(
      std::regex_match(out[3], std::regex(kStamp + "method=POST path=/ui/api/session" + request)))
      << out[3];
  EXPECT_TRUE(std::regex_match(out[4], std::regex(kStamp + "method=GET path=/healthz" + request)))
      << out[4];
  // The space is decoded but the line break is written as %0A again, so one request stays one
  // line.
  EXPECT_TRUE(std::regex_match(
      out[6], std::regex(kStamp + "method=GET path=/nope%0Avarnel-server forged" + request)))
      << out[6];
  for (const std::string& line : out)
    EXPECT_TRUE(std::regex_search(line, std::regex("^" + kStamp)));
  for (std::string_view secret : {kAdminToken, kClientToken, kSigningKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // Looks for the first 40 characters only, so a cookie value that was logged but cut short after
  // them would be found too.
  EXPECT_EQ(log.find(cookie_value.substr(0, 40)), std::string::npos);
}

// Started with a soft limit of 64 open files under a hard one of 256: the
// soft limit is raised, and at the connection cap idle connections are closed
// to make room, so accepting never runs out of descriptors and the health
// check still answers with 300 silent connections open.
TEST(Program, OpenFileLimitIsRaisedAndIdleConnectionsMakeRoom) {
  // The soft limit is lowered first, because a hard limit below the current soft one is refused.
  // The last "sh" becomes $0, so the server's path and options arrive as "$@"; exec then replaces
  // the shell, and the server keeps its process id and limits.
  Server server(Server::Options{
      .launcher = {"/bin/sh", "-c", "ulimit -S -n 64 && ulimit -H -n 256 && exec \"$@\"", "sh"}});
  // Waits for the end of the limit line, including its line break, so that out[2] is not read half
  // written.
  ASSERT_TRUE(server.process().waitForOutput("connections\n", 5s));
  const auto out = lines(server.process().output());
  ASSERT_GE(out.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      out[2], std::regex(kStamp + "open file limit 256 \\(raised from 64\\); at most [0-9]+ "
                                  "connections")))
      << out[2];

  // The connections stay open until the vector is destroyed. There are 300 of them against at most
  // 256 descriptors, so the server cannot keep them all.
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<RawConnection>(server.port()));
  EXPECT_EQ(server.get("/healthz").status, 200);
  EXPECT_EQ(server.errors().find("accept error"), std::string::npos) << server.errors();
}

TEST(Program, ServesTLS) {
  TempDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  // The certificate is self-signed and therefore also serves as the client's CA file. The address
  // has to be in subjectAltName for the client to accept a server reached by IP, and -nodes leaves
  // the key without a passphrase.
  ASSERT_EQ(runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"}),
            0);
  Server server(Server::Options{
      .args = {"-tls-cert", cert, "-tls-key", key}, .scheme = "https", .ca_file = cert});
  Response health = server.get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, fmt::format("{{\"status\":\"ok\",\"version\":\"{}\"}}\n", kVersion));
  // 31536000 seconds are 365 days.
  EXPECT_EQ(health.header("Strict-Transport-Security"), "max-age=31536000");
  // A login over TLS gets a Secure cookie whatever a proxy header says.
  Response login = server.send(Call{"POST",
                                    "/ui/api/session",
                                    {"X-Forwarded-Proto: http"},
                                    "{\"token\":\"" + std::string(kAdminToken) + "\"}"});
  EXPECT_NE(login.header("Set-Cookie").find("; HttpOnly; Secure; SameSite=Strict"),
            std::string::npos);
  // The warning that TLS is disabled must be gone when a certificate is in use.
  EXPECT_EQ(server.process().output().find("WARNING"), std::string::npos);
  // Plain HTTP on the TLS port gets no API answer.
  EXPECT_NE(testing::send("http://127.0.0.1:" + std::to_string(server.port()),
                          Call{"GET", "/healthz", {}, {}})
                .status,
            200);
}

// Started on one CPU, the server runs one I/O thread: besides its main thread
// only the upload sweeper, the serving thread and the store's save thread.
TEST(Program, ThreadsFollowTheCPUsItMayUse) {
  cpu_set_t all;
  // The original mask is kept in all, both to choose an allowed CPU and to restore it later.
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  // CPU 0 may be outside the allowed set, for example in a container, so the lowest allowed one is
  // searched for. The loop ends because a running thread has at least one CPU in its mask.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // The child takes the mask of the thread that starts it.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // Has to be constructed between the two mask changes, or the child would inherit the full mask
  // and start more I/O threads.
  Server server;
  // Gives the test process its CPUs back; the running child keeps its own mask.
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_EQ(server.get("/healthz").status, 200);
  // /proc lists one task entry per thread: main, sweeper, serving and save thread make four. The
  // request above makes sure that the server is up before they are counted.
  EXPECT_EQ(listDir("/proc/" + std::to_string(server.process().pid()) + "/task").size(), 4u);
}

// An upload that stops halfway, so a request is running at the shutdown.
struct SlowUpload {
  RawConnection conn;
  std::string head, rest;

  SlowUpload(Server& server, const TempDir& dir, std::string_view payload = "payload")
      : conn(server.port()) {
    // The archive is built in dir, and the form body is complete before anything is sent, because
    // the header needs its full size.
    const std::string body = formBody({{"bundle", makeBackup(dir, "b.zip", payload), "b.zip"}});
    // Content-Length gives the size of the whole body although only half follows, so the server
    // goes on waiting for the rest.
    head = "POST /api/v1/admin/policies/p/versions HTTP/1.1\r\nHost: x\r\n" + bearer(kAdminToken) +
           "\r\nContent-Type: " + formContentType() +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body.substr(0, body.size() / 2);
    // Starts where head stopped, so nothing is lost with an odd size: of 1001 bytes, 500 go out
    // with head and 501 remain.
    rest = body.substr(body.size() / 2);
    EXPECT_TRUE(conn.sendAll(head));
    // The handler runs once its temporary file exists.
    for (int i = 0; i < 500 && listDir(server.tmpDir()).empty(); ++i) {
      // 500 rounds of 10 ms, so about five seconds at most.
      std::this_thread::sleep_for(10ms);
    }
    // Tells a started upload from a loop that ran out of rounds. The ASSERT macros cannot be used
    // in a constructor, so a failure here does not stop the test.
    EXPECT_FALSE(listDir(server.tmpDir()).empty());
  }
};

// Opens a new connection in each round and gives up after about five seconds; signal delivery
// takes time, so the first attempts may still be accepted.
bool refusesConnections(int port) {
  for (int i = 0; i < 500; ++i) {
    if (RawConnection(port).closed()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Shutdown, RunningRequestFinishes) {
  Server server;
  TempDir dir;
  SlowUpload upload(server, dir);
  server.process().signal(SIGTERM);
  EXPECT_TRUE(refusesConnections(server.port()));
  server.process().signal(SIGTERM);  // only the first one is taken
  // Gives the second signal time to act, so that running() below would notice a process that had
  // died of it.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.process().running());

  // Only now can the request complete; the server must still read it, answer 201 and then exit
  // with status 0.
  ASSERT_TRUE(upload.conn.sendAll(upload.rest));
  const std::string answer = upload.conn.readUntilClosed(15s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 ")) << answer;
  EXPECT_EQ(server.process().wait(15s), 0);
  // A shutdown in which all requests finished writes no "shutdown: " line; the deadline test below
  // expects one.
  EXPECT_EQ(server.process().output().find("shutdown: "), std::string::npos);
}

// Hexadecimal digits of a fixed pseudo-random sequence: text that deflate
// cannot shrink much.
std::string noise(std::size_t n) {
  std::string out(n, '0');
  // The start value must not be zero: shifts and exclusive-ors of zero stay zero, and the text
  // would be a run of '0' that deflate shrinks to almost nothing.
  std::uint32_t x = 2463534242;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // The low four bits choose the digit, so a character carries four bits of information in
    // eight.
    c = "0123456789abcdef"[x & 15];
  }
  return out;
}

TEST(Shutdown, DeadlineDropsASlowRequest) {
  Server server;
  TempDir dir;
  // 1 << 20 digits at four bits each cannot be packed much below 512 KiB, so at least about 256
  // KiB remain after the first half. At 1 KiB per 100 ms that takes some 25 seconds, longer than
  // the 19 checked below; a smaller payload could finish in time.
  SlowUpload upload(server, dir, noise(1 << 20));
  // Taken before the signal, so the measured time covers the whole shutdown.
  const auto start = std::chrono::steady_clock::now();
  server.process().signal(SIGINT);
  // The rest of the body trickles in at 10 KiB/s, slow enough to outlast the
  // deadline, fast enough for the minimum body rate.
  std::atomic<bool> stop{false};
  // Sends from a thread of its own because the test itself blocks in wait(). It uses upload and
  // stop by reference, so it must be joined before they go out of scope.
  std::thread trickle([&] {
    for (std::size_t sent = 0; sent < upload.rest.size() && !stop; sent += 1024) {
      // A failed send means that the server has dropped the connection, which ends the loop.
      // substr shortens the last piece to what is left.
      if (!upload.conn.sendAll(std::string_view(upload.rest).substr(sent, 1024))) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Dropping a request at the deadline still counts as a regular exit.
  EXPECT_EQ(server.process().wait(40s), 0);
  // Set before join(), which would otherwise wait until the thread had sent the rest or met an
  // error.
  stop = true;
  trickle.join();
  // Shows that the server kept waiting for the upload and did not drop it as soon as the signal
  // came.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19s);
  const std::string log = server.process().output();
  EXPECT_TRUE(std::regex_search(log, std::regex("\n" + kStamp + "shutdown: [^\n]+\n"))) << log;
  // Reads whatever is still buffered before the connection is checked for its end.
  upload.conn.readUntilClosed(5s);
  EXPECT_TRUE(upload.conn.closed());
  EXPECT_TRUE(listDir(server.tmpDir()).empty()) << "the dropped upload's temporary file";
}

}  // namespace
}  // namespace varnel::testing
