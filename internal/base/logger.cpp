#include <limits.h>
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
  // One write() of at most PIPE_BUF bytes is never interleaved with another
  // writer's, so short lines need no lock; longer ones take turns.
  if (line.size() <= PIPE_BUF) {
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
