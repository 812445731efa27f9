// varnelctl against a fake admin API that records each request.
#include "tests/varnelctl/ctl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "internal/base/version.hpp"

namespace varnel::testing {
namespace {

// Runs varnelctl as a separate process and compares its exit status, standard output, standard
// error and the HTTP request it sends with exact expected values. Most tests are tables: each row
// is run through runCtl and checked against what the fake API recorded. The Varnelctl fixture
// holds the fake, adds the connection options and offers two shared checks, one for commands that
// succeed and one for commands refused before anything is sent. The fake's answer and its request
// list live as long as one test, so an answer must be set before the run it serves, and request
// counts add up over a table.
const std::string kUsage =
    "Usage:\n"
    "  varnelctl upload -server https://host:8443 -token TOKEN -policy NAME -file BACKUP.zip "
    "[-note TEXT] [-force]\n"
    "  varnelctl profile-set -server URL -token TOKEN -name PROFILE -policy NAME@latest "
    "[-policy NAME@VERSION]\n"
    "  varnelctl policies|profiles|clients -server URL -token TOKEN\n"
    "  varnelctl version\n";

// Option lists are in alphabetical order, so this entry goes into the middle of each expected
// text: before "server" for the listings, between "force" and "note" for upload.
const std::string kCommonOptions =
    "  -insecure-skip-verify\n"
    "    \tskip TLS certificate validation (test only)\n";

// The option list of a set; server_default is the -server entry's default.
std::string listUsage(const std::string& server_default = "") {
  // The default follows "server base URL" on the same line, so a non-empty server_default has to
  // begin with a blank. The -token entry shows no default in any case.
  return "Usage of list:\n" + kCommonOptions + "  -server string\n    \tserver base URL" +
         server_default + "\n  -token string\n    \tadmin bearer token\n";
}

// GoogleTest builds a new fixture for each test, so every test gets its own fake with an empty
// request list.
class Varnelctl : public ::testing::Test {
 protected:
  // The common options for the fake API over plain HTTP.
  std::vector<std::string> to(std::vector<std::string> args, std::string_view token = "tok") {
    // The options go in directly after the command word, because the word must come first and
    // option parsing stops at the first non-option. {"upload", "-file", f} becomes upload,
    // -server, URL, -token, tok, -insecure-skip-verify, -file, f. args must hold at least the
    // command word.
    args.insert(args.begin() + 1,
                {"-server", api.url(), "-token", std::string(token), "-insecure-skip-verify"});
    return args;
  }

  // Runs a command against the fake that succeeds with out on standard
  // output; returns the one request it sent, checked for the bearer token.
  Recorded succeeds(std::vector<std::string> args, const std::string& out) {
    // Counted before the run because the list also holds the requests of earlier table rows;
    // exactly one more may follow.
    const std::size_t before = api.requests().size();
    CtlRun run = runCtl(to(std::move(args)));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, out);
    std::vector<Recorded> requests = api.requests();
    EXPECT_EQ(requests.size(), before + 1);
    // EXPECT checks don't stop the function, and back() on an empty vector is undefined. The empty
    // Recorded lets the caller go on and fail in its own checks.
    if (requests.empty()) return Recorded{};
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer tok");
    return requests.back();
  }

  // Commands that fail with exit status 1 and err on standard error, before
  // anything is sent.
  struct Refusal {
    // The full argument list, command word included. Rows that need the fake's address and token
    // wrap it in to().
    std::vector<std::string> args;
    std::string err;
  };
  // Looks at the request list once, after all rows. As the list covers the whole test, this can't
  // follow a command that did send something, but it can be called several times in a row.
  void expectRefusals(const std::vector<Refusal>& cases,
                      const std::map<std::string, std::optional<std::string>>& env = {}) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      CtlRun run = runCtl(c.args, env);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_TRUE(api.requests().empty());
  }

  FakeApi api;
};

