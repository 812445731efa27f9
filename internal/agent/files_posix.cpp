#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/agent/files.hpp"

namespace varnel::agent {

const Error ErrExist = Error::Sentinel("file already exists");

namespace {

Error fileError(std::string_view op, std::string_view path, int errnum) {
  Error err = sysError(op, path, errnum);
  return errnum == EEXIST ? withIdentity(err.message(), ErrExist) : err;
}

}  // namespace

Result<File> File::OpenRead(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fileError("open", path, errno));
  return File(std::move(fd), path);
}

Result<File> File::CreateExclusive(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(fileError("open", path, errno));
  return File(std::move(fd), path);
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view prefix,
                              std::string_view suffix) {
  std::string pattern = joinPath(dir, fmt::format("{}XXXXXX{}", prefix, suffix));
  // mkostemps creates the file exclusively with mode 0600.
  UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd) return fail(fileError("open", pattern, errno));
  return File(std::move(fd), std::move(pattern));
}

Result<std::int64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(fileError("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::size_t> File::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(fileError("read", path_, errno));
  }
}

Status File::write(std::string_view data) { return writeAll(fd_.get(), data, path_); }

Status File::close() { return fd_.close(path_); }

Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  std::string pattern = joinPath(dir, fmt::format("{}XXXXXX", prefix));
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(fileError("mkdir", pattern, errno));
  return pattern;
}

Status statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fileError("stat", path, errno));
  return {};
}

Result<Time> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fileError("stat", path, errno));
  return Time{.unix_seconds = st.st_mtim.tv_sec, .nanos = static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(fileError("remove", path, errno));
  return {};
}

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(fileError("open", dir, errno));
  std::vector<DirEntry> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat: a link to a folder is not one of ours to delete.
    const bool folder = ::lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back({std::string(name), folder});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace varnel::agent
