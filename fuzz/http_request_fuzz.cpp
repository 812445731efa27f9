// The HTTP/1.1 request parser on arbitrary bytes arriving in two pieces, with
// the checks the connection applies to a parsed head: it never crashes, keeps
// the header limit over all fields, and whenever a head passes the framing
// check its body framing is the one Beast reads (chunked exactly when a
// Transfer-Encoding is present, else the Content-Length or nothing), and the
// body delivered matches that framing.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/http/parser.hpp"

using namespace varnel;
using namespace varnel::http;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 4096;

// Feeds bytes[used, end) until the parser stops or wants more; false on a
// parse error. With body set, the body bytes delivered are added to it.
bool feed(detail::RequestParser& parser, const std::string& bytes, std::size_t end,
          std::size_t& used, std::size_t* body) {
  std::array<char, 512> buf;
  for (;;) {
    if (body) parser.setBodyBuffer(buf);
    boost::beast::error_code ec;
    const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, end - used), ec);
    used += n;
    if (body) *body += parser.bodyBytes();
    if (ec == bhttp::error::need_more) return true;
    if (ec && ec != bhttp::error::need_buffer) return false;
    const bool finished = body ? parser.is_done() : parser.is_header_done();
    if (finished || used == end || (n == 0 && !ec)) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto cut = input.ConsumeIntegral<std::uint16_t>();
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  Request req;
  detail::RequestParser parser(req, kHeaderLimit);
  std::size_t used = 0;
  if (!feed(parser, bytes, std::min<std::size_t>(cut, bytes.size()), used, nullptr)) return 0;
  if (!parser.is_header_done() && !feed(parser, bytes, bytes.size(), used, nullptr)) return 0;
  if (!parser.is_header_done()) return 0;

  std::size_t header_bytes = req.method.size() + req.target.size() + 12;
  for (const auto& [name, value] : req.headers.fields())
    header_bytes += name.size() + value.size() + 4;
  if (header_bytes > kHeaderLimit) __builtin_trap();
  if (!detail::parseTarget(req) || !detail::checkFraming(req, parser.version())) return 0;
  if (req.headers.has("Transfer-Encoding") != parser.chunked()) __builtin_trap();
  if (parser.version() >= 11 && req.headers.values("Host").size() != 1) __builtin_trap();

  const std::size_t head_end = used;
  std::size_t body_bytes = 0;
  parser.eager(true);
  if (!parser.is_done() && !feed(parser, bytes, bytes.size(), used, &body_bytes)) return 0;
  if (body_bytes > bytes.size() - head_end) __builtin_trap();
  if (parser.is_done() && !parser.chunked() && body_bytes != parser.content_length().value_or(0)) {
    __builtin_trap();
  }
  return 0;
}
