// Parsing a registry.pol of 100,000 entries (about 10 MiB) and comparing two
// versions of that size, each against a naive way of doing the same measured
// in the same run: a reader that goes through an istringstream one code unit
// at a time into std::u16string fields, and a difference keyed by lower-cased
// identity strings in a std::map. Single-threaded; pin it to one CPU with
// taskset. Run with `make bench` or build/bench/settings_bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "internal/settings/settings.hpp"
#include "tests/settings/writers.hpp"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kEntries = 100000;
constexpr int kRuns = 5;

double bestMillis(const std::function<void()>& run) {
  double best = 1e12;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Entries like an administrative template's: a few hundred keys, strings and
// DWORDs; changed_every > 0 changes the data of every so many entries and
// renames the value of the entry after it.
std::string registryPol(std::size_t changed_every) {
  std::vector<settings::testing::PolEntry> entries;
  entries.reserve(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) {
    const bool changed = changed_every > 0 && i % changed_every == 0;
    const bool renamed = changed_every > 0 && i % changed_every == 1;
    std::string key = fmt::format("Software\\Policies\\Area{}", i % 300);
    std::string value = fmt::format("{}Value{}", renamed ? "New" : "", i);
    if (i % 2 == 0) {
      entries.push_back({std::move(key), std::move(value), 4,
                         settings::testing::littleEndian32(changed ? 7 : 1)});
    } else {
      entries.push_back({std::move(key), std::move(value), 1,
                         settings::testing::polString(changed ? "changed" : "enabled")});
    }
  }
  return settings::testing::polFile(entries);
}

// The naive reader: one code unit at a time from a stream.
std::size_t naiveParse(const std::string& bytes) {
  std::istringstream in(bytes.substr(8));
  auto unit = [&]() -> int {
    const int lo = in.get(), hi = in.get();
    return lo < 0 || hi < 0 ? -1 : lo | hi << 8;
  };
  auto field = [&] {
    std::u16string s;
    for (int c; (c = unit()) > 0;) s += static_cast<char16_t>(c);
    std::string out;
    for (char16_t c : s) appendRune(out, c);
    return out;
  };
  auto number = [&] {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(in.get()) << (8 * i);
    return n;
  };
  std::size_t count = 0;
  while (unit() == '[') {
    std::string key = field();
    unit();
    std::string value = field();
    unit();
    const std::uint32_t type = number();
    unit();
    const std::uint32_t size = number();
    unit();
    std::string data(size, '\0');
    in.read(data.data(), size);
    unit();
    count += !key.empty() + (type > 0) + !value.empty();
  }
  return count;
}

std::string lowerIdentity(const settings::Setting& s) {
  std::string id = s.scope + '\n' + s.source + '\n' + s.key + '\n' + s.value;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  return id;
}

std::size_t naiveDiff(const std::vector<settings::Setting>& from,
                      const std::vector<settings::Setting>& to) {
  std::map<std::string, const settings::Setting*> old_side, new_side;
  for (const auto& s : from) old_side[lowerIdentity(s)] = &s;
  for (const auto& s : to) new_side[lowerIdentity(s)] = &s;
  std::size_t differences = 0;
  for (const auto& [id, s] : new_side) {
    auto it = old_side.find(id);
    differences +=
        it == old_side.end() || it->second->data != s->data || it->second->type != s->type;
  }
  for (const auto& [id, s] : old_side) differences += !new_side.contains(id);
  return differences;
}

void row(const char* what, double ours, double naive) {
  fmt::print("{:<34} {:>9.1f} ms   naive {:>9.1f} ms   ratio {:.2f}x\n", what, ours, naive,
             naive / ours);
}

}  // namespace

int main() {
  const std::string first = registryPol(0), second = registryPol(100);
  fmt::print("registry.pol: {} entries, {:.1f} MiB\n", kEntries, first.size() / 1048576.0);
  std::size_t sink = 0;
  const double parse = bestMillis([&] { sink += settings::parseRegistryPol(first)->size(); });
  const double naive_parse = bestMillis([&] { sink += naiveParse(first); });
  row("parse registry.pol", parse, naive_parse);

  const auto a = *settings::parseRegistryPol(first), b = *settings::parseRegistryPol(second);
  settings::Difference d;
  const double diff = bestMillis([&] { d = settings::Diff(a, b); });
  const double naive_diff = bestMillis([&] { sink += naiveDiff(a, b); });
  fmt::print("difference: {} added, {} removed, {} changed\n", d.added.size(), d.removed.size(),
             d.changed.size());
  row("diff two versions", diff, naive_diff);
  const bool ok = parse < 200 && diff < 200;
  fmt::print("target under 200 ms each: {}\n", ok ? "met" : "MISSED");
  return sink == 0 ? 1 : 0;
}
