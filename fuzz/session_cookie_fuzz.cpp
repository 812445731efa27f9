// The console session reader on arbitrary Cookie fields, and on arbitrary
// payloads signed with the server's key (the MAC would otherwise keep the
// fuzzer out of the payload's decoding): it never crashes, and a session it
// accepts has not expired and carries its CSRF token and nonce.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/api.hpp"

using namespace varnel;

namespace {

// A token for payload signed the way the server signs its sessions.
std::string signedToken(std::string_view payload_json) {
  const std::string payload = base64urlEncode(payload_json);
  std::string message("varnel.session.v01", 18);
  message += '\0';
  message += payload;
  return payload + "." + hexEncode(hmacSha256(fuzz::kAdminToken, message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Api api;
  FuzzedDataProvider input(data, size);
  http::Request r;
  if (input.ConsumeBool()) {
    const std::string before = input.ConsumeRandomLengthString(64);
    const std::string after = input.ConsumeRandomLengthString(64);
    const std::string token = signedToken(input.ConsumeRemainingBytesAsString());
    r.headers.add("Cookie", before + "varnel_admin_session=" + token + after);
  } else {
    while (input.remaining_bytes() > 0) r.headers.add("Cookie", input.ConsumeRandomLengthString());
  }
  auto session = api.server->readAdminSession(r);
  if (!session) return 0;
  if (session->ExpiresAt <= Time::Now().unix_seconds || session->CSRF.empty() ||
      session->Nonce.empty()) {
    __builtin_trap();
  }
  return 0;
}
