// The request log line and the security headers, around a handler that does
// nothing; the statuses of the handler families.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "internal/httpapi/httpapi.hpp"
#include "tests/http_logic/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::httpapi {
namespace {

TEST(ErrorStatus, EachFamilyKeepsItsRule) {
  const Error not_found = wrap(store::ErrNotFound, "policy \"p\"");
  const Error conflict = wrap(store::ErrConflict, "profile \"lab\"");
  const Error other("invalid client id");
  EXPECT_EQ(storeErrorStatus(not_found), 404);
  EXPECT_EQ(storeErrorStatus(conflict), 409);
  EXPECT_EQ(storeErrorStatus(other), 500);
  EXPECT_EQ(storeErrorStatus(wrap(ErrNotExist, "open x")), 500);
  EXPECT_EQ(setProfileErrorStatus(not_found), 404);
  EXPECT_EQ(setProfileErrorStatus(conflict), 400);
  EXPECT_EQ(setProfileErrorStatus(other), 400);
}

using http::testing::FakeWriter;
using http::testing::run;

http::Task<void> nothing(http::ResponseWriter&, http::Request&) { co_return; }

// The path part of the line logged for a request with that decoded path.
std::string loggedPath(const std::string& path) {
  testing::TempDir dir;
  const std::string file = dir.file("log");
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  Logger logger("", fd.get());
  FakeWriter w;
  http::Request r;
  r.method = "GET";
  r.path = path;
  r.remote = "10.0.0.5:51234";
  run(logRequests(logger, nothing)(w, r));
  const std::string line = readFile(file).value_or("");
  const std::size_t begin = line.find(" path=") + 6, end = line.rfind(" remote=10.0.0.5:51234 ");
  if (begin < 6 || end == std::string::npos || end < begin) return "unparsed: " + line;
  return line.substr(begin, end - begin);
}

TEST(RequestLog, ControlsSeparatorsAndInvalidUtf8AreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a b/\xC3\xBC/\xE2\x82\xAC/\xF0\x9F\x98\x80/%41",
       "/a b/\xC3\xBC/\xE2\x82\xAC/\xF0\x9F\x98\x80/%41"},
      {"/x\ny\r\t\x7F", "/x%0Ay%0D%09%7F"},
      {"/nel\xC2\x85/c1\xC2\x9F/nbsp\xC2\xA0", "/nel%C2%85/c1%C2%9F/nbsp\xC2\xA0"},
      {"/ls\xE2\x80\xA8/ps\xE2\x80\xA9/lre\xE2\x80\xAA",
       "/ls%E2%80%A8/ps%E2%80%A9/lre\xE2\x80\xAA"},
      {"/ff\xFF/overlong\xC0\xAF/surrogate\xED\xA0\x80",
       "/ff%FF/overlong%C0%AF/surrogate%ED%A0%80"},
      {"/cut\xE2\x80", "/cut%E2%80"},
      {std::string("/nul\0x", 6), "/nul%00x"},
  };
  for (const auto& [path, logged] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(loggedPath(path), logged);
  }
}

TEST(SecurityHeaders, StrictTransportSecurityOnlyOverTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    FakeWriter w;
    http::Request r;
    r.method = "GET";
    r.path = "/healthz";
    r.tls = tls;
    run(securityHeaders(nothing)(w, r));
    EXPECT_EQ(w.headers().get("Strict-Transport-Security"), tls ? "max-age=31536000" : "");
    EXPECT_EQ(w.headers().get("X-Frame-Options"), "DENY");
  }
}

}  // namespace
}  // namespace varnel::httpapi
