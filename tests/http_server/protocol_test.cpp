// HTTP/1.1 behaviour of the server over real sockets: keep-alive and
// pipelining, response framing, streamed bodies in both directions,
// 100-continue, the header and body limits, malformed requests, handler
// failures and the blocking-work pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "tests/http_server/client.hpp"
#include "tests/http_server/fixture.hpp"

namespace varnel::http::test {
namespace {

// Answers "<method> <target> <body>"; paths under /ignore leave the body unread.
Task<void> echo(ResponseWriter& w, Request& r) {
  // Answers without touching r.body(), which leaves the server to deal with the unread bytes
  // before the next request.
  if (r.path.starts_with("/ignore")) {
    co_await w.write("ignored");
    co_return;
  }
  auto body = co_await readAll(r);
  // Built apart from the co_await: g++ 12 destroys a conditional's temporary
  // twice inside an await expression.
  std::string text = r.method + " " + r.target + " ";
  // A failed read becomes part of the text, so a test sees the reason in the response body.
  text += body ? *body : "error: " + body.error().message();
  co_await w.write(text);
}

// Deterministic letters in which lost or moved bytes show up. Steps of 7 run through all 26
// letters, and i / 251 shifts the sequence every 251 bytes so that it does not simply repeat:
// index 0 gives 'a', index 1 'h' and index 251 'q'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Content-Length is taken from the body itself, so the two always agree; lines in extra must end
// in CRLF.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

std::string chunked(std::string_view path, const std::vector<std::string>& chunks,
                    std::string_view extra = "") {
  std::string out = "POST " + std::string(path) +
                    " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n" + std::string(extra) +
                    "\r\n";
  // The size is written in hex: "cde" becomes "3\r\ncde\r\n". An empty chunk would come out as
  // "0\r\n\r\n", the same bytes that end the body, so callers pass non-empty pieces only.
  for (const auto& c : chunks) out += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  return out + "0\r\n\r\n";
}

TEST(Http1, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  TestServer server(echo);
  Client c(server.port());
  // An unread body must not be taken for the next request.
  c.send(get("/a") + post("/b?x=1", "hello") + post("/ignore", pattern(100000)) +
         get("/c", "Connection: close\r\n"));
  // The echo has a space after the target even when the body is empty, hence the trailing blank.
  EXPECT_EQ(c.read().body, "GET /a ");
  EXPECT_EQ(c.read().body, "POST /b?x=1 hello");
  EXPECT_EQ(c.read().body, "ignored");
  auto last = c.read();
  EXPECT_EQ(last.body, "GET /c ");
  EXPECT_EQ(last.header("Connection"), "close");
  // Also fails if the server sends anything beyond the four answers, since leftover bytes count as
  // not closed.
  EXPECT_TRUE(c.closedWithin(2s));
}

// Prepared fields go out as they were prepared; one the handler replaced
// goes out once, with the handler's value.
TEST(Http1, PreparedFieldsAreSentOnceEach) {
  // Static storage lets the handler name the block without capturing it and keeps it alive longer
  // than the server.
  static const PreparedFields prepared({{"X-Policy", "a"}, {"X-Other", "b"}});
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    w.headers().addPrepared(prepared);
    // Replaces one field of the block after it was added. The response must then carry the new
    // value without repeating the prepared one.
    if (r.path == "/own") w.headers().set("X-Other", "mine");
    co_await w.write("ok");
  });
  Client c(server.port());
  c.send(get("/") + get("/own", "Connection: close\r\n"));
  for (std::string other : {"b", "mine"}) {
    const auto r = c.read();
    // Collects every X- field in order instead of asking header() for a value, which returns the
    // first match and would hide a duplicate.
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& field : r.headers) {
      if (field.first.starts_with("X-")) sent.push_back(field);
    }
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"X-Policy", "a"},
                                                                      {"X-Other", other}}));
  }
}

// CR, LF and NUL in a value the handler set go out as spaces: a value can
// never start a field of its own.
TEST(Http1, LineBreaksInFieldValuesCannotStartAField) {
  TestServer server([](ResponseWriter& w, Request&) -> Task<void> {
    // The length is given because the text contains a NUL, at which a plain C string would end
    // after 14 characters. All 16 go in, and CR, LF and NUL each become one space, so the value
    // keeps its length.
    w.headers().set("X-Note", std::string("a\r\nInjected: 1\0b", 16));
    w.headers().set("X-Plain", "plain value");
    // Nothing is written here; the fields set above must still be sent when the handler returns.
    co_return;
  });
  Client c(server.port());
  c.send(get("/", "Connection: close\r\n"));
  const auto r = c.read();
  EXPECT_EQ(r.header("X-Note"), "a  Injected: 1 b");
  EXPECT_EQ(r.header("X-Plain"), "plain value");
  // The text "Injected:" does arrive, but inside the value of X-Note, so no field of that name may
  // be parsed.
  EXPECT_FALSE(r.has("Injected"));
}

