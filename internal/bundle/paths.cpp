#include "internal/bundle/paths.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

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

Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) return cleanSlashPath(path);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(sysError("getwd", path, ec.value()));
  return cleanSlashPath(joinPath(cwd.string(), path));
}

bool isWithin(std::string_view root, std::string_view path) {
  if (path == root) return true;
  // A root that already ends in the separator ("/") is its own prefix.
  if (!root.empty() && root.back() == kSeparator) return path.starts_with(root);
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == kSeparator;
}

namespace {

// The case mapping comes from the C library's Unicode tables, reached through
// the C.UTF-8 locale without touching the process's global locale.
locale_t unicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

}  // namespace

Result<std::string> lowerCase(std::string_view text) {
  const locale_t locale = unicodeLocale();
  if (locale == locale_t{}) return fail(Error("lower-case mapping needs the C.UTF-8 locale"));
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Rune rune = decodeRune(text, pos);
    if (rune.valid) {
      appendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune.code), locale)));
    } else {
      out += text[pos];
    }
    pos += rune.size;
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace varnel::bundle
