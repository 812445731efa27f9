// The duration parser of poll_interval and request_timeout: it never
// crashes, and what it accepts comes back as the same value when the
// formatter's text is parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/base.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ns = varnel::parseDuration(text);
  if (!ns) return 0;
  auto again = varnel::parseDuration(varnel::formatDuration(*ns));
  if (!again || *again != *ns) std::abort();
  return 0;
}
