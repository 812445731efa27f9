// Inside base: the calls that the portable file code (files.cpp) builds on,
// one of each in every platform unit.
#pragma once

#include <string_view>

#include "internal/base/base.hpp"

namespace varnel {

// Closes a descriptor: 0, or -1 with errno set.
int closeDescriptor(int fd);

// Flushes what was written to fd to stable storage ("sync <path>: ...").
Status syncFile(int fd, std::string_view path);

}  // namespace varnel
