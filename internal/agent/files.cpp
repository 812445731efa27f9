// The parts of the agent's file calls that base already makes portable.
#include "internal/agent/files.hpp"

#include <vector>

namespace varnel::agent {

Result<File> File::OpenRead(const std::string& path) {
  auto fd = openFile(path);
  if (!fd) return fail(fd.error());
  return File(std::move(*fd), path);
}

Result<std::int64_t> File::size() const { return fileSize(fd_.get(), path_); }

Result<std::size_t> File::read(std::span<char> buf) { return readSome(fd_.get(), buf, path_); }

Status File::write(std::string_view data) { return writeAll(fd_.get(), data, path_); }

Status File::close() { return fd_.close(path_); }

// Hashing starts at the file's current read position and ends with everything consumed, so a
// second call on the same File digests no bytes.
Result<std::string> digestFile(File& file) {
  Sha256 digest;
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto n = file.read(buf);
    if (!n) return fail(n.error());
    // A zero-length read is the end, so an empty file yields the digest of empty input instead of
    // an error.
    if (*n == 0) return digest.finishHex();
    digest.update(buf.data(), *n);
  }
}

}  // namespace varnel::agent
