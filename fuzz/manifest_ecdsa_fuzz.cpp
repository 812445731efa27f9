// The ECDSA manifest signature check on arbitrary header values and bodies:
// it never crashes, a header it parses has exactly the server's form, and an
// accepted manifest is refused once one byte of its body changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/agent/agent.hpp"

namespace {

// The public key of the seed corpus's signed input.
constexpr std::string_view kTrusted =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE5gW7J5yvCJ0eq2WgDUOLhcOQRdHRtrPXPc+"
    "UYfoUVnqpfHWphSmIgYWmuk/JbNxOVu7F2eZScfK+D+JdxU8Gaw==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  static const auto keys = agent::trustedKeys({std::string(kTrusted)}).value();
  // Input: the header value, a line end, then the body.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string_view header = input.substr(0, cut);
  const std::string body(cut == std::string_view::npos ? "" : input.substr(cut + 1));

  if (const auto parsed = model::parseManifestSignature(header)) {
    if (model::formatManifestSignature(*parsed) != header) std::abort();
  }
  if (const auto raw = ecdsaSignatureRaw(body); raw && raw->size() != 64) std::abort();

  const auto serial = agent::verifyManifestSignature(body, header, "Office", keys);
  if (serial) {
    if (*serial <= 0) std::abort();
    std::string changed = body;
    changed.empty() ? changed.push_back('x') : (void)(changed.back() ^= 1);
    if (agent::verifyManifestSignature(changed, header, "Office", keys)) std::abort();
  }
  return 0;
}
