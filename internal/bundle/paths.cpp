#include "internal/bundle/paths.hpp"

#include <algorithm>

#include "internal/bundle/bundle.hpp"

namespace varnel::bundle {

Result<std::string> cleanArchivePath(std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.find('\0') != std::string::npos) return fail(Error("ZIP path contains NUL"));
  std::string cleaned = cleanSlashPath(slashed);
  if (cleaned == ".") return std::string();
  if (cleaned.front() == '/' || cleaned == ".." || cleaned.starts_with("../") ||
      cleaned.find(':') != std::string::npos) {
    return fail(errorf("unsafe ZIP path: {}", quote(slashed)));
  }
  return cleaned;
}

std::string parentFolder(const std::string& path) {
  const auto separator = path.rfind(kPathSeparator);
  if (separator == std::string::npos) return ".";
  if (separator == 0 || path[separator - 1] == ':') return path.substr(0, separator + 1);
  return path.substr(0, separator);
}

bool isWithin(std::string_view root, std::string_view path) {
  if (path == root) return true;
  // A root that already ends in the separator ("/") is its own prefix.
  if (!root.empty() && root.back() == kPathSeparator) return path.starts_with(root);
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == kPathSeparator;
}

}  // namespace varnel::bundle
