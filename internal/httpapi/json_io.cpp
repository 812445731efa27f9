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
bool ranOut(const Error& err) {
  return err.message() == "EOF" || err.message() == "unexpected EOF";
}

}  // namespace

http::Task<void> writeJSONText(http::ResponseWriter& w, int status, std::string json) {
  json += '\n';
  w.headers().set("Content-Type", "application/json");
  w.headers().set("Content-Length", std::to_string(json.size()));
  // The status has gone out once writing starts; a failed write leaves
  // nothing to answer.
  if (co_await w.writeHeader(status)) (void)co_await w.write(json);
}

http::Task<void> writeError(http::ResponseWriter& w, int status, std::string message) {
  co_await writeJSON(w, status, ErrorBody{std::move(message)});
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
  // Only an object or array is complete at its closing bracket; any other
  // value at the very end needs the body to end there, and a read error
  // leaves that undecided.
  const bool closed_by_bracket =
      used > 0 && (body.text[used - 1] == '}' || body.text[used - 1] == ']');
  if (body.ended && used == body.text.size() && !closed_by_bracket) return fail(*body.ended);
  if (body.ended || !model::onlyWhiteSpace(std::string_view(body.text).substr(used))) {
    return fail(model::trailingDataError());
  }
  return {};
}

}  // namespace varnel::httpapi
