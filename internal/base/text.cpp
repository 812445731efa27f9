/*
 * Decodes and encodes UTF-8 and offers text helpers for escaping, quoting, ASCII case and
 * trimming. quote and trimSpace walk their text through decodeRune, which reports ill-formed input
 * as an invalid rune of size 1; quote then escapes that byte and moves on, while trimSpace stops.
 * The case helpers change ASCII letters alone and do not depend on the locale.
 */
#include <algorithm>

#include "internal/base/base.hpp"

namespace varnel {

// pos must be less than s.size(), as the first byte is read unchecked.
Rune decodeRune(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t code, min;
  // The lead byte tells how many bytes follow, and min is the smallest code point that needs that
  // length. 0xC0 and 0xC1 could only start overlong forms, so they fall through to the invalid
  // case, as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, code = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // The last continuation byte sits at pos + need, so that index must exist; a sequence cut off by
  // the end of s is invalid.
  if (pos + need >= s.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 AF, for example,
  // decodes to 0x2F, which is below the min of 0x800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {0xFFFD, 1, false};
  }
  return {code, need + 1, true};
}

void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits go into the lead byte and six bits into each byte
    // after it.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Runes that Go's strconv.Quote writes as they are: graphic characters and the
// space. Controls, C1 controls and the common format and separator characters
// are escaped.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // The last two code points of every plane are noncharacters; the mask drops the plane, so
  // 0x1FFFE matches as 0xFFFE does.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xF0000) return false;
  return true;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Stops at U+200A because U+200B, the zero width space, is not white space in Unicode.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped; unsigned,
    // they pass through and UTF-8 text stays intact. Backslashes are not escaped, so the result
    // cannot be turned back without ambiguity.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Moves one byte, not a whole sequence, so that a valid rune right after a broken lead byte
      // is still found.
      i += 1;
      continue;
    }
    const char32_t c = r.code;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(c)) {
          out.append(s.substr(i, r.size));
        } else if (c < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string libraryMessage(std::string text) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const std::string_view word = std::string_view(text).substr(0, text.find(' '));
  // Lowers the first letter only when the rest of the first word has no capital: "Connection
  // refused" becomes "connection refused", while "EOF" stays as it is.
  if (!word.empty() && upper(word[0]) && std::none_of(word.begin() + 1, word.end(), upper)) {
    text[0] = lowerAscii(text[0]);
  }
  return text;
}

// The result is a view into s, so it is valid only as long as the text behind s.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = decodeRune(s, begin);
    if (!r.valid || !isSpace(r.code)) break;
    begin += r.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last rune.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    const Rune r = decodeRune(s, start);
    // The rune must end exactly at end. In "a " followed by a stray byte 0x80, the step back lands
    // on the space, whose size of 1 leaves the stray byte over, so trimming stops.
    if (!r.valid || start + r.size != end || !isSpace(r.code)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace varnel
