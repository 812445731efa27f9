/*
 * Answers varnelctl's platform questions for POSIX systems with isatty and the slash.
 */
#include <unistd.h>

#include "cmd/varnelctl/platform.hpp"

namespace varnel::ctl {

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool isPathSeparator(char c) { return c == '/'; }

}  // namespace varnel::ctl
