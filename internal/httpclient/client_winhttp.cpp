// The client on WinHTTP, in its synchronous mode. One session per Client; the
// session pools connections per server, so exchanges reuse kept-alive ones.
//
// Everything WinHTTP would do by itself beyond moving bytes is switched off
// and done by the package's portable rules instead: redirects (nextHop),
// proxies (proxyFor, read from the environment, which WinHTTP ignores),
// cookies and authentication. A reader body goes out with
// Transfer-Encoding: chunked, framed here.
//
// A stop request or the exchange's deadline closes the request handle from a
// watcher thread, which makes the blocking call in progress fail; the per-call
// time limits are set to what is left of the deadline as well, so an exchange
// never outlives it.
#include <windows.h>
// winhttp.h needs the types of windows.h.
#include <winhttp.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/win32.hpp"
#include "internal/httpclient/exchange.hpp"

namespace varnel::httpclient {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 256 * 1024;

// WinHTTP's text for one of its error codes (they live in winhttp.dll, not
// in the system's table), starting in lower case.
std::string winhttpText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0,
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0) return win32::errorText(code);
  std::string text = win32::narrow(std::wstring_view(buffer, n));
  LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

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

// The request handle of the exchange's current hop, closed by whichever of
// the exchange and its watcher comes first.
class Current {
 public:
  // Takes over handle; false (and the handle closed) when the exchange was
  // already ended.
  bool set(HINTERNET handle) {
    std::lock_guard lock(mu_);
    if (ended_) {
      WinHttpCloseHandle(handle);
      return false;
    }
    handle_ = handle;
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }
  // Ends the exchange for a reason (the stop or the deadline).
  void end(Error reason) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    reason_ = std::move(reason);
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }
  std::optional<Error> reason() const {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  mutable std::mutex mu_;
  HINTERNET handle_ = nullptr;
  bool ended_ = false;
  std::optional<Error> reason_;
};

// Ends the exchange on the stop request or at the deadline.
class Watcher {
 public:
  Watcher(Current& current, std::stop_token stop, std::optional<Clock::time_point> deadline,
          const std::atomic<bool>& head_received)
      : thread_([&current, stop, deadline, &head_received](std::stop_token done) {
          std::mutex mu;
          std::unique_lock lock(mu);
          std::condition_variable_any wake;
          std::stop_callback on_stop(stop, [&] { wake.notify_all(); });
          auto ended = [&] { return done.stop_requested() || stop.stop_requested(); };
          if (deadline) {
            wake.wait_until(lock, done, *deadline, ended);
          } else {
            wake.wait(lock, done, ended);
          }
          if (done.stop_requested()) return;
          if (stop.stop_requested()) {
            current.end(ErrCanceled);
          } else {
            current.end(timeoutReason(head_received));
          }
        }) {}

 private:
  std::jthread thread_;
};

class WinHttpClient final : public Client {
 public:
  WinHttpClient(const Options& options, HINTERNET session) : options_(options), session_(session) {}

  Result<Response> Do(const Request& request, ResponseHandler& handler,
                      std::stop_token stop) override;

 private:
  struct Attempt {
    const Request& request;
    const Hop& hop;
    ResponseHandler& handler;
    Current& current;
    std::optional<Clock::time_point> deadline;
    std::atomic<bool>& head_received;
    Response response;
    std::optional<Hop> next;
  };
  Status perform(Attempt& h);
  Status send(Attempt& h, HINTERNET req, BodyKind body);
  Status receive(Attempt& h, HINTERNET req);
  Status configure(Attempt& h, HINTERNET req, const Target& target);

  Options options_;
  Internet session_;
};

// The failure of a WinHTTP call: the watcher's reason when it ended the
// exchange, else WinHTTP's own.
Error callError(const Current& current, DWORD code) {
  if (auto reason = current.reason()) return *reason;
  if (code == ERROR_WINHTTP_TIMEOUT) return withIdentity(winhttpText(code), ErrTimeout);
  return Error(winhttpText(code));
}

