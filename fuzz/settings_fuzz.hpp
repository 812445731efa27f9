// The one check of the policy-file parser targets: a parser never crashes,
// keeps at most the entry limit, gives settings that write as JSON, and a
// version compared with itself shows no difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/model/model.hpp"
#include "internal/settings/settings.hpp"

namespace varnel::fuzz {

inline int checkParser(
    varnel::Result<std::vector<varnel::settings::Setting>> (*parse)(std::string_view),
    const std::uint8_t* data, std::size_t size) {
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  if (parsed->size() > varnel::settings::kMaxEntries) std::abort();
  (void)varnel::model::toJSON(*parsed);
  const auto d = varnel::settings::Diff(*parsed, *parsed);
  if (!d.added.empty() || !d.removed.empty() || !d.changed.empty()) std::abort();
  return 0;
}

}  // namespace varnel::fuzz
