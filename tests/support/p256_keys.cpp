/*
 * Makes EC keys, signatures and digests for tests through OpenSSL. The key file links the steps:
 * writeEcKey puts a private key on disk, and publicKeyDer and signWithKey load it again from its
 * path on each call, so it must exist first. verifyWithKey needs only the public key's DER bytes.
 * The base64 and hash helpers keep no state.
 */
#include "tests/support/p256_keys.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace varnel::testing {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// PEM_read_PrivateKey goes by the PEM header, so both forms that writeEcKey produces load here.
// The file is closed before the result is checked, which covers the failing path too.
Pkey readKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("open " + path);
  Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!key) throw std::runtime_error("read key " + path);
  return key;
}

}  // namespace

void writeEcKey(const std::string& path, KeyForm form, const std::string& curve) {
  Pkey key(EVP_EC_gen(curve.c_str()));
  if (!key) throw std::runtime_error("generate " + curve);
  BIO* out = BIO_new_file(path.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("create " + path);
  const int ok =
      form == KeyForm::kPkcs8
          ? PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr)
          : PEM_write_bio_PrivateKey_traditional(out, key.get(), nullptr, nullptr, 0, nullptr,
                                                 nullptr);
  // Freed before the check so that a failed write does not leak the BIO; closing it also flushes
  // the file.
  BIO_free(out);
  if (ok != 1) throw std::runtime_error("write " + path);
  ::chmod(path.c_str(), 0600);
}

std::string publicKeyDer(const std::string& path) {
  Pkey key = readKey(path);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, so it has to go back through OPENSSL_free
  // once copied.
  const int len = i2d_PUBKEY(key.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string signWithKey(const std::string& path, std::string_view message) {
  Pkey key = readKey(path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // This size is an upper bound, as the length of a DER signature varies with its two integers.
  // len goes in as the capacity and comes back as the length used, to which the string is cut.
  std::string sig(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())), '\0');
  std::size_t len = sig.size();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// An unreadable key, a malformed signature and a wrong signature all give false.
bool verifyWithKey(std::string_view spki_der, std::string_view message,
                   std::string_view der_signature) {
  // d2i_PUBKEY advances the pointer it is given, hence a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(spki_der.data());
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size())));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der_signature.data()),
                       der_signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string toBase64(std::string_view bytes) {
  // Three bytes become four characters, plus one for the NUL that EVP_EncodeBlock appends: 4 bytes
  // need 4 * 2 + 1 = 9, and the resize to n = 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Malformed text gives "", just as empty text does. "YWJjZA==" decodes to 6 bytes, and its two '='
// take off two, leaving "abcd".
std::string fromBase64(std::string_view text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

std::string sha256Of(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: 0x3a gives '3', then 'a'.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace varnel::testing
