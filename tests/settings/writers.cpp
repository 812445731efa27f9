/*
 * Builds the bytes of the policy files in memory. Text goes through utf16 and numbers through the
 * little-endian helpers; polEntry joins them into an entry and polFile puts entries behind a
 * header. Field contents are not checked, so malformed files are made the same way as valid ones.
 */
#include "tests/settings/writers.hpp"

#include <fmt/format.h>

#include "internal/base/base.hpp"

namespace varnel::settings::testing {

namespace {

// Low byte first; bits above the 16th are dropped, so the caller splits larger code points.
void putUnit(std::string& out, std::uint32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8 & 0xFF);
}

}  // namespace

std::string utf16(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const Rune r = decodeRune(text, pos);
    pos += r.size;
    if (r.code < 0x10000) {
      putUnit(out, r.code);
    } else {
      // U+1F600 less 0x10000 is 0xF600: its upper bits give 0xD83D, its lower ten 0xDE00.
      putUnit(out, 0xD800 + ((r.code - 0x10000) >> 10));
      putUnit(out, 0xDC00 + ((r.code - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string littleEndian32(std::uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i, n >>= 8) out += static_cast<char>(n & 0xFF);
  return out;
}

std::string littleEndian64(std::uint64_t n) {
  std::string out;
  for (int i = 0; i < 8; ++i, n >>= 8) out += static_cast<char>(n & 0xFF);
  return out;
}

std::string polEntry(const PolEntry& e) {
  const std::string nul(2, '\0');
  // Key and value get a NUL here, but data must bring its own. The size counts bytes, not
  // characters.
  return utf16("[") + utf16(e.key) + nul + utf16(";") + utf16(e.value) + nul + utf16(";") +
         littleEndian32(e.type) + utf16(";") +
         littleEndian32(static_cast<std::uint32_t>(e.data.size())) + utf16(";") + e.data +
         utf16("]");
}

std::string polFile(const std::vector<PolEntry>& entries, std::uint32_t version) {
  std::string out = "PReg" + littleEndian32(version);
  for (const PolEntry& e : entries) out += polEntry(e);
  return out;
}

std::string polString(std::string_view text) { return utf16(text) + std::string(2, '\0'); }

std::string polMulti(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += polString(s);
  return out + std::string(2, '\0');
}

std::string infUtf16(std::string_view text) { return "\xFF\xFE" + utf16(text); }

std::string auditCsv(const std::vector<std::vector<std::string>>& rows) {
  std::string out =
      "Machine Name,Policy Target,Subcategory,Subcategory GUID,Inclusion Setting,Exclusion "
      "Setting,Setting Value\r\n";
  // Fields are joined unquoted and uncounted, which lets tests write short or badly quoted rows.
  for (const auto& row : rows) out += fmt::format("{}\r\n", fmt::join(row, ","));
  return out;
}

}  // namespace varnel::settings::testing
