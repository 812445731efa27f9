// The file code that is the same on every platform: path text helpers, the
// descriptor owner, and whole-file reads and writes on the platform's calls.
#include <cerrno>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/base/files_platform.hpp"

namespace varnel {

// Reads and writes whole files over the platform's descriptor calls and tidies slash-separated
// path text. A UniqueFd closes its descriptor when destroyed or assigned over and drops the
// result, while close(path) reports it. That is why writeFileSynced ends with an explicit close
// after the write and the flush, and leaves cleanup to the destructor on earlier failures.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) closeDescriptor(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) closeDescriptor(fd_);
}

Status UniqueFd::close(std::string_view path) {
  // Ownership is given up before the call, so the destructor won't close the same number again
  // after a failure.
  const int fd = release();
  if (fd >= 0 && closeDescriptor(fd) != 0) return fail(sysError("close", path, errno));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  auto fd = openFile(path);
  if (!fd) return fail(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = readSome(fd->get(), buf, path);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status writeFileSynced(const std::string& path, std::string_view data, unsigned mode) {
  auto fd = createFile(path, mode);
  if (!fd) return fail(fd.error());
  if (auto st = writeAll(fd->get(), data, path); !st) return st;
  if (auto st = syncFile(fd->get(), path); !st) return st;
  return fd->close(path);
}

std::string cleanSlashPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." cancels the element before it. With none left it is dropped below "/" but kept in a
      // relative path: "/a/../../b" gives "/b", and "a/../../b" gives "../b".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out.append(elements[i]);
  }
  return out.empty() ? "." : out;
}

std::string dirName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace varnel
