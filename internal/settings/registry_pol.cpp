// registry.pol: "PReg", the version 1 as a 32-bit little-endian number, then
// entries [key;value;type;size;data] whose brackets, semicolons, key and value
// name are UTF-16LE (names ending in a NUL), type and size 32-bit
// little-endian numbers and data size raw bytes.
#include "internal/settings/settings.hpp"
#include "internal/settings/text.hpp"

namespace varnel::settings {
namespace {

constexpr std::uint32_t kNone = 0, kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4,
                        kDwordBigEndian = 5, kLink = 6, kMultiSz = 7, kQword = 11;

// Gives an empty view for a number not listed, which readEntry refuses as an unknown type.
std::string_view typeName(std::uint32_t type) {
  switch (type) {
    case kNone:
      return "REG_NONE";
    case kSz:
      return "REG_SZ";
    case kExpandSz:
      return "REG_EXPAND_SZ";
    case kBinary:
      return "REG_BINARY";
    case kDword:
      return "REG_DWORD";
    case kDwordBigEndian:
      return "REG_DWORD_BIG_ENDIAN";
    case kLink:
      return "REG_LINK";
    case kMultiSz:
      return "REG_MULTI_SZ";
    case kQword:
      return "REG_QWORD";
    default:
      return {};
  }
}

// Reads the entries one field at a time; every read checks what is left.
class Reader {
 public:
  // start must not lie past the end of bytes: the checks compute size minus pos_ in unsigned
  // arithmetic, which would wrap to a huge number if pos_ were larger.
  Reader(std::string_view bytes, std::size_t start) : bytes_(bytes), pos_(start) {}
  bool done() const { return pos_ == bytes_.size(); }

  // Steps over one UTF-16LE unit that must be the given ASCII character, so "[" is the bytes 5B
  // 00. On a mismatch pos_ stays, and the message names that byte.
  Status expect(char ascii) {
    if (bytes_.size() - pos_ < 2 || bytes_[pos_] != ascii || bytes_[pos_ + 1] != '\0') {
      return fail(errorf("expected \"{}\" at byte {}", ascii, pos_));
    }
    pos_ += 2;
    return {};
  }

  // A NUL-terminated UTF-16LE name.
  Result<std::string> name() {
    const std::size_t start = pos_;
    // Moves by whole units, so zero bytes of two different units do not end the name: in 61 00 00
    // 00 the NUL is found at offset 2, not 1. An empty name is accepted, and ";" or "]" inside a
    // name are plain characters.
    for (; bytes_.size() - pos_ >= 2; pos_ += 2) {
      if (bytes_[pos_] == '\0' && bytes_[pos_ + 1] == '\0') {
        std::string out;
        if (auto st = appendUtf16(out, bytes_.substr(start, pos_ - start)); !st) {
          return fail(st.error());
        }
        pos_ += 2;
        return out;
      }
    }
    return fail(errorf("name at byte {} runs past the end of the file", start));
  }

  Result<std::uint32_t> number() {
    auto raw = take(4);
    if (!raw) return fail(raw.error());
    return littleEndian(*raw);
  }

