// The checks of what the server sends: the manifest's signature and a cached
// or downloaded artifact's size and digest.
#include "internal/agent/agent.hpp"
#include "internal/agent/files.hpp"

namespace varnel::agent {

namespace {

constexpr std::string_view kSignaturePrefix = "hmac-sha256=";

}  // namespace

Status verifySignature(std::string_view body, std::string_view header, std::string_view key) {
  if (!header.starts_with(kSignaturePrefix)) return fail(Error("manifest signature missing"));
  auto given = hexDecode(header.substr(kSignaturePrefix.size()));
  if (!given) return fail(Error("invalid manifest signature encoding"));
  if (!constantTimeEqual(*given, hmacSha256(key, body))) {
    return fail(Error("manifest signature verification failed"));
  }
  return {};
}

Result<bool> verifyFile(const std::string& path, std::string_view sha256, std::int64_t size) {
  auto file = File::OpenRead(path);
  if (!file) {
    if (is(file.error(), ErrNotExist)) return false;
    return fail(file.error());
  }
  auto actual = file->size();
  if (!actual) return fail(actual.error());
  if (*actual != size) return false;
  auto digest = digestFile(*file);
  if (!digest) return fail(digest.error());
  return *digest == sha256;
}

}  // namespace varnel::agent
