// The client on WinHTTP, in its asynchronous mode. One session per Client; the
// session pools connections per server, so exchanges reuse kept-alive ones.
//
// Everything WinHTTP would do by itself beyond moving bytes is switched off
// and done by the package's portable rules instead: redirects (nextHop),
// proxies (proxyFor, read from the environment, which WinHTTP ignores),
// cookies and authentication. A reader body goes out with
// Transfer-Encoding: chunked, framed here.
//
// Every call on a request is started and then waited for until its completion
// arrives, the stop request comes or the exchange's deadline passes. In the
// last two cases the request handle is closed: that is how WinHTTP aborts an
// asynchronous call in progress (closing a handle under a synchronous call on
// another thread is not safe, and Wine does not abort such a call at all).
// WinHTTP's own time limits are set to end with the deadline, so that a call
// left behind at the deadline ends soon after it too.
#include <windows.h>
// winhttp.h needs the types of windows.h.
#include <winhttp.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/win32.hpp"
#include "internal/httpclient/exchange.hpp"

namespace varnel::httpclient {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 256 * 1024;

// WinHTTP's text for one of its error codes (they live in winhttp.dll, not
// in the system's table), starting in lower case.
std::string winhttpText(DWORD code) {
  return win32::errorText(code, GetModuleHandleW(L"winhttp.dll"));
}

// The failure of the WinHTTP call that just returned FALSE.
Error lastCallError() { return Error(winhttpText(GetLastError())); }

// Wine's WinHTTP, unlike Windows' since Vista, puts a Content-Length field of
// the total length beside a Transfer-Encoding one, and with a total of zero it
// waits for the answer before any body byte goes out. There a chunked request
// gives the largest total (so the body is written while the server reads it)
// and an empty Content-Length among its fields, which removes WinHTTP's own.
bool addsOwnContentLength() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

struct InternetDelete {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDelete>;

// The parts of a URL that WinHTTP takes one by one.
struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, as encoded in the URL
};

std::optional<Target> targetOf(std::string_view url) {
  auto origin = originOf(url);
  auto parsed = boost::urls::parse_uri(url);
  if (!origin || !parsed || (origin->scheme != "http" && origin->scheme != "https")) {
    return std::nullopt;
  }
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  if (parsed->has_query()) path += "?" + std::string(parsed->encoded_query());
  return Target{origin->scheme == "https", win32::widen(origin->host), origin->port,
                win32::widen(path)};
}

// What a request handle's callbacks share with the exchange: the completion
// of the call in progress, and every buffer that a call hands to WinHTTP.
// The exchange and WinHTTP own it together; WinHTTP lets go at the handle's
// last callback, so an abandoned call never writes into freed memory.
struct CallState {
  std::mutex mu;
  std::condition_variable_any wake;
  bool done = false;
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;

  std::wstring fields;
  std::string text;
  std::string buffer;  // the chunk being written or the body piece being read
};
using SharedState = std::shared_ptr<CallState>;

// One request handle and its calls, made one at a time by the owning thread;
// completions arrive on WinHTTP's threads.
class Call {
 public:
  Call(const std::stop_token& stop, Deadline deadline)
      : stop_(stop), deadline_(deadline), state_(std::make_shared<CallState>()) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { close(); }

  Status open(HINTERNET connect, const std::wstring& method, const Target& target);
  HINTERNET handle() const { return handle_; }
  // The value that every call on the handle passes as its context.
  DWORD_PTR context() const { return context_; }
  CallState& state() { return *state_; }
  // From here on an exchange that runs out of time was reading the body.
  void headReceived() { head_received_ = true; }

