// The file calls of base on Win32: UTF-16 long paths at every call, renames
// that replace and are written through, flushes with FlushFileBuffers.
#include "internal/base/files_platform.hpp"
#include "internal/base/win32.hpp"
// shellapi.h needs the types of windows.h.
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace varnel {

const char kPathSeparator = '\\';
const std::size_t kAtomicWriteBytes = 0;

namespace {

using win32::fileError;
using win32::lastError;
using win32::longPath;

// The length of the part of a \\?\ path that names the volume, separator
// included: \\?\C:\ or \\?\UNC\server\share\.
std::size_t volumeLength(const std::wstring& path) {
  if (path.starts_with(LR"(\\?\UNC\)")) {
    std::size_t pos = 8;
    for (int parts = 0; parts < 2 && pos < path.size(); ++parts) {
      pos = path.find(L'\\', pos);
      if (pos == std::wstring::npos) return path.size();
      ++pos;
    }
    return pos;
  }
  return std::min<std::size_t>(path.size(), 7);  // \\?\C:\ .
}

// The plain form of a \\?\ path, for messages.
std::string plainPath(const std::wstring& path) {
  if (path.starts_with(LR"(\\?\UNC\)")) return "\\\\" + win32::narrow(path.substr(8));
  if (path.starts_with(LR"(\\?\)")) return win32::narrow(path.substr(4));
  return win32::narrow(path);
}

// An item opened as itself (a link or junction is not followed), shared for
// reading and writing but not for deletion, so that nobody can rename or
// replace it while it is open. Closed on destruction.
class ItemHandle {
 public:
  ItemHandle(const std::wstring& path, DWORD access)
      : handle_(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)) {}
  ~ItemHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  ItemHandle(const ItemHandle&) = delete;
  ItemHandle& operator=(const ItemHandle&) = delete;
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // The item's attributes, read through the handle.
  std::optional<DWORD> attributes() const {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(handle_, FileBasicInfo, &info, sizeof info)) {
      return std::nullopt;
    }
    return info.FileAttributes;
  }

 private:
  HANDLE handle_;
};

bool isPlainFolder(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Removes the item at path with everything below it. The item is opened as
// itself and checked through that handle; a folder stays open, unshared for
// deletion, while its content goes, so it cannot be swapped for a junction
// whose target would be emptied instead. Only then is the name removed: had
// it become a link meanwhile, the link goes, not what it points to.
Status removeTree(const std::wstring& path) {
  DWORD attributes = 0;
  {
    ItemHandle item(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE);
    if (!item) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
      return fail(fileError("remove", plainPath(path), code));
    }
    const auto read = item.attributes();
    if (!read) return fail(lastError("remove", plainPath(path)));
    attributes = *read;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFO info{};
      info.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(item.get(), FileBasicInfo, &info, sizeof info);
    }
    if (isPlainFolder(attributes)) {
      WIN32_FIND_DATAW found;
      HANDLE find = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
      if (find != INVALID_HANDLE_VALUE) {
        do {
          const std::wstring_view name = found.cFileName;
          if (name == L"." || name == L"..") continue;
          if (auto st = removeTree(path + L"\\" + found.cFileName); !st) {
            FindClose(find);
            return st;
          }
        } while (FindNextFileW(find, &found));
        FindClose(find);
      }
    }
  }
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                               : DeleteFileW(path.c_str());
  if (!removed) return fail(lastError("remove", plainPath(path)));
  return {};
}

}  // namespace

int closeDescriptor(int fd) { return ::_close(fd); }

Status syncFile(int fd, std::string_view path) {
  if (!FlushFileBuffers(win32::handleOf(fd))) return fail(lastError("sync", path));
  return {};
}

Status makeDirs(const std::string& path, unsigned) {
  const std::wstring full = longPath(path);
  // Each folder below the volume, from the top down, created unless it
  // exists.
  for (std::size_t end = volumeLength(full) + 1; end <= full.size(); ++end) {
    if (end < full.size() && full[end] != L'\\') continue;
    const std::wstring folder = full.substr(0, end);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return fail(sysError("mkdir", end == full.size() ? path : plainPath(folder), ENOTDIR));
      }
      continue;
    }
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail(lastError("mkdir", end == full.size() ? path : plainPath(folder)));
    }
  }
  return {};
}

