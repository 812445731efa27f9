// Exclusive and temporary creation, metadata and removal on POSIX.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/files.hpp"

namespace varnel::agent {

Result<File> File::CreateExclusive(const std::string& path) {
  // O_EXCL makes the existence check and the creation one step, and refuses even a dangling
  // symbolic link at path.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(sysError("open", path, errno));
  return File(std::move(fd), path);
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view prefix,
                              std::string_view suffix) {
  // The suffix length passed below tells mkostemps where the six X's end: "a-" and ".tmp" give
  // "a-XXXXXX.tmp" with length 4.
  std::string pattern = joinPath(dir, fmt::format("{}XXXXXX{}", prefix, suffix));
  // mkostemps creates the file exclusively with mode 0600.
  UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd) return fail(sysError("open", pattern, errno));
  // mkostemps has overwritten the X's in place, so pattern is now the real name, which path() will
  // return.
  return File(std::move(fd), std::move(pattern));
}

Result<bool> File::tryLock() {
  // The lock belongs to this open of the file, so a second open is refused even within the same
  // process.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return fail(sysError("lock", path_, errno));
}

Result<bool> File::isAt(const std::string& path) const {
  struct stat open_st {};
  if (::fstat(fd_.get(), &open_st) != 0) return fail(sysError("stat", path_, errno));
  struct stat path_st {};
  // lstat looks at the name itself: a symbolic link at path that points to the open file has its
  // own inode and does not match.
  if (::lstat(path.c_str(), &path_st) != 0) {
    if (errno == ENOENT) return false;
    return fail(sysError("stat", path, errno));
  }
  // Inode numbers repeat across devices, so both fields must agree.
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  std::string pattern = joinPath(dir, fmt::format("{}XXXXXX", prefix));
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(sysError("mkdir", pattern, errno));
  return pattern;
}

Status statPath(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  return {};
}

Result<Time> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  return Time{.unix_seconds = st.st_mtim.tv_sec,
              .nanos = static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace varnel::agent
