#include <algorithm>

#include "internal/http/http.hpp"

namespace varnel::http {

const Error ErrBodyTooLarge = Error::Sentinel("http: request body too large");

namespace {

// Delivers at most max bytes of the wrapped body; a body that goes on past
// that fails with ErrBodyTooLarge.
class LimitedBody final : public BodyReader {
 public:
  LimitedBody(std::unique_ptr<BodyReader> inner, std::int64_t max,
              std::function<void()> on_too_large)
      : inner_(std::move(inner)),
        left_(std::max<std::int64_t>(max, 0)),
        on_too_large_(std::move(on_too_large)) {}

  Task<Result<std::size_t>> read(std::span<char> buf) override {
    if (exceeded_) co_return fail(ErrBodyTooLarge);
    // One byte more than allowed tells a body that ends at the limit from one
    // that goes on.
    auto want = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(left_) + 1);
    auto n = co_await inner_->read(buf.first(want));
    if (!n) co_return n;
    if (static_cast<std::int64_t>(*n) <= left_) {
      left_ -= static_cast<std::int64_t>(*n);
      co_return n;
    }
    // Past the limit: hand out what was allowed now, fail on the next read.
    exceeded_ = true;
    if (on_too_large_) on_too_large_();
    auto allowed = static_cast<std::size_t>(left_);
    left_ = 0;
    if (allowed == 0) co_return fail(ErrBodyTooLarge);
    co_return allowed;
  }

 private:
  std::unique_ptr<BodyReader> inner_;
  std::int64_t left_;
  std::function<void()> on_too_large_;
  bool exceeded_ = false;
};

}  // namespace

std::string_view Request::pathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string_view() : std::string_view(it->second);
}

void Request::limitBody(std::int64_t max) {
  body_ = std::make_unique<LimitedBody>(std::move(body_), max, on_body_too_large);
}

}  // namespace varnel::http
