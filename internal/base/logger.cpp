#include <unistd.h>

#include <cstdlib>
#include <iterator>

#include "internal/base/base.hpp"

namespace varnel {

Logger& Logger::Default() {
  static Logger logger("", STDERR_FILENO);
  return logger;
}

namespace {

// The line being built on this thread, reused from line to line.
std::string& lineBuffer() {
  thread_local std::string line;
  line.clear();
  return line;
}

// "2006/01/02 15:04:05 " for now, formatted again only when the second
// changes.
std::string_view stampNow() {
  thread_local std::int64_t second = Time::kZeroUnix;
  thread_local std::string stamp;
  const Time now = Time::Now();
  if (stamp.empty() || now.unix_seconds != second) {
    second = now.unix_seconds;
    stamp = formatLogTime(now) + " ";
  }
  return stamp;
}

}  // namespace

std::string& Logger::begin() {
  std::string& line = lineBuffer();
  line += prefix_;
  line += stampNow();
  return line;
}

void Logger::emit(std::string& line) {
  if (line.back() != '\n') line += '\n';
  // A write that the system keeps whole needs no lock; longer ones take turns.
  if (line.size() <= kAtomicWriteBytes) {
    (void)writeAll(fd_, line, "log");
    return;
  }
  std::lock_guard lock(mu_);
  (void)writeAll(fd_, line, "log");
}

void Logger::log(std::string_view message) {
  std::string& line = begin();
  line += message;
  emit(line);
}

void Logger::vlogf(fmt::string_view format, fmt::format_args args) {
  std::string& line = begin();
  fmt::vformat_to(std::back_inserter(line), format, args);
  emit(line);
}

void Logger::fatal(std::string_view message) {
  log(message);
  std::_Exit(1);
}

}  // namespace varnel
