// File serving against what RFC 9110 prescribes for conditional requests
// (section 13) and range requests (section 14), over a real file and an
// in-memory writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/http_logic/fakes.hpp"

namespace varnel::http {
namespace {

using testing::FakeWriter;
using testing::run;

using Fields = std::vector<std::pair<std::string, std::string>>;

// 2024-05-01T10:00:00.5Z: the half second shows that dates compare in whole
// seconds, as Last-Modified carries them.
const Time kModTime{1714557600, 500000000};
constexpr const char* kLastModified = "Wed, 01 May 2024 10:00:00 GMT";
constexpr const char* kSecondBefore = "Wed, 01 May 2024 09:59:59 GMT";
constexpr const char* kSecondAfter = "Wed, 01 May 2024 10:00:01 GMT";

class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('a' + i % 26);
    char path[] = "/tmp/serve-content-XXXXXX";
    fd_ = ::mkstemp(path);
    ASSERT_GE(fd_, 0);
    ::unlink(path);
    ASSERT_TRUE(writeAll(fd_, content_, path));
  }
  void TearDown() override { ::close(fd_); }

  // Serves the file as the artifact handler does: with an ETag set first.
  FakeWriter serve(const std::string& method, const Fields& request_headers,
                   const char* etag = "\"v1\"", std::string name = "v1.zip") {
    Request r;
    r.method = method;
    for (const auto& [k, v] : request_headers) r.headers.add(k, v);
    FakeWriter w;
    if (etag) w.headers().set("ETag", etag);
    w.headers().set("Cache-Control", "private, max-age=31536000, immutable");
    run(serveContent(w, r, name, kModTime, fd_, static_cast<std::int64_t>(content_.size())));
    return w;
  }

  std::string content_;
  int fd_ = -1;
};

TEST_F(ServeContentTest, AnswersWholeFileWithValidators) {
  FakeWriter w = serve("GET", {});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, content_);
  EXPECT_EQ(w.sent().get("Content-Length"), "1000");
  EXPECT_EQ(w.sent().get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.sent().get("Last-Modified"), kLastModified);
  EXPECT_EQ(w.sent().get("Content-Type"), "application/zip");
  EXPECT_EQ(w.sent().get("ETag"), "\"v1\"");

  FakeWriter head = serve("HEAD", {});
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.sent().get("Content-Length"), "1000");
  EXPECT_EQ(head.file_writes, 0);
  EXPECT_EQ(head.body, "");
}

