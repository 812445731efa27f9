// The reading of JSON request bodies (profile, client report, console login)
// on arbitrary bodies that arrive in slices of any size, under a limit: it
// never crashes, and a body it accepts holds exactly one JSON value (white
// space around it allowed) within the limit, decoded into a record whose
// written form reads back to the same record.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/httpapi/httpapi.hpp"
#include "tests/http_logic/fakes.hpp"

using namespace varnel;

namespace {

// The shapes of the three bodies.
struct ProfileBody {
  std::vector<model::ProfilePolicy> policies;
};
template <class V>
void describe(V& v, ProfileBody& b) {
  v("policies", b.policies);
}

struct LoginBody {
  std::string token;
};
template <class V>
void describe(V& v, LoginBody& b) {
  v("token", b.token);
}

// One JSON value and nothing but white space, as an independent parser sees it.
bool oneValue(std::string_view text) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec, {}, options);
  return !ec;
}

template <class T>
void check(std::string_view body, std::size_t slice, std::int64_t limit) {
  http::Request r;
  r.body_ = std::make_unique<http::testing::FakeBody>(std::string(body), slice);
  T value;
  const Status read = http::testing::run(httpapi::decodeJSON(r, value, limit));
  if (!read) return;
  if (static_cast<std::int64_t>(body.size()) > limit || !oneValue(body)) __builtin_trap();
  const std::string written = model::toJSON(value);
  T again;
  if (!model::decode(written, again, /*strict=*/true) || model::toJSON(again) != written) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto slice = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  const auto limit = input.ConsumeBool() ? std::int64_t{1} << 20
                                         : input.ConsumeIntegralInRange<std::int64_t>(-1, 256);
  const auto kind = input.ConsumeIntegralInRange<int>(0, 2);
  const std::string body = input.ConsumeRemainingBytesAsString();
  if (kind == 0) check<ProfileBody>(body, slice, limit);
  if (kind == 1) check<model::ClientReport>(body, slice, limit);
  if (kind == 2) check<LoginBody>(body, slice, limit);
  return 0;
}
