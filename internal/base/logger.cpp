#include <unistd.h>

#include <cstdlib>

#include "internal/base/base.hpp"

namespace varnel {

Logger& Logger::Default() {
  static Logger logger("", STDERR_FILENO);
  return logger;
}

void Logger::log(std::string_view message) {
  std::string line;
  line.reserve(prefix_.size() + 20 + message.size() + 1);
  line += prefix_;
  line += formatLogTime(Time::Now());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  // A write that the system keeps whole needs no lock; longer ones take turns.
  if (line.size() <= kAtomicWriteBytes) {
    (void)writeAll(fd_, line, "log");
    return;
  }
  std::lock_guard lock(mu_);
  (void)writeAll(fd_, line, "log");
}

void Logger::fatal(std::string_view message) {
  log(message);
  std::_Exit(1);
}

}  // namespace varnel
