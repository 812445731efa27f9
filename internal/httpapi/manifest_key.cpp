// The server's ECDSA P-256 manifest key on OpenSSL.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

// The class holds its key as a void pointer; this gives it back the type the OpenSSL calls need.
EVP_PKEY* pkeyOf(void* p) { return static_cast<EVP_PKEY*>(p); }

// The whole key file, once its mode keeps it from everyone but the owner and
// the group, and the group from writing it.
Result<std::string> readKeyFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
  const auto mode = st.st_mode & 07777;
  // 022 covers writing by group or others, 004 reading by others. So 0640 passes, while 0660 and
  // 0644 are refused.
  if ((mode & 022) != 0 || (mode & 004) != 0) {
    return fail(
        errorf("{}: mode {:04o} lets others read or write it (use 0600 or 0640)", path, mode));
  }
  return readFile(path);
}

}  // namespace

Result<std::shared_ptr<const ManifestPrivateKey>> ManifestPrivateKey::Load(
    const std::string& path) {
  auto pem = readKeyFile(path);
  if (!pem) return fail(pem.error());
  // The BIO reads from pem's memory without copying it, so pem must outlive it. If the BIO cannot
  // be made, pkey stays null and the error below covers that too.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // A failed parse leaves entries in the thread's OpenSSL error queue, which sign would otherwise
  // report as its own.
  ERR_clear_error();
  if (pkey == nullptr) return fail(errorf("{}: not a PEM private key", path));
  // Owned from here on, also when refused below.
  std::shared_ptr<const ManifestPrivateKey> key(new ManifestPrivateKey(pkey));
  if (!p256PublicKeyValid(key->public_key_)) {
    return fail(errorf("{}: not a key on the curve P-256", path));
  }
  return key;
}

// Takes ownership of pkey. Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it is
// freed here after the copy. The key ID is computed from the encoded public key and must come
// last.
ManifestPrivateKey::ManifestPrivateKey(void* pkey) : pkey_(pkey) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(pkeyOf(pkey_), &der);
  if (len > 0) public_key_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  key_id_ = model::manifestKeyID(public_key_);
}

ManifestPrivateKey::~ManifestPrivateKey() { EVP_PKEY_free(pkeyOf(pkey_)); }

Result<std::string> ManifestPrivateKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // This size is only the upper bound. A DER-encoded ECDSA signature varies in length, so
  // EVP_DigestSign stores the real one in len and the string is cut to it at the end.
  std::string sig(static_cast<std::size_t>(EVP_PKEY_get_size(pkeyOf(pkey_))), '\0');
  std::size_t len = sig.size();
  const bool ok =
      ctx != nullptr &&
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkeyOf(pkey_)) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    char buf[256];
    // Takes the earliest queued error as the message; the rest are then cleared so they do not
    // leak into later calls.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return fail(errorf("sign manifest: {}", buf));
  }
  sig.resize(len);
  return sig;
}

}  // namespace varnel::httpapi