TEST(Http1, Http10KeepsTheConnectionOnlyWhenAsked) {
  TestServer server(echo);
  {
    Client c(server.port());
    // HTTP/1.0 does not require Host, so its absence must not lead to a refusal.
    c.send("GET /old HTTP/1.0\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.body, "GET /old ");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(2s));
  }
  Client c(server.port());
  // The second round is what proves the connection stayed open after the first answer.
  for (int i = 0; i < 2; ++i) {
    c.send("GET /kept HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.body, "GET /kept ");
    EXPECT_EQ(r.header("Connection"), "keep-alive");
  }
}

// Gives the tests a temporary file of known content and a handler whose paths each produce one way
// of framing a response. The file descriptor is opened before each test and closed after it.
class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/varnel-http-fileXXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    ::unlink(name);
    // Long enough for every range the handler serves; the furthest ends at byte 101000.
    content_ = pattern(200000);
    ASSERT_EQ(::write(fd_, content_.data(), content_.size()),
              static_cast<ssize_t>(content_.size()));
  }
  // The servers are local to the test bodies, so they have stopped before this runs and no handler
  // still uses the descriptor.
  void TearDown() override { ::close(fd_); }

  Handler handler() {
    // Copies the descriptor into the closure, so the handler does not depend on the fixture
    // object. A path not listed here, such as "/empty", returns without writing anything.
    return [fd = fd_](ResponseWriter& w, Request& r) -> Task<void> {
      if (r.path == "/small") {
        co_await w.write("hello");
      } else if (r.path == "/large") {
        // 15000 bytes in three writes with no declared length: the total is unknown when the first
        // piece goes out, and the test expects chunked framing.
        for (int i = 0; i < 3; ++i) co_await w.write(std::string(5000, 'x'));
      } else if (r.path == "/declared") {
        // The same kind of streaming with the total announced, 4 times 5000, so the response keeps
        // its length and is not chunked.
        w.headers().set("Content-Length", "20000");
        for (int i = 0; i < 4; ++i) co_await w.write(std::string(5000, 'y'));
      } else if (r.path == "/nocontent") {
        co_await w.writeHeader(204);
      } else if (r.path == "/notmodified") {
        // A 304 has no body, and the test expects this length to be left out of the answer.
        w.headers().set("Content-Length", "100");
        co_await w.writeHeader(304);
      } else if (r.path == "/file") {
        w.headers().set("Content-Length", "100000");
        // Starts at offset 1000, so a server that ignored the offset would send the wrong bytes
        // and not merely the wrong count.
        co_await w.writeFile(fd, 1000, 100000);
      } else if (r.path == "/file-chunked") {
        // A write before the file, with no declared length, makes text and file content share one
        // chunked body.
        co_await w.write("head:");
        co_await w.writeFile(fd, 0, 50000);
      } else if (r.path == "/short") {
        // Declares 10 bytes and writes 5, which cannot be completed correctly and has a test of
        // its own.
        w.headers().set("Content-Length", "10");
        co_await w.write("12345");
      }
    };
  }

  int fd_ = -1;
  std::string content_;
};

