#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

// Answers a store read: 200 with the value, or the store error's status.
template <class T>
http::Task<void> answerRead(http::ResponseWriter& w, const Result<T>& result) {
  if (!result) co_return co_await handleStoreError(w, result.error());
  co_await writeJSON(w, 200, *result);
}

}  // namespace

http::Task<void> Server::listPolicies(W& w, R&) const {
  co_await answerRead(w, store_.ListPolicies());
}

http::Task<void> Server::getPolicy(W& w, R& r) const {
  const std::string name(r.pathValue("name"));
  co_await answerRead(w, store_.GetPolicy(name));
}

http::Task<void> Server::listProfiles(W& w, R&) const {
  co_await answerRead(w, store_.ListProfiles());
}

http::Task<void> Server::listClients(W& w, R&) const {
  co_await answerRead(w, store_.ListClientReports());
}

}  // namespace varnel::httpapi