Status makeDirsBelow(const std::string& root, const std::string& path, unsigned) {
  const std::wstring full = longPath(path);
  const std::wstring top = longPath(root);
  if (full.size() < top.size() || full.compare(0, top.size(), top) != 0) {
    return fail(sysError("mkdir", path, EINVAL));
  }
  // Each folder stays open, unshared for deletion, until the deepest one is
  // made: none of them can be swapped for a junction meanwhile.
  std::vector<std::unique_ptr<ItemHandle>> held;
  for (std::size_t end = top.size() + 1; end <= full.size(); ++end) {
    if (end < full.size() && full[end] != L'\\') continue;
    const std::wstring folder = full.substr(0, end);
    if (folder.size() <= top.size() + 1) continue;
    const std::string shown = end == full.size() ? path : plainPath(folder);
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail(lastError("mkdir", shown));
    }
    auto handle = std::make_unique<ItemHandle>(folder, FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    if (!*handle) return fail(lastError("mkdir", shown));
    const auto attributes = handle->attributes();
    if (!attributes) return fail(lastError("mkdir", shown));
    if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return fail(Error(fmt::format("mkdir {}: is a symbolic link or junction", shown)));
    }
    if (!(*attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(sysError("mkdir", shown, ENOTDIR));
    held.push_back(std::move(handle));
  }
  return {};
}

Result<UniqueFd> openFile(const std::string& path) {
  return win32::openFile(path, GENERIC_READ, OPEN_EXISTING);
}

Result<UniqueFd> createFile(const std::string& path, unsigned) {
  return win32::openFile(path, GENERIC_WRITE, CREATE_ALWAYS);
}

Result<std::int64_t> fileSize(int fd, std::string_view path) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(win32::handleOf(fd), &size)) return fail(lastError("stat", path));
  return static_cast<std::int64_t>(size.QuadPart);
}

namespace {

constexpr DWORD kMaxTransfer = 1 << 30;

DWORD transferSize(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, kMaxTransfer));
}

Result<std::size_t> readWith(int fd, std::span<char> buf, OVERLAPPED* at, std::string_view path) {
  DWORD n = 0;
  if (!ReadFile(win32::handleOf(fd), buf.data(), transferSize(buf.size()), &n, at)) {
    const DWORD code = GetLastError();
    // The end of a file read at an offset, or of a pipe whose writers closed.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return fail(fileError("read", path, code));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace

Result<std::size_t> readSome(int fd, std::span<char> buf, std::string_view path) {
  return readWith(fd, buf, nullptr, path);
}

Result<std::size_t> readAt(int fd, std::uint64_t offset, std::span<char> buf,
                           std::string_view path) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return readWith(fd, buf, &at, path);
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
  HANDLE handle = win32::handleOf(fd);
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    // A console takes UTF-16; bytes written to it would show in its code page.
    const std::wstring wide = win32::widen(data);
    DWORD written = 0;
    if (!WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
      return fail(lastError("write", path));
    }
    return {};
  }
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(handle, data.data(), transferSize(data.size()), &n, nullptr)) {
      return fail(lastError("write", path));
    }
    data.remove_prefix(n);
  }
  return {};
}

// Windows has no flush of a folder's entries: a rename is made durable by
// writing it through (renameFile), so there is nothing left to do here.
Status syncDir(const std::string&) { return {}; }

Status removeFile(const std::string& path) {
  if (!DeleteFileW(longPath(path).c_str())) return fail(lastError("remove", path));
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(longPath(from).c_str(), longPath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(lastError("rename", fmt::format("{} {}", from, to)));
  }
  return {};
}

Status removeAll(const std::string& path) {
  if (path.empty()) return {};
  return removeTree(longPath(path));
}

Result<bool> isFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(longPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(lastError("lstat", path));
  return isPlainFolder(attributes);
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW((longPath(path) + L"\\*").c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  std::vector<DirEntry> entries;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD attributes = found.dwFileAttributes;
    const FileKind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FileKind::kOther
                          : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? FileKind::kFolder
                                                                      : FileKind::kFile;
    entries.push_back({win32::narrow(name), kind});
  } while (FindNextFileW(find, &found));
  const DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return fail(fileError("readdir", path, code));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> absolutePath(const std::string& path) {
  const std::wstring wide = win32::widen(path);
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return fail(lastError("abs", path));
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  full.resize(size);
  // No trailing separator, unless the path is a volume's root (C:\).
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  return win32::narrow(full);
}

std::string environmentValue(const char* name) {
  const std::wstring wide = win32::widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), value.size());
    if (n == 0) return "";
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    value.resize(n);
  }
}

std::vector<std::string> programArguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(win32::narrow(wide[i]));
  if (wide != nullptr) LocalFree(wide);
  return args;
}

namespace {

std::string cleanWindowsPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  // The volume (C: or //server/share) stays as it is; the rest is cleaned.
  std::size_t volume = 0;
  if (path.size() >= 2 && path[1] == ':') {
    volume = 2;
  } else if (path.starts_with("//")) {
    volume = path.find('/', path.find('/', 2) + 1);
    if (volume == std::string::npos) volume = path.size();
  }
  std::string rest = path.substr(volume);
  std::string out = path.substr(0, volume);
  if (!rest.empty()) out += cleanSlashPath(rest);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : cleanWindowsPath(std::string(b));
  if (b.empty()) return cleanWindowsPath(std::string(a));
  return cleanWindowsPath(std::string(a) + "\\" + std::string(b));
}

}  // namespace varnel
