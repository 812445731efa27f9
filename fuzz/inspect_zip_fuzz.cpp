// InspectZip on arbitrary archive bytes: it never crashes, leaks or reads out
// of bounds, and what it accepts is described consistently.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/files.hpp"
#include "internal/bundle/bundle.hpp"

namespace {

bool isHexDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const varnel::fuzz::InputFile input;
  input.write(data, size);
  auto inspected = varnel::bundle::InspectZip(input.path());
  if (!inspected) return 0;
  if (!isHexDigest(inspected->sha256) || !isHexDigest(inspected->semantic_hash) ||
      inspected->size != static_cast<std::int64_t>(size) || inspected->policy_files < 1 ||
      inspected->file_count < inspected->policy_files) {
    __builtin_trap();
  }
  return 0;
}
