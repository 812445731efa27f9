// The multipart/form-data reader over bodies delivered in slices of every size:
// part headers and names, content split anywhere, streaming of a large part,
// malformed bodies and requests that are not multipart.
#include <gtest/gtest.h>

#include <array>

#include "tests/http_logic/fakes.hpp"

namespace varnel::http {
namespace {

using testing::FakeBody;
using testing::run;

// Holds owned copies of what the reader reports for one part, so a test can compare parts after
// the reader has moved on or been destroyed.
struct ReadPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// `slice` sets how the body is cut into pieces, and `failure` is an error the body reports. The
// request owns the body, so each caller keeps the request in scope for as long as it uses the
// reader made from it.
Request formRequest(std::string body, std::size_t slice, std::string content_type,
                    std::optional<Error> failure = std::nullopt) {
  Request r;
  r.headers.set("Content-Type", content_type);
  r.body_ = std::make_unique<FakeBody>(std::move(body), slice, std::move(failure));
  return r;
}

// Bounds the number of reads for one part, which makes 1,048,576 reads before a part counts as
// endless.
constexpr std::size_t kMaxPart = 1 << 20;

// Drains the reader the way a handler would: `next()` for a part, then `read()` until it returns
// 0, until `next()` yields an empty optional. An error at either step is returned at once and
// drops the parts collected so far. `chunk` must be above zero, or the buffer has no room for
// content. The two guards turn a reader that makes no progress into a failed test instead of a
// hang.
Task<Result<std::vector<ReadPart>>> readAll(MultipartReader& reader, std::size_t chunk) {
  std::vector<ReadPart> parts;
  std::string buf(chunk, '\0');
  for (int guard = 0; guard < 1000; ++guard) {
    auto part = co_await reader.next();
    if (!part) co_return fail(part.error());
    if (!*part) co_return parts;
    ReadPart out{(*part)->name, (*part)->filename,
                 std::string((*part)->headers.get("Content-Type")), ""};
    // Every read hands out at least one byte, so a part ends within its size.
    for (std::size_t reads = 0;; ++reads) {
      // With one-byte reads, a part of exactly kMaxPart bytes still passes: its closing zero read
      // comes at reads == kMaxPart, and the check needs one more.
      if (reads > kMaxPart) co_return fail(Error("part never ends"));
      auto n = co_await reader.read(buf);
      if (!n) co_return fail(n.error());
      // Zero marks the end of this part, not a failure. An empty part returns it on the first read
      // and keeps "" as its content.
      if (*n == 0) break;
      out.content.append(buf.data(), *n);
    }
    parts.push_back(std::move(out));
  }
  co_return fail(Error("too many parts"));
}

// Errors from `Create` and from reading come back through the same Result. `run` finishes the
// coroutine before the request and the reader go out of scope, which the reference held by
// `readAll` needs.
Result<std::vector<ReadPart>> parse(
    std::string body, std::size_t slice, std::size_t chunk,
    const std::string& content_type = "multipart/form-data; boundary=xyz") {
  Request r = formRequest(std::move(body), slice, content_type);
  auto reader = MultipartReader::Create(r);
  if (!reader) return fail(reader.error());
  return run(readAll(**reader, chunk));
}

// Preamble, transport padding after a boundary, an empty header block, a
// folded header line, content that holds the boundary without being a
// delimiter line, an empty part and an epilogue.
const std::string kBody =
    "preamble that is ignored\r\n"
    "--xyz\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "first line\r\nsecond line\r\n"
    "--xyz  \t\r\n"
    "Content-Disposition: form-data; name=\"bundle\";\r\n"
    "  filename=\"backup \\\"1\\\".zip\"\r\n"
    "content-type: application/zip\r\n"
    "\r\n"
    "PK\x03\x04\r\n--xyzz\r\n--xy\r\n-\r\n"
    "--xyz\r\n"
    "\r\n"
    "no headers at all\r\n"
    "--xyz\r\n"
    "Content-Disposition: attachment; name=\"other\"\r\n"
    "\r\n"
    "\r\n"
    "--xyz--\r\n"
    "epilogue --xyz\r\n";

TEST(MultipartTest, ReadsPartsSplitAtEveryPlace) {
  // Slice 1 puts a break between any two bytes, so each delimiter, header and escape gets split,
  // while 100000 exceeds the body and delivers it in one piece. Small chunks make the reader stop
  // and resume inside content as well.
  for (std::size_t slice : {1, 2, 3, 5, 7, 16, 64, 100000}) {
    for (std::size_t chunk : {1, 4, 4096}) {
      SCOPED_TRACE("slice " + std::to_string(slice) + " chunk " + std::to_string(chunk));
      auto parts = parse(kBody, slice, chunk);
      ASSERT_TRUE(parts) << parts.error().message();
      // Neither the preamble nor the epilogue counts as a part, though the epilogue repeats the
      // boundary in the middle of a line.
      ASSERT_EQ(parts->size(), 4u);
      const auto& p = *parts;
      EXPECT_EQ(p[0].name, "note");
      EXPECT_EQ(p[0].filename, "");
      // The line break before a delimiter line belongs to the delimiter, so the inner \r\n stays
      // and the last one is gone.
      EXPECT_EQ(p[0].content, "first line\r\nsecond line");
      EXPECT_EQ(p[1].name, "bundle");
      // The filename sits on the folded line, so this checks both the joining of the lines and the
      // removal of the backslashes before the quotes.
      EXPECT_EQ(p[1].filename, "backup \"1\".zip");
      EXPECT_EQ(p[1].content_type, "application/zip");
      // "--xyzz" starts like the boundary but goes on, "--xy" stops short, and the final "\r\n-"
      // is a false start right before the real delimiter. All of them must come back as content.
      EXPECT_EQ(p[1].content, std::string("PK\x03\x04\r\n--xyzz\r\n--xy\r\n-"));
      EXPECT_EQ(p[2].name, "");
      EXPECT_EQ(p[2].content, "no headers at all");
      // Only a form-data disposition names a part.
      EXPECT_EQ(p[3].name, "");
      EXPECT_EQ(p[3].content, "");
    }
  }
}

// Takes at most five bytes of the first part and then asks for the next one, so `next()` has to
// discard the rest of the content itself.
TEST(MultipartTest, NextSkipsWhatIsLeftOfAPart) {
  Request r = formRequest(kBody, 3, "multipart/form-data; boundary=xyz");
  auto reader = MultipartReader::Create(r);
  ASSERT_TRUE(reader);
  auto first = run((*reader)->next());
  ASSERT_TRUE(first && *first);
  std::array<char, 5> buf;
  auto n = run((*reader)->read(buf));
  ASSERT_TRUE(n);
  // A read may return fewer bytes than the buffer holds, so the expected text is cut to the count:
  // 3 bytes would compare with "fir".
  EXPECT_EQ(std::string(buf.data(), *n), std::string("first").substr(0, *n));
  auto second = run((*reader)->next());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->name, "bundle");
  // These calls pass the third and fourth parts. The call after them succeeds with an empty
  // optional, which is how the end differs from an error.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run((*reader)->next()));
  auto end = run((*reader)->next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  auto after = run((*reader)->next());
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after) << "the end stays the end";
}

// A body that makes up a large part on the fly and counts what was taken.
TEST(MultipartTest, StreamsALargePartThroughABoundedBuffer) {
  constexpr std::size_t kPartSize = 4 << 20;
  std::string content;
  content.reserve(kPartSize);
  // Near-delimiters all over the content: "\r\n--xy" without the last letter.
  for (std::size_t i = 0; content.size() < kPartSize; ++i) {
    // Each run of 97 steps adds 6 + 96 = 102 bytes. The byte after a near-delimiter is at times
    // 'z' (i * 31 is 122 modulo 256), and 153 follows it, so the whole boundary turns up too
    // without forming a delimiter line.
    content += (i % 97 == 0) ? std::string("\r\n--xy") : std::string(1, static_cast<char>(i * 31));
  }
  std::string head =
      "--xyz\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"b.zip\"\r\n\r\n";
  std::string body = head + content + "\r\n--xyz--\r\n";
  Request r = formRequest(body, 4096, "multipart/form-data; boundary=xyz");
  // The cast holds because `formRequest` stores a FakeBody. The pointer gives access to
  // `consumed()`, which the loop below compares with what the reader has handed out.
  auto* fake = static_cast<FakeBody*>(r.body_.get());
  auto reader = MultipartReader::Create(r);
  ASSERT_TRUE(reader);
  auto part = run((*reader)->next());
  ASSERT_TRUE(part && *part);

  std::string received;
  std::array<char, 1000> buf;
  std::size_t most_ahead = 0;
  for (std::size_t guard = 0; guard < kPartSize; ++guard) {
    auto n = run((*reader)->read(buf));
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    received.append(buf.data(), *n);
    // What was taken from the body, less the head and the bytes already received, is what the
    // reader holds back. The arithmetic is unsigned, so a negative result would wrap to a huge
    // number and fail the limit below.
    most_ahead = std::max(most_ahead, fake->consumed() - head.size() - received.size());
  }
  // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of two strings of 4
  // MiB.
  EXPECT_TRUE(received == content) << "sizes " << received.size() << " " << content.size();
  // The limit is 131,072 bytes, a 32nd of the part, so a reader that buffered the whole part would
  // fail.
  EXPECT_LE(most_ahead, std::size_t{128 * 1024}) << "the reader ran ahead of its caller";
  auto end = run((*reader)->next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Each body must give the same message whether it arrives byte by byte or in one piece, so an
// error may not depend on where the slices fall. The 20000-byte header and the 70000 spaces are
// there to exceed the reader's size limits.
TEST(MultipartTest, RefusesMalformedBodies) {
  const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n";
  struct Case {
    const char* label;
    std::string body;
    const char* error;
  } cases[] = {
      {"empty body", "", "multipart: unexpected end of body"},
      {"no boundary line", "just some text\r\n", "multipart: unexpected end of body"},
      {"boundary without line end", "--xyz", "multipart: unexpected end of body"},
      {"no closing delimiter", "--xyz\r\n" + disposition + "\r\ndata",
       "multipart: unexpected end of body"},
      {"headers cut off", "--xyz\r\n" + disposition, "multipart: unexpected end of body"},
      {"header without colon", "--xyz\r\nbogus\r\n\r\nx\r\n--xyz--\r\n",
       "multipart: malformed part header"},
      {"space in header name", "--xyz\r\nBad Name: x\r\n\r\nx\r\n--xyz--\r\n",
       "multipart: malformed part header"},
      {"fold before any header", "--xyz\r\n folded\r\n\r\nx\r\n--xyz--\r\n",
       "multipart: malformed part header"},
      {"huge header block", "--xyz\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n\r\n--xyz--",
       "multipart: part header too large"},
      {"endless padding", "--xyz" + std::string(70000, ' ') + "\r\n\r\n\r\n--xyz--",
       "multipart: boundary line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (std::size_t slice : {1, 1 << 20}) {
      Request r = formRequest(c.body, slice, "multipart/form-data; boundary=xyz");
      auto reader = MultipartReader::Create(r);
      ASSERT_TRUE(reader);
      auto parts = run(readAll(**reader, 512));
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().message(), c.error);
      // The failure sticks.
      auto again = run((*reader)->next());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), c.error);
    }
  }
}

