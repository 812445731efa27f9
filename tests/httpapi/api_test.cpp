// The server as a client sees it: routing, guards, console sessions, console
// files, security headers and JSON body rules.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "internal/base/base.hpp"
#include "internal/base/version.hpp"
#include "tests/support/blackbox.hpp"

namespace varnel::testing {
namespace {

namespace json = boost::json;

// The router's own 404 is this plain text, while a handler behind a guard answers {"error":"not
// found"} as JSON. The body therefore tells which of the two refused a request.
const std::string kNotFound = "404 page not found\n";

// What login keeps of one answer. Two logins give different tokens and CSRF values, so a test has
// to send the token and csrf of the same Session together.
struct Session {
  std::string set_cookie;  // the whole Set-Cookie value
  std::string token;       // the cookie's value
  std::string csrf;
  std::string expires_at;
};

// The extra headers travel with the login request, which lets SecureAttribute pose as a proxy.
// ASSERT needs a void function, so a refused login is only recorded here; the helper then runs on
// until body.at throws for the missing key and ends the test.
Session login(const Server& server, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  Response r = server.send(
      Call{"POST", "/ui/api/session", headers, "{\"token\":\"" + std::string(kAdminToken) + "\"}"});
  EXPECT_EQ(r.status, 200) << r.body;
  Session s;
  s.set_cookie = r.header("Set-Cookie");
  // Cuts out what lies between the first '=' and the first ';'. For "varnel_admin_session=abc;
  // Path=/" eq is 20 and the ';' stands at 24, so 24 - 20 - 1 = 3 characters are taken.
  const std::size_t eq = s.set_cookie.find('=');
  s.token = s.set_cookie.substr(eq + 1, s.set_cookie.find(';') - eq - 1);
  const json::value body = json::parse(r.body);
  s.csrf = json::value_to<std::string>(body.at("csrf_token"));
  s.expires_at = json::value_to<std::string>(body.at("expires_at"));
  return s;
}

// A request sends back the name and value alone; attributes such as Path and HttpOnly belong to
// Set-Cookie.
std::string cookie(const Session& s) { return "Cookie: varnel_admin_session=" + s.token; }

// Uploads a small backup as a new version of policy.
void uploadBackup(const Server& server, const std::string& policy, std::string_view payload) {
  TempDir dir;
  const std::string zip = makeBackup(dir, "b.zip", payload);
  Response r = server.admin(uploadCall(policy, {{"bundle", zip, "b.zip"}}));
  // 201 stands for a newly made version; content the policy already has would get 200. A failed
  // ASSERT leaves only this helper, so the calling test goes on without its upload.
  ASSERT_EQ(r.status, 201) << r.body;
}

// Sends a table of requests to one server. Rows without admin go out with no credentials and show
// what is settled before a guard looks at the request; rows with admin get past the guard to the
// handlers.
TEST(Routing, Table) {
  Server server;
  struct Case {
    std::string method, path;
    bool admin;
    long status;
    std::string body;      // exact, unless empty
    std::string location;  // exact, unless empty
    std::string allow;     // exact, unless empty
  };
  // Doubled slashes and dot segments are answered with 301 to the cleaned path, query kept, and
  // this happens without credentials. A trailing slash is not cleaned away but gives 404. A known
  // path with the wrong method gives 405, and its Allow value lists the methods in alphabetical
  // order, with HEAD wherever GET is served.
  const Case cases[] = {
      {"GET", "/healthz", false, 200,
       fmt::format("{{\"status\":\"ok\",\"version\":\"{}\"}}\n", kVersion), "", ""},
      {"GET", "/api/v1//admin/policies?x=1&y", false, 301, "", "/api/v1/admin/policies?x=1&y", ""},
      {"GET", "/api/v1/admin/./policies", false, 301, "", "/api/v1/admin/policies", ""},
      {"GET", "/api/v1/admin/x/../policies", false, 301, "", "/api/v1/admin/policies", ""},
      {"GET", "/api/v1/admin/policies/", false, 404, kNotFound, "", ""},
      {"GET", "/nope", false, 404, kNotFound, "", ""},
      {"POST", "/api/v1/admin/policies", false, 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"PUT", "/ui/api/session", false, 405, "Method Not Allowed\n", "", "DELETE, GET, HEAD, POST"},
      {"POST", "/", false, 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"GET", "/api/v1/admin/policies", true, 200, "[]\n", "", ""},
      {"GET", "/api/v1/admin/profiles", true, 200, "[]\n", "", ""},
      {"GET", "/api/v1/admin/clients", true, 200, "[]\n", "", ""},
      {"GET", "/api/v1/admin/policies/no-such", true, 404, "{\"error\":\"not found\"}\n", "", ""},
      {"GET", "/api/v1/admin/policies/bad%20name", true, 404, "{\"error\":\"not found\"}\n", "",
       ""},
      // Literal segments beat wildcards: "versions" is not a policy name here.
      {"GET", "/api/v1/admin/policies/x/versions", true, 405, "Method Not Allowed\n", "", "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Call call{c.method, c.path, {}, std::nullopt};
    Response r = c.admin ? server.admin(call) : server.send(call);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.header("Location"), c.location);
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(r.header("Allow"), c.allow);
    }
    // The admin guard is what adds Cache-Control: no-store, so a missing header shows that the
    // answer was made without passing it.
    if (!c.admin) {
      EXPECT_FALSE(r.has("Cache-Control")) << "router answers pass no guard";
    }
    // The type depends on who refused. A 404 with credentials comes from a handler and is JSON; a
    // 404 without them, and a 405 in either case, comes from the router as plain text.
    if (r.status == 404 || r.status == 405) {
      EXPECT_EQ(r.header("Content-Type"),
                c.admin && r.status == 404 ? "application/json" : "text/plain; charset=utf-8");
    }
  }
}

// Compares HEAD with GET for two JSON lists and one console page. The body must vanish while the
// headers still describe the one that GET would send.
TEST(Routing, HeadAnswersLikeGetWithoutBody) {
  Server server;
  // Gives the policy list real content, so that its length differs from that of an empty list.
  uploadBackup(server, "base", "payload");
  for (const std::string path : {"/api/v1/admin/clients", "/api/v1/admin/policies", "/ui/"}) {
    SCOPED_TRACE(path);
    Response get = server.admin(Call{"GET", path, {}, std::nullopt});
    Response head = server.admin(Call{"HEAD", path, {}, std::nullopt});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
    // The length is that of the GET body, not 0. The client list is empty here, so its HEAD answer
    // must announce the 3 bytes of "[]\n".
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  }
}

// Runs the agents' guard and the admin guard through nearly the same headers, because they part
// ways on a malformed one: the first calls it missing (401), the second invalid (403).
TEST(Guards, BearerTokens) {
  Server server;
  const std::string agent_route = "/api/v1/profiles/p/manifest";  // 404 once past the guard
  const std::string admin_route = "/api/v1/admin/policies";       // 200 once past the guard
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;
    bool www_authenticate;
  };
  const std::string missing = "{\"error\":\"missing bearer token\"}\n";
  const std::string invalid = "{\"error\":\"invalid bearer token\"}\n";
  const std::string client = std::string(kClientToken);
  const std::string admin = std::string(kAdminToken);
  // The agent guard looks for exactly "Bearer " with a capital B and one space. Without that
  // prefix the token counts as missing. After it the rest is compared as it stands, so a second
  // space becomes part of the token and gives 403. The admin guard answers 401 only when there is
  // no Authorization header, since a session cookie could still have served.
  const Case cases[] = {
      {agent_route, {}, 401, missing, true},
      {agent_route, {"Authorization:"}, 401, missing, true},
      {agent_route, {"Authorization: bearer " + client}, 401, missing, true},
      {agent_route, {"Authorization: Basic " + client}, 401, missing, true},
      {agent_route, {"Authorization: Bearer"}, 401, missing, true},
      {agent_route, {"Authorization: Bearer " + admin}, 403, invalid, false},
      {agent_route, {"Authorization: Bearer  " + client}, 403, invalid, false},
      {agent_route, {"Authorization: Bearer " + client + "x"}, 403, invalid, false},
      {agent_route, {"Authorization: Bearer " + client.substr(1)}, 403, invalid, false},
      {agent_route, {"Authorization: Bearer " + client}, 404, "{\"error\":\"not found\"}\n", false},
      {admin_route, {}, 401, "{\"error\":\"not authenticated\"}\n", false},
      {admin_route, {"Authorization: Bearer " + client}, 403, invalid, false},
      {admin_route, {"Authorization: bearer " + admin}, 403, invalid, false},
      {admin_route, {"Authorization: Basic " + admin}, 403, invalid, false},
      {admin_route, {"Authorization: Bearer  " + admin}, 403, invalid, false},
      {admin_route, {"Authorization: Bearer " + admin}, 200, "[]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + ::testing::PrintToString(c.headers));
    Response r = server.send(Call{"GET", c.path, c.headers, std::nullopt});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Only the agents' 401 carries the challenge. The admin route's 401 goes without it, and so
    // does a 403 on either route.
    EXPECT_EQ(r.has("WWW-Authenticate"), c.www_authenticate);
    if (c.www_authenticate) {
      EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
    }
    // Every answer of an admin route is marked uncacheable; agent routes are not.
    EXPECT_EQ(r.header("Cache-Control"), c.path == admin_route ? "no-store" : "");
  }
}

// Covers the rule that a session may read with its cookie alone but needs the CSRF token to change
// something, while a bearer token needs none.
TEST(Guards, SessionAndCSRF) {
  Server server;
  uploadBackup(server, "base", "payload");
  const std::string profile = "{\"policies\":[{\"policy\":\"base\",\"version\":\"latest\"}]}";
  ASSERT_EQ(server.admin(Call{"PUT", "/api/v1/admin/profiles/p", {}, profile}).status, 200);
  const Session s = login(server);
  std::string tampered = s.token;
  // Swaps one character before the dot for another of the same alphabet, so length and form stay
  // right and only the content is false. Choosing between A and B makes sure that the character
  // really changes.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name, method;
    std::vector<std::string> headers;
    long status;
    std::string error;  // "" for success
  };
  // The rows depend on their order. The refused deletions must leave profile p in place for the
  // bearer row, which removes it. The last row then gets 404, which also shows that its CSRF token
  // was accepted, or it would have been 403.
  const Case cases[] = {
      {"read needs no CSRF", "GET", {cookie(s)}, 200, ""},
      {"no cookie", "GET", {}, 401, "not authenticated"},
      {"tampered cookie",
       "GET",
       {"Cookie: varnel_admin_session=" + tampered},
       401,
       "not authenticated"},
      {"bearer wins over the cookie",
       "GET",
       {"Authorization: Basic x", cookie(s)},
       403,
       "invalid bearer token"},
      {"delete without CSRF", "DELETE", {cookie(s)}, 403, "invalid CSRF token"},
      {"delete with a wrong CSRF",
       "DELETE",
       {cookie(s), "X-CSRF-Token: " + s.csrf + "x"},
       403,
       "invalid CSRF token"},
      {"bearer needs no CSRF", "DELETE", {cookie(s), bearer(kAdminToken)}, 204, ""},
      {"gone", "DELETE", {cookie(s), "X-CSRF-Token: " + s.csrf}, 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        c.method == "GET" ? "/api/v1/admin/profiles" : "/api/v1/admin/profiles/p";
    Response r = server.send(Call{c.method, path, c.headers, std::nullopt});
    EXPECT_EQ(r.status, c.status) << r.body;
    // Refusals and successes alike must be kept out of caches, the 204 of a deletion included.
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, errorBody(c.error));
    }
    if (c.error == "invalid CSRF token") {
      // The refused deletion changed nothing.
      EXPECT_NE(server.admin(Call{"GET", "/api/v1/admin/profiles", {}, std::nullopt}).body, "[]\n");
    }
  }
  // With the right CSRF token the session deletes.
  ASSERT_EQ(server.admin(Call{"PUT", "/api/v1/admin/profiles/p", {}, profile}).status, 200);
  // The profile had to be set again above because the bearer row deleted it. This time the
  // session's own CSRF token has to do the work, with no bearer token beside it.
  Response r = server.send(
      Call{"DELETE", "/api/v1/admin/profiles/p", {cookie(s), "X-CSRF-Token: " + s.csrf}, {}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
}

TEST(Sessions, LoginCookie) {
  Server server;
  // Lower bound for the expiry check. The server reads its clock somewhere between this moment and
  // the end of the request, so the expiry must lie between before + 28800 and the later time +
  // 28800.
  const std::int64_t before = Time::Now().unix_seconds;
  Response r = server.send(
      Call{"POST", "/ui/api/session", {}, "{\"token\":\"" + std::string(kAdminToken) + "\"}"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  ASSERT_EQ(r.all("Set-Cookie").size(), 1u);
  // regex_match needs the whole header to fit, which fixes the order of the attributes and rules
  // out Secure on a plain connection. 139 characters are what 104 bytes take in base64url without
  // padding, 64 hex digits are 32 bytes, and 28800 seconds are 8 hours.
  const std::regex cookie_form(
      "varnel_admin_session=([A-Za-z0-9_-]{139}\\.[0-9a-f]{64}); Path=/; Expires=(.+ GMT); "
      "Max-Age=28800; HttpOnly; SameSite=Strict");
  std::smatch m;
  const std::string set_cookie = r.header("Set-Cookie");
  ASSERT_TRUE(std::regex_match(set_cookie, m, cookie_form)) << set_cookie;
  const auto expires = parseHTTPDate(m[2].str());
  ASSERT_TRUE(expires);
  EXPECT_GE(expires->unix_seconds, before + 28800);
  EXPECT_LE(expires->unix_seconds, Time::Now().unix_seconds + 28800);

  const json::value body = json::parse(r.body);
  // Exactly three members, so a field added to the answer has to be added here as well.
  ASSERT_EQ(body.as_object().size(), 3u);
  const std::string csrf = json::value_to<std::string>(body.at("csrf_token"));
  // 32 bytes in base64 without padding: 30 bytes give 40 characters and the last 2 give 3 more.
  EXPECT_EQ(csrf.size(), 43u);
  // The body and the cookie must name the same second. An HTTP date has no fraction, hence the 0
  // nanoseconds.
  EXPECT_EQ(json::value_to<std::string>(body.at("expires_at")),
            formatRFC3339(Time{expires->unix_seconds, 0}));
  EXPECT_EQ(json::value_to<std::string>(body.at("version")), kVersion);
  // Boost.JSON keeps members in the order it parsed them, so equality here proves the compact form
  // and the closing newline. That csrf_token comes first is fixed by the next line.
  EXPECT_EQ(r.body, json::serialize(body) + "\n") << "keys in the documented order";
  EXPECT_TRUE(r.body.starts_with("{\"csrf_token\":"));

  // The session reads back unchanged.
  Response again = server.get("/ui/api/session", {"Cookie: varnel_admin_session=" + m[1].str()});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, r.body);
  EXPECT_EQ(again.header("Cache-Control"), "no-store");
}

// Behind a proxy the Secure attribute follows the first entry of X-Forwarded-Proto, trimmed and
// compared without regard to case. "https , http" therefore counts as secure and "http, https"
// does not.
TEST(Sessions, SecureAttribute) {
  Server server;
  struct Case {
    std::vector<std::string> headers;
    bool secure;
  };
  const Case cases[] = {
      {{}, false},
      {{"X-Forwarded-Proto: HTTPS"}, true},
      {{"X-Forwarded-Proto: https , http"}, true},
      {{"X-Forwarded-Proto: http"}, false},
      {{"X-Forwarded-Proto: http, https"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    const Session s = login(server, c.headers);
    EXPECT_EQ(s.set_cookie.find("; HttpOnly; Secure; SameSite=Strict") != std::string::npos,
              c.secure)
        << s.set_cookie;
    // Logging out without a cookie needs no CSRF token. The clearing cookie has to carry Secure
    // under the same condition as the one set at login.
    Response logout = server.send(Call{"DELETE", "/ui/api/session", c.headers, std::nullopt});
    EXPECT_EQ(logout.header("Set-Cookie").find("; Secure;") != std::string::npos, c.secure);
  }
}

TEST(Sessions, TwoSessionsAndCookieSelection) {
  Server server;
  const Session a = login(server);
  const Session b = login(server);
  EXPECT_NE(a.csrf, b.csrf);
  EXPECT_NE(a.token, b.token);
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string csrf;  // "" for 401
  };
  // The first cookie of the right name decides, within one header line and across two. If it is
  // broken the answer is 401, even though a valid one follows.
  const Case cases[] = {
      {"first session", {cookie(a)}, a.csrf},
      {"second session", {cookie(b)}, b.csrf},
      {"first of two cookies counts",
       {"Cookie: varnel_admin_session=" + b.token + "; other=1; varnel_admin_session=" + a.token},
       b.csrf},
      {"a broken first cookie is not passed over",
       {"Cookie: varnel_admin_session=x.y; varnel_admin_session=" + a.token},
       ""},
      {"first Cookie line counts", {"Cookie: varnel_admin_session=" + a.token, cookie(b)}, a.csrf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server.get("/ui/api/session", c.headers);
    if (c.csrf.empty()) {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "{\"error\":\"not authenticated\"}\n");
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(json::value_to<std::string>(json::parse(r.body).at("csrf_token")), c.csrf);
    }
  }
}

TEST(Sessions, LogoutAndOtherServers) {
  Server server;
  const Session s = login(server);
  // A browser replaces a cookie by name and path, so the clearing one repeats Path=/ and gives an
  // empty value, Max-Age=0 and a date in the past.
  const std::string clearing =
      "varnel_admin_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; "
      "HttpOnly; SameSite=Strict";

  Response no_cookie = server.send(Call{"DELETE", "/ui/api/session", {}, std::nullopt});
  EXPECT_EQ(no_cookie.status, 204);
  EXPECT_EQ(no_cookie.header("Set-Cookie"), clearing);

  Response no_csrf = server.send(Call{"DELETE", "/ui/api/session", {cookie(s)}, std::nullopt});
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(no_csrf.body, "{\"error\":\"invalid CSRF token\"}\n");
  // A refused logout must not clear the cookie, or a request lacking the CSRF token could still
  // end the session in the browser.
  EXPECT_FALSE(no_csrf.has("Set-Cookie"));

  Response out = server.send(
      Call{"DELETE", "/ui/api/session", {cookie(s), "X-CSRF-Token: " + s.csrf}, std::nullopt});
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(out.header("Set-Cookie"), clearing);
  // Nothing is kept on the server: the token stays valid until it expires,
  // on any server with the same admin token, and on no other.
  EXPECT_EQ(server.get("/ui/api/session", {cookie(s)}).status, 200);
  // Started with the same default options as the first server, hence with the same admin token but
  // without any memory of the login.
  Server same_token;
  EXPECT_EQ(same_token.get("/ui/api/session", {cookie(s)}).status, 200);
  Server other_token(Server::Options{.env = {{"VARNEL_SERVER_ADMIN_TOKEN", "another-token"}}});
  EXPECT_EQ(other_token.get("/ui/api/session", {cookie(s)}).status, 401);
}

// One path through the login body: decoding errors give 400 with the decoder's text, and
// well-formed JSON with a wrong or absent token gives 401.
TEST(Sessions, LoginRefusalsAndBodyLimit) {
  Server server;
  const std::string admin(kAdminToken);
  const std::string token_json = "{\"token\":\"" + admin + "\"}";
  const std::size_t limit = 65536;
  struct Case {
    std::string name, body;
    long status;
    std::string error;  // "" for success
  };
  // The limit of 65536 bytes counts the whole body. Padding with limit - token_json.size() spaces
  // lands exactly on it and passes. With limit spaces after the object the value itself fits, so
  // the complaint is about what follows it; a string of limit characters does not end within the
  // limit, so there the size itself is reported.
  const Case cases[] = {
      {"other case", "{\"token\":\"" + std::string("ADMIN-secret-token") + "\"}", 401,
       "invalid credentials"},
      {"one character short", "{\"token\":\"" + admin.substr(1) + "\"}", 401,
       "invalid credentials"},
      {"no token", "{}", 401, "invalid credentials"},
      {"extra key", "{\"token\":\"" + admin + "\",\"x\":1}", 400, "json: unknown field \"x\""},
      {"empty body", "", 400, "EOF"},
      {"two values", token_json + token_json, 400, "request body must contain one JSON value"},
      {"stray character", token_json + " x", 400, "request body must contain one JSON value"},
      {"white space after", token_json + " \n\t ", 200, ""},
      {"exactly the limit", token_json + std::string(limit - token_json.size(), ' '), 200, ""},
      {"white space past the limit", token_json + std::string(limit, ' '), 400,
       "request body must contain one JSON value"},
      {"value past the limit", "{\"token\":\"" + std::string(limit, 'a') + "\"}", 400,
       "http: request body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server.send(Call{"POST", "/ui/api/session", {}, c.body});
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, errorBody(c.error));
    }
    // The cookie is bound to success: each refused row must come back without one.
    EXPECT_EQ(r.has("Set-Cookie"), c.error.empty());
  }
}

TEST(Console, Routes) {
  Server server;
  // VARNEL_SOURCE has to be set and point at the source tree, since the served files are compared
  // byte for byte with those stored there.
  const std::string ui = std::string(std::getenv("VARNEL_SOURCE")) + "/internal/httpapi/ui/";
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  const std::string css = "text/css; charset=utf-8";
  struct Case {
    std::string method, path;
    long status;
    std::string type, cache, file;  // file: the source file the body equals
  };
  // The page is served as /ui/ only, not under its file name. Asset names are case-sensitive and
  // not looked up in deeper paths, but one trailing slash is tolerated.
  const Case cases[] = {
      {"GET", "/ui/", 200, html, "no-store", "index.html"},
      {"HEAD", "/ui/", 200, html, "no-store", ""},
      {"GET", "/ui/app.js", 200, js, "no-cache", "app.js"},
      {"GET", "/ui/app.js/", 200, js, "no-cache", "app.js"},
      {"GET", "/ui/styles.css", 200, css, "no-cache", "styles.css"},
      {"GET", "/ui/index.html", 404, "", "", ""},
      {"GET", "/ui/api/other", 404, "", "", ""},
      {"GET", "/ui/App.js", 404, "", "", ""},
      {"GET", "/ui/x/app.js", 404, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The date lies far ahead, so a server that compared modification times would answer 304.
    // Expecting 200 shows that the console files ignore the condition.
    Response r = server.send(
        Call{c.method, c.path, {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, std::nullopt});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r.body, kNotFound);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Cache-Control"), c.cache);
    EXPECT_FALSE(r.has("ETag") || r.has("Last-Modified"));
    // The HEAD row names no file and so expects an empty body.
    EXPECT_EQ(r.body, c.file.empty() ? "" : readFileText(ui + c.file));
  }
  for (const std::string path : {"/", "/ui"}) {
    Response r = server.get(path);
    EXPECT_EQ(r.status, 307) << path;
    EXPECT_EQ(r.header("Location"), "/ui/") << path;
  }
  // The session endpoint is not an asset.
  EXPECT_EQ(server.get("/ui/api/session").body, "{\"error\":\"not authenticated\"}\n");
}

TEST(SecurityHeaders, OnEveryAnswer) {
  Server server;
  const std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
      "form-action 'self'";
  struct Case {
    std::string method, path;
    bool csp;
  };
  // The content policy goes by the start of the path, not by whether a page exists: /uix and
  // /ui//x get it, while API paths and /nope do not. The other headers are expected on all rows,
  // refusals included.
  const Case cases[] = {
      {"GET", "/healthz", false},
      {"GET", "/", true},
      {"GET", "/ui/app.js", true},
      {"GET", "/uix", true},
      {"GET", "/nope", false},
      {"POST", "/healthz", false},
      {"GET", "/api/v1/admin/policies", false},
      {"GET", "/api/v1/artifacts/a/b", false},
      {"GET", "/ui//x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = server.send(Call{c.method, c.path, {}, std::nullopt});
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(r.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    EXPECT_EQ(r.header("Content-Security-Policy"), c.csp ? csp : "");
    // The header must appear once, not be added a second time by another layer.
    EXPECT_EQ(r.all("X-Content-Type-Options").size(), 1u);
  }
}

}  // namespace
}  // namespace varnel::testing
