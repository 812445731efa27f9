/*
 * Checks the base helpers: error wrapping, text and time formats, hashes and encodings, file
 * operations and the logger's held lines. Most tests compare fixed inputs with exact results, so
 * they pin down formats that callers can depend on, and list malformed inputs that must be
 * refused. The file test works in a directory of its own under /tmp. The logger test writes into
 * pipes and runs the scheduled flush itself, so the order of its steps matters.
 */
#include "internal/base/base.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace varnel {
namespace {

// An error is matched by the identity of its sentinel, not by its text.
TEST(Error, SentinelsSurviveWrapping) {
  const Error sentinel = Error::Sentinel("not found");
  const Error other = Error::Sentinel("not found");
  // Each wrap puts its context in front, so the outermost one is read first.
  const Error wrapped = wrapf(wrap(sentinel, "inner"), "policy {}", quote("x"));
  EXPECT_EQ(wrapped.message(), "policy \"x\": inner: not found");
  EXPECT_TRUE(is(wrapped, sentinel));
  EXPECT_FALSE(is(wrapped, other));  // same text, other identity
  // A plain error with the same text has no link to the sentinel.
  EXPECT_FALSE(is(Error("not found"), sentinel));
  // The system's error number decides the sentinel, while the message names the operation and the
  // path.
  EXPECT_TRUE(is(sysError("open", "/nope", ENOENT), ErrNotExist));
  EXPECT_EQ(sysError("open", "/nope", ENOENT).message(), "open /nope: no such file or directory");
}

TEST(Quote, GoStyleEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"baseline", "\"baseline\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

// White space outside ASCII takes several bytes in UTF-8, such as U+00A0 (two) and U+3000 (three),
// and must be removed as a whole.
TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("  keep me  "), "keep me");
  EXPECT_EQ(trimSpace("\t\n \xc2\xa0"), "");
  EXPECT_EQ(trimSpace("\xe3\x80\x80x\xe3\x80\x80"), "x");
}

TEST(Ascii, LowerCaseAndFolding) {
  // The bytes of a character outside ASCII pass through unchanged, so lowering cannot damage
  // UTF-8.
  EXPECT_EQ(lowerAscii("HTTPS://Host-Ä"), "https://host-Ä");
  EXPECT_TRUE(asciiEqualFold("Backup.XML", "backup.xml"));
  EXPECT_FALSE(asciiEqualFold("backup.xml", "backup.xm"));
  EXPECT_FALSE(asciiEqualFold("\xc3\x84", "\xc3\xa4")) << "only ASCII letters fold";
}

// The first letter is lowered only when the rest of its word holds no capital: "No" becomes "no",
// but "CRC" and "OpenSSL" stay.
TEST(LibraryMessage, LeadingCapitalGoesUnlessTheWordIsAName) {
  for (auto [in, want] : {std::pair{"No such file or directory", "no such file or directory"},
                          {"CRC error", "CRC error"},
                          {"OpenSSL SSL_connect: reset", "OpenSSL SSL_connect: reset"},
                          {"A", "a"},
                          {"already lower", "already lower"},
                          {"", ""}}) {
    EXPECT_EQ(libraryMessage(in), want) << in;
  }
}