  // Starts an asynchronous call with start (which returns the call's BOOL)
  // and waits for its completion: the byte count it reports, or the error.
  // The stop request and the deadline end the wait; the handle is then
  // closed, which aborts the call, and the call is left to finish without
  // us (Wine's WinHTTP ends it only once the socket call returns).
  template <class Start>
  Result<DWORD> await(Start&& start) {
    {
      std::lock_guard lock(state_->mu);
      state_->done = false;
    }
    if (!start()) return fail(lastCallError());
    std::unique_lock lock(state_->mu);
    auto done = [this] { return state_->done; };
    const bool completed = deadline_ ? state_->wake.wait_until(lock, stop_, *deadline_, done)
                                     : state_->wake.wait(lock, stop_, done);
    if (completed && state_->error == ERROR_SUCCESS) return state_->bytes;
    const DWORD error = state_->error;
    lock.unlock();
    // WinHTTP's own limits are set to end with the deadline; either way the
    // exchange ran out of time.
    const bool late = deadline_ && (error == ERROR_WINHTTP_TIMEOUT || Clock::now() >= *deadline_);
    if (completed && !late) return fail(Error(winhttpText(error)));
    Error reason =
        stop_.stop_requested() && !completed ? Error(ErrCanceled) : timeoutReason(head_received_);
    close();
    return fail(std::move(reason));
  }

 private:
  static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info,
                                DWORD length);
  void close();

  std::stop_token stop_;
  Deadline deadline_;
  bool head_received_ = false;
  HINTERNET handle_ = nullptr;
  SharedState state_;
  DWORD_PTR context_ = 0;  // WinHTTP's reference: a SharedState on the heap
};

Status Call::open(HINTERNET connect, const std::wstring& method, const Target& target) {
  handle_ =
      WinHttpOpenRequest(connect, method.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (handle_ == nullptr) return fail(lastCallError());
  if (WinHttpSetStatusCallback(
          handle_, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail(lastCallError());
  }
  auto reference = std::make_unique<SharedState>(state_);
  auto context = reinterpret_cast<DWORD_PTR>(reference.get());
  if (!WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    return fail(lastCallError());
  }
  // From here on the handle's last callback frees the reference.
  context_ = reinterpret_cast<DWORD_PTR>(reference.release());
  return {};
}

void CALLBACK Call::onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* reference = reinterpret_cast<SharedState*>(context);
  if (reference == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete reference;
    return;
  }
  CallState& state = **reference;
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      bytes = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    default:
      return;
  }
  std::lock_guard lock(state.mu);
  state.error = error;
  state.bytes = bytes;
  state.done = true;
  state.wake.notify_all();
}

void Call::close() {
  if (HINTERNET handle = std::exchange(handle_, nullptr)) WinHttpCloseHandle(handle);
}

class WinHttpClient final : public Client {
 public:
  WinHttpClient(const Options& options, HINTERNET session) : options_(options), session_(session) {}

  Result<Response> Do(const Request& request, ResponseHandler& handler,
                      std::stop_token stop) override;

 private:
  // One request of an exchange and its call.
  struct Attempt {
    const Request& request;
    const Hop& hop;
    ResponseHandler& handler;
    Deadline deadline;
    Call& call;
    HopResult result;
  };
  Result<HopResult> perform(const Request& request, const Hop& hop, ResponseHandler& handler,
                            const std::stop_token& stop, Deadline deadline);
  Status configure(Attempt& a, const Target& target);
  Status send(Attempt& a);
  Status receive(Attempt& a);

  Options options_;
  Internet session_;
};

Result<Response> WinHttpClient::Do(const Request& request, ResponseHandler& handler,
                                   std::stop_token stop) {
  return runExchange(request, options_, [&](const Hop& hop, Deadline deadline) {
    return perform(request, hop, handler, stop, deadline);
  });
}

Result<HopResult> WinHttpClient::perform(const Request& request, const Hop& hop,
                                         ResponseHandler& handler, const std::stop_token& stop,
                                         Deadline deadline) {
  auto failed = [&](const Error& reason) {
    return fail(exchangeError(request.method, hop.url, reason));
  };
  auto target = targetOf(hop.url);
  if (!target) return failed(Error("unsupported protocol scheme"));
  // Declared before the call, so that the request handle is closed first.
  Internet connect(WinHttpConnect(session_.get(), target->host.c_str(), target->port, 0));
  if (!connect) return failed(lastCallError());
  Call call(stop, deadline);
  if (auto opened = call.open(connect.get(), win32::widen(hop.method), *target); !opened) {
    return failed(opened.error());
  }
  Attempt a{request, hop, handler, deadline, call, {}};
  if (auto st = configure(a, *target); !st) return fail(st.error());
  if (auto st = send(a); !st) return fail(st.error());
  if (auto st = receive(a); !st) return fail(st.error());
  return std::move(a.result);
}

