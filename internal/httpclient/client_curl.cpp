// The client on libcurl. Each Client owns one easy handle, driven through a
// multi handle of its own: the multi handle keeps the connections alive
// between exchanges, and its wait can be woken from another thread, which is
// how a stop request aborts an exchange at once.
//
// Redirects are followed here, not by libcurl, so that the handler sees only
// the final head and each request of the chain is set up by the package's one
// rule (method, body, credentials).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "internal/httpclient/exchange.hpp"

namespace varnel::httpclient {
namespace {

using Clock = std::chrono::steady_clock;

// Receive and send buffers: large enough that a long download runs at the
// link's speed with few callbacks, small enough to keep the memory low.
constexpr long kBufferSize = 256 * 1024;
// Body bytes of a redirect that are read and dropped so that its connection
// can carry the next request; a longer body closes the connection instead.
constexpr std::int64_t kRedirectBodyLimit = 2048;
// Longest wait for socket activity; a stop request wakes the wait earlier.
constexpr int kPollMs = 1000;

Status initOnce() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return fail(errorf("libcurl: {}", curl_easy_strerror(code)));
  return {};
}

// libcurl's text for a failed transfer, with the detail of the error buffer
// when there is one.
Error transferError(CURLcode code, const char* detail) {
  return Error(libraryMessage(*detail != '\0' ? detail : curl_easy_strerror(code)));
}

// Runs a caller's callback; an exception becomes an error so that it never
// crosses libcurl's C frames.
template <class Fn>
auto guarded(Fn&& fn) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  } catch (...) {
    return fail(Error("unknown exception"));
  }
}

struct EasyDelete {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDelete {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDelete {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDelete>;

// One request of an exchange and what its callbacks collected.
struct Transfer {
  const Request& request;
  const Hop& hop;
  ResponseHandler& handler;

  // The head being read; each status line starts it over, so interim (1xx)
  // heads are dropped.
  Response response;
  bool head_done = false;
  std::optional<Hop> next;  // the head was a redirect that is followed

  std::int64_t limit = 0;  // body bytes taken from this response
  std::int64_t taken = 0;
  bool capped = false;  // more body than the limit: the transfer was cut

  std::optional<Error> handler_error;  // handed back unchanged
  std::optional<Error> failure;        // the reason of a failed exchange

  void addHeaderLine(std::string_view line);
  bool endHead();
};

void Transfer::addHeaderLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    response.headers.clear();
    response.status = 0;
    auto space = line.find(' ');
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      response.status = response.status * 10 + (line[i] - '0');
    }
    return;
  }
  addFieldLine(response.headers, line);
}

