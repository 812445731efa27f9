// The agent's file calls beyond internal/base: exclusive and temporary
// creation, streamed reading and writing, metadata and listings. POSIX here
// (files_posix.cpp); the Windows build supplies files_windows.cpp.
//
// Errors read "<op> <path>: <reason>" and wrap ErrNotExist for a missing
// path and ErrExist for an exclusive creation that found the name taken.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/base.hpp"

namespace varnel::agent {

// A file open for reading or for writing, closed on destruction.
class File {
 public:
  File() = default;
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  static Result<File> OpenRead(const std::string& path);
  // Creates path exclusively (mode 0600) for writing.
  static Result<File> CreateExclusive(const std::string& path);
  // Creates dir/<prefix><random><suffix> exclusively (mode 0600) for writing.
  static Result<File> CreateTemp(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix);

  const std::string& path() const { return path_; }
  // Takes the system's exclusive lock on the file without waiting: true when
  // taken, false when another open file holds it. It lasts until the file is
  // closed and is never passed on to a child process (flock on a descriptor
  // opened close-on-exec; on Windows LockFileEx on a byte range past any end
  // of the file, so its content stays readable, on a handle that is not
  // inheritable).
  Result<bool> tryLock();
  // Whether path names this open file (same device and inode, or volume and
  // file ID) rather than another one or nothing.
  Result<bool> isAt(const std::string& path) const;
  Result<std::int64_t> size() const;
  // Up to buf.size() bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buf);
  Status write(std::string_view data);
  Status close();

 private:
  File(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// The SHA-256 of what remains to be read of file, as 64 lower-case
// hexadecimal digits, read in pieces.
Result<std::string> digestFile(File& file);

// Creates dir/<prefix><random> (mode 0700) and returns its path.
Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix);

// Whether path exists; fails with the system's error when it cannot be
// queried (ErrNotExist for a missing one).
Status statPath(const std::string& path);

// The last modification of path.
Result<Time> modTime(const std::string& path);

}  // namespace varnel::agent