Status WinHttpClient::configure(Attempt& a, const Target& target) {
  auto failed = [&](const Error& reason) {
    return fail(exchangeError(a.request.method, a.hop.url, reason));
  };
  HINTERNET req = a.call.handle();
  auto setOption = [&](DWORD option, DWORD value) {
    return WinHttpSetOption(req, option, &value, sizeof value) != FALSE;
  };
  DWORD disabled =
      WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  if (a.request.fresh_connection) disabled |= WINHTTP_DISABLE_KEEP_ALIVE;
  if (!setOption(WINHTTP_OPTION_DISABLE_FEATURE, disabled)) return failed(lastCallError());
  if (target.secure && options_.insecure_skip_verify &&
      !setOption(WINHTTP_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                                    SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                                                    SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                                    SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE)) {
    return failed(lastCallError());
  }
  if (const std::string proxy = proxyFor(a.hop.url); !proxy.empty()) {
    auto url = boost::urls::parse_uri(proxy);
    if (!url) return failed(errorf("invalid proxy URL {}", quote(proxy)));
    // WinHTTP speaks plain HTTP to a named proxy: an https:// proxy would
    // silently lose its TLS, so it is refused rather than used that way.
    if (lowerAscii(url->scheme()) != "http") {
      return failed(errorf("proxy {}: only http:// proxies are supported here", quote(proxy)));
    }
    std::wstring server = win32::widen(std::string(url->encoded_host_and_port()));
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, server.data(), nullptr};
    if (!WinHttpSetOption(req, WINHTTP_OPTION_PROXY, &info, sizeof info)) {
      return failed(lastCallError());
    }
    if (url->has_userinfo()) {
      const std::wstring user = win32::widen(url->user());
      const std::wstring password = win32::widen(url->password());
      WinHttpSetOption(req, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                       user.size());
      WinHttpSetOption(req, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(password.c_str()),
                       password.size());
    }
  }
  // WinHTTP's own limits end with the exchange's deadline (and there are none
  // without one), so that a call abandoned at the deadline does not linger.
  int ms = 0;
  if (a.deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*a.deadline - Clock::now()).count();
    ms = static_cast<int>(std::clamp<std::int64_t>(left, 1, INT_MAX));
  }
  if (!WinHttpSetTimeouts(req, ms, ms, ms, ms)) return failed(lastCallError());
  return {};
}

Status WinHttpClient::send(Attempt& a) {
  auto failed = [&](const Error& reason) {
    return fail(exchangeError(a.request.method, a.hop.url, reason));
  };
  const BodyKind body = bodyKind(a.request, a.hop);
  std::string fields;
  for (const auto& [name, value] : a.request.headers) {
    if (!a.hop.with_credentials && isCredentialField(name)) continue;
    fields += name + ": " + value + "\r\n";
  }
  const std::string& text = a.request.body;
  const bool with_text = body == BodyKind::kText;
  DWORD total = with_text ? static_cast<DWORD>(text.size()) : 0;
  if (body == BodyKind::kReader) {
    // With a Transfer-Encoding field WinHTTP leaves the framing to us and
    // ignores the total length.
    fields += "Transfer-Encoding: chunked\r\n";
    if (addsOwnContentLength()) {
      fields += "Content-Length:\r\n";
      total = std::numeric_limits<DWORD>::max();
    }
  }
  // Every buffer a call hands over lives in the call's shared state.
  CallState& state = a.call.state();
  state.fields = win32::widen(fields);
  if (with_text) state.text = text;
  const wchar_t* field_text =
      state.fields.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : state.fields.c_str();
  const auto field_length = static_cast<DWORD>(state.fields.size());
  HINTERNET req = a.call.handle();
  auto sent = a.call.await([&] {
    return WinHttpSendRequest(req, field_text, field_length,
                              state.text.empty() ? nullptr : state.text.data(),
                              static_cast<DWORD>(state.text.size()), total, a.call.context());
  });
  if (!sent) return failed(sent.error());
  if (body != BodyKind::kReader) return {};

  auto write = [&](const char* bytes, std::size_t n) -> Status {
    auto written =
        a.call.await([&] { return WinHttpWriteData(req, bytes, static_cast<DWORD>(n), nullptr); });
    if (!written) return failed(written.error());
    return {};
  };
  // Each piece the reader gives becomes one chunk: its size in hex, CRLF,
  // the bytes, CRLF; an empty chunk ends the body.
  constexpr std::size_t kHead = 16;
  std::string& chunk = state.buffer;
  chunk.assign(kHead + kBufferSize + 2, '\0');
  for (;;) {
    auto got = a.request.reader(std::span<char>(chunk.data() + kHead, kBufferSize));
    if (!got) return failed(got.error());
    const std::size_t n = std::min(*got, kBufferSize);
    const std::string size = fmt::format("{:x}\r\n", n);
    char* start = chunk.data() + kHead - size.size();
    std::copy(size.begin(), size.end(), start);
    std::copy_n("\r\n", 2, chunk.data() + kHead + n);
    // The empty chunk that ends the body is "0\r\n\r\n".
    if (auto st = write(start, size.size() + n + 2); !st) return st;
    if (n == 0) return {};
  }
}

