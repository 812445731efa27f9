// Console session tokens and the small rules around them.
#include <gtest/gtest.h>

#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {
namespace {

// Checks the session token of the console in both directions, then the rules for CSRF, HTTPS
// detection and random tokens. A token is a base64url payload, a dot and a hexadecimal MAC;
// encodeSessionToken makes it from sample(), and decodeSessionToken gets the key, the text and the
// current time, so expiry is tested without a clock. The fixed offsets 139, 140 and 204 follow
// from the lengths in sample() and change with them. Payloads the encoder would not produce go
// through signedPayload, so that they pass the signature check.
constexpr std::string_view kKey = "admin-token";
constexpr std::int64_t kExp = 1714586400;  // 2024-05-01T18:00:00Z

// 43 and 22 characters are the lengths that randomToken gives for 32 and 16 bytes.
adminSession sample() { return {kExp, std::string(43, 'c'), std::string(22, 'n')}; }

// A token whose MAC is right for any payload text, to reach the checks
// behind the signature.
std::string signedPayload(std::string_view payload) {
  std::string message("varnel.session.v01", 18);
  // The MAC covers the label, one zero byte and the payload text. This must match what
  // decodeSessionToken computes, or the tests built on it would stop at the signature error.
  message += '\0';
  message += payload;
  return std::string(payload) + "." + hexEncode(hmacSha256(kKey, message));
}

TEST(SessionToken, RoundTripAndShape) {
  const std::string token = encodeSessionToken(kKey, sample());
  // The JSON has 104 bytes, which is 139 characters in base64url without padding; the dot and 64
  // hexadecimal digits of a SHA-256 MAC bring it to 204.
  ASSERT_EQ(token.size(), 204u);
  EXPECT_EQ(token.find('.'), 139u);
  EXPECT_EQ(base64urlDecode(token.substr(0, 139)), "{\"exp\":1714586400,\"csrf\":\"" +
                                                       std::string(43, 'c') + "\",\"nonce\":\"" +
                                                       std::string(22, 'n') + "\"}");
  for (char c : token.substr(140)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << token;

  // One second before the end is the last time at which the token is valid; at kExp itself it is
  // refused, as the next test shows.
  auto session = decodeSessionToken(kKey, token, kExp - 1);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->ExpiresAt, kExp);
  EXPECT_EQ(session->CSRF, sample().CSRF);
  EXPECT_EQ(session->Nonce, sample().Nonce);

  // Hexadecimal digits of either case verify.
  std::string upper = token;
  // Starts after the dot, because base64url is case-sensitive and a changed payload would no
  // longer match its MAC.
  for (std::size_t i = 140; i < upper.size(); ++i) upper[i] = std::toupper(upper[i]);
  EXPECT_TRUE(decodeSessionToken(kKey, upper, kExp - 1));
}

TEST(SessionToken, Refusals) {
  const std::string token = encodeSessionToken(kKey, sample());
  std::string tampered = token;
  // Picks a letter other than the one already there, so the token really changes.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  // Another valid record under the original signature.
  adminSession later = sample();
  later.ExpiresAt = kExp + 3600;
  // The later time also has ten digits, so this payload is 139 characters long too, and
  // substr(139) adds the dot and the MAC of the first token.
  const std::string swapped = encodeSessionToken(kKey, later).substr(0, 139) + token.substr(139);
  adminSession no_csrf = sample();
  no_csrf.CSRF.clear();

  struct Case {
    std::string name;
    std::string token;
    std::int64_t now;
    std::string_view key;
    std::string error;
  };
  // Most cases pass 0 as the time, so expiry cannot be the reason for the refusal. Cutting at 203
  // leaves 63 digits, which is no whole number of bytes; cutting at 202 leaves 62, which decode to
  // 31 bytes and fail only as a signature. "e30=" is refused for its padding, and a record without
  // a CSRF token counts as expired whatever the time.
  const Case cases[] = {
      {"expires at its second", token, kExp, kKey, "expired session"},
      {"long expired", token, kExp + 100, kKey, "expired session"},
      {"other key", token, 0, "other-token", "invalid session signature"},
      {"payload changed", tampered, 0, kKey, "invalid session signature"},
      {"payload swapped", swapped, 0, kKey, "invalid session signature"},
      {"no dot", "abcdef", 0, kKey, "malformed session"},
      {"empty payload", token.substr(139), 0, kKey, "malformed session"},
      {"empty signature", token.substr(0, 140), 0, kKey, "malformed session"},
      {"odd signature", token.substr(0, 203), 0, kKey, "malformed session signature"},
      {"non-hex signature", token.substr(0, 140) + std::string(64, 'g'), 0, kKey,
       "malformed session signature"},
      {"short signature", token.substr(0, 202), 0, kKey, "invalid session signature"},
      {"payload not base64url", signedPayload("e30="), 0, kKey, "malformed session payload"},
      {"payload not JSON", signedPayload(base64urlEncode("{\"exp\":")), 0, kKey,
       "malformed session payload"},
      {"no CSRF token", encodeSessionToken(kKey, no_csrf), 0, kKey, "expired session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = decodeSessionToken(c.key, c.token, c.now);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), c.error);
  }
}

TEST(SessionToken, UnknownPayloadKeysAreIgnored) {
  const std::string json = "{\"exp\":1714586400,\"csrf\":\"c\",\"nonce\":\"n\",\"extra\":1}";
  auto session = decodeSessionToken(kKey, signedPayload(base64urlEncode(json)), 0);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->CSRF, "c");
}

TEST(Sessions, MethodNeedsCSRF) {
  // Methods are compared with their case: "get" is not GET, so it needs the token, as do the empty
  // and the changing methods.
  for (std::string_view m : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(methodNeedsCSRF(m)) << m;
  for (std::string_view m : {"get", "head", "POST", "PUT", "PATCH", "DELETE", ""}) {
    EXPECT_TRUE(methodNeedsCSRF(m)) << m;
  }
}

TEST(Sessions, RequestIsHTTPS) {
  struct Case {
    bool tls;
    std::vector<std::string> forwarded;
    bool https;
  };
  // A TLS connection is enough by itself. Otherwise the first element of the first header line
  // decides, without regard to case or surrounding spaces: "https , http" counts as HTTPS, "http,
  // https" does not.
  const Case cases[] = {
      {false, {}, false},
      {true, {}, true},
      {true, {"http"}, true},
      {false, {"https"}, true},
      {false, {"HTTPS"}, true},
      {false, {"https , http"}, true},
      {false, {" https"}, true},
      {false, {"http, https"}, false},
      {false, {"http"}, false},
      {false, {"http", "https"}, false},  // only the first header line counts
      {false, {"https", "http"}, true},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.tls = c.tls;
    for (const std::string& v : c.forwarded) r.headers.add("X-Forwarded-Proto", v);
    EXPECT_EQ(requestIsHTTPS(r), c.https) << c.tls << testing::PrintToString(c.forwarded);
  }
}

TEST(Sessions, RandomToken) {
  auto a = randomToken(32);
  auto b = randomToken(32);
  ASSERT_TRUE(a && b);
  // 32 bytes are 256 bits, and at six bits a character that takes 43 characters without padding;
  // 16 bytes take 22 in the same way.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(randomToken(16)->size(), 22u);
}

}  // namespace
}  // namespace varnel::httpapi
