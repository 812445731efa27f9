// cleanArchivePath on arbitrary names: it never crashes, and whatever it
// accepts is a relative path that stays below the extraction root and comes
// out of a second cleaning unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/bundle/bundle.hpp"

namespace {

bool staysBelowRoot(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/' || path.back() == '/') return false;
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    if (element.empty() || element == "." || element == "..") return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  auto cleaned = varnel::bundle::cleanArchivePath(name);
  if (!cleaned) return 0;
  if (!staysBelowRoot(*cleaned)) __builtin_trap();
  auto again = varnel::bundle::cleanArchivePath(*cleaned);
  if (!again || *again != *cleaned) __builtin_trap();
  return 0;
}
