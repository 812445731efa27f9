// What varnelctl asks of the system it runs on; one unit per platform.
#pragma once

#include <string_view>

namespace varnel::ctl {

// Whether standard error goes to a terminal (a person watching, not a pipe or
// a file).
bool stderrIsTerminal();

// Whether c separates the elements of a file path.
bool isPathSeparator(char c);

}  // namespace varnel::ctl
