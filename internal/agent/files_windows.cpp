// Exclusive and temporary creation, metadata and removal on Win32, with the
// long forms of the paths.
#include <optional>

#include "internal/agent/files.hpp"
#include "internal/agent/platform.hpp"
#include "internal/base/win32.hpp"

namespace varnel::agent {

namespace {

using win32::fileError;
using win32::longPath;

// Names tried for one temporary file or folder before giving up.
constexpr int kTempAttempts = 100;

// dir\<prefix><random><suffix>.
Result<std::string> tempName(const std::string& dir, std::string_view prefix,
                             std::string_view suffix) {
  // Six random bytes become twelve hexadecimal digits between prefix and suffix.
  auto random = randomBytes(6);
  if (!random) return fail(random.error());
  return joinPath(dir, fmt::format("{}{}{}", prefix, hexEncode(*random), suffix));
}

// One query by name supplies both the existence check of statPath and the write time of modTime,
// without opening the file.
Result<WIN32_FILE_ATTRIBUTE_DATA> attributes(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return fail(fileError("stat", path, GetLastError()));
  }
  return data;
}

}  // namespace

Result<File> File::CreateExclusive(const std::string& path) {
  // CREATE_NEW fails when the name exists, so creation doubles as the test for a free name that
  // CreateTemp relies on.
  HANDLE handle = win32::createFile(path, GENERIC_WRITE, CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE) return fail(fileError("open", path, GetLastError()));
  auto fd = win32::adopt(handle, GENERIC_WRITE, path);
  if (!fd) return fail(fd.error());
  return File(std::move(*fd), path);
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view prefix,
                              std::string_view suffix) {
  // Each round draws a new name. Only a taken name leads to another round; success, any other
  // error and the outcome of the hundredth attempt are returned as they are.
  for (int attempt = 1;; ++attempt) {
    auto name = tempName(dir, prefix, suffix);
    if (!name) return fail(name.error());
    auto file = CreateExclusive(*name);
    if (file || !is(file.error(), ErrExist) || attempt == kTempAttempts) return file;
  }
}

Result<bool> File::tryLock() {
  // Far past any end the file will have: the lock covers no byte of it.
  OVERLAPPED range{};
  // OffsetHigh is the upper half of a 64-bit offset, so the locked byte sits at
  // 0x7FFFFFFF00000000. Windows enforces range locks against reads and writes through other
  // handles, so a lock on real content would block them.
  range.OffsetHigh = 0x7FFFFFFF;
  if (LockFileEx(win32::handleOf(fd_.get()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 1, 0, &range)) {
    return true;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return fail(fileError("lock", path_, code));
}

namespace {

// The file index is unique only within its volume, so two files are the same only when the volume
// serial and both index halves agree.
struct FileIdentity {
  DWORD volume, high, low;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace

// Backup semantics let the call open a folder as well, and the reparse-point flag opens a link
// itself rather than its target, so a link to this file does not count as the file.
Result<bool> File::isAt(const std::string& path) const {
  const auto open_id = identityOf(win32::handleOf(fd_.get()));
  if (!open_id) return fail(fileError("stat", path_, GetLastError()));
  // Opened for no access at all and shared every way: it disturbs nobody.
  HANDLE at = CreateFileW(
      longPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (at == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A missing parent folder answers false just like a missing name; other failures stay errors.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
    return fail(fileError("stat", path, code));
  }
  const auto path_id = identityOf(at);
  CloseHandle(at);
  return path_id && *path_id == *open_id;
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  for (int attempt = 1;; ++attempt) {
    auto name = tempName(dir, prefix, "");
    if (!name) return fail(name.error());
    // Creating the folder is itself the check for a free name, so two callers can never both be
    // given the same one.
    if (CreateDirectoryW(longPath(*name).c_str(), nullptr)) return name;
    // The code is saved at once, before another system call can replace it.
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS || attempt == kTempAttempts) {
      return fail(fileError("mkdir", *name, code));
    }
  }
}

Status statPath(const std::string& path) {
  if (auto data = attributes(path); !data) return fail(data.error());
  return {};
}

Result<Time> modTime(const std::string& path) {
  auto data = attributes(path);
  if (!data) return fail(data.error());
  // FILETIME counts 100 ns steps since 1601-01-01.
  constexpr std::int64_t kTicksTo1970 = 116444736000000000;
  // The high half is widened to 64 bits before the shift, which would otherwise lose it; the low
  // half is unsigned and fills the lower 32 bits.
  const std::int64_t ticks = static_cast<std::int64_t>(data->ftLastWriteTime.dwHighDateTime) << 32 |
                             data->ftLastWriteTime.dwLowDateTime;
  // For example, 116444736010000000 ticks lie 10000000 past the 1970 mark, and times 100 that is
  // 1000000000 ns, one second after it.
  return Time::FromUnixNano((ticks - kTicksTo1970) * 100);
}

}  // namespace varnel::agent
