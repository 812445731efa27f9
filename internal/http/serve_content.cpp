// Serving an open file with the conditional and range requests of RFC 9110.
//
// Preconditions are evaluated in the order of RFC 9110 section 13.2.2:
// If-Match (else If-Unmodified-Since) can fail with 412; If-None-Match (else
// If-Modified-Since, for GET and HEAD) answers 304 for GET and HEAD and 412
// otherwise; If-Range decides whether a GET's Range is honoured at all.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <limits>
#include <utility>
#include <variant>

#include "internal/http/http.hpp"
#include "internal/http/syntax.hpp"

namespace varnel::http {

namespace {

// The result of evaluating one precondition header.
enum class Cond { kAbsent, kTrue, kFalse };

struct EntityTag {
  std::string_view opaque;  // with its double quotes
  bool weak = false;
};

// Parses an entity tag at the start of text and removes it from text.
std::optional<EntityTag> takeEntityTag(std::string_view& text) {
  EntityTag tag;
  if (text.starts_with("W/")) {
    tag.weak = true;
    text.remove_prefix(2);
  }
  if (!text.starts_with('"')) return std::nullopt;
  std::size_t close = 1;
  // etagc: "!", "#" to "~", and bytes from 0x80 on.
  while (close < text.size() && text[close] != '"') {
    auto c = static_cast<unsigned char>(text[close]);
    if (c < 0x21 || c == 0x7f) return std::nullopt;
    ++close;
  }
  if (close == text.size()) return std::nullopt;
  tag.opaque = text.substr(0, close + 1);
  text.remove_prefix(close + 1);
  return tag;
}

// The members of an If-Match or If-None-Match list, or nullopt for "*".
// Parsing stops at the first malformed member.
std::optional<std::vector<EntityTag>> tagList(std::string_view text) {
  if (trimOWS(text) == "*") return std::nullopt;
  std::vector<EntityTag> tags;
  for (;;) {
    text = text.substr(std::min(text.size(), text.find_first_not_of(" \t,")));
    if (text.empty()) return tags;
    auto tag = takeEntityTag(text);
    if (!tag) return tags;
    tags.push_back(*tag);
  }
}

bool strongMatch(const EntityTag& a, const EntityTag& b) {
  return !a.weak && !b.weak && a.opaque == b.opaque;
}

bool weakMatch(const EntityTag& a, const EntityTag& b) { return a.opaque == b.opaque; }

// Whether an If-Match or If-None-Match header, with all its field lines taken
// as one list, names the current representation by `same`; nullopt when the
// header is absent. "*" names any representation, so this file too.
std::optional<bool> listNames(const Request& r, std::string_view name,
                              const std::optional<EntityTag>& current,
                              bool (*same)(const EntityTag&, const EntityTag&)) {
  std::string joined;
  for (std::string_view value : r.headers.values(name)) {
    if (trimOWS(value).empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  if (joined.empty()) return std::nullopt;
  auto tags = tagList(joined);
  if (!tags) return true;
  return current && std::any_of(tags->begin(), tags->end(),
                                [&](const EntityTag& tag) { return same(tag, *current); });
}

Cond ifMatch(const Request& r, const std::optional<EntityTag>& current) {
  auto named = listNames(r, "If-Match", current, strongMatch);
  if (!named) return Cond::kAbsent;
  return *named ? Cond::kTrue : Cond::kFalse;
}

Cond ifNoneMatch(const Request& r, const std::optional<EntityTag>& current) {
  auto named = listNames(r, "If-None-Match", current, weakMatch);
  if (!named) return Cond::kAbsent;
  return *named ? Cond::kFalse : Cond::kTrue;
}

// The date of a date header that is sent once and holds one valid HTTP-date;
// anything else is ignored.
std::optional<Time> singleDate(const Request& r, std::string_view name) {
  auto values = r.headers.values(name);
  if (values.size() != 1) return std::nullopt;
  return parseHTTPDate(trimOWS(values[0]));
}

// Dates have whole seconds, so the file's time is compared at that precision.
Cond ifUnmodifiedSince(const Request& r, Time modtime) {
  auto date = singleDate(r, "If-Unmodified-Since");
  if (!date || modtime.isZero()) return Cond::kAbsent;
  return modtime.unix_seconds <= date->unix_seconds ? Cond::kTrue : Cond::kFalse;
}

Cond ifModifiedSince(const Request& r, Time modtime) {
  auto date = singleDate(r, "If-Modified-Since");
  if (!date || modtime.isZero()) return Cond::kAbsent;
  return modtime.unix_seconds <= date->unix_seconds ? Cond::kFalse : Cond::kTrue;
}

// If-Range holds a strong entity tag or the exact Last-Modified date.
Cond ifRange(const Request& r, const std::optional<EntityTag>& current, Time modtime) {
  std::string_view value = trimOWS(r.headers.get("If-Range"));
  if (value.empty()) return Cond::kAbsent;
  if (value.starts_with('"') || value.starts_with("W/")) {
    auto tag = takeEntityTag(value);
    return tag && value.empty() && current && strongMatch(*tag, *current) ? Cond::kTrue
                                                                          : Cond::kFalse;
  }
  auto date = parseHTTPDate(value);
  bool exact = date && !modtime.isZero() && date->unix_seconds == modtime.unix_seconds;
  return exact ? Cond::kTrue : Cond::kFalse;
}

struct ByteRange {
  std::int64_t first;
  std::int64_t length;
};

// Range outcomes: serve the whole file, the listed parts, or answer 416.
struct Whole {};
struct Unsatisfiable {};
using RangePlan = std::variant<Whole, Unsatisfiable, std::vector<ByteRange>>;

// A run of digits as a number that saturates at the largest int64.
std::optional<std::int64_t> parseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10
                ? std::numeric_limits<std::int64_t>::max()
                : value * 10 + (c - '0');
  }
  return value;
}

// One element of a byte-range set ("first-last", "first-" or "-suffix")
// clipped to the file: nullopt when it is malformed, a zero length when it is
// not satisfiable.
std::optional<ByteRange> parseByteRange(std::string_view element, std::int64_t size) {
  std::size_t dash = element.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first_text = element.substr(0, dash);
  std::string_view last_text = element.substr(dash + 1);
  if (first_text.empty()) {
    auto suffix = parseDigits(last_text);
    if (!suffix) return std::nullopt;
    std::int64_t length = std::min(*suffix, size);
    return ByteRange{size - length, length};
  }
  auto first = parseDigits(first_text);
  if (!first) return std::nullopt;
  std::int64_t last = size - 1;
  if (!last_text.empty()) {
    auto given = parseDigits(last_text);
    if (!given || *given < *first) return std::nullopt;
    last = std::min(last, *given);
  }
  if (*first >= size) return ByteRange{*first, 0};
  return ByteRange{*first, last - *first + 1};
}

// A Range header of the bytes unit. Unknown units are ignored, as is a range
// set on an empty file or one whose parts add up to more than the file (a
// client asking for the same bytes over and over).
RangePlan planRanges(std::string_view header, std::int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!asciiEqualFold(header.substr(0, kUnit.size()), kUnit) || size == 0) return Whole{};
  std::vector<ByteRange> ranges;
  bool any_element = false;
  std::int64_t total = 0;
  std::string_view set = header.substr(kUnit.size());
  while (!set.empty()) {
    std::size_t comma = set.find(',');
    std::string_view element = trimOWS(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    if (element.empty()) continue;  // empty list elements are allowed
    any_element = true;
    auto range = parseByteRange(element, size);
    if (!range) return Unsatisfiable{};
    if (range->length == 0) continue;
    ranges.push_back(*range);
    total += range->length;
    if (total > size) return Whole{};
  }
  if (!any_element || ranges.empty()) return Unsatisfiable{};
  return ranges;
}

std::string contentRange(const ByteRange& range, std::int64_t size) {
  return fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size);
}

// 304: the validators and caching headers stay, the representation's
// metadata goes (Last-Modified too when an ETag identifies the file).
Task<void> notModified(ResponseWriter& w) {
  Headers& h = w.headers();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  if (h.has("ETag")) h.remove("Last-Modified");
  co_await w.writeHeader(304);
}

// 412 and 416 do not carry the file, so a lifetime given for the file must not
// make the error answer cacheable.
Task<void> refuse(ResponseWriter& w, int status, std::string_view text) {
  w.headers().remove("Cache-Control");
  co_await plainError(w, status, text);
}

// 206 with several parts: a multipart/byteranges body whose part headers are
// small strings and whose contents come straight from the file.
Task<void> serveRanges(ResponseWriter& w, const std::vector<ByteRange>& ranges,
                       std::string_view type, int fd, std::int64_t size) {
  auto random = randomBytes(24);
  if (!random) {
    co_await plainError(w, 500, random.error().message());
    co_return;
  }
  std::string boundary = hexEncode(*random);
  std::vector<std::string> heads;
  std::int64_t length = 0;
  for (const ByteRange& range : ranges) {
    std::string head = fmt::format("{}--{}\r\n", heads.empty() ? "" : "\r\n", boundary);
    if (!type.empty()) head += fmt::format("Content-Type: {}\r\n", type);
    head += fmt::format("Content-Range: {}\r\n\r\n", contentRange(range, size));
    length += static_cast<std::int64_t>(head.size()) + range.length;
    heads.push_back(std::move(head));
  }
  std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  length += static_cast<std::int64_t>(tail.size());
  Headers& h = w.headers();
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.set("Content-Length", std::to_string(length));
  co_await w.writeHeader(206);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto head_sent = co_await w.write(heads[i]);
    if (!head_sent) co_return;
    const auto part_sent = co_await w.writeFile(fd, ranges[i].first, ranges[i].length);
    if (!part_sent) co_return;
  }
  co_await w.write(tail);
}