TEST_F(ServeContentTest, TakesTheContentTypeFromHeadersThenExtension) {
  struct Case {
    const char* preset;  // nullptr: none set
    const char* name;
    const char* type;
  } cases[] = {
      {"application/x-custom", "v1.zip", "application/x-custom"},
      {nullptr, "dir.d/V1.ZIP", "application/zip"},
      {nullptr, "page.html", "text/html; charset=utf-8"},
      {nullptr, "v1.unknown", "application/octet-stream"},
      {nullptr, "zip", "application/octet-stream"},
      {nullptr, "dir.zip/file", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = "GET";
    FakeWriter w;
    if (c.preset) w.headers().set("Content-Type", c.preset);
    run(serveContent(w, r, c.name, kModTime, fd_, 1000));
    EXPECT_EQ(w.sent().get("Content-Type"), c.type);
  }
}

// Rows: a request and the status RFC 9110 prescribes for a file with ETag "v1"
// and Last-Modified kLastModified. The rest of the answer follows from the
// status.
struct ConditionalCase {
  const char* label;
  const char* method;
  Fields request;
  int status;
};

TEST_F(ServeContentTest, EvaluatesPreconditionsInOrder) {
  const ConditionalCase cases[] = {
      // If-None-Match: weak comparison; a match answers 304 to GET and HEAD.
      {"inm match", "GET", {{"If-None-Match", "\"v1\""}}, 304},
      {"inm weak", "GET", {{"If-None-Match", "W/\"v1\""}}, 304},
      {"inm list", "GET", {{"If-None-Match", "\"x\", \"v1\""}}, 304},
      {"inm lines", "GET", {{"If-None-Match", "\"x\""}, {"If-None-Match", "\"v1\""}}, 304},
      {"inm star", "GET", {{"If-None-Match", "*"}}, 304},
      {"inm head", "HEAD", {{"If-None-Match", "\"v1\""}}, 304},
      {"inm other", "GET", {{"If-None-Match", "\"v2\""}}, 200},
      {"inm unquoted", "GET", {{"If-None-Match", "v1"}}, 200},
      {"inm on post", "POST", {{"If-None-Match", "\"v1\""}}, 412},
      // If-Modified-Since: only without If-None-Match, only for GET and HEAD.
      {"ims same second", "GET", {{"If-Modified-Since", kLastModified}}, 304},
      {"ims later", "GET", {{"If-Modified-Since", kSecondAfter}}, 304},
      {"ims earlier", "GET", {{"If-Modified-Since", kSecondBefore}}, 200},
      {"ims rfc850", "GET", {{"If-Modified-Since", "Wednesday, 01-May-24 10:00:00 GMT"}}, 304},
      {"ims asctime", "GET", {{"If-Modified-Since", "Wed May  1 10:00:00 2024"}}, 304},
      {"ims invalid", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"ims twice",
       "GET",
       {{"If-Modified-Since", kLastModified}, {"If-Modified-Since", kLastModified}},
       200},
      {"ims on post", "POST", {{"If-Modified-Since", kLastModified}}, 200},
      {"inm beats ims",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kLastModified}},
       200},
      // If-Match: strong comparison; a failure is 412.
      {"im match", "GET", {{"If-Match", "\"v1\""}}, 200},
      {"im list", "GET", {{"If-Match", "\"a\",\"v1\""}}, 200},
      {"im star", "GET", {{"If-Match", "*"}}, 200},
      {"im other", "GET", {{"If-Match", "\"v2\""}}, 412},
      {"im weak", "GET", {{"If-Match", "W/\"v1\""}}, 412},
      {"im malformed", "GET", {{"If-Match", "v1"}}, 412},
      // If-Unmodified-Since: only without If-Match.
      {"ius same second", "GET", {{"If-Unmodified-Since", kLastModified}}, 200},
      {"ius earlier", "GET", {{"If-Unmodified-Since", kSecondBefore}}, 412},
      {"ius invalid", "GET", {{"If-Unmodified-Since", "soon"}}, 200},
      {"im beats ius",
       "GET",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", kSecondBefore}},
       200},
      // The 412 of If-Match and If-Unmodified-Since comes before a 304.
      {"im before inm", "GET", {{"If-Match", "\"v2\""}, {"If-None-Match", "\"v1\""}}, 412},
      {"ius before inm",
       "GET",
       {{"If-Unmodified-Since", kSecondBefore}, {"If-None-Match", "\"v1\""}},
       412},
      // A 304 wins over a Range.
      {"inm with range", "GET", {{"If-None-Match", "\"v1\""}, {"Range", "bytes=0-9"}}, 304},
  };
  for (const ConditionalCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeWriter w = serve(c.method, c.request);
    const Headers& sent = w.sent();
    ASSERT_EQ(w.status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body, content_);
    } else if (c.status == 304) {
      // Validators and caching headers stay; the representation's metadata
      // goes, Last-Modified too since the ETag identifies the file.
      EXPECT_EQ(w.body, "");
      EXPECT_EQ(sent.get("ETag"), "\"v1\"");
      EXPECT_EQ(sent.get("Cache-Control"), "private, max-age=31536000, immutable");
      for (const char* name : {"Content-Type", "Content-Length", "Last-Modified"}) {
        EXPECT_FALSE(sent.has(name)) << name;
      }
    } else {
      EXPECT_EQ(w.body, "Precondition Failed\n");
      EXPECT_EQ(sent.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(sent.has("Cache-Control")) << "an error must not live as long as the file";
    }
  }
}

// Rows: a Range (and If-Range) and the answer RFC 9110 prescribes for the
// 1000-byte file: the whole file (200), one part (206) or 416.
struct RangeCase {
  const char* label;
  const char* range;
  const char* if_range;
  int status;
  std::int64_t first = 0;
  std::int64_t length = 1000;
  const char* method = "GET";
};