  // The result points into the file's bytes and is not a copy. n is compared with what is left,
  // not added to pos_, so a size field as large as 4294967295 cannot overflow the check.
  Result<std::string_view> take(std::size_t n) {
    if (bytes_.size() - pos_ < n) {
      return fail(errorf("{} bytes at byte {} run past the end of the file", n, pos_));
    }
    const std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  static std::uint64_t littleEndian(std::string_view raw) {
    std::uint64_t n = 0;
    // Goes from the last byte down: 01 02 00 00 gives 0x0201, or 513. The cast keeps bytes from 80
    // up from turning negative.
    for (std::size_t i = raw.size(); i-- > 0;) n = n << 8 | static_cast<unsigned char>(raw[i]);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_;
};

// UTF-16LE string data up to its first NUL (or all of it).
Result<std::string> stringData(std::string_view raw) {
  std::string out;
  if (auto st = appendUtf16(out, raw); !st) return fail(st.error());
  // Cut only after decoding, so text behind the NUL has to be valid UTF-16 as well.
  if (const std::size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

// NUL-separated strings; the empty ones that end the list are dropped.
Result<std::vector<std::string>> multiStringData(std::string_view raw) {
  std::string text;
  if (auto st = appendUtf16(text, raw); !st) return fail(st.error());
  std::vector<std::string> list;
  std::size_t start = 0;
  // Each NUL closes one string, an empty one included: a NUL b NUL NUL gives a, b and an empty
  // string, and the last is dropped below.
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
    list.emplace_back(text.substr(start, nul - start));
  }
  if (start < text.size()) list.emplace_back(text.substr(start));
  while (!list.empty() && list.back().empty()) list.pop_back();
  return list;
}

// The data in its JSON form. Numbers of another size than their type's are
// shown as hexadecimal bytes, as for the types without a text form.
Result<Data> decodeData(std::uint32_t type, std::string_view raw) {
  switch (type) {
    case kSz:
    case kExpandSz:
    case kLink: {
      auto text = stringData(raw);
      if (!text) return fail(text.error());
      return Data{std::move(*text)};
    }
    case kMultiSz: {
      auto list = multiStringData(raw);
      if (!list) return fail(list.error());
      return Data{std::move(*list)};
    }
    case kDword:
      if (raw.size() != 4) break;
      // Widened from unsigned, so FF FF FF FF gives 4294967295 and not -1.
      return Data{static_cast<std::int64_t>(Reader::littleEndian(raw))};
    case kDwordBigEndian: {
      if (raw.size() != 4) break;
      // Turned round so that littleEndian can read it: 00 00 01 00 becomes 00 01 00 00, which is
      // 256.
      const std::string reversed(raw.rbegin(), raw.rend());
      return Data{static_cast<std::int64_t>(Reader::littleEndian(reversed))};
    }
    case kQword:
      if (raw.size() != 8) break;
      // Kept as decimal text, since an unsigned 64-bit number can exceed what the std::int64_t of
      // Data holds.
      return Data{std::to_string(Reader::littleEndian(raw))};
    default:
      break;
  }
  return Data{hexEncode(raw)};
}

Result<Setting> readEntry(Reader& in) {
  if (auto st = in.expect('['); !st) return fail(st.error());
  Setting s;
  auto key = in.name();
  if (!key) return fail(key.error());
  if (auto st = in.expect(';'); !st) return fail(st.error());
  auto value = in.name();
  if (!value) return fail(value.error());
  if (auto st = in.expect(';'); !st) return fail(st.error());
  auto type = in.number();
  if (!type) return fail(type.error());
  if (auto st = in.expect(';'); !st) return fail(st.error());
  auto size = in.number();
  if (!size) return fail(size.error());
  if (auto st = in.expect(';'); !st) return fail(st.error());
  // The size field alone decides where the data ends, so brackets, semicolons and NULs within it
  // are not looked at; the "]" that must follow confirms the size.
  auto raw = in.take(*size);
  if (!raw) return fail(raw.error());
  if (auto st = in.expect(']'); !st) return fail(st.error());
  const std::string_view name = typeName(*type);
  if (name.empty()) return fail(errorf("unknown registry type {}", *type));
  auto data = decodeData(*type, *raw);
  if (!data) return fail(data.error());
  s.key = std::move(*key);
  s.value = std::move(*value);
  s.type = name;
  s.data = std::move(*data);
  return s;
}

}  // namespace

Result<std::vector<Setting>> parseRegistryPol(std::string_view bytes) {
  if (auto st = checkFileSize(bytes); !st) return fail(st.error());
  if (!bytes.starts_with("PReg")) return fail(Error("not a registry.pol file: no PReg signature"));
  Reader in(bytes, 4);
  auto version = in.number();
  if (!version) return fail(Error("registry.pol file cut short before its version"));
  if (*version != 1) return fail(errorf("unsupported registry.pol version {}", *version));
  std::vector<Setting> settings;
  // One bad entry fails the whole file, and the entries read before it are not returned. A file
  // that ends after its version gives an empty list.
  while (!in.done()) {
    if (auto st = checkRoomFor(settings.size()); !st) return fail(st.error());
    auto entry = readEntry(in);
    if (!entry) return fail(entryError(settings.size() + 1, entry.error().message()));
    settings.push_back(std::move(*entry));
  }
  return settings;
}

}  // namespace varnel::settings
