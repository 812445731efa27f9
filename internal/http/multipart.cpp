// A streaming multipart/form-data reader (RFC 7578 over RFC 2046).
//
// The body passes through one fixed buffer. Part content is handed out as it
// arrives, except for the last few bytes that could still be the start of a
// delimiter line ("\r\n--" boundary); so no part is ever held whole, however
// large. The body is read as if it began with "\r\n", which lets the first
// boundary line, at the very start or after a preamble, be found like every
// other delimiter.
#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstring>
#include <functional>
#include <memory>

#include "internal/http/http.hpp"
#include "internal/http/syntax.hpp"

namespace varnel::http {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// The header block of one part, up to and including its empty line.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// RFC 2046 allows boundaries of 1 to 70 characters.
constexpr std::size_t kMaxBoundary = 70;
// White space that transports may add after a boundary; senders add none.
constexpr std::size_t kMaxPadding = 1024;
// What the reader must look ahead at once (a header block, or a delimiter line
// with its padding) fits, so a fill always has room to read into.
static_assert(kBufferSize > kMaxHeaderBytes + 4 + kMaxBoundary + 4 + kMaxPadding + 2);

const Error kUnexpectedEnd("multipart: unexpected end of body");
const Error kHeaderTooLarge("multipart: part header too large");
const Error kMalformedHeader("multipart: malformed part header");
const Error kLineTooLong("multipart: boundary line too long");

using ParamList = boost::beast::http::param_list;

// A field value "type; name=value; ..." split into its leading word and its
// parameters.
std::pair<std::string_view, ParamList> splitParams(std::string_view value) {
  std::size_t semi = value.find(';');
  if (semi == std::string_view::npos) return {trimOWS(value), ParamList()};
  return {trimOWS(value.substr(0, semi)), ParamList(value.substr(semi))};
}

// Header lines "Name: value" each ending in CRLF; a line that begins with white
// space continues the value before it.
Result<Headers> parseHeaderBlock(std::string_view block) {
  std::vector<std::pair<std::string_view, std::string>> fields;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      if (fields.empty()) return fail(kMalformedHeader);
      fields.back().second += ' ';
      fields.back().second += trimOWS(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return fail(kMalformedHeader);
    }
    fields.emplace_back(line.substr(0, colon), trimOWS(line.substr(colon + 1)));
  }
  Headers headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

// The name and file name of a part come from its "form-data" disposition.
MultipartReader::Part describePart(Headers headers) {
  MultipartReader::Part part;
  auto [type, params] = splitParams(headers.get("Content-Disposition"));
  if (asciiEqualFold(type, "form-data")) {
    for (const auto& [name, value] : params) {
      if (asciiEqualFold(name, "name")) part.name = value;
      if (asciiEqualFold(name, "filename")) part.filename = value;
    }
  }
  part.headers = std::move(headers);
  return part;
}

class FormReader final : public MultipartReader {
 public:
  FormReader(BodyReader& body, std::string_view boundary)
      : body_(body),
        delimiter_("\r\n--" + std::string(boundary)),
        searcher_(delimiter_.begin(), delimiter_.end()),
        buf_(std::make_unique<char[]>(kBufferSize)) {
    std::memcpy(buf_.get(), "\r\n", 2);
    end_ = 2;
  }
  FormReader(const FormReader&) = delete;
  FormReader& operator=(const FormReader&) = delete;

  Task<Result<std::optional<Part>>> next() override {
    if (failed_) co_return fail(*failed_);
    if (state_ == State::kDone) co_return std::nullopt;
    // Skip what is left of the current part, or the preamble.
    Scan scan;
    for (;;) {
      auto found = current();
      if (!found) co_return fail(found.error());
      scan = *found;
      start_ = scan.content_end;
      if (scan.kind != Scan::kMore) break;
      if (auto filled = co_await fill(); !filled) co_return fail(filled.error());
    }
    if (scan.kind == Scan::kClose) {
      state_ = State::kDone;
      co_return std::nullopt;
    }
    // Keep the line end of the delimiter line: an empty header block is then
    // found like any other, at the first empty line.
    start_ = scan.after - 2;
    scan_.reset();
    auto headers = co_await readHeaderBlock();
    if (!headers) co_return fail(headers.error());
    state_ = State::kPart;
    co_return describePart(std::move(*headers));
  }

  Task<Result<std::size_t>> read(std::span<char> out) override {
    if (failed_) co_return fail(*failed_);
    if (state_ != State::kPart || out.empty()) co_return 0;
    for (;;) {
      auto scan = current();
      if (!scan) co_return fail(scan.error());
      if (scan->content_end > start_) {
        std::size_t n = std::min(out.size(), scan->content_end - start_);
        std::memcpy(out.data(), buf_.get() + start_, n);
        start_ += n;
        co_return n;
      }
      if (scan->kind != Scan::kMore) co_return 0;
      if (auto filled = co_await fill(); !filled) co_return fail(filled.error());
    }
  }

