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

namespace {

// CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9 (also with the superscript digits
// 1 to 3, which Windows counts as digits here), CONIN$ and CONOUT$, in any
// letter case. Windows reads the part before the first dot, with trailing
// blanks dropped, so "nul.txt" and "CON .log" name devices too.
bool isDeviceName(std::string_view element) {
  std::string base = lowerAscii(element.substr(0, element.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "con" || base == "prn" || base == "aux" || base == "nul" || base == "conin$" ||
      base == "conout$") {
    return true;
  }
  if (!base.starts_with("com") && !base.starts_with("lpt")) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool hasInvalidCharacter(std::string_view element) {
  return std::any_of(element.begin(), element.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 ||
           std::string_view("<>\"|?*").find(c) != std::string_view::npos;
  });
}

// Why one element of a cleaned path is no Windows name, or nullptr.
const char* elementProblem(std::string_view element) {
  if (isDeviceName(element)) return "reserved device name";
  if (element.ends_with('.') || element.ends_with(' ')) return "ends in a dot or blank";
  if (hasInvalidCharacter(element)) return "invalid character";
  return nullptr;
}

}  // namespace

Status WindowsNames::add(const std::string& cleaned, std::string_view stored) {
  for (std::size_t pos = 0; pos <= cleaned.size();) {
    std::size_t end = cleaned.find('/', pos);
    if (end == std::string::npos) end = cleaned.size();
    if (const char* problem = elementProblem(std::string_view(cleaned).substr(pos, end - pos))) {
      return fail(errorf("ZIP entry {}: {}", quote(stored), problem));
    }
    pos = end + 1;
  }
  auto [it, added] = seen_.try_emplace(lowerAscii(cleaned), Seen{cleaned, std::string(stored)});
  if (!added && it->second.cleaned != cleaned) {
    return fail(errorf("ZIP entry {}: same as {} ignoring letter case", quote(stored),
                       quote(it->second.stored)));
  }
  return {};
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