// A missing or unknown command word gives status 2 and the usage text on standard error, unlike
// the status 1 of later failures. The word is matched by case ("Policies" is unknown) and must
// come before the options. The version command ignores whatever follows it.
TEST_F(Varnelctl, CommandWordAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 2, "", kUsage},
      {{"Policies"}, 2, "", kUsage},
      {{"-server", "x", "policies"}, 2, "", kUsage},
      {{"version"}, 0, std::string(kVersion) + "\n", ""},
      {{"version", "-x", "--server", "y"}, 0, std::string(kVersion) + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CtlRun run = runCtl(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(Varnelctl, ServerAddressTokenAndEnvironment) {
  api.answer(200, "[]\n");
  const std::string port = api.url().substr(api.url().rfind(':'));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;   // standard error; empty on success
    std::string path;  // the request's path; empty when none may be sent
    std::string authorization;
  };
  const std::map<std::string, std::optional<std::string>> from_env = {
      {"VARNEL_SERVER_URL", api.url()}, {"VARNEL_ADMIN_TOKEN", "env-token"}};
  // A row has either an error text or a request path, never both, and the checks below rely on
  // that. In the row where -server wins, the environment points to another port, so only use of
  // the option can bring a request with the "/other" prefix to the fake.
  const Case cases[] = {
      {"nothing given", {"policies"}, {}, "error: server and token are required\n", "", ""},
      {"no token",
       {"policies", "-server", api.url()},
       {},
       "error: server and token are required\n",
       "",
       ""},
      {"no scheme",
       {"policies", "-server", "127.0.0.1" + port, "-token", "t"},
       {},
       "error: server must be an absolute URL\n",
       "",
       ""},
      {"no host",
       {"policies", "-server", "https:///x", "-token", "t"},
       {},
       "error: server must be an absolute URL\n",
       "",
       ""},
      {"plain http",
       {"policies", "-server", api.url(), "-token", "t"},
       {},
       "error: server must use https (or -insecure-skip-verify for tests)\n",
       "",
       ""},
      {"plain http allowed",
       {"policies", "-server", api.url(), "-token", "t", "--insecure-skip-verify=true"},
       {},
       "",
       "/api/v1/admin/policies",
       "Bearer t"},
      {"scheme in capitals",
       {"profiles", "-server", "HTTP://127.0.0.1" + port, "--token=t", "-insecure-skip-verify"},
       {},
       "",
       "/api/v1/admin/profiles",
       "Bearer t"},
      {"trailing slashes",
       {"clients", "-server", api.url() + "///", "-token", "t", "-insecure-skip-verify"},
       {},
       "",
       "/api/v1/admin/clients",
       "Bearer t"},
      {"path prefix",
       {"policies", "-server", api.url() + "/base/", "-token", "t", "-insecure-skip-verify"},
       {},
       "",
       "/base/api/v1/admin/policies",
       "Bearer t"},
      {"parsing stops at the first non-option",
       {"policies", "extra", "-server", api.url(), "-token", "t", "-insecure-skip-verify"},
       {},
       "error: server and token are required\n",
       "",
       ""},
      {"options after a non-option are ignored",
       {"policies", "-server", api.url(), "-token", "t", "-insecure-skip-verify", "--", "-token",
        "u"},
       {},
       "",
       "/api/v1/admin/policies",
       "Bearer t"},
      {"environment defaults",
       {"clients", "-insecure-skip-verify"},
       from_env,
       "",
       "/api/v1/admin/clients",
       "Bearer env-token"},
      {"-token wins over the environment",
       {"clients", "-insecure-skip-verify", "-token", "mine"},
       from_env,
       "",
       "/api/v1/admin/clients",
       "Bearer mine"},
      {"-server wins over the environment",
       {"clients", "-insecure-skip-verify", "-server", api.url() + "/other"},
       {{"VARNEL_SERVER_URL", "http://127.0.0.1:1"}, {"VARNEL_ADMIN_TOKEN", "env-token"}},
       "",
       "/other/api/v1/admin/clients",
       "Bearer env-token"},
  };
  // The number of requests expected so far. Only rows with a path raise it, so a refused row must
  // leave the fake's count where the row before it left it.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CtlRun run = runCtl(c.args, c.env);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.err.empty() ? 0 : 1);
    const auto requests = api.requests();
    if (c.path.empty()) {
      EXPECT_EQ(requests.size(), sent);
      EXPECT_EQ(run.out, "");
      continue;
    }
    // ASSERT, because the back() calls below need a recorded request.
    ASSERT_EQ(requests.size(), ++sent);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().path, c.path);
    EXPECT_EQ(requests.back().header("Authorization"), c.authorization);
    EXPECT_EQ(requests.back().body, "");
    // The answer "[]\n" keeps its own line end and varnelctl adds another, hence two.
    EXPECT_EQ(run.out, "[]\n\n");
  }
}

