// Path text helpers of the bundle package (private to it).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/base.hpp"

namespace varnel::bundle {

// The folder part of a path in the platform's form: "." when there is none,
// the root itself ("/", "C:\\") for an item directly in it.
std::string parentFolder(const std::string& path);

// True when path equals root or lies below it (root followed by the platform's
// separator).
bool isWithin(std::string_view root, std::string_view path);

}  // namespace varnel::bundle
