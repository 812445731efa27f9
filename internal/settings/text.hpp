// Text helpers of the settings package (private to it): UTF-16LE decoding,
// the text files' encodings, lines, and ASCII-folded comparison.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"

namespace varnel::settings {

// Appends the UTF-8 form of UTF-16LE bytes to out; fails on an odd byte
// count or an unpaired surrogate.
Status appendUtf16(std::string& out, std::string_view bytes);

// The text of a file that is UTF-16LE with a byte-order mark, or UTF-8 with
// or without one, as UTF-8. A file above kMaxFileBytes, NUL bytes without a
// UTF-16 byte-order mark and invalid UTF-8 are refused.
Result<std::string> decodeText(std::string_view bytes);

// The lines of a text one after the other, each without its "\r\n" or "\n".
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // The next line, false after the last one.
  bool next(std::string_view& line);
  // The 1-based number of the line next() gave last.
  std::size_t number() const { return number_; }

 private:
  std::string_view rest_;
  std::size_t number_ = 0;
};

// The fields with ASCII letters in lower case, each followed by a NUL: the
// byte order of such keys is the order of the folded fields one by one
// (fields never hold NUL).
std::string foldedKey(std::initializer_list<std::string_view> fields);

// Trims spaces and tabs at both ends.
std::string_view trimBlank(std::string_view text);

// Fails when bytes exceed kMaxFileBytes.
Status checkFileSize(std::string_view bytes);

// Fails when a file that already gave held entries may not give another.
Status checkRoomFor(std::size_t held);

// "entry N: <what>" and "line N: <what>", 1-based.
Error entryError(std::size_t index, std::string_view what);
Error lineError(std::size_t index, std::string_view what);

}  // namespace varnel::settings
