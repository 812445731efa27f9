// Small builders for the bundle tests: ZIP archives written byte by byte, so
// that every recorded field (names with any bytes, creating system,
// attributes, declared size, CRC-32, method) can be set to what a hostile
// archive would carry; and temporary folders removed on destruction.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace varnel::bundle::testing {

struct Entry {
  std::string name;
  std::string content;
  std::uint16_t method = 8;  // 0 stored, 8 deflate; others are written as stored bytes
  int level = 6;             // deflate level
  std::uint8_t made_by = 3;  // Unix
  std::uint32_t external_attributes = 0100644u << 16;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0x21;               // 1980-01-01
  std::optional<std::uint32_t> declared_size;  // instead of the content's size
  std::optional<std::uint32_t> crc;            // instead of the content's CRC-32
};

// A regular file made on Unix.
Entry file(std::string name, std::string content);
// A folder entry (name ending in "/").
Entry folder(std::string name);
// Regular files made on Unix, one per (name, content).
std::vector<Entry> files(const std::vector<std::pair<std::string, std::string>>& named);
// A Unix entry of the given file type (e.g. 0120000 for a symbolic link).
Entry unixEntry(std::string name, std::uint32_t file_type, std::string content = "");

// e after change(e).
template <class Change>
Entry with(Entry e, Change change) {
  change(e);
  return e;
}

struct Trailer {
  bool zip64 = false;   // a ZIP64 end record and locator before the classic end record
  std::string comment;  // the archive comment
  // Written as the entry count instead of the true one (16 bits without zip64).
  std::optional<std::uint64_t> declared_count;
};

// The bytes of an archive holding the entries in this order.
std::string zipBytes(const std::vector<Entry>& entries, const Trailer& trailer = {});

// A minimal valid GPO backup plus the given extra entries.
std::vector<Entry> backupWith(std::vector<Entry> extra);

// A temporary folder with writers for the archives of these tests.
class TempDir : public varnel::testing::TempDir {
 public:
  // Writes data to name inside the folder and returns its path.
  std::string write(const std::string& name, const std::string& data) const;
  std::string writeZip(const std::string& name, const std::vector<Entry>& entries) const;
  // The same entries (names and content only) written by libzip, deflated.
  std::string writeZipWithLibzip(const std::string& name, const std::vector<Entry>& entries,
                                 int level, std::time_t mtime) const;
};

}  // namespace varnel::bundle::testing
