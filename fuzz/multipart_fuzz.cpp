// The streaming multipart/form-data reader on arbitrary Content-Type values
// and bodies that arrive in slices of any size, read with buffers of any
// size: it never crashes, never loops, and never hands out more content than
// the body held.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/http/http.hpp"
#include "tests/http_logic/fakes.hpp"

using namespace varnel;

namespace {

// Reads every part to its end; the content bytes handed out.
http::Task<std::size_t> readAll(http::MultipartReader& parts, std::size_t buffer) {
  std::vector<char> buf(buffer);
  std::size_t total = 0;
  // Every part boundary takes body bytes, so the body's size bounds the parts.
  for (;;) {
    auto part = co_await parts.next();
    if (!part || !*part) co_return total;
    for (;;) {
      auto n = co_await parts.read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto slice = input.ConsumeIntegralInRange<std::size_t>(1, 4096);
  const auto buffer = input.ConsumeIntegralInRange<std::size_t>(1, 4096);
  const std::string content_type =
      input.ConsumeBool() ? "multipart/form-data; boundary=" + input.ConsumeRandomLengthString(80)
                          : input.ConsumeRandomLengthString(200);
  const std::string body = input.ConsumeRemainingBytesAsString();

  http::Request r;
  r.headers.add("Content-Type", content_type);
  r.body_ = std::make_unique<http::testing::FakeBody>(body, slice);
  auto parts = http::MultipartReader::Create(r);
  if (!parts) return 0;
  if (http::testing::run(readAll(**parts, buffer)) > body.size()) __builtin_trap();
  return 0;
}
