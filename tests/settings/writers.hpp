// Small writers of the three policy files, so tests, fuzz seeds and
// benchmarks make their inputs from readable values instead of copied files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::settings::testing {

// UTF-16LE of UTF-8 text, without terminator.
std::string utf16(std::string_view text);

// registry.pol
struct PolEntry {
  std::string key;
  std::string value;
  std::uint32_t type = 1;
  std::string data;  // raw bytes as the file holds them
};
// The "PReg" signature, version, then the entries.
std::string polFile(const std::vector<PolEntry>& entries, std::uint32_t version = 1);
// One entry's bytes: [key;value;type;size;data].
std::string polEntry(const PolEntry& entry);
// Data of the string types: UTF-16LE with its NUL.
std::string polString(std::string_view text);
// REG_MULTI_SZ data: each string with its NUL, then one more NUL.
std::string polMulti(const std::vector<std::string>& list);
// Little-endian numbers of 4 and 8 bytes.
std::string littleEndian32(std::uint32_t n);
std::string littleEndian64(std::uint64_t n);

// GptTmpl.inf text as UTF-16LE with a byte-order mark.
std::string infUtf16(std::string_view text);

// audit.csv: the header line, then one line per row of seven fields.
std::string auditCsv(const std::vector<std::vector<std::string>>& rows);

}  // namespace varnel::settings::testing
