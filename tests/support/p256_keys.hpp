// ECDSA keys for the tests of signed manifests, made and used with OpenSSL
// independently of the programs under test.
#pragma once

#include <string>
#include <string_view>

namespace varnel::testing {

enum class KeyForm { kPkcs8, kSec1 };

// Writes a new private key in PEM to path with mode 0600; curve is an
// OpenSSL group name ("P-256", "P-384").
void writeEcKey(const std::string& path, KeyForm form = KeyForm::kPkcs8,
                const std::string& curve = "P-256");
// The DER SubjectPublicKeyInfo of the PEM private key at path.
std::string publicKeyDer(const std::string& path);
// The DER ECDSA signature (SHA-256) of message with the key at path.
std::string signWithKey(const std::string& path, std::string_view message);
// Whether der_signature signs message under the DER public key.
bool verifyWithKey(std::string_view spki_der, std::string_view message,
                   std::string_view der_signature);
// Standard padded base64.
std::string toBase64(std::string_view bytes);
std::string fromBase64(std::string_view text);
// 64 lower-case hex digits.
std::string sha256Of(std::string_view bytes);

}  // namespace varnel::testing