Status WinHttpClient::receive(Attempt& a) {
  auto failed = [&](const Error& reason) {
    return fail(exchangeError(a.request.method, a.hop.url, reason));
  };
  HINTERNET req = a.call.handle();
  if (auto head = a.call.await([&] { return WinHttpReceiveResponse(req, nullptr); }); !head) {
    return failed(head.error());
  }
  a.call.headReceived();
  Response& response = a.result.response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(lastCallError());
  }
  response.status = static_cast<int>(status);
  response.url = a.hop.url;
  size = 0;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(lastCallError());
  }
  raw.resize(size / sizeof(wchar_t));
  // The status line comes first; every other line is one field.
  const std::string head = win32::narrow(raw);
  std::string_view rest = head;
  for (bool first = true; !rest.empty(); first = false) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    if (!first) addFieldLine(response.headers, line);
  }

  auto follow = nextHop(a.request, a.hop, response.status, response.header("Location"));
  if (!follow) return failed(follow.error());
  if (*follow) {
    a.result.next = std::move(**follow);
    return {};
  }
  auto wanted = a.handler.head(response);
  if (!wanted) return fail(wanted.error());
  const std::int64_t limit = std::max<std::int64_t>(*wanted, 0);
  std::string& buffer = a.call.state().buffer;
  buffer.resize(kBufferSize);
  // Past the limit nothing more is read; closing the request drops the
  // connection with whatever is left of the body.
  for (std::int64_t taken = 0; taken < limit;) {
    // The wait for data comes apart from the read, which then takes only what
    // has arrived: Wine's WinHTTP reads in the calling thread, where a
    // stalled body would hold the exchange beyond the reach of our wait.
    auto available = a.call.await([&] { return WinHttpQueryDataAvailable(req, nullptr); });
    if (!available) return failed(available.error());
    if (*available == 0) break;
    const auto want = static_cast<DWORD>(std::min<std::int64_t>(
        {*available, static_cast<std::int64_t>(buffer.size()), limit - taken}));
    auto n = a.call.await([&] { return WinHttpReadData(req, buffer.data(), want, nullptr); });
    if (!n) return failed(n.error());
    if (*n == 0) break;
    if (auto st = a.handler.body(std::string_view(buffer.data(), *n)); !st) return st;
    taken += *n;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Client>> Client::New(const Options& options) {
  HINTERNET session = WinHttpOpen(L"varnel", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (session == nullptr) return fail(Error("WinHTTP: " + lastCallError().message()));
  // TLS 1.3 where the system has it; never below 1.2. The protocols are an
  // option of the session (a request handle refuses it).
  for (DWORD protocols :
       {DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3},
        DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2}}) {
    if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return std::make_unique<WinHttpClient>(options, session);
    }
  }
  const Error reason = lastCallError();
  WinHttpCloseHandle(session);
  return fail(Error("WinHTTP: TLS 1.2: " + reason.message()));
}

}  // namespace varnel::httpclient