// Formatting drops trailing zeros of the fraction, so ".5" comes back as ".5" and a whole second
// has no fraction.
TEST(Time, RFC3339RoundTrip) {
  const auto t = parseRFC3339("2024-05-01T10:00:00.5Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339(*t), "2024-05-01T10:00:00.5Z");
  // The default value is the first instant of year 1, not the Unix epoch, so a time of 0 Unix
  // seconds is not mistaken for an unset one.
  EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_EQ(formatRFC3339(Time::FromUnixNano(1714557600123456789)),
            "2024-05-01T10:00:00.123456789Z");
  // An offset keeps the instant; the result is UTC.
  const auto local = parseRFC3339("2024-05-01T12:00:00+02:00");
  ASSERT_TRUE(local);
  EXPECT_EQ(formatRFC3339(*local), "2024-05-01T10:00:00Z");
  const auto parsed = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
  // Besides missing parts these hold a day that does not exist (February 30), hour 24, a point
  // without digits, text after the zone and an offset without its colon.
  for (const char* bad : {"", "2024-05-01", "2024-05-01 10:00:00Z", "2024-02-30T10:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00",
                          "2024-05-01T10:00:00Zx", "2024-05-01T10:00:00+0200"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(Time, LogAndHTTPDates) {
  const Time t = Time::FromUnixNano(1714557600000000000);
  EXPECT_EQ(formatLogTime(t), "2024/05/01 10:00:00");
  EXPECT_EQ(formatHTTPDate(t), "Wed, 01 May 2024 10:00:00 GMT");
  // The first member counts Unix seconds: 1 is one second into 1970.
  EXPECT_EQ(formatHTTPDate(Time{1, 0}), "Thu, 01 Jan 1970 00:00:01 GMT");
  // The three date forms that HTTP recipients accept all give the same instant. The second has a
  // two-digit year, where 24 means 2024, and the third pads the day with a space.
  for (const char* form : {"Wed, 01 May 2024 10:00:00 GMT", "Wednesday, 01-May-24 10:00:00 GMT",
                           "Wed May  1 10:00:00 2024"}) {
    const auto parsed = parseHTTPDate(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(*parsed, t) << form;
  }
  EXPECT_FALSE(parseHTTPDate("yesterday"));
}

// Values are nanoseconds. Below one second a smaller unit is chosen; from a minute on, the larger
// units are split off: 123004000000 is 2 minutes and 3.004 seconds. Smaller units are then written
// even when zero, as in "1h0m0s".
TEST(Duration, GoTextForm) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"},
      {12000000, "12ms"},
      {1500000000, "1.5s"},
      {123004000000, "2m3.004s"},
      {3600000000000, "1h0m0s"},
      {1500, "1.5µs"},
      {-2000000000, "-2s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(formatDuration(ns), want);
  EXPECT_EQ(parseDuration("1h30m").value(), 5400000000000);
  EXPECT_EQ(parseDuration("250ms").value(), 250000000);
  EXPECT_EQ(parseDuration("-1.5s").value(), -1500000000);
  // A number without a unit is refused rather than read as some default unit.
  EXPECT_FALSE(parseDuration("10"));
  EXPECT_FALSE(parseDuration("1x"));
  EXPECT_FALSE(parseDuration(""));
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the text in pieces must give the same digest as hashing it at once.
  Sha256 streamed;
  streamed.update("a");
  streamed.update("bc");
  EXPECT_EQ(streamed.finishHex(), sha256Hex("abc"));
  // RFC 4231 test case 2.
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Decoding takes both letter cases; an odd number of digits or a character that is no hex digit
  // is refused.
  EXPECT_EQ(hexDecode("0aFf").value(), std::string("\x0a\xff", 2));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

// The last pair reaches the two characters that differ from the standard alphabet: fb ff splits
// into the values 62, 63 and 60, which are "-", "_" and "8".
TEST(Crypto, Base64urlUnpadded) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64urlEncode(raw), text);
    EXPECT_EQ(base64urlDecode(text).value(), raw);
  }
  EXPECT_FALSE(base64urlDecode("Zg=="));
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(base64urlDecode("Z"));
  EXPECT_FALSE(base64urlDecode("a+b/"));
  EXPECT_EQ(randomBytes(32).value().size(), 32u);
  // Two draws of 16 bytes are equal only with negligible probability, so equal values point to a
  // source that repeats.
  EXPECT_NE(randomBytes(16).value(), randomBytes(16).value());
}

TEST(Crypto, Base64StandardPadded) {
  for (const auto& [raw, text] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(base64Encode(raw), text);
    EXPECT_EQ(base64Decode(text).value(), raw);
  }
  // The decoder takes one spelling for each value. "Zh==" would also give "f", but its unused low
  // bits are not zero; the others lack padding, go on after it, use the URL alphabet or hold a
  // newline.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zg==Zg==", "Z===", "-_8=", "Zm9v\n"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

// An ECDSA signature in DER is a sequence of two integers of varying length, while the raw form is
// r and s at 32 bytes each. The conversion must be strict, so that one signature does not have
// several accepted encodings.
TEST(Crypto, EcdsaDerForms) {
  const std::string r(32, '\x11'), s(32, '\x22');
  // A DER element: tag, one length byte, content.
  auto element = [](char tag, const std::string& content) {
    std::string out(1, tag);
    // One length byte is enough, because the longest content built here stays below 128 bytes.
    out.push_back(static_cast<char>(content.size()));
    out.append(content);
    return out;
  };
  auto integer = [&](const std::string& bytes) { return element('\x02', bytes); };
  auto sequence = [&](const std::string& body) { return element('\x30', body); };
  // Short numbers are padded on the left; a number with its top bit set
  // carries one leading zero.
  const std::string high(32, '\xee');
  // The 5 is padded with 31 zero bytes and the second number loses its leading zero, so both come
  // out 32 bytes wide.
  EXPECT_EQ(ecdsaSignatureRaw(sequence(integer("\x05") + integer(std::string(1, '\0') + high))),
            std::string(31, '\0') + "\x05" + high);
  EXPECT_EQ(ecdsaSignatureRaw(sequence(integer(r) + integer(s))), r + s);
  // DER integers are signed, so 32 bytes of ee without a leading zero are negative. A leading zero
  // before 11 is refused too, because the top bit is clear and the zero is not needed.
  for (const std::string& bad : {
           sequence(integer(r)),                                      // one number
           sequence(integer(r) + integer(s)) + "x",                   // trailing byte
           sequence(integer(high) + integer(s)),                      // negative
           sequence(integer(std::string(1, '\0') + r) + integer(s)),  // needless zero
           sequence(integer(std::string(33, '\x01')) + integer(s)),   // too wide
           sequence(integer("") + integer(s)),                        // empty
       }) {
    EXPECT_FALSE(ecdsaSignatureRaw(bad)) << hexEncode(bad);
  }
  const std::string prefix = *hexDecode("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  // The uncompressed form is the byte 04 and then 32 bytes each for x and y, 65 in all.
  const std::string point = std::string(1, '\x04') + std::string(64, '\x01');
  EXPECT_EQ(p256PublicPoint(prefix + point), point);
  const std::string compressed = std::string(1, '\x02') + std::string(64, '\x01');
  EXPECT_FALSE(p256PublicPoint(prefix + compressed)) << "not the uncompressed form";
  EXPECT_FALSE(p256PublicPoint(prefix + point.substr(1))) << "short";
  // The point is not on the curve: the form alone does not make a key.
  EXPECT_FALSE(p256PublicKeyValid(prefix + point));
  // A well-formed signature does not help here: the key cannot be used, and the check answers
  // false.
  EXPECT_FALSE(verifyP256(prefix + point, "m", sequence(integer(r) + integer(s))));
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  // A difference in length alone makes the strings unequal, even when one begins with the other.
  EXPECT_FALSE(constantTimeEqual("secret", "secret "));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(Files, DirsAndSyncedWrites) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/varnel-base-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string deep = root + "/a/b/c";
  ASSERT_TRUE(makeDirs(deep, 0700));
  ASSERT_TRUE(makeDirs(deep, 0700));  // existing is fine
  // The folder must exist by now; the read below shows that the content arrived.
  ASSERT_TRUE(writeFileSynced(deep + "/f", "data", 0600));
  EXPECT_EQ(readFile(deep + "/f").value(), "data");
  EXPECT_TRUE(is(readFile(deep + "/missing").error(), ErrNotExist));
  EXPECT_FALSE(makeDirs(deep + "/f/x", 0700));  // a file in the way
  ASSERT_TRUE(removeAll(root));
  EXPECT_TRUE(removeAll(root));  // missing is fine
  EXPECT_EQ(dirName("a/b/c.zip"), "a/b");
  // A name without a slash lies in the current directory, so the result is "." and never empty.
  EXPECT_EQ(dirName("c.zip"), ".");
  EXPECT_EQ(joinPath("data/", "catalog.json"), "data/catalog.json");
}

// What a pipe's read side has received so far.
std::string drain(int fd) {
  std::string out;
  char buf[8192];
  // The pipes are non-blocking, so an empty pipe ends the loop with -1. On a blocking one the read
  // would wait forever, as the write end stays open.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Held lines wait for the scheduled flush, keep their order across loggers,
// go out before they would outgrow one whole write, and when the guard ends.
TEST(Logger, HeldLinesGoOutTogetherInOrder) {
  // One pipe for each logger shows which lines have been written and which are still held.
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(second, O_NONBLOCK), 0);
  Logger a("a ", first[1]), b("b ", second[1]);
  // Stands in for an event loop: flushes are collected here and run only when the test calls them.
  std::vector<void (*)()> scheduled;
  {
    const Logger::HoldLines hold([&scheduled](void (*flush)()) { scheduled.push_back(flush); });
    a.log("one");
    a.log("two");
    EXPECT_EQ(drain(first[0]), "");
    // Two lines lead to one scheduled flush, since the first line's flush covers what joins it
    // before it runs.
    ASSERT_EQ(scheduled.size(), 1u);
    scheduled.front()();
    const std::string both = drain(first[0]);
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2);
    EXPECT_LT(both.find("one\n"), both.find("two\n"));

    // Another logger's line sends what was held for the first one.
    a.log("three");
    // Held lines belong to one logger at a time, so this line first pushes out "three" and is then
    // held itself. That keeps the order of lines across loggers.
    b.log("four");
    EXPECT_NE(drain(first[0]).find("three\n"), std::string::npos);
    EXPECT_EQ(drain(second[0]), "");

    // Lines that together outgrow one whole write go out in turn.
    const std::string half(kAtomicWriteBytes / 2, 'x');
    b.log(half);
    b.log(half);
    const std::string early = drain(second[0]);
    EXPECT_NE(early.find("four\n"), std::string::npos);
    EXPECT_EQ(std::count(early.begin(), early.end(), '\n'), 2);
    a.log("five");
  }
  // The guard's end writes the rest; lines after it go out at once.
  EXPECT_NE(drain(first[0]).find("five\n"), std::string::npos);
  // One newline is left, that of the second half; the early output already took the other two
  // lines.
  const std::string rest = drain(second[0]);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1);
  b.log("six");
  EXPECT_NE(drain(second[0]).find("six\n"), std::string::npos);
  for (int fd : {first[0], first[1], second[0], second[1]}) ::close(fd);
}

}  // namespace
}  // namespace varnel
