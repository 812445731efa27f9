// The file calls of base on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/base/files_platform.hpp"

namespace varnel {

// Carries out the file operations with POSIX calls and reports their failures through sysError
// with the operation, path and errno. Opened descriptors go straight into a UniqueFd, so early
// returns close them. makeDirs works on whole paths and follows links, while makeDirsBelow and
// removeAll step from one open folder to the next and follow no link below their starting folder.
// Single reads may return fewer bytes than asked for; writeAll loops until everything is out.
const char kPathSeparator = '/';
// POSIX keeps a write to a pipe of up to PIPE_BUF bytes in one piece, not mixed with other
// writers' data.
const std::size_t kAtomicWriteBytes = PIPE_BUF;

int closeDescriptor(int fd) { return ::close(fd); }

Status syncFile(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return fail(sysError("sync", path, errno));
  return {};
}

Status makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder. This check also ends
  // the recursion at the deepest folder that exists.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  // Create the parents first, from the top down.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // The search starts before trailing slashes: for "a/b/", end is 3 and slash is 1, so the parent
  // is "a".
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = makeDirs(path.substr(0, slash), mode); !st2) return st2;
  }
  // Another process may have made the folder since the stat, so EEXIST is no failure.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(sysError("mkdir", path, errno));
  }
  return {};
}

// Expects path to be root followed by more elements: what lies beyond root's length is split at
// slashes. With root "/r" and path "/r/a/b", the rest is "/a/b" and a, then b, are made. The root
// must exist and may itself be a link.
Status makeDirsBelow(const std::string& root, const std::string& path, unsigned mode) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(sysError("open", root, errno));
  std::string current = root;
  const std::string rest = path.size() > root.size() ? path.substr(root.size()) : "";
  for (std::size_t pos = 0; pos < rest.size();) {
    std::size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string element = rest.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty()) continue;
    current = joinPath(current, element);
    // An existing item of any kind passes here; the open below then decides whether it is a real
    // folder.
    if (::mkdirat(dir.get(), element.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(sysError("mkdir", current, errno));
    }
    // Opened without following a link, so the next element is made inside
    // this very folder.
    UniqueFd next(
        ::openat(dir.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Saved because fstatat may overwrite errno.
      const int open_errno = errno;
      struct stat st {};
      // The errno for a link refused by O_NOFOLLOW with O_DIRECTORY differs between systems, so
      // the item itself is examined to choose the message.
      if (::fstatat(dir.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return fail(Error(fmt::format("mkdir {}: is a symbolic link", current)));
      }
      return fail(sysError("mkdir", current, open_errno == ELOOP ? ENOTDIR : open_errno));
    }
    // Assigning closes the folder above, so the walk doesn't gather descriptors as it goes deeper.
    dir = std::move(next);
  }
  return {};
}

Result<UniqueFd> openFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", path, errno));
  return fd;
}

Result<UniqueFd> createFile(const std::string& path, unsigned mode) {
  // The mode, reduced by the umask, applies only to a new file; an existing one is emptied and
  // keeps its permissions.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(sysError("open", path, errno));
  return fd;
}

Result<std::int64_t> fileSize(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", path, errno));
  return static_cast<std::int64_t>(st.st_size);
}

// A result of 0 for a non-empty buffer means the end of the file; a smaller count than the buffer
// size doesn't.
Result<std::size_t> readSome(int fd, std::span<char> buf, std::string_view path) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("read", path, errno));
  }
}

Result<std::size_t> readAt(int fd, std::uint64_t offset, std::span<char> buf,
                           std::string_view path) {
  for (;;) {
    // pread leaves the descriptor's own position alone, so readAt doesn't disturb a sequence of
    // readSome calls.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("read", path, errno));
  }
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    // write may take only part of the data; the next round sends the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Flushing a file doesn't necessarily flush its name in the folder, so after a create or rename
// the folder needs its own flush.
Status syncDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", path, errno));
  if (auto st = syncFile(fd.get(), path); !st) return st;
  return fd.close(path);
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(sysError("remove", path, errno));
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  // An existing target is replaced in one step; both paths must be on the same file system.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(sysError("rename", fmt::format("{} {}", from, to), errno));
  }
  return {};
}

namespace {

// Removes the item name of the open folder dir (path: its path, for
// messages), with everything below it when it is a folder itself.
Status removeAt(int dir, const std::string& name, const std::string& path) {
  // Trying to open the name as a folder, without following a link, settles which way to remove it
  // with no separate check beforehand.
  UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT) return {};
    // Not a folder (a link to one included): the name itself goes.
    if (errno != ENOTDIR && errno != ELOOP) return fail(sysError("remove", path, errno));
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(sysError("remove", path, errno));
    }
    return {};
  }
  DIR* listing = ::fdopendir(folder.get());
  if (listing == nullptr) return fail(sysError("open", path, errno));
  // Released only after fdopendir succeeds: until then the UniqueFd must close the descriptor,
  // afterwards closedir does.
  const int fd = folder.release();  // owned by the listing now
  // Names are gathered first because removing entries while readdir runs leaves it unspecified
  // which ones it still returns.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view item = e->d_name;
    if (item != "." && item != "..") names.emplace_back(item);
  }
  Status removed;
  for (const std::string& item : names) {
    // fd belongs to the listing, so the listing stays open until the items are gone. Each level of
    // nesting holds one descriptor.
    removed = removeAt(fd, item, joinPath(path, item));
    if (!removed) break;
  }
  ::closedir(listing);
  if (!removed) return removed;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(sysError("remove", path, errno));
  }
  return {};
}

}  // namespace

// What is already missing counts as removed. "/tmp/x//" is trimmed to "/tmp/x" and split into
// parent "/tmp" and name "x"; a bare "x" gets the parent ".".
Status removeAll(const std::string& path) {
  if (path.empty()) return {};
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string parent = dirName(trimmed);
  const auto slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return fail(sysError("remove", path, errno));
  }
  return removeAt(dir.get(), name, path);
}

Result<bool> isFolder(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a link to a folder answers false.
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("lstat", path, errno));
  return S_ISDIR(st.st_mode);
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(sysError("open", path, errno));
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FileKind kind = e->d_type == DT_DIR   ? FileKind::kFolder
                    : e->d_type == DT_REG ? FileKind::kFile
                                          : FileKind::kOther;
    // Some file systems don't fill in the type, so lstat is asked instead. If that fails the entry
    // stays listed as kOther, as links are.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(joinPath(path, name).c_str(), &st) == 0) {
        kind = S_ISDIR(st.st_mode)   ? FileKind::kFolder
               : S_ISREG(st.st_mode) ? FileKind::kFile
                                     : FileKind::kOther;
      }
    }
    entries.push_back({std::string(name), kind});
  }
  // Taken before closedir, which may change errno.
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return fail(sysError("readdir", path, read_errno));
  // readdir promises no order; sorting by name makes the result repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Works on the text alone, so ".." drops the previous element even where that is a link. In "/w",
// "../x" gives "/x".
Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) return cleanSlashPath(path);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(sysError("getwd", path, ec.value()));
  return cleanSlashPath(joinPath(cwd.string(), path));
}

// An unset variable and an empty one both give "".
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<std::string> programArguments(int argc, char** argv) {
  // argc may be 0, and then there is no program name to skip.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// Adds a slash only when a doesn't end in one and cleans nothing else: "a/" and "b" give "a/b",
// but "a" and "/b" give "a//b".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out.append(b);
  return out;
}

}  // namespace varnel
