// Path text helpers of the bundle package (private to it).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/base.hpp"

namespace varnel::bundle {

// The platform's path separator; extracted paths and the root checks use it.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// path made absolute against the working folder, then cleaned.
Result<std::string> absolutePath(const std::string& path);

// True when path equals root or lies below it (root followed by the separator).
bool isWithin(std::string_view root, std::string_view path);

// Every letter by its simple Unicode lower-case mapping; bytes that are not
// valid UTF-8 stay as they are.
Result<std::string> lowerCase(std::string_view text);

// Equality with ASCII letters compared without regard to case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace varnel::bundle
