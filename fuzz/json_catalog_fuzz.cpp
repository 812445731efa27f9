// The catalog reader on arbitrary text, lenient as Open reads catalog.json and
// strict as request bodies are read: it never crashes, what the strict reader
// accepts the lenient one reads the same, and whatever was read is written in
// a form (compact, or indented as the catalog file) that reads back to the
// same catalog.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/model/model.hpp"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  model::Catalog lenient, strict;
  const bool read = model::decode(text, lenient).has_value();
  const bool read_strict = model::decode(text, strict, /*strict=*/true).has_value();
  if (read_strict && (!read || model::toJSON(strict) != model::toJSON(lenient))) __builtin_trap();
  if (!read) return 0;
  const std::string written = model::toJSON(lenient);
  for (const std::string& form : {written, model::indentJSON(written)}) {
    model::Catalog again;
    if (!model::decode(form, again, /*strict=*/true) || model::toJSON(again) != written) {
      __builtin_trap();
    }
  }
  return 0;
}
