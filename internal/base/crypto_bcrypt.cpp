// SHA-256, HMAC-SHA256, random bytes and ECDSA P-256 verification on
// Windows' BCrypt, in place of the
// OpenSSL backend of the Linux build.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>

#include "internal/base/win32.hpp"

namespace varnel {

namespace {

constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kMaxChunk = 1u << 30;

bool succeeded(NTSTATUS status) { return status >= 0; }

// The algorithm providers, opened once for the life of the process.
BCRYPT_ALG_HANDLE provider(bool hmac) {
  static const auto open = [](ULONG flags) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, flags))) {
      return BCRYPT_ALG_HANDLE{};
    }
    return handle;
  };
  static const BCRYPT_ALG_HANDLE plain = open(0);
  static const BCRYPT_ALG_HANDLE keyed = open(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return hmac ? keyed : plain;
}

BCRYPT_HASH_HANDLE newHash(bool hmac, std::string_view key) {
  // An empty key is valid for HMAC; pass a non-null pointer either way.
  static UCHAR empty = 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  PUCHAR secret = key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (!succeeded(BCryptCreateHash(provider(hmac), &hash, nullptr, 0, hmac ? secret : nullptr,
                                  hmac ? static_cast<ULONG>(key.size()) : 0, 0))) {
    return nullptr;
  }
  return hash;
}

void hashData(BCRYPT_HASH_HANDLE hash, const void* data, std::size_t size) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    const std::size_t chunk = std::min(size, kMaxChunk);
    BCryptHashData(hash, bytes, static_cast<ULONG>(chunk), 0);
    bytes += chunk;
    size -= chunk;
  }
}

std::string finishHash(BCRYPT_HASH_HANDLE hash) {
  std::string digest(kDigestBytes, '\0');
  BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), kDigestBytes, 0);
  return digest;
}

}  // namespace

Sha256::Sha256() : ctx_(newHash(false, {})) {}

Sha256::~Sha256() {
  if (ctx_ != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_));
}

void Sha256::update(const void* data, std::size_t size) {
  hashData(static_cast<BCRYPT_HASH_HANDLE>(ctx_), data, size);
}

std::string Sha256::finish() { return finishHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_)); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  BCRYPT_HASH_HANDLE hash = newHash(true, key);
  hashData(hash, data.data(), data.size());
  std::string mac = finishHash(hash);
  BCryptDestroyHash(hash);
  return mac;
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    const std::size_t chunk = std::min(n - done, kMaxChunk);
    const NTSTATUS status =
        BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done),
                        static_cast<ULONG>(chunk), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!succeeded(status)) {
      return fail(errorf("BCryptGenRandom: status {:#010x}", static_cast<ULONG>(status)));
    }
    done += chunk;
  }
  return out;
}

namespace {

// The key of spki_der imported into CNG, which wants the point as
// BCRYPT_ECCKEY_BLOB + x + y; null for a key of another form.
BCRYPT_KEY_HANDLE importP256(std::string_view spki_der) {
  static const BCRYPT_ALG_HANDLE ecdsa = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{};
    }
    return handle;
  }();
  const auto point = p256PublicPoint(spki_der);
  if (!point || ecdsa == nullptr) return nullptr;
  const BCRYPT_ECCKEY_BLOB head{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::string blob(reinterpret_cast<const char*>(&head), sizeof head);
  blob.append(*point, 1);  // x || y without the leading 04
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!succeeded(BCryptImportKeyPair(ecdsa, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key,
                                     reinterpret_cast<PUCHAR>(blob.data()),
                                     static_cast<ULONG>(blob.size()), 0))) {
    return nullptr;
  }
  return key;
}

}  // namespace

bool p256PublicKeyValid(std::string_view spki_der) {
  BCRYPT_KEY_HANDLE key = importP256(spki_der);
  if (key == nullptr) return false;
  BCryptDestroyKey(key);
  return true;
}

bool verifyP256(std::string_view spki_der, std::string_view message,
                std::string_view der_signature) {
  // CNG takes the signature as r || s, not in DER.
  auto raw = ecdsaSignatureRaw(der_signature);
  if (!raw) return false;
  BCRYPT_KEY_HANDLE key = importP256(spki_der);
  if (key == nullptr) return false;
  Sha256 digest;
  digest.update(message);
  std::string hash = digest.finish();
  const NTSTATUS status = BCryptVerifySignature(
      key, nullptr, reinterpret_cast<PUCHAR>(hash.data()), static_cast<ULONG>(hash.size()),
      reinterpret_cast<PUCHAR>(raw->data()), static_cast<ULONG>(raw->size()), 0);
  BCryptDestroyKey(key);
  return succeeded(status);
}

}  // namespace varnel