TEST_F(Framing, LengthOrChunkedAndHeadWithoutBody) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string framing;      // "length", "chunked" or "none" for GET
    std::string head_length;  // Content-Length answered to HEAD, "" for none
  };
  const std::vector<Case> cases = {
      {"/small", 200, "hello", "length", "5"},
      {"/empty", 200, "", "length", ""},
      {"/large", 200, std::string(15000, 'x'), "chunked", ""},
      {"/declared", 200, std::string(20000, 'y'), "length", "20000"},
      {"/nocontent", 204, "", "none", ""},
      {"/notmodified", 304, "", "none", ""},
      {"/file", 200, content_.substr(1000, 100000), "length", "100000"},
      {"/file-chunked", 200, "head:" + content_.substr(0, 50000), "chunked", ""},
  };
  TestServer server(handler());
  Client c(server.port());  // one connection: stray body bytes would break the next answer
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    c.send(get(tc.path));
    // The client undoes the framing by its own parsing, so the body compared below is the content
    // alone.
    auto r = c.read();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_TRUE(r.has("Date"));
    if (tc.framing == "length") {
      // For "/empty" this expects an explicit "0", although HEAD on the same path is expected to
      // carry no length.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(tc.body.size()));
    } else {
      EXPECT_FALSE(r.has("Content-Length"));
    }
    // Checked for every case, so a response that should have a length or no body at all also fails
    // if it turns out chunked.
    EXPECT_EQ(r.has("Transfer-Encoding"), tc.framing == "chunked");

    c.send("HEAD " + tc.path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    // Passing true stops the client at the blank line. For "/declared" it would otherwise wait for
    // 20000 bytes that a HEAD answer must not contain.
    auto h = c.read(true);
    EXPECT_EQ(h.status, tc.status);
    EXPECT_EQ(h.header("Content-Length"), tc.head_length);
    EXPECT_FALSE(h.has("Transfer-Encoding"));
  }
  // The last HEAD in the loop has no request after it, so this one checks that it left no stray
  // bytes either.
  c.send(get("/small"));
  EXPECT_EQ(c.read().body, "hello");
}

TEST_F(Framing, BodyShorterThanDeclaredClosesTheConnection) {
  TestServer server(handler());
  Client c(server.port());
  c.send(get("/short"));
  EXPECT_THROW(c.read(), std::runtime_error);  // 5 of 10 bytes, then the end
}

// Answers "<length> <sha256>" of the body, read in small pieces.
Task<void> digest(ResponseWriter& w, Request& r) {
  // Hashing piece by piece avoids holding the body, so several megabytes pass through a 1000-byte
  // buffer.
  Sha256 sha;
  std::size_t total = 0;
  std::array<char, 1000> buf;
  for (;;) {
    auto n = co_await r.body().read(buf);
    // Sends the reason for a failed read as a 400, so the comparison in the test shows it instead
    // of a bare mismatch.
    if (!n) {
      co_await w.writeHeader(400);
      co_await w.write(n.error().message());
      co_return;
    }
    if (*n == 0) break;
    sha.update(buf.data(), *n);
    total += *n;
  }
  // The third value is the declared length, which is -1 for a chunked body.
  co_await w.write(fmt::format("{} {} {}", total, sha.finishHex(), r.content_length));
}

TEST(Http1, RequestBodiesStreamWithLengthOrChunked) {
  TestServer server(digest);
  const std::string body = pattern(3 << 20);
  std::vector<std::string> pieces;
  // Chunk sizes grow as 1, 10, 37, 118 and so on, which mixes tiny chunks with ones far larger
  // than the handler's buffer. The position advances by the old size before the size changes, so
  // no byte is skipped, and substr shortens the last piece to what remains.
  for (std::size_t at = 0, size = 1; at < body.size(); at += size, size = size * 3 + 7) {
    pieces.push_back(body.substr(at, size));
  }
  // Holds only the count and hash common to both requests; the declared length differs and is
  // added at each check.
  const std::string want = fmt::format("{} {}", body.size(), sha256Hex(body));
  Client c(server.port());
  c.send(post("/up", body));
  EXPECT_EQ(c.read().body, want + " " + std::to_string(body.size()));
  // Reuses the connection, so it also shows that the first upload was consumed to its exact end.
  c.send(chunked("/up", pieces));
  EXPECT_EQ(c.read().body, want + " -1");
}

TEST(Http1, HandlerSeesTheBodyBeforeItHasArrivedWhole) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    std::size_t got = 0;
    std::array<char, 65536> buf;
    // Stops after 1048576 bytes, all that the client ever sends. Reading on would wait for the
    // other three MiB.
    while (got < (1 << 20)) {
      auto n = co_await r.body().read(buf);
      // Returning without a write leaves the expected text out, so an early end or an error fails
      // the test.
      if (!n || *n == 0) co_return;
      got += *n;
    }
    co_await w.write("got a mebibyte");
  });
  Client c(server.port());
  // Four MiB announced, one sent: only a streamed body lets the handler answer.
  c.send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n\r\n" + pattern(1 << 20));
  auto r = c.read();
  EXPECT_EQ(r.body, "got a mebibyte");
  // Three MiB left unread is too much to drain: the connection closes.
  EXPECT_EQ(r.header("Connection"), "close");
}

