// ExtractZip on arbitrary archive bytes into a folder of its own: it never
// crashes, leaks or reads out of bounds, and nothing it writes lands outside
// that folder or is anything but a folder or a regular file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/files.hpp"
#include "internal/bundle/bundle.hpp"

using namespace varnel;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::InputFile input;
  static const fuzz::TempFolder folder;
  const std::string root = folder.path() + "/root";
  const std::string dest = root + "/dest";
  input.write(data, size);
  if (!makeDirs(root, 0700)) std::abort();
  // Limits far below the defaults keep every run short.
  (void)bundle::ExtractZip(input.path(), dest,
                           {.entries = 256, .total_bytes = 16 << 20, .bytes_per_entry = 4 << 20});
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != dest) __builtin_trap();
  }
  if (fs::exists(fs::symlink_status(dest))) {
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      const auto type = entry.symlink_status().type();
      if (type != fs::file_type::directory && type != fs::file_type::regular) __builtin_trap();
    }
  }
  if (!removeAll(dest)) std::abort();
  return 0;
}
