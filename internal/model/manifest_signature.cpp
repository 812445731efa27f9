// The ECDSA manifest signature's header text and the bytes it signs, shared
// by the server that makes it and the agent that checks it.
#include <charconv>

#include "internal/model/model.hpp"

namespace varnel::model {

namespace {

constexpr std::string_view kScheme = "ecdsa-p256-sha256; ";
constexpr std::size_t kKeyIDDigits = 16;

// Takes "<name>=<value>" up to the next "; " (or the end when last) from the
// front of text.
std::optional<std::string_view> takeParam(std::string_view& text, std::string_view name,
                                          bool last) {
  if (!text.starts_with(name) || text.substr(name.size()).substr(0, 1) != "=") {
    return std::nullopt;
  }
  text.remove_prefix(name.size() + 1);
  const std::size_t end = last ? text.size() : text.find("; ");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(0, end);
  text.remove_prefix(last ? end : end + 2);
  return value;
}

bool lowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string formatManifestSignature(const ManifestSignature& sig) {
  return fmt::format("{}key={}; serial={}; sig={}", kScheme, sig.KeyID, sig.Serial,
                     base64Encode(sig.Signature));
}

std::optional<ManifestSignature> parseManifestSignature(std::string_view header) {
  if (!header.starts_with(kScheme)) return std::nullopt;
  header.remove_prefix(kScheme.size());
  const auto key = takeParam(header, "key", false);
  const auto serial = takeParam(header, "serial", false);
  const auto sig = takeParam(header, "sig", true);
  if (!key || !serial || !sig) return std::nullopt;
  if (key->size() != kKeyIDDigits || !lowerHex(*key)) return std::nullopt;
  ManifestSignature out{.KeyID = std::string(*key)};
  // Plain decimal digits without a sign or leading zero.
  if (serial->empty() || (*serial)[0] == '0' ||
      serial->find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto [end, ec] =
      std::from_chars(serial->data(), serial->data() + serial->size(), out.Serial);
  if (ec != std::errc() || end != serial->data() + serial->size()) return std::nullopt;
  auto der = base64Decode(*sig);
  if (!der) return std::nullopt;
  out.Signature = std::move(*der);
  return out;
}

std::string manifestSigningInput(std::string_view profile, std::int64_t serial,
                                 std::string_view body) {
  return fmt::format("varnel-manifest-v1\n{}\n{}\n{}", profile, serial, sha256Hex(body));
}

std::string manifestKeyID(std::string_view spki_der) {
  return sha256Hex(spki_der).substr(0, kKeyIDDigits);
}

}  // namespace varnel::model
