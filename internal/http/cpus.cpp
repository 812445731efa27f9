/*
 * Works out how many processors this process may use: the CPUs in its affinity mask, lowered by a
 * cgroup v2 quota on its own group or on a parent. usableCPUs() starts from the mask, then climbs
 * the cgroup tree and keeps the smallest count, while cpusOfQuota() turns the text of one cpu.max
 * into a count. A file that cannot be read or parsed leaves the count as it was.
 */
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "internal/http/http.hpp"

namespace varnel::http {

namespace {

// The cgroup v2 path of this process ("/system.slice/x.service"), or "" when
// it is in no v2 hierarchy.
std::string ownCgroup() {
  auto text = readFile("/proc/self/cgroup");
  if (!text) return "";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return "";
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

// Rounds up: "150000 100000" gives (150000 + 99999) / 100000 = 2, and "50000 100000" gives 1. "max
// 100000" sets no quota; number() fails on "max" and the result is nullopt.
std::optional<unsigned> cpusOfQuota(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = number(cpu_max.substr(0, space));
  const auto period = number(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  return static_cast<unsigned>(std::max<std::uint64_t>(1, (*quota + *period - 1) / *period));
}

unsigned usableCPUs() {
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = std::max(1, CPU_COUNT(&set));
  }
  // A quota anywhere from this process's cgroup up to the root limits it.
  std::string group = ownCgroup();
  while (!group.empty()) {
    if (auto text = readFile("/sys/fs/cgroup" + (group == "/" ? "" : group) + "/cpu.max")) {
      if (auto quota = cpusOfQuota(*text)) cpus = std::min(cpus, *quota);
    }
    if (group == "/") break;
    const std::size_t slash = group.rfind('/');
    // "/a/b" becomes "/a", then "/".
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
  return cpus;
}

}  // namespace varnel::http
