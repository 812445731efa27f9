// The checks of what the server sends: the manifest's signature (shared key
// or trusted public keys) and a cached or downloaded artifact's size and
// digest.
#include <algorithm>
#include <vector>

#include "internal/agent/agent.hpp"
#include "internal/agent/files.hpp"

namespace varnel::agent {

namespace {

// Checks data against a shared key, a set of public keys, or an expected size and digest. For
// public keys, trustedKeys first turns configured base64 text into decoded keys with IDs, and
// verifyManifestSignature then picks one by the ID in the header. Nothing is kept between calls.
constexpr std::string_view kSignaturePrefix = "hmac-sha256=";

}  // namespace

Status verifySignature(std::string_view body, std::string_view header, std::string_view key) {
  if (!header.starts_with(kSignaturePrefix)) return fail(Error("manifest signature missing"));
  auto given = hexDecode(header.substr(kSignaturePrefix.size()));
  if (!given) return fail(Error("invalid manifest signature encoding"));
  // Comparing decoded bytes makes the header's hex case irrelevant; a MAC of the wrong length
  // simply compares unequal.
  if (!constantTimeEqual(*given, hmacSha256(key, body))) {
    return fail(Error("manifest signature verification failed"));
  }
  return {};
}

// One bad entry rejects the whole list, and the error carries its zero-based index: a bad second
// key reports manifest_public_keys[1]. An empty list succeeds.
Result<std::vector<TrustedKey>> trustedKeys(const std::vector<std::string>& base64_keys) {
  std::vector<TrustedKey> keys;
  for (std::size_t i = 0; i < base64_keys.size(); ++i) {
    auto der = base64Decode(base64_keys[i]);
    if (!der) return fail(errorf("manifest_public_keys[{}]: not standard base64", i));
    if (!p256PublicKeyValid(*der)) {
      return fail(errorf("manifest_public_keys[{}]: not a P-256 public key", i));
    }
    // Braced initialisers run left to right, so the ID is computed before der is moved from.
    keys.push_back({model::manifestKeyID(*der), std::move(*der)});
  }
  return keys;
}

Result<std::int64_t> verifyManifestSignature(std::string_view body, std::string_view header,
                                             std::string_view profile,
                                             const std::vector<TrustedKey>& keys) {
  // No fall-back to the shared key: that would let a forger downgrade.
  if (header.empty()) return fail(Error("manifest has no ECDSA signature"));
  const auto sig = model::parseManifestSignature(header);
  if (!sig) return fail(Error("manifest signature invalid"));
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const TrustedKey& k) { return k.id == sig->KeyID; });
  if (key == keys.end()) return fail(errorf("manifest signed by unknown key {}", sig->KeyID));
  // The serial comes from the header, so it is passed into the signing input and returned only
  // once the signature verifies.
  if (!verifyP256(key->der, model::manifestSigningInput(profile, sig->Serial, body),
                  sig->Signature)) {
    return fail(Error("manifest signature invalid"));
  }
  return sig->Serial;
}

// False means missing or different content; an error means the file could not be examined.
Result<bool> verifyFile(const std::string& path, std::string_view sha256, std::int64_t size) {
  auto file = File::OpenRead(path);
  if (!file) {
    if (is(file.error(), ErrNotExist)) return false;
    return fail(file.error());
  }
  auto actual = file->size();
  if (!actual) return fail(actual.error());
  // A wrong size settles the answer without reading the content.
  if (*actual != size) return false;
  auto digest = digestFile(*file);
  if (!digest) return fail(digest.error());
  return *digest == sha256;
}

}  // namespace varnel::agent
