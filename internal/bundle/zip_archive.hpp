// The ZIP reader of the bundle package (private to it): a thin layer over
// libzip that shows each central-directory entry as recorded and reads its
// content with every check that the operations rely on.
//
// libzip replaces NUL bytes in names by spaces, so the names themselves are
// read from the central directory by RawNames and must agree with libzip's.
// libzip does not notice a wrong declared size on deflated content; the
// content reader counts the bytes and computes the CRC-32 itself, so the rules
// hold whatever the library checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/base.hpp"

struct zip;
struct zip_file;

namespace varnel::bundle {

// The creating systems (high byte of version-made-by) that give entry types.
inline constexpr std::uint8_t kMadeOnFAT = 0;
inline constexpr std::uint8_t kMadeOnUnix = 3;
inline constexpr std::uint8_t kMadeOnNTFS = 10;
inline constexpr std::uint8_t kMadeOnNTFSAlias = 11;
inline constexpr std::uint8_t kMadeOnVFAT = 14;
inline constexpr std::uint8_t kMadeOnMacOS = 19;

// One central-directory entry as recorded.
struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;  // exactly as stored
  std::uint8_t made_by = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t size = 0;  // declared uncompressed size
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
};

enum class EntryKind { kDirectory, kRegular, kSpecial };

// Directory by a trailing "/" or its attributes; special for a Unix or macOS
// symbolic link, device, named pipe or socket; regular otherwise.
EntryKind entryKind(const ZipEntry& entry);

// "ZIP has too many entries: %d".
Error tooManyEntries(std::uint64_t count);

// Fails with tooManyEntries when an end-of-central-directory record in the
// file's tail declares more than max entries. libzip allocates and reads the
// whole directory of every such record it finds before anyone can count the
// entries, so this runs first, reading only the tail. A file whose tail
// cannot be read passes; opening it as an archive reports why.
Status checkDeclaredEntries(const std::string& path, std::uint64_t max);

// Raw entry names read from the central directory, in its order. Reads one
// record at a time, so walking the entries in order costs one pass.
class RawNames {
 public:
  // The directory of the archive at path that holds count entries.
  static Result<RawNames> Open(const std::string& path, std::uint64_t count);
  std::uint64_t count() const { return count_; }
  Result<std::string> name(std::uint64_t index);

 private:
  UniqueFd fd_;
  std::uint64_t count_ = 0;
  std::uint64_t start_ = 0;       // offset of the first record
  std::uint64_t next_index_ = 0;  // the record at next_offset_
  std::uint64_t next_offset_ = 0;
};

// The decompressed content of one entry. A read fails when the content
// becomes longer than declared; the read that reaches the end fails when it
// is shorter or its CRC-32 differs.
class ZipContent {
 public:
  // Fills buf with the next bytes; 0 only at the end of verified content.
  Result<std::size_t> read(std::span<char> buf);
  Status close();

 private:
  friend class ZipArchive;
  struct Closer {
    void operator()(zip_file* file) const;
  };
  ZipContent(zip_file* file, const ZipEntry& entry);
  Error contentError(std::string_view what) const;

  std::unique_ptr<zip_file, Closer> file_;
  std::string name_;
  std::uint64_t declared_size_;
  std::uint32_t declared_crc_;
  std::uint64_t count_ = 0;
  unsigned long crc_;
};

// Copies at most max_bytes of content to sink, in pieces.
Status copyContent(ZipContent& content, std::uint64_t max_bytes,
                   const std::function<Status(std::string_view)>& sink);

// An archive opened for reading its central directory and entries.
class ZipArchive {
 public:
  static Result<ZipArchive> Open(const std::string& path);

  std::uint64_t entryCount() const { return names_.count(); }
  Result<ZipEntry> entry(std::uint64_t index);
  // Opens the content for decompressed reading; stored and deflate only.
  Result<ZipContent> open(const ZipEntry& entry);

 private:
  struct Discarder {
    void operator()(zip* archive) const;
  };
  ZipArchive(zip* archive, RawNames names);

  std::unique_ptr<zip, Discarder> zip_;
  RawNames names_;
};

}  // namespace varnel::bundle
