// Inside the package: the parts of an exchange that every platform unit
// shares, so that redirects, credentials and error texts follow one rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpclient/httpclient.hpp"

namespace varnel::httpclient {

// Scheme, host and port of an absolute URL; scheme and host in lower case,
// IPv6 hosts without brackets, the port filled in from the scheme.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};
std::optional<Origin> originOf(std::string_view url);

// One request of an exchange: the caller's own, or one that follows a
// redirect.
struct Hop {
  std::string method;
  std::string url;
  bool with_body = true;         // carries the caller's body (text or reader)
  bool with_credentials = true;  // carries the caller's credential fields
};

Hop firstHop(const Request& request);

// The request that follows a response to hop with this status and Location
// value, or nullopt when the response is the final one (no redirect status,
// no Location, or a 307/308 whose reader body cannot be sent again). An
// unusable Location fails.
Result<std::optional<Hop>> nextHop(const Request& request, const Hop& hop, int status,
                                   std::string_view location);

// The end of an exchange's time limit, if it has one.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// How one request of an exchange ended: the head of its response, and the
// request that follows when that was a redirect to follow.
struct HopResult {
  Response response;
  std::optional<Hop> next;
};

// The platform's transport for one request of an exchange.
using HopRunner = std::function<Result<HopResult>(const Hop& hop, Deadline deadline)>;

// One exchange: request's fields checked, the deadline set from
// options.timeout_ns, then the caller's request and each redirect after it,
// up to options.max_redirects of them. Returns the final response's head.
Result<Response> runExchange(const Request& request, const Options& options, const HopRunner& run);

// Adds one line of a response head after its status line to fields: "Name:
// value" with the value's surrounding white space removed, or an obsolete
// folded line that continues the previous field. Other lines are ignored.
void addFieldLine(std::vector<Header>& fields, std::string_view line);

// Whether a field of that name (letter case ignored) is among fields.
bool hasField(const std::vector<Header>& fields, std::string_view name);

// Fields that never go to another origin than the request's own.
bool isCredentialField(std::string_view name);

enum class BodyKind { kNone, kText, kReader };
// What hop sends as its body: the reader, the text (also an empty one for
// methods that carry a body, so that Content-Length: 0 goes out), or nothing.
BodyKind bodyKind(const Request& request, const Hop& hop);

// Field names must be tokens and values free of CR, LF and NUL, so that no
// field can end the head or smuggle another one in.
Status checkFields(const Request& request);

// The error of a failed exchange: Get "URL": <reason>, with the method of the
// caller's request and the URL of the request that failed (a password in it
// shown as ***); reason's identity is kept.
Error exchangeError(std::string_view method, std::string_view url, const Error& reason);

// The reason of an exchange that ran past its time limit.
Error timeoutReason(bool head_received);

}  // namespace varnel::httpclient
