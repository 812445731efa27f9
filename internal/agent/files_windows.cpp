// Exclusive and temporary creation, metadata and removal on Win32, with the
// long forms of the paths.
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
  auto random = randomBytes(6);
  if (!random) return fail(random.error());
  return joinPath(dir, fmt::format("{}{}{}", prefix, hexEncode(*random), suffix));
}

Result<WIN32_FILE_ATTRIBUTE_DATA> attributes(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return fail(fileError("stat", path, GetLastError()));
  }
  return data;
}

}  // namespace

Result<File> File::CreateExclusive(const std::string& path) {
  HANDLE handle = win32::createFile(path, GENERIC_WRITE, CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE) return fail(fileError("open", path, GetLastError()));
  auto fd = win32::adopt(handle, GENERIC_WRITE, path);
  if (!fd) return fail(fd.error());
  return File(std::move(*fd), path);
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view prefix,
                              std::string_view suffix) {
  for (int attempt = 1;; ++attempt) {
    auto name = tempName(dir, prefix, suffix);
    if (!name) return fail(name.error());
    auto file = CreateExclusive(*name);
    if (file || !is(file.error(), ErrExist) || attempt == kTempAttempts) return file;
  }
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  for (int attempt = 1;; ++attempt) {
    auto name = tempName(dir, prefix, "");
    if (!name) return fail(name.error());
    if (CreateDirectoryW(longPath(*name).c_str(), nullptr)) return name;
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
  const std::int64_t ticks = static_cast<std::int64_t>(data->ftLastWriteTime.dwHighDateTime) << 32 |
                             data->ftLastWriteTime.dwLowDateTime;
  return Time::FromUnixNano((ticks - kTicksTo1970) * 100);
}

}  // namespace varnel::agent
