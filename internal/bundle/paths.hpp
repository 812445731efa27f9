// Path text helpers of the bundle package (private to it).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/base.hpp"

namespace varnel::bundle {

// The folder part of a path in the platform's form: "." when there is none,
// the root itself ("/", "C:\\") for an item directly in it.
std::string parentFolder(const std::string& path);

// True when path equals root or lies below it (root followed by the platform's
// separator).
bool isWithin(std::string_view root, std::string_view path);

// The entry names of one archive as Windows will see them. After
// cleanArchivePath, every element of a cleaned path must be a name that
// Windows stores as written: no device name (CON, nul.txt), no trailing dot
// or blank (which Windows drops), no character that Windows refuses or reads
// as a wildcard. And no whole path may equal an earlier entry's but for letter
// case, which on Windows would be the same file. Byte-equal repeats stay
// allowed: a later entry overwrites an earlier one.
class WindowsNames {
 public:
  // Checks one cleaned path (stored: the name as recorded, for messages) and
  // remembers it; fails with "ZIP entry %q: <reason>".
  Status add(const std::string& cleaned, std::string_view stored);

 private:
  struct Seen {
    std::string cleaned;
    std::string stored;
  };
  std::unordered_map<std::string, Seen> seen_;  // by the letter-case-folded path
};

}  // namespace varnel::bundle
