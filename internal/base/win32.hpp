// Helpers of the Windows platform units (*_windows.cpp) of every package:
// text conversion at the Win32 boundary, long-path forms, Win32 errors in the
// system's form, and C runtime descriptors over Win32 handles. Included only
// by Windows units; portable code never sees it.
//
// Paths are UTF-8 everywhere inside the programs and UTF-16 at every Win32
// call. File calls take the \\?\ form of a path (longPath), so that a deep
// tree below a long folder still works; the plain form stays in messages and
// in the arguments of other programs.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "internal/base/base.hpp"

namespace varnel::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The absolute, cleaned \\?\ form of path (\\?\UNC\ for a share); a path
// already in that form is taken as it is.
std::wstring longPath(std::string_view path);

// The system's text for a Win32 error code (or module's, such as
// winhttp.dll's, when given and it has one), starting in lower case and
// without the final period.
std::string errorText(DWORD code, HMODULE module = nullptr);

// "<op> <path>: <reason>", wrapping ErrNotExist for a missing file or folder
// and ErrExist for a name that is taken.
Error fileError(std::string_view op, std::string_view path, DWORD code);

// The same for GetLastError().
Error lastError(std::string_view op, std::string_view path);

// CreateFileW on the long form of path. Every file may be renamed or removed
// while it is open. INVALID_HANDLE_VALUE on failure (see GetLastError).
HANDLE createFile(std::string_view path, DWORD access, DWORD disposition);

// A C runtime descriptor that owns handle (closed by the descriptor).
Result<UniqueFd> adopt(HANDLE handle, DWORD access, std::string_view path);

// createFile and adopt in one, failing with "open <path>: <reason>".
Result<UniqueFd> openFile(std::string_view path, DWORD access, DWORD disposition);

// The Win32 handle behind a descriptor.
HANDLE handleOf(int fd);

}  // namespace varnel::win32
