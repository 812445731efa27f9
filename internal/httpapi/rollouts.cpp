// The admin endpoints of a profile's staged rollout.
#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

// 1 MiB, or 1,048,576 bytes.
constexpr std::int64_t kRolloutBodyLimit = 1 << 20;

}  // namespace

// Checks run from cheap to costly: the name before the body is read, the decoded change before the
// store is touched. Each failure up to there answers 400; errors of the store itself go through
// handleStoreError.
http::Task<void> Server::setRollout(W& w, R& r) const {
  const std::string name(r.pathValue("name"));
  if (auto valid = validateNames(name); !valid) {
    co_return co_await writeError(w, 400, valid.error().message());
  }
  model::RolloutChange change;
  if (auto decoded = co_await decodeJSON(r, change, kRolloutBodyLimit); !decoded) {
    co_return co_await writeError(w, 400, decoded.error().message());
  }
  if (auto valid = store::ValidateRolloutChange(change); !valid) {
    co_return co_await writeError(w, 400, valid.error().message());
  }
  // The write runs on the blocking-work pool to keep the I/O thread free. Capturing by reference
  // works because this coroutine stays suspended, with its locals alive, until the call is done.
  auto status = co_await blocking([&] { return store_.SetRollout(name, change, Time::Now()); });
  if (!status) co_return co_await handleStoreError(w, status.error());
  co_await writeJSON(w, 200, *status);
}

http::Task<void> Server::getRollout(W& w, R& r) const {
  // Unlike setRollout, this asks the store directly on the calling thread, without the pool.
  auto status = store_.GetRollout(r.pathValue("name"));
  if (!status) co_return co_await handleStoreError(w, status.error());
  co_await writeJSON(w, 200, *status);
}

http::Task<void> Server::finishRollout(W& w, R& r) const {
  const std::string name(r.pathValue("name"));
  auto profile = co_await blocking([&] { return store_.EndRollout(name); });
  if (!profile) co_return co_await handleStoreError(w, profile.error());
  co_await writeJSON(w, 200, *profile);
}

http::Task<void> Server::deleteRollout(W& w, R& r) const {
  const std::string name(r.pathValue("name"));
  auto profile = co_await blocking([&] { return store_.EndRollout(name); });
  if (!profile) co_return co_await handleStoreError(w, profile.error());
  (void)co_await w.writeHeader(204);
}

}  // namespace varnel::httpapi