Task<void> serveRange(ResponseWriter& w, const Request& r, ByteRange range, int fd,
                      std::int64_t size, int status) {
  Headers& h = w.headers();
  if (status == 206) h.set("Content-Range", contentRange(range, size));
  h.set("Content-Length", std::to_string(range.length));
  co_await w.writeHeader(status);
  if (r.method != "HEAD" && range.length > 0) co_await w.writeFile(fd, range.first, range.length);
}

}  // namespace

std::string_view typeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  }};
  std::string_view base = name.substr(name.find_last_of('/') + 1);
  std::size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  for (const auto& [ext, type] : kTypes) {
    if (asciiEqualFold(base.substr(dot), ext)) return type;
  }
  return {};
}

Task<void> serveContent(ResponseWriter& w, Request& r, std::string_view name, Time modtime, int fd,
                        std::int64_t size) {
  Headers& h = w.headers();
  if (!modtime.isZero()) h.set("Last-Modified", formatHTTPDate(modtime));
  // A copy: the tag is compared after more fields are set, and those may move
  // the field it was read from.
  const std::string etag(h.get("ETag"));
  std::string_view current_text = etag;
  std::optional<EntityTag> current = takeEntityTag(current_text);

  Cond cond = ifMatch(r, current);
  if (cond == Cond::kAbsent) cond = ifUnmodifiedSince(r, modtime);
  if (cond == Cond::kFalse) {
    co_await refuse(w, 412, "Precondition Failed");
    co_return;
  }
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  cond = ifNoneMatch(r, current);
  if (cond == Cond::kAbsent && get_or_head) cond = ifModifiedSince(r, modtime);
  if (cond == Cond::kFalse) {
    if (get_or_head) {
      co_await notModified(w);
    } else {
      co_await refuse(w, 412, "Precondition Failed");
    }
    co_return;
  }

  if (!h.has("Content-Type")) {
    std::string_view type = typeByExtension(name);
    h.set("Content-Type", type.empty() ? "application/octet-stream" : type);
  }
  std::string type(h.get("Content-Type"));

  // Ranges are defined for GET only.
  std::string_view range_header = r.method == "GET" ? r.headers.get("Range") : "";
  if (!range_header.empty() && ifRange(r, current, modtime) == Cond::kFalse) range_header = {};
  RangePlan plan = planRanges(range_header, size);
  if (std::holds_alternative<Unsatisfiable>(plan)) {
    h.set("Content-Range", fmt::format("bytes */{}", size));
    co_await refuse(w, 416, "Range Not Satisfiable");
    co_return;
  }
  h.set("Accept-Ranges", "bytes");
  if (std::holds_alternative<Whole>(plan)) {
    co_await serveRange(w, r, ByteRange{0, size}, fd, size, 200);
    co_return;
  }
  const auto& ranges = std::get<std::vector<ByteRange>>(plan);
  if (ranges.size() == 1) {
    co_await serveRange(w, r, ranges[0], fd, size, 206);
  } else {
    co_await serveRanges(w, ranges, type, fd, size);
  }
}

}  // namespace varnel::http
