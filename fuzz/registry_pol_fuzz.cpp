// The registry.pol parser on any bytes; see settings_fuzz.hpp.
#include "fuzz/settings_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return varnel::fuzz::checkParser(varnel::settings::parseRegistryPol, data, size);
}
