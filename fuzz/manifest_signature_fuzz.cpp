// The manifest's signature check on arbitrary header values and bodies: it
// never crashes, refuses whatever the key did not sign, and accepts the
// server's form of the signature in either letter case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/agent/agent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  // Input: the header value, a line end, then the body.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string_view header = input.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  const std::string key = "fuzz-signing-key";
  const std::string good = "hmac-sha256=" + hexEncode(hmacSha256(key, body));

  const bool accepted = agent::verifySignature(body, header, key).has_value();
  std::string folded(header);
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (accepted != (folded == good && header.starts_with("hmac-sha256="))) std::abort();

  std::string upper = good;
  for (std::size_t i = 12; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  if (!agent::verifySignature(body, good, key) || !agent::verifySignature(body, upper, key)) {
    std::abort();
  }
  return 0;
}
