#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

struct ErrorBody {
  std::string error;
};

template <class V>
void describe(V& v, ErrorBody& b) {
  v("error", b.error);
}

// The parse errors that mean the text ran out before the value ended.
bool ranOut(const Error& err) { return is(err, ErrEOF) || is(err, ErrUnexpectedEOF); }

}  // namespace

http::Task<void> writeBody(http::ResponseWriter& w, int status, std::string_view body) {
  w.headers().set("Content-Length", std::to_string(body.size()));
  // The status has gone out once writing starts; a failed write leaves
  // nothing to answer.
  const auto sent = co_await w.writeHeader(status);
  if (sent) (void)co_await w.write(body);
}

http::Task<void> writeJSONText(http::ResponseWriter& w, int status, std::string json) {
  json += '\n';
  w.headers().set("Content-Type", "application/json");
  co_await writeBody(w, status, json);
}

http::Task<void> writeError(http::ResponseWriter& w, int status, std::string message) {
  const ErrorBody body{std::move(message)};
  co_await writeJSON(w, status, body);
}

http::Task<LimitedBody> readLimitedBody(http::Request& r, std::int64_t limit) {
  r.limitBody(limit);
  LimitedBody body;
  char buf[16 * 1024];
  for (;;) {
    auto n = co_await r.body().read(buf);
    if (!n) {
      body.ended = n.error();
      break;
    }
    if (*n == 0) break;
    body.text.append(buf, *n);
  }
  co_return body;
}

Status finishDecode(const LimitedBody& body, const Result<std::size_t>& decode_first) {
  if (!decode_first) {
    // A value cut short by the end of what could be read is the read's fault.
    if (body.ended && ranOut(decode_first.error())) return fail(*body.ended);
    return fail(decode_first.error());
  }
  const std::size_t used = *decode_first;
  // Only an object or array is complete at its last byte; any other value
  // that ends the text needs the body to end there too, and a read error
  // leaves that undecided. (The decoder's count includes white space after
  // the value.)
  const char last = body.text.empty() ? ' ' : body.text.back();
  const bool undelimited = used == body.text.size() && last != '}' && last != ']' &&
                           !model::onlyWhiteSpace(std::string_view(&last, 1));
  if (body.ended && undelimited) return fail(*body.ended);
  if (body.ended || !model::onlyWhiteSpace(std::string_view(body.text).substr(used))) {
    return fail(model::trailingDataError());
  }
  return {};
}

}  // namespace varnel::httpapi
