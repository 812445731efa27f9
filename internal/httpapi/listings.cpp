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
  co_await answerRead(w, co_await readStore([&](store::Lock l) { return store_.ListPolicies(l); }));
}

http::Task<void> Server::getPolicy(W& w, R& r) const {
  const std::string name(r.pathValue("name"));
  co_await answerRead(w,
                      co_await readStore([&](store::Lock l) { return store_.GetPolicy(name, l); }));
}

http::Task<void> Server::listProfiles(W& w, R&) const {
  co_await answerRead(w, co_await readStore([&](store::Lock l) { return store_.ListProfiles(l); }));
}

http::Task<void> Server::listClients(W& w, R&) const {
  co_await answerRead(
      w, co_await readStore([&](store::Lock l) { return store_.ListClientReports(l); }));
}

}  // namespace varnel::httpapi
