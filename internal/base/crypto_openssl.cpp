// SHA-256, HMAC-SHA256, random bytes and ECDSA P-256 verification on OpenSSL; the Windows build of
// the clients uses its own backend unit in place of this one.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "internal/base/base.hpp"

namespace varnel {

// Turns byte strings into raw digests and tags, and answers yes or no on P-256 keys and
// signatures. A Sha256 object owns one OpenSSL context for its whole life: update feeds it and
// finish ends the digest, and nothing here starts it again, so each object yields one digest.
// p256PublicKeyValid and verifyP256 both load keys through p256Key, so they accept the same keys.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

// Returns the 32 digest bytes themselves, not hex text.
std::string Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is valid for HMAC; pass a non-null pointer either way.
  static const char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Only 1 means success; OpenSSL reports failure as 0 or -1, and then the buffer is dropped
  // unread.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail(Error(buf));
  }
  return out;
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key of spki_der when it has the one accepted form and lies on P-256.
PkeyPtr p256Key(std::string_view spki_der) {
  // d2i_PUBKEY alone would take other key types and ignore bytes after the key, so the strict form
  // check comes first.
  if (!p256PublicPoint(spki_der)) return nullptr;
  // d2i_PUBKEY moves the pointer it is given, hence the separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(spki_der.data());
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size())));
  // ERR_get_error returns the oldest queued error, so a parse failure left here could surface
  // later as the message of randomBytes.
  ERR_clear_error();
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[32] = {};
  // prime256v1 is OpenSSL's name for P-256.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     nullptr) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    return nullptr;
  }
  return key;
}

}  // namespace

bool p256PublicKeyValid(std::string_view spki_der) { return p256Key(spki_der) != nullptr; }

bool verifyP256(std::string_view spki_der, std::string_view message,
                std::string_view der_signature) {
  PkeyPtr key = p256Key(spki_der);
  if (!key || !ecdsaSignatureRaw(der_signature)) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL hashes the message itself, so callers pass the message and not its digest. A mismatch
  // gives 0 and other failures may be negative, hence the comparison with 1.
  const bool ok =
      ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der_signature.data()),
                       der_signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

}  // namespace varnel
