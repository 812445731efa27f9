/*
 * Turns file bytes into checked UTF-8, cuts text into lines, and holds the small checks and
 * message forms the parsers share. decodeText picks the encoding by the byte-order mark and sends
 * UTF-16 through appendUtf16, which the registry.pol reader also calls for its names and strings.
 */
#include "internal/settings/text.hpp"

#include "internal/settings/settings.hpp"

namespace varnel::settings {

Status appendUtf16(std::string& out, std::string_view bytes) {
  if (bytes.size() % 2 != 0) return fail(errorf("odd byte count {} in UTF-16 text", bytes.size()));
  out.reserve(out.size() + bytes.size() / 2);
  auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t code = unit(i);
    if (code < 0x80) {
      out += static_cast<char>(code);
      continue;
    }
    if (code >= 0xDC00 && code <= 0xDFFF) return fail(Error("unpaired surrogate in UTF-16 text"));
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high unit at the very end gets 0 as its partner, which the range check refuses.
      const char32_t low = i + 2 < bytes.size() ? unit(i + 2) : 0;
      if (low < 0xDC00 || low > 0xDFFF) return fail(Error("unpaired surrogate in UTF-16 text"));
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step below passes the low half.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    appendRune(out, code);
  }
  return {};
}

Result<std::string> decodeText(std::string_view bytes) {
  if (auto st = checkFileSize(bytes); !st) return fail(st.error());
  if (bytes.starts_with("\xFF\xFE")) {
    std::string out;
    if (auto st = appendUtf16(out, bytes.substr(2)); !st) return fail(st.error());
    return out;
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // NUL is valid UTF-8, so the check below would let through UTF-16 text that lacks its mark.
  if (bytes.find('\0') != std::string_view::npos) {
    return fail(Error("NUL bytes in text without a UTF-16 byte-order mark"));
  }
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Rune rune = decodeRune(bytes, pos);
    if (!rune.valid) return fail(errorf("invalid UTF-8 at byte {}", pos));
    pos += rune.size;
  }
  return std::string(bytes);
}

bool Lines::next(std::string_view& line) {
  if (rest_.empty()) return false;
  const std::size_t end = rest_.find('\n');
  line = rest_.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A final newline opens no further line: "a\n" gives one line, while "a\n\nb" gives three, the
  // middle one empty.
  rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
  ++number_;
  return true;
}

std::string foldedKey(std::initializer_list<std::string_view> fields) {
  std::size_t size = 0;
  for (std::string_view f : fields) size += f.size() + 1;
  std::string key;
  key.reserve(size);
  for (std::string_view f : fields) {
    for (char c : f) key += lowerAscii(c);
    // Keeps field borders apart: ("a", "b") and ("ab", "") give different keys, and a shorter
    // field sorts before one it begins.
    key += '\0';
  }
  return key;
}

std::string_view trimBlank(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

Status checkFileSize(std::string_view bytes) {
  if (bytes.size() > kMaxFileBytes) return fail(errorf("file larger than {} bytes", kMaxFileBytes));
  return {};
}

Status checkRoomFor(std::size_t held) {
  // Called before an entry is added: 199999 held passes, 200000 fails.
  if (held >= kMaxEntries) return fail(errorf("more than {} entries", kMaxEntries));
  return {};
}

Error entryError(std::size_t index, std::string_view what) {
  return errorf("entry {}: {}", index, what);
}

Error lineError(std::size_t index, std::string_view what) {
  return errorf("line {}: {}", index, what);
}

}  // namespace varnel::settings