Result<Response> WinHttpClient::Do(const Request& request, ResponseHandler& handler,
                                   std::stop_token stop) {
  if (auto checked = checkFields(request); !checked) {
    return fail(exchangeError(request.method, request.url, checked.error()));
  }
  std::optional<Clock::time_point> deadline;
  if (options_.timeout_ns > 0) {
    deadline = Clock::now() + std::chrono::nanoseconds(options_.timeout_ns);
  }
  if (stop.stop_requested()) {
    return fail(exchangeError(request.method, request.url, ErrCanceled));
  }
  Current current;
  std::atomic<bool> head_received{false};
  Watcher watcher(current, stop, deadline, head_received);
  Hop hop = firstHop(request);
  for (int redirects = 0;; ++redirects) {
    Attempt h{request, hop, handler, current, deadline, head_received};
    if (auto done = perform(h); !done) return fail(done.error());
    if (!h.next) return std::move(h.response);
    if (redirects >= options_.max_redirects) {
      return fail(
          exchangeError(request.method, hop.url, errorf("stopped after {} redirects", redirects)));
    }
    Hop next = std::move(*h.next);
    hop = std::move(next);
  }
}

Status WinHttpClient::perform(Attempt& h) {
  auto failed = [&](const Error& reason) {
    return fail(exchangeError(h.request.method, h.hop.url, reason));
  };
  auto target = targetOf(h.hop.url);
  if (!target) return failed(Error("unsupported protocol scheme"));
  Internet connect(WinHttpConnect(session_.get(), target->host.c_str(), target->port, 0));
  if (!connect) return failed(callError(h.current, GetLastError()));
  const std::wstring method = win32::widen(h.hop.method);
  HINTERNET req = WinHttpOpenRequest(connect.get(), method.c_str(), target->path.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     target->secure ? WINHTTP_FLAG_SECURE : 0);
  if (req == nullptr) return failed(callError(h.current, GetLastError()));
  if (!h.current.set(req)) return failed(*h.current.reason());
  Status st = configure(h, req, *target);
  if (st) st = send(h, req, bodyKind(h.request, h.hop));
  if (st) st = receive(h, req);
  h.current.close();
  return st;
}

Status WinHttpClient::configure(Attempt& h, HINTERNET req, const Target& target) {
  auto failed = [&] {
    return fail(exchangeError(h.request.method, h.hop.url, callError(h.current, GetLastError())));
  };
  auto setOption = [&](DWORD option, DWORD value) {
    return WinHttpSetOption(req, option, &value, sizeof value) != FALSE;
  };
  DWORD disabled =
      WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  if (h.request.fresh_connection) disabled |= WINHTTP_DISABLE_KEEP_ALIVE;
  if (!setOption(WINHTTP_OPTION_DISABLE_FEATURE, disabled)) return failed();
  if (target.secure) {
    if (options_.insecure_skip_verify &&
        !setOption(WINHTTP_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                                      SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                                                      SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                                      SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE)) {
      return failed();
    }
  }
  if (const std::string proxy = proxyFor(h.hop.url); !proxy.empty()) {
    auto url = boost::urls::parse_uri(proxy);
    if (!url)
      return fail(
          exchangeError(h.request.method, h.hop.url, errorf("invalid proxy URL {}", quote(proxy))));
    std::wstring server = win32::widen(std::string(url->encoded_host_and_port()));
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, server.data(), nullptr};
    if (!WinHttpSetOption(req, WINHTTP_OPTION_PROXY, &info, sizeof info)) return failed();
    if (url->has_userinfo()) {
      const std::wstring user = win32::widen(url->user());
      const std::wstring password = win32::widen(url->password());
      WinHttpSetOption(req, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                       user.size());
      WinHttpSetOption(req, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(password.c_str()),
                       password.size());
    }
  }
  if (h.deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*h.deadline - Clock::now()).count();
    if (left <= 0) return fail(exchangeError(h.request.method, h.hop.url, timeoutReason(false)));
    const int ms = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
    if (!WinHttpSetTimeouts(req, ms, ms, ms, ms)) return failed();
  } else if (!WinHttpSetTimeouts(req, 0, 0, 0, 0)) {
    return failed();
  }
  return {};
}

