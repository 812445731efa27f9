// Encodings and comparisons around the crypto backend: hex, base64 (standard
// and url-safe), constant-time equality and the DER forms of ECDSA P-256.
#include <algorithm>
#include <cstring>

#include "internal/base/base.hpp"

namespace varnel {

std::string Sha256::finishHex() { return hexEncode(finish()); }

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = value(text[2 * i]), lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {

constexpr char kBase64url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 of bytes in the given alphabet, padded with '=' to whole groups when
// asked.
std::string base64With(const char* alphabet, bool pad, std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = at(i) << 16;
    if (n > 1) v |= at(i + 1) << 8;
    if (n > 2) v |= at(i + 2);
    for (std::size_t k = 0; k <= n; ++k) out += alphabet[(v >> (18 - 6 * k)) & 63];
    if (pad) out.append(3 - n, '=');
  }
  return out;
}

// The bytes of unpadded base64 text in the given alphabet; nullopt on another
// character or a dangling sixth of a byte.
std::optional<std::string> unbase64With(const char* alphabet, std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = c != '\0' ? std::strchr(alphabet, c) : nullptr;
    if (p == nullptr) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(p - alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string base64urlEncode(std::string_view bytes) { return base64With(kBase64url, false, bytes); }

std::optional<std::string> base64urlDecode(std::string_view text) {
  return unbase64With(kBase64url, text);
}

std::string base64Encode(std::string_view bytes) { return base64With(kBase64, true, bytes); }

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  auto out = unbase64With(kBase64, text.substr(0, text.size() - padding));
  // Only the canonical form: the bits that padding leaves over are zero.
  if (out && base64Encode(*out) != text) return std::nullopt;
  return out;
}

namespace {

// The DER SubjectPublicKeyInfo of a P-256 key up to its point: SEQUENCE {
// SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (66 bytes, no unused
// bits) }.
constexpr std::string_view kP256SpkiPrefix(
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01"
    "\x07\x03\x42\x00",
    26);
constexpr std::size_t kP256PointBytes = 65;
constexpr std::size_t kP256ScalarBytes = 32;

// One strict DER INTEGER at the front of der, as a positive number of at most
// kP256ScalarBytes bytes, left-padded to that width; der moves past it.
std::optional<std::string> takeScalar(std::string_view& der) {
  if (der.size() < 2 || der[0] != 0x02) return std::nullopt;
  const auto len = static_cast<unsigned char>(der[1]);
  if (len == 0 || len > 0x7f || der.size() < 2 + std::size_t{len}) return std::nullopt;
  std::string_view value = der.substr(2, len);
  der.remove_prefix(2 + std::size_t{len});
  if (value[0] & 0x80) return std::nullopt;  // negative
  if (value[0] == 0 && value.size() > 1) {
    if (!(value[1] & 0x80)) return std::nullopt;  // a leading zero that DER forbids
    value.remove_prefix(1);
  }
  if (value.size() > kP256ScalarBytes) return std::nullopt;
  return std::string(kP256ScalarBytes - value.size(), '\0') + std::string(value);
}

}  // namespace

std::optional<std::string> p256PublicPoint(std::string_view spki_der) {
  if (spki_der.size() != kP256SpkiPrefix.size() + kP256PointBytes ||
      !spki_der.starts_with(kP256SpkiPrefix)) {
    return std::nullopt;
  }
  std::string_view point = spki_der.substr(kP256SpkiPrefix.size());
  if (point[0] != 0x04) return std::nullopt;  // only the uncompressed form
  return std::string(point);
}

std::optional<std::string> ecdsaSignatureRaw(std::string_view der) {
  // SEQUENCE { INTEGER r, INTEGER s }; two 33-byte integers fit a short
  // length.
  if (der.size() < 2 || der[0] != 0x30) return std::nullopt;
  const auto len = static_cast<unsigned char>(der[1]);
  if (len > 0x7f || der.size() != 2 + std::size_t{len}) return std::nullopt;
  der.remove_prefix(2);
  auto r = takeScalar(der);
  if (!r) return std::nullopt;
  auto s = takeScalar(der);
  if (!s || !der.empty()) return std::nullopt;
  return *r + *s;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace varnel