TEST(Http1, ResponseBodyStreamsWhileTheHandlerRuns) {
  // Declared before the server and so destroyed after it: the handler holds a reference to the
  // gate.
  Gate release;
  TestServer server([&release](ResponseWriter& w, Request&) -> Task<void> {
    co_await w.write(std::string(100000, 'a'));
    // Waits in the blocking-work pool, so the I/O thread stays free to send the first part.
    co_await offload([&release] { release.wait(); });
    co_await w.write(std::string(100000, 'b'));
  });
  Client c(server.port());
  c.send(get("/stream"));
  // The count includes the response head and chunk framing, so the last few letters may not have
  // arrived yet.
  std::string first = c.readAtLeast(100000);  // arrives while the handler still waits
  release.open();
  // Looks for a run of 1000 letters and not for all of them, because chunk size lines may
  // interrupt the body.
  EXPECT_NE(first.find(std::string(1000, 'a')), std::string::npos);
  EXPECT_EQ(first.find('b'), std::string::npos);
}

TEST(Http1, ContinueIsSentWhenTheHandlerReadsTheBody) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/refuse") {
      co_await w.writeHeader(401);
      co_return;
    }
    // Reading the body inside echo is what triggers the interim response.
    co_await echo(w, r);
  });
  const std::string expect = "Expect: 100-continue\r\n";
  {
    Client c(server.port());
    // Sends the head alone. The body follows only after the 100 has been read, so a server that
    // waited for the body first would run into the client's timeout.
    c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n" + expect + "\r\n");
    // read() returns an interim response like any other, without a body; the next call gets the
    // final answer.
    EXPECT_EQ(c.read().status, 100);
    c.send("hello");
    EXPECT_EQ(c.read().body, "POST /up hello");
    // chunked, as curl sends uploads of unknown size
    std::string request = chunked("/up", {"ab", "cde"}, expect);
    // Splits after the blank line: the first part is the head, the second starts at the chunk
    // "2\r\nab\r\n".
    auto header_end = request.find("\r\n\r\n") + 4;
    c.send(request.substr(0, header_end));
    EXPECT_EQ(c.read().status, 100);
    c.send(request.substr(header_end));
    EXPECT_EQ(c.read().body, "POST /up abcde");
  }
  // A handler that answers without reading: no 100, and since the client may
  // or may not send its body now, the connection closes.
  Client c(server.port());
  c.send("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n" + expect + "\r\n");
  auto r = c.read();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("Connection"), "close");
  // Closing matters here because a body sent late would otherwise be read as the start of the next
  // request.
  EXPECT_TRUE(c.closedWithin(2s));
}

TEST(Http1, HeaderLimitIsOneMebibyteOverAllFields) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    // Answers with the length of the value as the server stored it, so the accepted case also
    // proves that nothing was cut off.
    co_await w.write(std::to_string(r.headers.get("X-Big").size()));
  });
  std::string many;
  // Each line takes at least 58 bytes, so 20000 of them come to at least 1160000, past the limit
  // of 1048576 although no single field is near it.
  for (int i = 0; i < 20000; ++i) many += fmt::format("X-F{}: {}\r\n", i, std::string(50, 'v'));
  struct Case {
    std::string name;
    std::string fields;
    int status;
  };
  const std::vector<Case> cases = {
      {"one field longer than 64 KiB", "X-Big: " + std::string(200000, 'v') + "\r\n", 200},
      {"one field of 2 MiB", "X-Big: " + std::string(2 << 20, 'v') + "\r\n", 431},
      {"many small fields", many, 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A refused request ends its connection, so every case needs a fresh one.
    Client c(server.port());
    c.send(get("/h", tc.fields));
    auto r = c.read();
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 431) {
      EXPECT_EQ(r.body, "431 Request Header Fields Too Large\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(c.closedWithin(2s));
    } else {
      EXPECT_EQ(r.body, "200000");
    }
  }
}

TEST(Http1, BodyPastTheLimitFailsAndClosesTheConnection) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    // Set before the first read, since readAll below consumes the body.
    r.limitBody(10);
    auto body = co_await readAll(r);
    if (body) {
      co_await w.write(*body);
      co_return;
    }
    co_await w.writeHeader(413);
    // The suffix appears only if the error also compares equal to ErrBodyTooLarge, so one expected
    // string checks both the wording and the identity that handlers can test for.
    co_await w.write(body.error().message() +
                     (is(body.error(), ErrBodyTooLarge) ? " (sentinel)" : ""));
  });
  {
    Client c(server.port());
    // Exactly 10 bytes are still accepted; the limit is the largest size allowed.
    c.send(post("/l", "0123456789"));
    EXPECT_EQ(c.read().body, "0123456789");
    c.send(post("/l", "abc"));  // the connection stays usable
    EXPECT_EQ(c.read().body, "abc");
  }
  // Both bodies hold 11 bytes. The first announces its length, while the chunked one gives no
  // total, so the excess shows only when its third chunk arrives.
  for (const auto& request : {post("/l", "0123456789X"), chunked("/l", {"01234", "56789", "X"})}) {
    Client c(server.port());
    c.send(request);
    auto r = c.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "http: request body too large (sentinel)");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(2s));
  }
}