Status WinHttpClient::send(Attempt& h, HINTERNET req, BodyKind body) {
  auto failed = [&](const Error& reason) {
    return fail(exchangeError(h.request.method, h.hop.url, reason));
  };
  std::string fields;
  for (const auto& [name, value] : h.request.headers) {
    if (!h.hop.with_credentials && isCredentialField(name)) continue;
    fields += name + ": " + value + "\r\n";
  }
  const std::string& text = h.request.body;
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
  const std::wstring wide_fields = win32::widen(fields);
  const wchar_t* field_text =
      wide_fields.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide_fields.c_str();
  const DWORD field_length = static_cast<DWORD>(wide_fields.size());

  if (!WinHttpSendRequest(req, field_text, field_length,
                          with_text && !text.empty() ? const_cast<char*>(text.data()) : nullptr,
                          with_text ? static_cast<DWORD>(text.size()) : 0, total, 0)) {
    return failed(callError(h.current, GetLastError()));
  }
  if (body != BodyKind::kReader) return {};

  auto write = [&](std::string_view bytes) -> Status {
    DWORD written = 0;
    if (!WinHttpWriteData(req, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) {
      return failed(callError(h.current, GetLastError()));
    }
    return {};
  };
  // Each piece the reader gives becomes one chunk: its size in hex, CRLF,
  // the bytes, CRLF; an empty chunk ends the body.
  std::string chunk(kBufferSize + 32, '\0');
  for (;;) {
    constexpr std::size_t kHead = 16;
    auto got = h.request.reader(std::span<char>(chunk.data() + kHead, kBufferSize));
    if (!got) return failed(got.error());
    if (*got == 0) return write("0\r\n\r\n");
    const std::string size = fmt::format("{:x}\r\n", *got);
    char* start = chunk.data() + kHead - size.size();
    std::copy(size.begin(), size.end(), start);
    std::copy_n("\r\n", 2, chunk.data() + kHead + *got);
    if (auto st = write(std::string_view(start, size.size() + *got + 2)); !st) return st;
  }
}

Status WinHttpClient::receive(Attempt& h, HINTERNET req) {
  auto failed = [&](const Error& reason) {
    return fail(exchangeError(h.request.method, h.hop.url, reason));
  };
  if (!WinHttpReceiveResponse(req, nullptr)) return failed(callError(h.current, GetLastError()));
  h.head_received = true;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(callError(h.current, GetLastError()));
  }
  h.response.status = static_cast<int>(status);
  h.response.url = h.hop.url;
  size = 0;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(callError(h.current, GetLastError()));
  }
  raw.resize(size / sizeof(wchar_t));
  // The status line comes first; every other line is one field.
  const std::string head = win32::narrow(raw);
  std::string_view rest = head;
  for (bool first = true; !rest.empty(); first = false) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (first || colon == std::string_view::npos) continue;
    h.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(trimSpace(line.substr(colon + 1))));
  }

  auto follow = nextHop(h.request, h.hop, h.response.status, h.response.header("Location"));
  if (!follow) return failed(follow.error());
  if (*follow) {
    h.next = std::move(**follow);
    return {};
  }
  auto wanted = h.handler.head(h.response);
  if (!wanted) return fail(wanted.error());
  const std::int64_t limit = std::max<std::int64_t>(*wanted, 0);
  std::vector<char> buffer(kBufferSize);
  for (std::int64_t taken = 0; taken < limit;) {
    const DWORD want = static_cast<DWORD>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), limit - taken));
    DWORD n = 0;
    if (!WinHttpReadData(req, buffer.data(), want, &n)) {
      return failed(callError(h.current, GetLastError()));
    }
    if (n == 0) break;
    if (auto st = h.handler.body(std::string_view(buffer.data(), n)); !st) return st;
    taken += n;
  }
  // Past the limit nothing more is read; closing the request drops the
  // connection with whatever is left of the body.
  if (auto reason = h.current.reason()) return failed(*reason);
  return {};
}

}  // namespace

Result<std::unique_ptr<Client>> Client::New(const Options& options) {
  HINTERNET session = WinHttpOpen(L"varnel", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return fail(Error("WinHTTP: " + winhttpText(GetLastError())));
  // TLS 1.3 where the system has it; never below 1.2.
  for (DWORD protocols :
       {DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3},
        DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2}}) {
    if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return std::make_unique<WinHttpClient>(options, session);
    }
  }
  const DWORD code = GetLastError();
  WinHttpCloseHandle(session);
  return fail(Error("WinHTTP: TLS 1.2: " + winhttpText(code)));
}

}  // namespace varnel::httpclient