// The body breaks off inside the content with its own error instead of a plain end. The caller
// must get that very error, recognisable with `is` and without a "multipart:" prefix, and not
// "unexpected end of body".
TEST(MultipartTest, PassesBodyErrorsThroughUnchanged) {
  const Error broken = Error::Sentinel("connection broke");
  Request r = formRequest("--xyz\r\nContent-Disposition: form-data; name=\"bundle\"\r\n\r\nabc", 4,
                          "multipart/form-data; boundary=xyz", broken);
  auto reader = MultipartReader::Create(r);
  ASSERT_TRUE(reader);
  auto parts = run(readAll(**reader, 512));
  ASSERT_FALSE(parts);
  EXPECT_TRUE(is(parts.error(), broken));
  EXPECT_EQ(parts.error().message(), "connection broke");
}

TEST(MultipartTest, TakesTheBoundaryFromTheContentType) {
  // The boundary holds a space and a colon, which is why the header quotes it. The closing
  // delimiter ends the body without a line break and is still accepted.
  const std::string body =
      "--a b:c\r\nContent-Disposition: form-data; name=n\r\n\r\nv\r\n--a b:c--";
  auto parts = parse(body, 7, 64, "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"");
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "n");
  EXPECT_EQ((*parts)[0].content, "v");

  struct Case {
    const char* content_type;
    const char* error;
  } cases[] = {
      {"", "request has no Content-Type"},
      {"application/zip", "Content-Type \"application/zip\" is not multipart/form-data"},
      {"multipart/mixed; boundary=x",
       "Content-Type \"multipart/mixed\" is not multipart/form-data"},
      {"multipart/form-data", "Content-Type has no boundary"},
      {"multipart/form-data; boundary=", "Content-Type has no boundary"},
      {"multipart/form-data; charset=utf-8", "Content-Type has no boundary"},
      {"multipart/form-data; boundary=\"\"", "Content-Type has no boundary"},
  };
  // These are refused by `Create` itself, before any part is requested. An empty boundary, quoted
  // or not, counts as a missing one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    Request r = formRequest("", 1, c.content_type);
    auto reader = MultipartReader::Create(r);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(), c.error);
  }
  // The limit includes 70 itself and counts the boundary as written in the header, without the
  // leading dashes.
  Request longest = formRequest("", 1, "multipart/form-data; boundary=" + std::string(70, 'b'));
  EXPECT_TRUE(MultipartReader::Create(longest));
  Request too_long = formRequest("", 1, "multipart/form-data; boundary=" + std::string(71, 'b'));
  auto refused = MultipartReader::Create(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "multipart boundary is longer than 70 characters");
}

}  // namespace
}  // namespace varnel::http
