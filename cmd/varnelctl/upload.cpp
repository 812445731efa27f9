// upload: a GPO backup sent as a multipart/form-data body that is read from
// the file while the HTTP client sends it, so the file is never held in
// memory; the request carries no length and goes out chunked.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "cmd/varnelctl/platform.hpp"
#include "cmd/varnelctl/varnelctl.hpp"

namespace varnel::ctl {

namespace {

// multipart/form-data framing in the order the parts are written.
class FormFraming {
 public:
  explicit FormFraming(std::string boundary) : boundary_(std::move(boundary)) {}

  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }
  // The head of a file part; its content follows.
  std::string fileHead(std::string_view name, std::string_view filename) {
    return partHead(fmt::format("form-data; name=\"{}\"; filename=\"{}\"", escapeQuotes(name),
                                escapeQuotes(filename)),
                    "\r\nContent-Type: application/octet-stream");
  }
  // A whole text part.
  std::string field(std::string_view name, std::string_view value) {
    return partHead(fmt::format("form-data; name=\"{}\"", escapeQuotes(name)), "") +
           std::string(value);
  }
  // The closing boundary.
  std::string close() const { return fmt::format("\r\n--{}--\r\n", boundary_); }

 private:
  static std::string escapeQuotes(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }
  std::string partHead(std::string_view disposition, std::string_view more_fields) {
    // Every part but the first starts on a line of its own after the previous one's content.
    std::string head = first_ ? "" : "\r\n";
    first_ = false;
    return head + fmt::format("--{}\r\nContent-Disposition: {}{}\r\n\r\n", boundary_, disposition,
                              more_fields);
  }

  std::string boundary_;
  bool first_ = true;
};

// A one-line indicator on standard error for a person at a terminal: file
// bytes sent, the file's size and the rate, redrawn at most four times a
// second and once more when the whole file is sent.
class Progress {
 public:
  explicit Progress(std::int64_t total) : total_(total) {}
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void sent(std::size_t bytes) {
    sent_ += static_cast<std::int64_t>(bytes);
    const Clock::time_point now = Clock::now();
    if (now - drawn_ < std::chrono::milliseconds(250) && sent_ != total_) return;
    drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    draw(fmt::format("uploading {:.1f} MiB of {:.1f} MiB, {:.1f} MiB/s", mib(sent_), mib(total_),
                     seconds > 0 ? mib(sent_) / seconds : 0.0));
  }
  // Removes the line, so that what follows starts on a clean line.
  void clear() {
    if (shown_ > 0) draw("");
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double mib(std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }
  void draw(const std::string& line) {
    // Blanks over what is left of the longer line before, then back to its start.
    const std::size_t pad = shown_ > line.size() ? shown_ - line.size() : 0;
    std::string out = "\r" + line + std::string(pad, ' ') + (line.empty() ? "\r" : "");
    std::fputs(out.c_str(), stderr);
    shown_ = line.size();
  }

  std::int64_t total_;
  std::int64_t sent_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point drawn_{};
  std::size_t shown_ = 0;
};

// The request body: the bundle part's head, the file's bytes, then the
// remaining parts and the closing boundary.
class UploadBody {
 public:
  UploadBody(std::FILE* file, std::string path, std::string head, std::string tail,
             Progress* progress)
      : file_(file),
        path_(std::move(path)),
        head_(std::move(head)),
        tail_(std::move(tail)),
        progress_(progress) {}

  Result<std::size_t> read(std::span<char> buf) {
    if (std::size_t n = head_.take(buf)) return n;
    if (!file_done_) {
      const std::size_t n = std::fread(buf.data(), 1, buf.size(), file_);
      if (n > 0) {
        if (progress_ != nullptr) progress_->sent(n);
        return n;
      }
      if (std::ferror(file_)) return fail(sysError("read", path_, errno));
      file_done_ = true;
    }
    return tail_.take(buf);
  }

 private:
  struct Pending {
    std::string text;
    std::size_t pos = 0;
    std::size_t take(std::span<char> buf) {
      const std::size_t n = std::min(buf.size(), text.size() - pos);
      std::memcpy(buf.data(), text.data() + pos, n);
      pos += n;
      return n;
    }
  };

  std::FILE* file_;
  std::string path_;
  Pending head_, tail_;
  Progress* progress_;
  bool file_done_ = false;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The last element of a file path (trailing separators ignored).
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && isPathSeparator(path.back())) path.remove_suffix(1);
  std::size_t start = path.size();
  while (start > 0 && !isPathSeparator(path[start - 1])) --start;
  return start == path.size() ? path : path.substr(start);
}

Result<std::string> randomBoundary() {
  auto bytes = randomBytes(30);
  if (!bytes) return fail(bytes.error());
  return hexEncode(*bytes);
}

}  // namespace

Status upload(Args args) {
  Options set("upload");
  Common c;
  common(set, c);
  std::string policy, path, note;
  bool force = false;
  set.addString("policy", &policy, "", "policy name");
  set.addString("file", &path, "", "GPO backup ZIP");
  set.addString("note", &note, "", "version note");
  set.addSwitch("force", &force, "create a new version even when the semantic hash already exists");
  if (auto st = parseOptions(set, args); !st) return st;
  if (auto st = validateClient(c); !st) return st;
  if (policy.empty() || path.empty()) return fail(Error("-policy and -file are required"));
  if (auto st = validateRepositoryName("-policy", policy); !st) return st;

  // Opened by base, so that the platform's path rules apply (UTF-8 names and
  // long paths on Windows).
  auto fd = openFile(path);
  if (!fd) return fail(fd.error());
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd->get(), "rb"));
  if (!file) return fail(sysError("open", path, errno));
  const int file_fd = fd->release();
  auto boundary = randomBoundary();
  if (!boundary) return fail(boundary.error());
  FormFraming form(*boundary);
  std::string head = form.fileHead("bundle", lastElement(path));
  std::string tail;
  if (!note.empty()) tail += form.field("note", note);
  if (force) tail += form.field("force", "true");
  tail += form.close();

  std::optional<Progress> progress;
  if (stderrIsTerminal()) {
    auto size = fileSize(file_fd, path);
    progress.emplace(size ? *size : 0);
  }
  UploadBody body(file.get(), path, std::move(head), std::move(tail),
                  progress ? &*progress : nullptr);
  httpclient::Request request = apiRequest(
      c, "POST", "/api/v1/admin/policies/" + httpclient::escapeSegment(policy) + "/versions");
  request.headers.emplace_back("Content-Type", form.contentType());
  request.reader = [&body](std::span<char> buf) { return body.read(buf); };
  auto answer = send(c, request);
  progress.reset();  // the indicator goes before the answer is printed
  if (!answer) return fail(answer.error());
  return print(*answer);
}

}  // namespace varnel::ctl