TEST(Http1, MalformedRequestsAreRefusedAndClosed) {
  // Atomic because the handler runs on the server's threads while the test reads the count on its
  // own.
  std::atomic<int> handled{0};
  TestServer server([&handled](ResponseWriter&, Request&) -> Task<void> {
    ++handled;
    co_return;
  });
  const std::vector<std::pair<std::string, int>> cases = {
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"NOT A REQUEST\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    Client c(server.port());
    c.send(request);
    EXPECT_EQ(c.read().status, status);
    // A refused request leaves no reliable point at which the next would begin, so the server must
    // close after its answer.
    EXPECT_TRUE(c.closedWithin(2s));
  }
  // The refusals have to come from the server itself; a handler that ran would have raised this
  // count.
  EXPECT_EQ(handled, 0);
}

// Framing that another reader of the same bytes could see differently is
// refused before any handler runs, and nothing after it on the connection is
// taken for a request.
TEST(Http1, AmbiguousFramingIsRefusedAndClosed) {
  std::atomic<int> handled{0};
  TestServer server([&handled](ResponseWriter&, Request&) -> Task<void> {
    ++handled;
    co_return;
  });
  // The leading "0\r\n\r\n" is a complete empty chunked body and also exactly five bytes, matching
  // the case that declares Content-Length: 5. Under either reading the GET after it would look
  // like a new request.
  const std::string smuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::vector<std::string> heads = {
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n",
      "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n",
      "POST / HTTP/1.0\r\nTransfer-Encoding: identity\r\n",
      "GET / HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n",
      "GET / HTTP/1.1\r\nHost: a, b\r\n",
      "GET / HTTP/1.1\r\nHost: user@a\r\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    Client c(server.port());
    // The heads lack their blank line, which is added here, so everything in smuggled stands where
    // a body would.
    c.send(head + "\r\n" + smuggled);
    EXPECT_EQ(c.read().status, 400);
    // An answer to the second request would leave bytes in the client's buffer and make this
    // false.
    EXPECT_TRUE(c.closedWithin(2s));
  }
  // Covers both the refused heads and the request placed behind them.
  EXPECT_EQ(handled, 0);

  // The forms that stay accepted: one final "chunked" in any letter case,
  // empty list elements, an HTTP/1.0 request without Host.
  for (std::string head : {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n",
                           "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: , chunked\r\n",
                           "POST / HTTP/1.0\r\nContent-Length: 0\r\n"}) {
    SCOPED_TRACE(head);
    Client c(server.port());
    // Leaves out the first letter so that "Chunked" and "chunked" both match. Those two need an
    // empty chunked body, while the third declares a length of 0 and sends nothing.
    const bool chunked = head.find("hunked") != std::string::npos;
    c.send(head + "Connection: close\r\n\r\n" + (chunked ? "0\r\n\r\n" : ""));
    EXPECT_EQ(c.read().status, 200);
  }
  // One call for each accepted form, as the refused ones added none.
  EXPECT_EQ(handled, 3);
}

TEST(Http1, RequestCarriesDecodedPathQueryAndPeer) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    (void)co_await readAll(r);
    // Joins the parsed parts with bars so that one comparison checks all of them, including empty
    // ones, which show as two bars in a row. The peer is reduced to true or false because its port
    // changes from run to run.
    co_await w.write(fmt::format("{}|{}|{}|{}|{}|{}", r.path, r.raw_path, r.query, r.proto,
                                 r.content_length, r.remote.rfind("127.0.0.1:", 0) == 0));
  });
  Client c(server.port());
  c.send(get("/a%20b/c%2Fd?x=1&y=%20"));
  // An escaped slash is decoded in path, so "/c%2Fd" reads there like two segments; only raw_path
  // still tells them apart. A request without a body reports length 0.
  EXPECT_EQ(c.read().body, "/a b/c/d|/a%20b/c%2Fd|x=1&y=%20|HTTP/1.1|0|true");
  c.send(chunked("/up", {"abc"}));
  // A chunked body has no known length up front and reports -1.
  EXPECT_EQ(c.read().body, "/up|/up||HTTP/1.1|-1|true");
  // In a target with scheme and host only the part from the path on is kept, so this reads as
  // "/abs" with query "q".
  c.send("GET http://example.test/abs?q HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(c.read().body, "/abs|/abs|q|HTTP/1.0|0|true");
}

