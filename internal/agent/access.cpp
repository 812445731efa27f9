// The portable part of the access rules: their log line.
#include "internal/agent/access.hpp"

#include <fmt/ranges.h>

namespace varnel::agent {

void logRestricted(Logger& logger, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  logger.logf("access restricted to SYSTEM and Administrators: {}", fmt::join(paths, ", "));
}

}  // namespace varnel::agent
