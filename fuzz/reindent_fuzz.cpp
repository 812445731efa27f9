// varnelctl's re-indentation of server answers: it never crashes; what it
// re-indents keeps the input's tokens exactly (only white space between
// tokens changes) and comes out the same when re-indented again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/model/model.hpp"

namespace {

// text without the white space that lies outside strings.
std::string tokensOf(std::string_view text) {
  std::string out;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto indented = varnel::model::indentJSONValue(text);
  if (!indented) return 0;
  if (tokensOf(*indented) != tokensOf(text)) std::abort();
  auto again = varnel::model::indentJSONValue(*indented);
  if (!again || *again != *indented) std::abort();
  return 0;
}
