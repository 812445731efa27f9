// The whole request path of the API (request log, security headers, router,
// guards, handlers) on arbitrary methods, targets, credentials and bodies:
// it never crashes, every answer carries the security headers, the router's
// path cleaning is idempotent and yields clean paths, and a redirect to the
// clean path is never redirected again. With the admin token inputs change
// the catalog, and the changes carry over to the inputs after them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/api.hpp"
#include "internal/http/parser.hpp"
#include "tests/http_logic/fakes.hpp"

using namespace varnel;
using http::testing::FakeBody;
using http::testing::FakeWriter;

namespace {

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};

// Starts with "/", no empty, "." or ".." element (a trailing slash aside).
bool isClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::size_t pos = 1; pos < path.size();) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view element = path.substr(pos, end - pos);
    if ((element.empty() && end != path.size()) || element == "." || element == "..") return false;
    pos = end + 1;
  }
  return true;
}

struct Answer {
  int status;
  std::string location;
};

Answer serve(const http::Handler& handler, http::Request& r) {
  FakeWriter w;
  http::testing::run(handler(w, r));
  const http::Headers& h = w.headers();
  if (h.get("X-Content-Type-Options") != "nosniff" || h.get("X-Frame-Options") != "DENY" ||
      h.get("Referrer-Policy") != "no-referrer") {
    __builtin_trap();
  }
  return {w.status(), std::string(h.get("Location"))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Api api;
  static const http::Handler handler = api.server->Handler();
  FuzzedDataProvider input(data, size);

  http::Request r;
  r.method = input.PickValueInArray(kMethods);
  r.target = input.ConsumeRandomLengthString(256);
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      r.headers.add("Authorization", "Bearer " + std::string(fuzz::kAdminToken));
      break;
    case 1:
      r.headers.add("Authorization", "Bearer " + std::string(fuzz::kClientToken));
      break;
    case 2:
      r.headers.add("Authorization", input.ConsumeRandomLengthString(64));
      break;
    default:
      break;
  }
  if (input.ConsumeBool()) r.headers.add("Content-Type", input.ConsumeRandomLengthString(80));
  r.remote = "127.0.0.1:1";
  if (!http::detail::parseTarget(r)) return 0;
  const std::string clean = http::cleanPath(r.path);
  if (!isClean(clean) || http::cleanPath(clean) != clean) __builtin_trap();

  const std::string body = input.ConsumeRemainingBytesAsString();
  r.content_length = static_cast<std::int64_t>(body.size());
  r.body_ = std::make_unique<FakeBody>(body, 4096);
  const Answer answer = serve(handler, r);
  if (answer.status != 301) return 0;

  // The redirect leads to the clean path, which is served without another.
  http::Request again;
  again.method = r.method;
  again.target = answer.location;
  again.remote = r.remote;
  again.body_ = std::make_unique<FakeBody>("", 1);
  if (!http::detail::parseTarget(again) || again.path != clean) __builtin_trap();
  if (serve(handler, again).status == 301) __builtin_trap();
  return 0;
}
