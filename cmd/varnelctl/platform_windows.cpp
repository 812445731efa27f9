/*
 * Answers varnelctl's platform questions for Windows through the console API and both slashes.
 */
#include "cmd/varnelctl/platform.hpp"
#include "internal/base/win32.hpp"

namespace varnel::ctl {

bool stderrIsTerminal() {
  DWORD mode = 0;
  // The call fails for a file or a pipe; the mode itself is not used.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace varnel::ctl
