// The agent's readers of JSON from outside: agent.json (strict, first value
// only, then the configuration rules), state.json and the manifest (lenient).
// None may crash; what they accept must survive writing and reading again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/agent.hpp"

namespace {

using namespace varnel;

template <class T>
void roundTrip(const T& value) {
  const std::string text = model::toJSON(value);
  T again;
  if (!model::decode(text, again) || model::toJSON(again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  agent::Config cfg;
  if (model::decodeFirst(text, cfg, /*strict=*/true) && agent::validateConfig(cfg)) {
    roundTrip(cfg);
  }
  agent::State state;
  if (model::decode(text, state)) {
    roundTrip(state);
    // The indented form is what saveState writes and loadState reads.
    agent::State again;
    if (!model::decode(model::indentJSON(model::toJSON(state)), again) ||
        model::toJSON(again) != model::toJSON(state)) {
      std::abort();
    }
  }
  model::Manifest manifest;
  if (model::decode(text, manifest)) roundTrip(manifest);
  return 0;
}
