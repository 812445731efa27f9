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

// The lines held on this thread while a HoldLines guard lives.
struct HeldLines {
  Logger::HoldLines::Schedule schedule;  // empty: lines are written at once
  std::string text;
  int fd = -1;  // where text goes
  bool scheduled = false;
};

HeldLines& heldLines() {
  thread_local HeldLines held;
  return held;
}

}  // namespace

Logger::HoldLines::HoldLines(Schedule schedule) { heldLines().schedule = std::move(schedule); }

Logger::HoldLines::~HoldLines() {
  flushHeldLines();
  heldLines().schedule = nullptr;
}

void Logger::flushHeldLines() {
  HeldLines& held = heldLines();
  held.scheduled = false;
  if (held.text.empty()) return;
  (void)writeAll(held.fd, held.text, "log");
  held.text.clear();
}

std::string& Logger::begin() {
  std::string& line = lineBuffer();
  line += prefix_;
  line += stampNow();
  return line;
}

void Logger::emit(std::string& line) {
  if (line.back() != '\n') line += '\n';
  HeldLines& held = heldLines();
  if (held.schedule && line.size() <= kAtomicWriteBytes) {
    if (held.fd != fd_ || held.text.size() + line.size() > kAtomicWriteBytes) flushHeldLines();
    held.fd = fd_;
    held.text += line;
    if (!held.scheduled) {
      held.scheduled = true;
      held.schedule(&Logger::flushHeldLines);
    }
    return;
  }
  flushHeldLines();  // what this thread logged before goes first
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
  flushHeldLines();
  std::_Exit(1);
}

}  // namespace varnel