// At the end of the final head: either the redirect to follow or the
// handler's turn. False ends the transfer.
bool Transfer::endHead() {
  head_done = true;
  response.url = hop.url;
  auto follow = nextHop(request, hop, response.status, response.header("Location"));
  if (!follow) {
    failure = follow.error();
    return false;
  }
  if (*follow) {
    next = std::move(**follow);
    limit = kRedirectBodyLimit;
    return true;
  }
  auto wanted = guarded([&] { return handler.head(response); });
  if (!wanted) {
    handler_error = wanted.error();
    return false;
  }
  limit = std::max<std::int64_t>(*wanted, 0);
  return true;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.head_done) return n;  // trailer fields after a chunked body
  std::string_view line(data, n);
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (!line.empty()) {
    t.addHeaderLine(line);
    return n;
  }
  // The blank line ends a head; an interim one is followed by the real head.
  if (t.response.status >= 100 && t.response.status < 200) return n;
  return t.endHead() ? n : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const auto take = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(n), t.limit - t.taken));
  if (take > 0 && !t.next) {
    auto delivered = guarded([&] { return t.handler.body(std::string_view(data, take)); });
    if (!delivered) {
      t.handler_error = delivered.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  t.taken += static_cast<std::int64_t>(take);
  if (take < n) {
    // Past the limit: the transfer ends here and its connection is closed.
    t.capped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  auto got = guarded([&] { return t.request.reader(std::span<char>(buffer, room)); });
  if (!got) {
    t.failure = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, room);
}

// The fields of the hop's request. libcurl's own Expect (which would make it
// wait for a 100 Continue) and its form Content-Type are switched off unless
// the caller sets them.
HeaderList headerList(const Transfer& t, BodyKind body) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  for (const auto& [name, value] : t.request.headers) {
    if (!t.hop.with_credentials && isCredentialField(name)) continue;
    // "Name;" is libcurl's spelling of a field with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasField(t.request.headers, "Expect")) add("Expect:");
  if (body == BodyKind::kText && !hasField(t.request.headers, "Content-Type")) add("Content-Type:");
  return HeaderList(list);
}

class CurlClient final : public Client {
 public:
  CurlClient(const Options& options, CURL* easy, CURLM* multi)
      : options_(options), easy_(easy), multi_(multi) {}

  Result<Response> Do(const Request& request, ResponseHandler& handler,
                      std::stop_token stop) override;

 private:
  Status perform(Transfer& t, const std::stop_token& stop, Deadline deadline);
  CURLcode configure(Transfer& t, const HeaderList& headers, BodyKind body, long timeout_ms);
  Result<CURLcode> run(const std::stop_token& stop);

  Options options_;
  std::unique_ptr<CURL, EasyDelete> easy_;
  std::unique_ptr<CURLM, MultiDelete> multi_;
  char error_[CURL_ERROR_SIZE] = {};
};

Result<Response> CurlClient::Do(const Request& request, ResponseHandler& handler,
                                std::stop_token stop) {
  return runExchange(request, options_,
                     [&](const Hop& hop, Deadline deadline) -> Result<HopResult> {
                       Transfer t{request, hop, handler};
                       if (auto done = perform(t, stop, deadline); !done) return fail(done.error());
                       return HopResult{std::move(t.response), std::move(t.next)};
                     });
}

// One request of the exchange, with what remains of its time limit.
Status CurlClient::perform(Transfer& t, const std::stop_token& stop, Deadline deadline) {
  auto failed = [&](const Error& reason) {
    return fail(exchangeError(t.request.method, t.hop.url, reason));
  };
  long timeout_ms = 0;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return failed(timeoutReason(false));
    timeout_ms = static_cast<long>(left);
  }
  const BodyKind body = bodyKind(t.request, t.hop);
  HeaderList headers = headerList(t, body);
  if (CURLcode code = configure(t, headers, body, timeout_ms); code != CURLE_OK) {
    return failed(transferError(code, ""));
  }
  auto code = run(stop);
  if (!code) return failed(code.error());
  if (t.handler_error) return fail(*t.handler_error);
  if (t.failure) return failed(*t.failure);
  if (*code == CURLE_OK || (*code == CURLE_WRITE_ERROR && t.capped)) return {};
  // With a limit, the connection's own limit is set to it too (configure), so
  // every time-out is the exchange's.
  if (*code == CURLE_OPERATION_TIMEDOUT && deadline) {
    return failed(timeoutReason(t.head_done));
  }
  return failed(transferError(*code, error_));
}

// Sets the easy handle up for t from scratch; the connections, kept by the
// multi handle, survive the reset.
CURLcode CurlClient::configure(Transfer& t, const HeaderList& headers, BodyKind body,
                               long timeout_ms) {
  CURL* easy = easy_.get();
  curl_easy_reset(easy);
  error_[0] = '\0';
  CURLcode first = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    CURLcode code = curl_easy_setopt(easy, option, value);
    if (first == CURLE_OK) first = code;
  };
  const std::string proxy = proxyFor(t.hop.url);

  set(CURLOPT_URL, t.hop.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_);
  set(CURLOPT_BUFFERSIZE, kBufferSize);
  set(CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (options_.insecure_skip_verify) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (timeout_ms > 0) {
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  }
  // Our reading of the environment is the only one: an empty proxy switches
  // libcurl's own lookup off, an empty exception list its NO_PROXY reading.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (t.request.fresh_connection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));

  const std::string& method = t.hop.method;
  switch (body) {
    case BodyKind::kReader:
      // An upload of unknown size goes out chunked.
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
      set(CURLOPT_READFUNCTION, onRead);
      set(CURLOPT_READDATA, static_cast<void*>(&t));
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
    case BodyKind::kText:
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
      set(CURLOPT_POSTFIELDS, t.request.body.data());
      if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
    case BodyKind::kNone:
      if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
      } else {
        set(CURLOPT_HTTPGET, 1L);
        if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      break;
  }
  return first;
}

// Drives the transfer until it ends; a stop request wakes the wait and
// abandons the transfer, which closes its connection.
Result<CURLcode> CurlClient::run(const std::stop_token& stop) {
  CURLM* multi = multi_.get();
  if (CURLMcode added = curl_multi_add_handle(multi, easy_.get()); added != CURLM_OK) {
    return fail(Error(curl_multi_strerror(added)));
  }
  Result<CURLcode> result = CURLE_OK;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (stop.stop_requested()) {
        result = fail(ErrCanceled);
        break;
      }
      int running = 0;
      CURLMcode step = curl_multi_perform(multi, &running);
      if (step == CURLM_OK && running == 0) {
        int queued = 0;
        CURLMsg* message = curl_multi_info_read(multi, &queued);
        result = message != nullptr ? message->data.result : CURLE_OK;
        break;
      }
      if (step == CURLM_OK) step = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
      if (step != CURLM_OK) {
        result = fail(Error(curl_multi_strerror(step)));
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, easy_.get());
  return result;
}

}  // namespace

Result<std::unique_ptr<Client>> Client::New(const Options& options) {
  if (auto ready = initOnce(); !ready) return fail(ready.error());
  std::unique_ptr<CURL, EasyDelete> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDelete> multi(curl_multi_init());
  if (!easy || !multi) return fail(Error("libcurl: cannot create a transfer handle"));
  return std::make_unique<CurlClient>(options, easy.release(), multi.release());
}

}  // namespace varnel::httpclient