 private:
  enum class State { kPreamble, kPart, kDone };

  // What the buffered bytes from start_ hold: content up to content_end, then
  // either nothing certain yet (kMore) or a delimiter line that ends at `after`
  // and opens the next part (kNext) or closes the body (kClose).
  struct Scan {
    enum Kind { kMore, kNext, kClose } kind = kMore;
    std::size_t content_end = 0;
    std::size_t after = 0;
  };

  // The scan stays valid while start_ moves within the content it found; only
  // fill() changes the buffer and forgets it.
  Result<Scan> current() {
    if (!scan_) {
      auto found = scan();
      if (!found) return failWith(found.error());
      scan_ = *found;
    }
    return *scan_;
  }

  Result<Scan> scan() const {
    const char* b = buf_.get();
    std::size_t from = start_;
    for (;;) {
      const char* hit = std::search(b + from, b + end_, searcher_);
      if (hit == b + end_) {
        // The last bytes may begin a delimiter: they wait for more input.
        return Scan{Scan::kMore, end_ - std::min(end_ - start_, delimiter_.size() - 1)};
      }
      std::size_t at = static_cast<std::size_t>(hit - b);
      std::size_t i = at + delimiter_.size();
      if (end_ - i < 2) return Scan{Scan::kMore, at};
      if (b[i] == '-' && b[i + 1] == '-') return Scan{Scan::kClose, at, i + 2};
      std::size_t padding_end = std::min(end_, i + kMaxPadding + 1);
      while (i < padding_end && (b[i] == ' ' || b[i] == '\t')) ++i;
      if (i - at - delimiter_.size() > kMaxPadding) return fail(kLineTooLong);
      if (end_ - i < 2) return Scan{Scan::kMore, at};
      if (b[i] == '\r' && b[i + 1] == '\n') return Scan{Scan::kNext, at, i + 2};
      // The boundary followed by other text is no delimiter line, just content.
      from = at + 1;
    }
  }

  // Moves the unread bytes to the front and reads more of the body behind
  // them. The end of the body is an error: every caller still expects input.
  Task<Status> fill() {
    if (eof_) co_return failWith(kUnexpectedEnd);
    scan_.reset();
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    auto n = co_await body_.read(std::span<char>(buf_.get() + end_, kBufferSize - end_));
    if (!n) co_return failWith(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
    co_return Status{};
  }

  // The header block from start_ (which points at the line end before it) to
  // the first empty line. The search goes on where the last one stopped, so a
  // body that trickles in is not searched over and over.
  Task<Result<Headers>> readHeaderBlock() {
    constexpr std::string_view kBlank = "\r\n\r\n";
    constexpr std::size_t kLimit = kMaxHeaderBytes + kBlank.size();
    std::size_t searched = 0;
    for (;;) {
      std::string_view avail(buf_.get() + start_, std::min(end_ - start_, kLimit));
      std::size_t blank = avail.find(kBlank, searched);
      if (blank != std::string_view::npos) {
        start_ += blank + kBlank.size();
        auto headers = parseHeaderBlock(avail.substr(2, blank));
        if (!headers) co_return failWith(headers.error());
        co_return std::move(*headers);
      }
      if (avail.size() == kLimit) co_return failWith(kHeaderTooLarge);
      searched = avail.size() - std::min(avail.size(), kBlank.size() - 1);
      if (auto filled = co_await fill(); !filled) co_return fail(filled.error());
    }
  }

  // Every later call reports the first failure again.
  std::unexpected<Error> failWith(const Error& err) {
    failed_ = err;
    return fail(err);
  }

  BodyReader& body_;
  const std::string delimiter_;
  const std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  State state_ = State::kPreamble;
  std::optional<Scan> scan_;
  std::optional<Error> failed_;
};

}  // namespace

Result<std::unique_ptr<MultipartReader>> MultipartReader::Create(Request& r) {
  std::string_view content_type = r.headers.get("Content-Type");
  if (content_type.empty()) return fail(Error("request has no Content-Type"));
  auto [type, params] = splitParams(content_type);
  if (!asciiEqualFold(type, "multipart/form-data")) {
    return fail(errorf("Content-Type {} is not multipart/form-data", quote(type)));
  }
  std::string boundary;
  for (const auto& [name, value] : params) {
    if (asciiEqualFold(name, "boundary")) boundary = value;
  }
  if (boundary.empty()) return fail(Error("Content-Type has no boundary"));
  if (boundary.size() > kMaxBoundary) {
    return fail(errorf("multipart boundary is longer than {} characters", kMaxBoundary));
  }
  return std::make_unique<FormReader>(r.body(), boundary);
}

}  // namespace varnel::http