TEST(Http1, WildcardListenAcceptsIpv4AsIpv4) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> { co_await w.write(r.remote); },
                    [](ServerOptions& o) { o.listen = ":0"; });
  Client c(server.port());
  c.send(get("/"));
  EXPECT_TRUE(c.read().body.starts_with("127.0.0.1:"));
}

TEST(Http1, HandlerExceptionDropsOnlyItsConnection) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/throw") throw std::runtime_error("handler bug");
    co_await w.write("fine");
  });
  {
    Client c(server.port());
    c.send(get("/throw"));
    // True only if nothing at all was sent, so the failure must not produce a partial response.
    EXPECT_TRUE(c.closedWithin(2s));
  }
  // A new connection on the same server shows that the exception did not end the serving threads.
  Client c(server.port());
  c.send(get("/ok"));
  EXPECT_EQ(c.read().body, "fine");
}

TEST(Http1, BlockingWorkRunsOffTheIoThread) {
  // One gate tells the test that the work has begun, the other keeps it blocked until the test
  // lets go.
  Gate entered, release;
  TestServer server(
      [&](ResponseWriter& w, Request& r) -> Task<void> {
        if (r.path == "/quick") {
          co_await w.write("quick");
          co_return;
        }
        if (r.path == "/throwing") {
          std::string caught = "nothing";
          try {
            // An exception thrown in the pool has to come out at this co_await, in the handler
            // that is waiting.
            co_await offload([] { throw std::runtime_error("boom"); });
          } catch (const std::exception& e) {
            // The text is kept for later because co_await is not allowed inside a catch block.
            caught = e.what();
          }
          co_await w.write("caught " + caught);
          co_return;
        }
        // Recorded before the switch, to compare with the thread the handler resumes on.
        auto io_thread = std::this_thread::get_id();
        std::thread::id pool_thread;
        // Capturing by reference works because the coroutine's frame, and pool_thread in it, stays
        // alive while the handler is suspended.
        co_await offload([&] {
          pool_thread = std::this_thread::get_id();
          entered.open();
          release.wait();
        });
        co_await w.write(fmt::format("resumed on I/O thread: {}, ran elsewhere: {}",
                                     std::this_thread::get_id() == io_thread,
                                     pool_thread != io_thread));
      },
      [](ServerOptions& o) { o.threads = 1; });
  Client blocked(server.port());
  blocked.send(get("/block"));
  // Without this wait the quick request could be served before the blocking work had started, and
  // the test would prove nothing.
  ASSERT_TRUE(entered.wait());
  // The only I/O thread still serves others while that work blocks.
  Client other(server.port());
  other.send(get("/quick"));
  EXPECT_EQ(other.read().body, "quick");
  other.send(get("/throwing"));
  EXPECT_EQ(other.read().body, "caught boom");
  // Only now can the first handler finish; both other answers arrived while it was held.
  release.open();
  EXPECT_EQ(blocked.read().body, "resumed on I/O thread: true, ran elsewhere: true");
}

TEST(Http1, ListenReportsAnAddressThatCannotBeUsed) {
  TestServer running(echo);
  // A plain socket holding a port.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one at bind and getsockname below reads it
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening, and not just bound, so the port is held the way a running server would hold it.
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {fmt::format("127.0.0.1:{}", ntohs(addr.sin_port)), "bind: address already in use"},
      // another server's SO_REUSEPORT sockets must not let a second one join
      {fmt::format("127.0.0.1:{}", running.port()), "bind: address already in use"},
      {"127.0.0.1", "missing port in address"},
  };
  for (const auto& [listen, message] : cases) {
    SCOPED_TRACE(listen);
    ServerOptions o;
    o.listen = listen;
    o.threads = 2;
    o.handler = echo;
    // Constructed directly and not through TestServer, whose constructor throws when listen()
    // fails and would hide the status examined here.
    Server s(o);
    auto st = s.listen();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("listen tcp {}: {}", listen, message));
  }
  ::close(held);
}

}  // namespace
}  // namespace varnel::http::test
