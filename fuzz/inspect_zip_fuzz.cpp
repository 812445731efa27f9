// InspectZip on arbitrary archive bytes: it never crashes, leaks or reads out
// of bounds, and what it accepts is described consistently.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/bundle/bundle.hpp"

namespace {

// InspectZip reads a file, so every input is written to one temporary file,
// removed when the fuzzer exits.
struct InputFile {
  InputFile() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnel-fuzz-inspect-XXXXXX";
    fd = ::mkstemp(path.data());
    if (fd < 0) std::abort();
  }
  ~InputFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  void write(const std::uint8_t* data, std::size_t size) const {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
      std::abort();
    }
  }
  std::string path;
  int fd;
};

bool isHexDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const InputFile input;
  input.write(data, size);
  auto inspected = varnel::bundle::InspectZip(input.path);
  if (!inspected) return 0;
  if (!isHexDigest(inspected->sha256) || !isHexDigest(inspected->semantic_hash) ||
      inspected->size != static_cast<std::int64_t>(size) || inspected->policy_files < 1 ||
      inspected->file_count < inspected->policy_files) {
    __builtin_trap();
  }
  return 0;
}
