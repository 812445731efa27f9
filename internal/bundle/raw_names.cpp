// Entry names exactly as the central directory records them, and the entry
// counts declared before libzip reads a directory. The directory is found the
// way libzip finds it: the first end-of-central-directory record in the file's
// tail (in its ZIP64 form when a locator precedes it) that names a directory
// inside the file with as many entries as libzip counted, starting with a
// directory record. ZipArchive checks every name against libzip's view of the
// same entry, so a stray end signature can only make it fail.
#include <cstring>
#include <optional>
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

// The end records of the file's tail, each with the directory it describes
// (the ZIP64 end record's when a locator precedes it). Only records whose
// directory lies inside the file before them are kept: the ZIP reader
// refuses the others before it reads any entry.
class EndRecords {
 public:
  // Fails only when the file cannot be opened or read.
  static Result<EndRecords> Read(const std::string& path) {
    EndRecords records;
    auto fd = openFile(path);
    if (!fd) return fail(fd.error());
    records.fd_ = std::move(*fd);
    auto size = fileSize(records.fd_.get(), path);
    if (!size) return fail(size.error());
    const auto file_size = static_cast<std::uint64_t>(*size);
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kTailSize);
    records.tail_offset_ = file_size - tail_size;
    records.tail_.resize(tail_size);
    if (auto read = readExactly(records.fd_.get(), records.tail_offset_, records.tail_); !read) {
      return fail(read.error());
    }
    return records;
  }

  // Calls visit(directory) for each record in file order until it returns true.
  template <class Visit>
  void forEach(Visit visit) const {
    for (std::size_t pos = 0; pos + kEndSize <= tail_.size(); ++pos) {
      if (little(&tail_[pos], 4) != kEndSignature) continue;
      if (auto dir = directoryAt(pos); dir && visit(*dir)) return;
    }
  }

  int fd() const { return fd_.get(); }
  UniqueFd release() { return std::move(fd_); }

 private:
  std::optional<Directory> directoryAt(std::size_t pos) const {
    const unsigned char* end = tail_.data() + pos;
    Directory dir{little(end + 10, 2), little(end + 16, 4)};
    std::uint64_t size = little(end + 12, 4);
    std::uint64_t limit = tail_offset_ + pos;
    if (pos >= kLocatorSize && little(end - kLocatorSize, 4) == kLocatorSignature) {
      const std::uint64_t end64_offset = little(end - kLocatorSize + 8, 8);
      unsigned char end64[kEnd64Size];
      if (!readExactly(fd_.get(), end64_offset, end64) || little(end64, 4) != kEnd64Signature) {
        return std::nullopt;
      }
      dir = {little(end64 + 32, 8), little(end64 + 48, 8)};
      size = little(end64 + 40, 8);
      limit = end64_offset;
    }
    if (dir.offset > limit || size > limit - dir.offset) return std::nullopt;
    return dir;
  }

  UniqueFd fd_;
  std::vector<unsigned char> tail_;
  std::uint64_t tail_offset_ = 0;
};

}  // namespace

Status checkDeclaredEntries(const std::string& path, std::uint64_t max) {
  auto records = EndRecords::Read(path);
  if (!records) return {};  // the ZIP reader reports what is wrong with the file
  std::uint64_t declared = 0;
  records->forEach([&](const Directory& dir) {
    declared = std::max(declared, dir.count);
    return false;
  });
  if (declared > max) return fail(tooManyEntries(declared));
  return {};
}

Error tooManyEntries(std::uint64_t count) { return errorf("ZIP has too many entries: {}", count); }

Result<RawNames> RawNames::Open(const std::string& path, std::uint64_t count) {
  auto records = EndRecords::Read(path);
  if (!records) return fail(records.error());
  std::optional<Directory> found;
  records->forEach([&](const Directory& dir) {
    unsigned char signature[4];
    if (dir.count != count || (count > 0 && (!readExactly(records->fd(), dir.offset, signature) ||
                                             little(signature, 4) != kRecordSignature))) {
      return false;
    }
    found = dir;
    return true;
  });
  if (!found) return fail(unreadable());
  RawNames names;
  names.fd_ = records->release();
  names.count_ = found->count;
  names.start_ = names.next_offset_ = found->offset;
  return names;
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
