// Entry names exactly as the central directory records them. The directory is
// found the way libzip finds it: the first end-of-central-directory record in
// the file's tail (in its ZIP64 form when a locator precedes it) that names a
// directory inside the file with as many entries as libzip counted, starting
// with a directory record. ZipArchive checks every name against libzip's view
// of the same entry, so a stray end signature can only make it fail.
#include <cstring>
#include <vector>

#include "internal/bundle/zip_archive.hpp"

namespace varnel::bundle {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kRecordSignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kRecordSize = 46;
constexpr std::size_t kTailSize = kEndSize + 65535 + kLocatorSize;

std::uint64_t little(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

Error unreadable() { return Error("zip: entry names unreadable from the central directory"); }

// Reads exactly buf.size() bytes at offset; a short read counts as damage.
Status readExactly(int fd, std::uint64_t offset, std::span<unsigned char> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = readAt(fd, offset + done,
                    std::span(reinterpret_cast<char*>(buf.data()) + done, buf.size() - done), "");
    if (!n || *n == 0) return fail(unreadable());
    done += *n;
  }
  return {};
}

struct Directory {
  std::uint64_t count;
  std::uint64_t offset;
};

// The directory named by the end record at tail[pos], or nothing when the
// record does not describe a directory of count entries inside the file.
std::optional<Directory> directoryAt(int fd, const std::vector<unsigned char>& tail,
                                     std::size_t pos, std::uint64_t tail_offset,
                                     std::uint64_t count) {
  const unsigned char* end = tail.data() + pos;
  Directory dir{little(end + 10, 2), little(end + 16, 4)};
  std::uint64_t size = little(end + 12, 4);
  std::uint64_t limit = tail_offset + pos;
  if (pos >= kLocatorSize && little(end - kLocatorSize, 4) == kLocatorSignature) {
    const std::uint64_t end64_offset = little(end - kLocatorSize + 8, 8);
    unsigned char end64[kEnd64Size];
    if (!readExactly(fd, end64_offset, end64) || little(end64, 4) != kEnd64Signature) {
      return std::nullopt;
    }
    dir = {little(end64 + 32, 8), little(end64 + 48, 8)};
    size = little(end64 + 40, 8);
    limit = end64_offset;
  }
  if (dir.count != count || dir.offset > limit || size > limit - dir.offset) return std::nullopt;
  unsigned char signature[4];
  if (count > 0 &&
      (!readExactly(fd, dir.offset, signature) || little(signature, 4) != kRecordSignature)) {
    return std::nullopt;
  }
  return dir;
}

}  // namespace

Result<RawNames> RawNames::Open(const std::string& path, std::uint64_t count) {
  RawNames names;
  auto fd = openFile(path);
  if (!fd) return fail(fd.error());
  names.fd_ = std::move(*fd);
  auto size = fileSize(names.fd_.get(), path);
  if (!size) return fail(size.error());
  const auto file_size = static_cast<std::uint64_t>(*size);
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kTailSize);
  const std::uint64_t tail_offset = file_size - tail_size;
  std::vector<unsigned char> tail(tail_size);
  if (auto read = readExactly(names.fd_.get(), tail_offset, tail); !read) return fail(read.error());
  for (std::size_t pos = 0; pos + kEndSize <= tail.size(); ++pos) {
    if (little(&tail[pos], 4) != kEndSignature) continue;
    if (auto dir = directoryAt(names.fd_.get(), tail, pos, tail_offset, count)) {
      names.count_ = dir->count;
      names.start_ = names.next_offset_ = dir->offset;
      return names;
    }
  }
  return fail(unreadable());
}

Result<std::string> RawNames::name(std::uint64_t index) {
  if (index >= count_) return fail(unreadable());
  if (index < next_index_) next_index_ = 0, next_offset_ = start_;
  for (;;) {
    unsigned char record[kRecordSize];
    if (auto read = readExactly(fd_.get(), next_offset_, record); !read) return fail(read.error());
    if (little(record, 4) != kRecordSignature) return fail(unreadable());
    const std::uint64_t name_size = little(record + 28, 2);
    const std::uint64_t name_offset = next_offset_ + kRecordSize;
    next_offset_ = name_offset + name_size + little(record + 30, 2) + little(record + 32, 2);
    if (next_index_++ < index) continue;
    std::string name(name_size, '\0');
    auto bytes = std::span(reinterpret_cast<unsigned char*>(name.data()), name.size());
    if (auto read = readExactly(fd_.get(), name_offset, bytes); !read) return fail(read.error());
    return name;
  }
}

}  // namespace varnel::bundle
