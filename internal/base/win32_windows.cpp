/*
 * Carries UTF-8 paths across the Win32 boundary and turns failures into Errors. An open runs from
 * openFile through createFile, which calls CreateFileW on the longPath form, to adopt, which ties
 * the handle to a C runtime descriptor. Failures go through fileError, whose reason comes from
 * errorText. Nothing is shared between the functions, but lastError reads the thread's last error
 * code, so it must directly follow the failed call.
 */
#include <fcntl.h>
#include <io.h>

#include "internal/base/win32.hpp"

namespace varnel::win32 {

// Measures first, then converts into a string of exactly that size. Empty input returns early
// because the API rejects a zero length.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring longPath(std::string_view path) {
  std::wstring wide = widen(path);
  if (wide.empty() || wide.starts_with(LR"(\\?\)")) return wide;
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  full.resize(size);
  if (full.starts_with(LR"(\\.\)")) return full;  // a device
  // Turns \\srv\share\a into \\?\UNC\srv\share\a. Device paths also start with two backslashes, so
  // they must be ruled out first.
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

std::string errorText(DWORD code, HMODULE module) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  const DWORD language = module != nullptr ? 0 : MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  const DWORD n = FormatMessageW(flags, module, code, language, reinterpret_cast<wchar_t*>(&buffer),
                                 0, nullptr);
  // Asks again without the module, now in US English; the null module ends the recursion.
  if (n == 0 && module != nullptr) return errorText(code);
  std::string text = n > 0 ? narrow(std::wstring_view(buffer, n)) : "";
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return fmt::format("Win32 error {}", code);
  return libraryMessage(std::move(text));
}

Error fileError(std::string_view op, std::string_view path, DWORD code) {
  std::string message = fmt::format("{} {}: {}", op, path, errorText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return withIdentity(std::move(message), ErrNotExist);
  }
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return withIdentity(std::move(message), ErrExist);
  }
  return Error(std::move(message));
}

Error lastError(std::string_view op, std::string_view path) {
  return fileError(op, path, GetLastError());
}

HANDLE createFile(std::string_view path, DWORD access, DWORD disposition) {
  return CreateFileW(longPath(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Takes over handle either way: the descriptor owns it on success, and it is closed here on
// failure, so the caller must not close it.
Result<UniqueFd> adopt(HANDLE handle, DWORD access, std::string_view path) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                 _O_BINARY | (access == GENERIC_READ ? _O_RDONLY : 0));
  if (fd < 0) {
    CloseHandle(handle);
    return fail(fileError("open", path, ERROR_TOO_MANY_OPEN_FILES));
  }
  return UniqueFd(fd);
}

Result<UniqueFd> openFile(std::string_view path, DWORD access, DWORD disposition) {
  HANDLE handle = createFile(path, access, disposition);
  if (handle == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  return adopt(handle, access, path);
}

// The descriptor still owns the handle, so callers must not close it.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace varnel::win32