TEST_F(ServeContentTest, ServesSingleRangesAndRefusesUnsatisfiableOnes) {
  const RangeCase cases[] = {
      {"first bytes", "bytes=0-99", nullptr, 206, 0, 100},
      {"open end", "bytes=900-", nullptr, 206, 900, 100},
      {"suffix", "bytes=-100", nullptr, 206, 900, 100},
      {"suffix longer than file", "bytes=-5000", nullptr, 206, 0, 1000},
      {"last beyond end", "bytes=990-5000", nullptr, 206, 990, 10},
      {"huge last", "bytes=998-99999999999999999999999", nullptr, 206, 998, 2},
      {"one byte", "bytes=5-5", nullptr, 206, 5, 1},
      {"unit case", "Bytes=0-0", nullptr, 206, 0, 1},
      {"empty elements", "bytes=, 3-4 ,", nullptr, 206, 3, 2},
      {"unsatisfiable part dropped", "bytes=2000-3000, 10-19", nullptr, 206, 10, 10},
      // Not satisfiable.
      {"first at end", "bytes=1000-", nullptr, 416},
      {"zero suffix", "bytes=-0", nullptr, 416},
      // A malformed range set may be refused (our choice) or ignored.
      {"last before first", "bytes=5-1", nullptr, 416},
      {"not a number", "bytes=a-b", nullptr, 416},
      {"empty range set", "bytes=", nullptr, 416},
      // Ignored: an unknown unit, methods other than GET, a failed If-Range.
      {"other unit", "items=0-5", nullptr, 200},
      {"head", "bytes=0-9", nullptr, 200, 0, 1000, "HEAD"},
      {"post", "bytes=0-9", nullptr, 200, 0, 1000, "POST"},
      {"if-range tag", "bytes=0-9", "\"v1\"", 206, 0, 10},
      {"if-range old tag", "bytes=0-9", "\"v0\"", 200},
      {"if-range weak tag", "bytes=0-9", "W/\"v1\"", 200},
      {"if-range date", "bytes=0-9", kLastModified, 206, 0, 10},
      {"if-range later date", "bytes=0-9", kSecondAfter, 200},
      {"if-range garbage", "bytes=0-9", "maybe", 200},
      // Parts that add up to more than the file are served as the whole file.
      {"repeated whole", "bytes=0-999,0-999", nullptr, 200},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    Fields request = {{"Range", c.range}};
    if (c.if_range) request.emplace_back("If-Range", c.if_range);
    FakeWriter w = serve(c.method, request);
    const Headers& sent = w.sent();
    ASSERT_EQ(w.status(), c.status);
    if (c.status == 416) {
      EXPECT_EQ(w.body, "Range Not Satisfiable\n");
      EXPECT_EQ(sent.get("Content-Range"), "bytes */1000");
      EXPECT_FALSE(sent.has("Cache-Control"));
      continue;
    }
    EXPECT_EQ(sent.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(sent.get("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(w.body,
              c.method == std::string_view("HEAD") ? "" : content_.substr(c.first, c.length));
    if (c.status == 206) {
      EXPECT_EQ(sent.get("Content-Range"),
                fmt::format("bytes {}-{}/1000", c.first, c.first + c.length - 1));
    } else {
      EXPECT_FALSE(sent.has("Content-Range"));
    }
  }
}

TEST_F(ServeContentTest, IfRangeTagNeedsAnETag) {
  FakeWriter w = serve("GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}}, nullptr);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, content_);
}

TEST_F(ServeContentTest, IfMatchWithoutETagFailsUnlessStar) {
  EXPECT_EQ(serve("GET", {{"If-Match", "\"v1\""}}, nullptr).status(), 412);
  EXPECT_EQ(serve("GET", {{"If-Match", "*"}}, nullptr).status(), 200);
  // Without an ETag, Last-Modified is the validator a 304 keeps.
  FakeWriter w = serve("GET", {{"If-Modified-Since", kLastModified}}, nullptr);
  EXPECT_EQ(w.status(), 304);
  EXPECT_EQ(w.sent().get("Last-Modified"), kLastModified);
}

TEST_F(ServeContentTest, ServesSeveralRangesAsMultipartByteranges) {
  FakeWriter w = serve("GET", {{"Range", "bytes=0-1, 990-"}});
  ASSERT_EQ(w.status(), 206);
  std::string_view type = w.sent().get("Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  std::string boundary(type.substr(kPrefix.size()));
  ASSERT_FALSE(boundary.empty());
  EXPECT_LE(boundary.size(), 70u);
  // RFC 9110 section 14.6: each part has its own Content-Type and Content-Range.
  std::string expected =
      "--" + boundary +
      "\r\nContent-Type: application/zip\r\nContent-Range: bytes 0-1/1000\r\n\r\n" +
      content_.substr(0, 2) + "\r\n--" + boundary +
      "\r\nContent-Type: application/zip\r\nContent-Range: bytes "
      "990-999/1000\r\n\r\n" +
      content_.substr(990) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(w.body, expected);
  EXPECT_EQ(w.sent().get("Content-Length"), std::to_string(expected.size()));
  EXPECT_FALSE(w.sent().has("Content-Range"));
  // The file is streamed part by part, not copied into the body text.
  EXPECT_EQ(w.file_writes, 2);

  FakeWriter again = serve("GET", {{"Range", "bytes=0-1, 990-"}});
  EXPECT_NE(again.sent().get("Content-Type"), type) << "the boundary must be random";
}

TEST_F(ServeContentTest, IgnoresRangesOnAnEmptyFile) {
  Request r;
  r.method = "GET";
  r.headers.add("Range", "bytes=0-10");
  FakeWriter w;
  run(serveContent(w, r, "empty.zip", kModTime, fd_, 0));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent().get("Content-Length"), "0");
  EXPECT_EQ(w.body, "");
}

}  // namespace
}  // namespace varnel::http
