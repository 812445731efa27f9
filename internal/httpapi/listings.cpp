/*
 * Answers read requests for policies, profiles, client reports and the audit log. The store-backed
 * handlers pass their result to answerRead, which writes it as JSON or hands the error to
 * handleStoreError. The audit handler first turns the query string into an AuditQuery and refuses
 * bad values with 400 before the log is touched. It then runs the query through blocking and
 * writes the entries as JSON or CSV.
 */
#include <boost/url/parse.hpp>
#include <charconv>

#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

constexpr std::size_t kMaxAuditLimit = 10'000;

// The audit query of a request's parameters, with csv set for format=csv.
Result<AuditQuery> parseAuditQuery(std::string_view query, bool& csv) {
  // The leading question mark makes the text a relative reference that has only a query, which the
  // URL parser accepts.
  std::string reference(1, '?');
  reference += query;
  auto url = boost::urls::parse_uri_reference(reference);
  if (!url) return fail(Error("invalid query"));
  AuditQuery q;
  // Unknown keys are ignored. When a key is repeated the last value wins, but an earlier invalid
  // one still fails the request.
  for (const auto& param : url->params()) {
    const std::string& key = param.key;
    const std::string& value = param.value;
    if (key == "since" || key == "until") {
      auto t = parseRFC3339(value);
      if (!t) return fail(errorf("invalid {} {}: want an RFC 3339 time", key, quote(value)));
      (key == "since" ? q.since : q.until) = *t;
    } else if (key == "actor") {
      q.actor = value;
    } else if (key == "action") {
      q.action = value;
    } else if (key == "limit") {
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Refuses "", "0", "-1", "10x" and 10001; without the end check "10x" would pass as 10.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 1 ||
          n > kMaxAuditLimit) {
        return fail(errorf("invalid limit {}: want 1 to {}", quote(value), kMaxAuditLimit));
      }
      q.limit = n;
    } else if (key == "format") {
      if (value != "csv" && value != "json") {
        return fail(errorf("invalid format {}: want csv or json", quote(value)));
      }
      csv = value == "csv";
    }
  }
  return q;
}

// The entries' lines as they are stored, in {"entries": [...]}.
std::string entriesJSON(const std::vector<AuditEntry>& entries) {
  // The lines go in unescaped, so each must already be a complete JSON value. No entries give
  // {"entries":[]}.
  std::string json = "{\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) json += ',';
    json += auditLine(entries[i]);
  }
  json += "]}";
  return json;
}

// Answers a store read: 200 with the value, or the store error's status.
template <class T>
http::Task<void> answerRead(http::ResponseWriter& w, const Result<T>& result) {
  // Returning here keeps a second answer from being written and a failed result from being
  // dereferenced.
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

http::Task<void> Server::listAudit(W& w, R& r) const {
  bool csv = false;
  auto query = parseAuditQuery(r.query, csv);
  if (!query) co_return co_await writeError(w, 400, query.error().message());
  // The lambda borrows query by reference, so query has to stay in this frame until the awaited
  // call is done.
  auto entries = co_await blocking([&] { return audit_->query(*query); });
  if (!entries) co_return co_await writeStoreError(w, 500, entries.error());
  if (!csv) co_return co_await writeJSONText(w, 200, entriesJSON(*entries));
  // writeBody sets only the length and then sends the headers, so the type must be set before it.
  w.headers().set("Content-Type", "text/csv; charset=utf-8");
  co_await writeBody(w, 200, auditCSV(*entries));
}

}  // namespace varnel::httpapi