TEST_F(Varnelctl, HttpsInCapitalsIsHttps) {
  // The fake speaks plain HTTP, so a TLS client fails in its handshake.
  const std::string address = "HTTPS" + api.url().substr(4);
  // Without -insecure-skip-verify a plain HTTP address is refused at once. Getting as far as the
  // "Get" error therefore shows that "HTTPS" was accepted as https.
  CtlRun run = runCtl({"policies", "-server", address, "-token", "t"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("error: Get \"https" + api.url().substr(4) +
                                  "/api/v1/admin/policies\": "))
      << run.err;
  EXPECT_TRUE(api.requests().empty());
}

// Asking for help counts as a failure with status 1, and the option list goes to standard error. A
// parse error is printed twice, before the list and again as the closing "error:" line, while a
// help request appears only at the end. Since the whole text is compared, the token from the
// environment must not show up in it.
TEST_F(Varnelctl, OptionLists) {
  const std::map<std::string, std::optional<std::string>> env = {
      {"VARNEL_SERVER_URL", "https://ctl.example:8443"}, {"VARNEL_ADMIN_TOKEN", "env-secret"}};
  // Taken from the environment: the -server entry shows the value it would use, in quotes.
  const std::string server_default = " (default \"https://ctl.example:8443\")";
  const std::string upload_usage =
      "Usage of upload:\n"
      "  -file string\n    \tGPO backup ZIP\n"
      "  -force\n    \tcreate a new version even when the semantic hash already exists\n" +
      kCommonOptions +
      "  -note string\n    \tversion note\n"
      "  -policy string\n    \tpolicy name\n"
      "  -server string\n    \tserver base URL" +
      server_default + "\n  -token string\n    \tadmin bearer token\n";
  const std::string profile_usage =
      "Usage of profile-set:\n" + kCommonOptions +
      "  -name string\n    \tprofile name\n"
      "  -policy value\n    \tordered policy reference name@latest or name@version; repeatable\n"
      "  -server string\n    \tserver base URL" +
      server_default + "\n  -token string\n    \tadmin bearer token\n";
  const std::vector<Refusal> cases = {
      {{"upload", "-h"}, upload_usage + "error: flag: help requested\n"},
      {{"profile-set", "-help"}, profile_usage + "error: flag: help requested\n"},
      {{"clients", "--help"}, listUsage(server_default) + "error: flag: help requested\n"},
      {{"policies", "-x"},
       "flag provided but not defined: -x\n" + listUsage(server_default) +
           "error: flag provided but not defined: -x\n"},
      {{"upload", "-force=maybe"},
       "invalid value \"maybe\" for flag -force: parse error\n" + upload_usage +
           "error: invalid value \"maybe\" for flag -force: parse error\n"},
      {{"profile-set", "-name"},
       "flag needs an argument: -name\n" + profile_usage +
           "error: flag needs an argument: -name\n"},
  };
  expectRefusals(cases, env);
  // Without the environment there is no default to show.
  expectRefusals({{{"profiles", "-h"}, listUsage() + "error: flag: help requested\n"}});
}

TEST_F(Varnelctl, PrintsAnswersReindented) {
  struct Case {
    std::string name;
    int status;
    std::string body, out;
  };
  const Case cases[] = {
      {"numbers, escapes and key order as received", 200,
       R"({"z":2.50,"b":[1e3,-0.0,{},[]],"c":"\u003c\"x\u00e9","a":{"e":null,"f":true}})"
       "\n",
       "{\n"
       "  \"z\": 2.50,\n"
       "  \"b\": [\n"
       "    1e3,\n"
       "    -0.0,\n"
       "    {},\n"
       "    []\n"
       "  ],\n"
       "  \"c\": \"\\u003c\\\"x\\u00e9\",\n"
       "  \"a\": {\n"
       "    \"e\": null,\n"
       "    \"f\": true\n"
       "  }\n"
       "}\n\n"},
      {"white space around the value", 201, " \r\n [ 1 , \"a b\" ,{ } ] \t\n",
       "[\n  1,\n  \"a b\",\n  {}\n] \t\n\n"},
      {"a string alone", 200, "\"x\"", "\"x\"\n"},
      {"not JSON", 200, "not json\n", "not json\n\n"},
      {"two values", 200, "{\"a\":1} {\"b\":2}", "{\"a\":1} {\"b\":2}\n"},
      {"a trailing comma", 200, "[1,]", "[1,]\n"},
      {"empty", 200, "", "\n"},
      {"no content", 204, "", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.answer(c.status, c.body);
    CtlRun run = runCtl(to({"policies"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(Varnelctl, ReadsAtMost20MiB) {
  // 20 << 20 is 20,971,520 bytes.
  constexpr std::size_t kLimit = 20 << 20;
  // A valid array that runs past the limit by at least 4096 bytes, built from elements of 19 bytes
  // each. Cut at the limit it's no longer valid JSON, so it must come out as received and not
  // re-indented.
  std::string body = "[";
  while (body.size() < kLimit + 4096) body += "\"0123456789abcdef\",";
  body += "0]\n";
  api.answer(200, body);
  CtlRun run = runCtl(to({"policies"}));
  EXPECT_EQ(run.status, 0);
  // The first kLimit bytes and the added line end. The cut brings no error: the status above is
  // still 0.
  ASSERT_EQ(run.out.size(), kLimit + 1);
  // Compared inside EXPECT_TRUE so that a failure doesn't print two strings of 20 MiB.
  EXPECT_TRUE(run.out == body.substr(0, kLimit) + "\n");
}

// Statuses outside the 2xx range end with status 1 and nothing on standard output; that includes
// 302. The body is shown without the white space around it, so "\n  broken \t\n" becomes "broken",
// and JSON in it isn't re-indented. An empty body leaves the blank after the colon.
TEST_F(Varnelctl, ErrorAnswers) {
  struct Case {
    int status;
    std::string body, err;
  };
  const Case cases[] = {
      {403, "{\"error\":\"forbidden\"}\n", "error: HTTP 403: {\"error\":\"forbidden\"}\n"},
      {401, "{\"error\":\"unauthorized\"}\n", "error: HTTP 401: {\"error\":\"unauthorized\"}\n"},
      {500, "\n  broken \t\n", "error: HTTP 500: broken\n"},
      {404, "", "error: HTTP 404: \n"},
      {302, "moved", "error: HTTP 302: moved\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    api.answer(c.status, c.body);
    CtlRun run = runCtl(to({"clients"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// Bytes that look like multipart framing, NUL bytes, every byte value, over
// several of the client's buffers.
std::string awkwardContent() {
  std::string content = "\r\n--\r\n--boundary--\r\n";
  // 7 and 256 have no common factor, so any 256 steps in a row yield every byte value once: 0, 7,
  // 14, and at i = 37 the value 3 (259 - 256). The final size, 307,207 bytes, is odd and so no
  // multiple of an even buffer size, which leaves a partly filled last buffer.
  for (int i = 0; content.size() < 300 * 1024 + 7; ++i) content += static_cast<char>(i * 7 % 256);
  return content;
}

// The boundary of a multipart Content-Type.
std::string boundaryOf(const std::optional<std::string>& content_type) {
  const std::string prefix = "multipart/form-data; boundary=";
  // An empty result stands for a missing or different Content-Type; the caller's check for 60
  // characters then fails.
  if (!content_type || !content_type->starts_with(prefix)) return "";
  return content_type->substr(prefix.size());
}

// The body is sent chunked, without a Content-Length, and must match byte for byte. The parts come
// in the order bundle, note, force.
TEST_F(Varnelctl, UploadStreamsTheMultipartBody) {
  TempDir dir;
  const std::string content = awkwardContent();
  ::mkdir(dir.file("sub").c_str(), 0700);
  // Lies in a subfolder to show that the filename sent is the last part of the path only,
  // "backup.zip".
  writeFileText(dir.file("sub/backup.zip"), content);
  api.answer(201, R"({"created":true,"version":"v1"})");
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string tail;  // the parts after the bundle, %B for the boundary
  };
  // An empty note and -force=false add no part at all, so in that row the closing boundary follows
  // the file directly. The note's angle brackets are sent as they are.
  const Case cases[] = {
      {"note and force",
       {"-note", "first <upload>", "-force"},
       "\r\n--%B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nfirst <upload>"
       "\r\n--%B\r\nContent-Disposition: form-data; name=\"force\"\r\n\r\ntrue"},
      {"empty note, no force", {"-note", "", "-force=false"}, ""},
      {"force only",
       {"-force=true"},
       "\r\n--%B\r\nContent-Disposition: form-data; name=\"force\"\r\n\r\ntrue"},
  };
  std::vector<std::string> boundaries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"upload", "-policy", "base.policy", "-file",
                                     dir.file("sub/backup.zip")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Recorded r = succeeds(args, "{\n  \"created\": true,\n  \"version\": \"v1\"\n}\n");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/admin/policies/base.policy/versions");
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.header("Content-Length"), std::nullopt);
    const std::string boundary = boundaryOf(r.header("Content-Type"));
    EXPECT_EQ(boundary.size(), 60u) << boundary;
    boundaries.push_back(boundary);
    std::string tail = c.tail;
    // Each pass replaces one %B, so the first row takes two passes. The boundary itself must not
    // contain "%B", or the loop wouldn't end.
    for (std::size_t at; (at = tail.find("%B")) != std::string::npos;) {
      tail.replace(at, 2, boundary);
    }
    // The line end before each boundary belongs to the delimiter and not to the file, so content
    // is followed directly by the tail, which brings its own "\r\n".
    const std::string expected = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"bundle\"; "
                                 "filename=\"backup.zip\"\r\nContent-Type: "
                                 "application/octet-stream\r\n\r\n" +
                                 content + tail + "\r\n--" + boundary + "--\r\n";
    // Reports only the size on failure, as the body holds some 300 KiB of binary data.
    EXPECT_TRUE(r.body == expected) << "body of " << r.body.size() << " bytes";
  }
  ASSERT_EQ(boundaries.size(), 3u);
  // Each run must choose a new boundary, even for the same file.
  EXPECT_NE(boundaries[0], boundaries[1]);
  EXPECT_EQ(api.requests().size(), 3u);
}

TEST_F(Varnelctl, UploadRefusalsBeforeAnyRequest) {
  TempDir dir;
  writeFileText(dir.file("b.zip"), "zip");
  const std::string file = dir.file("b.zip");
  // The pattern takes one leading character and up to 63 more, so 64 characters pass and 65 are
  // refused. The missing file is reported without a request, which means the file is opened before
  // anything is sent.
  const std::vector<Refusal> cases = {
      {{"upload", "-policy", "p", "-file", file}, "error: server and token are required\n"},
      {to({"upload", "-file", file}), "error: -policy and -file are required\n"},
      {to({"upload", "-policy", "p"}), "error: -policy and -file are required\n"},
      {to({"upload", "-policy", "bad name", "-file", file}),
       "error: invalid -policy \"bad name\": must match ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$ "
       "(maximum 64 characters; no spaces)\n"},
      {to({"upload", "-policy", std::string(65, 'a'), "-file", file}),
       "error: invalid -policy \"" + std::string(65, 'a') +
           "\": must match ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$ (maximum 64 characters; no spaces)\n"},
      {to({"upload", "-policy", "p", "-file", dir.file("missing.zip")}),
       "error: open " + dir.file("missing.zip") + ": no such file or directory\n"},
  };
  expectRefusals(cases);
}

TEST_F(Varnelctl, UploadFailsWhenTheFileCannotBeRead) {
  // A folder opens for reading, and its first read fails while the body is sent.
  TempDir dir;
  CtlRun run = runCtl(to({"upload", "-policy", "p", "-file", dir.path()}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The read error arrives inside the error of the POST, because the file is read while the
  // request is under way.
  EXPECT_EQ(run.err, "error: Post \"" + api.url() + "/api/v1/admin/policies/p/versions\": read " +
                         dir.path() + ": is a directory\n");
}

// Runs varnelctl with standard error on a new terminal; shown gets what the
// terminal received.
CtlRun runOnTerminal(const std::vector<std::string>& args, std::string& shown) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  // The checks are EXPECT because GoogleTest's ASSERT macros work only in functions that return
  // void.
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
  const std::string terminal = ::ptsname(master);
  // Held open so that the terminal keeps what the program wrote after it ends.
  const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  CtlRun run = runCtl(args, {}, terminal);
  char buf[4096];
  pollfd ready{master, POLLIN, 0};
  // Reads until nothing arrives for 100 ms. No end of file can be awaited, since the other side is
  // still open here; the limit of 100 rounds ends the loop in any case.
  for (int i = 0; i < 100 && ::poll(&ready, 1, 100) == 1; ++i) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<std::size_t>(n));
  }
  ::close(slave);
  ::close(master);
  return run;
}

TEST_F(Varnelctl, ErrorBodyControlsAreEscapedOnATerminalOnly) {
  // Holds an escape sequence, a bell, a line break that would start a forged "error:" line, DEL,
  // and the two bytes of a UTF-8 letter. On the terminal the control characters become visible
  // text such as \x1b and the message stays on one line, while the letter passes unchanged.
  const std::string body = "bad\x1b]0;owned\x07\r\nerror: forged \x7f\xc3\xa9";
  api.answer(500, body);
  CtlRun redirected = runCtl(to({"clients"}));
  EXPECT_EQ(redirected.status, 1);
  EXPECT_EQ(redirected.err, "error: HTTP 500: " + body + "\n") << "a file gets it byte for byte";

  std::string shown;
  CtlRun run = runOnTerminal(to({"clients"}), shown);
  EXPECT_EQ(run.status, 1);
  // The terminal turns the line's end into CR LF itself.
  EXPECT_EQ(shown,
            "error: HTTP 500: bad\\x1b]0;owned\\x07\\x0d\\x0aerror: forged \\x7f\xc3\xa9\r\n");
}

TEST_F(Varnelctl, UploadShowsProgressOnlyOnATerminal) {
  TempDir dir;
  // 8 << 20 bytes, which the progress line shows as "8.0 MiB".
  writeFileText(dir.file("b.zip"), std::string(8 << 20, 'z'));
  api.answer(201, R"({"created":true})");
  std::string shown;
  CtlRun run = runOnTerminal(to({"upload", "-policy", "p", "-file", dir.file("b.zip")}), shown);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\n  \"created\": true\n}\n");
  EXPECT_TRUE(shown.starts_with("\ruploading ")) << shown;
  EXPECT_NE(shown.find(" MiB of 8.0 MiB, "), std::string::npos) << shown;
  // Cleared before the answer: blanks over the last line, back to its start.
  const std::size_t start = shown.rfind("\ruploading ") + 1;
  // One past the last progress line, as "MiB/s" has 5 characters. start lies after the carriage
  // return, so end - start is the width of the visible text.
  const std::size_t end = shown.rfind("MiB/s") + 5;
  // Both are unsigned: with end below start the difference would wrap to a huge count of blanks.
  ASSERT_LT(start, end);
  EXPECT_EQ(shown.substr(end), "\r" + std::string(end - start, ' ') + "\r") << shown;
}

TEST_F(Varnelctl, ProfileSet) {
  api.answer(200, R"({"name":"desk","policies":[]})");
  struct Case {
    std::vector<std::string> policies;
    std::string body;
  };
  const Case cases[] = {
      {{"A@latest", "B@3", "A@2"},
       R"({"policies":[{"policy":"A","version":"latest"},{"policy":"B","version":"3"},)"
       R"({"policy":"A","version":"2"}]})"},
      {{"a@b@c"}, R"({"policies":[{"policy":"a","version":"b@c"}]})"},
      {{"x@<&>"}, R"({"policies":[{"policy":"x","version":"\u003c\u0026\u003e"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.policies));
    std::vector<std::string> args = {"profile-set", "-name", "desk"};
    for (const std::string& p : c.policies) args.insert(args.end(), {"-policy", p});
    const Recorded r = succeeds(args, "{\n  \"name\": \"desk\",\n  \"policies\": []\n}\n");
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/api/v1/admin/profiles/desk");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Unlike an upload, this body is sent with its length.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(Varnelctl, ProfileSetRefusalsBeforeAnyRequest) {
  const std::string rule =
      ": must match ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$ (maximum 64 characters; no spaces)\n";
  // Every reference is checked, not just the first: "@latest" is refused after a valid one. An
  // empty name, an empty version and a missing @ share one message, while a malformed name gets
  // the pattern's message. That message quotes only the name, with its tab shown as \t.
  const std::vector<Refusal> cases = {
      {{"profile-set", "-name", "p", "-policy", "A@latest"},
       "error: server and token are required\n"},
      {to({"profile-set", "-policy", "A@latest"}),
       "error: -name and at least one -policy are required\n"},
      {to({"profile-set", "-name", "p"}), "error: -name and at least one -policy are required\n"},
      {to({"profile-set", "-name", "a/b", "-policy", "A@latest"}),
       "error: invalid -name \"a/b\"" + rule},
      {to({"profile-set", "-name", "p", "-policy", "A@latest", "-policy", "@latest"}),
       "error: invalid policy reference \"@latest\"; expected name@latest or name@version\n"},
      {to({"profile-set", "-name", "p", "-policy", "A@"}),
       "error: invalid policy reference \"A@\"; expected name@latest or name@version\n"},
      {to({"profile-set", "-name", "p", "-policy", "A"}),
       "error: invalid policy reference \"A\"; expected name@latest or name@version\n"},
      {to({"profile-set", "-name", "p", "-policy", "bad\tname@latest"}),
       "error: invalid policy reference \"bad\\tname\"" + rule},
  };
  expectRefusals(cases);
}

}  // namespace
}  // namespace varnel::testing
