/*
 * Counts observations into histogram buckets, numbers threads, and builds the text of a metrics
 * scrape. observe and merge keep a separate count per bucket, and Exposition::histogram adds them
 * up when it writes them. Exposition appends in call order, so a caller must call family before it
 * writes that family's samples.
 */
#include "internal/base/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace varnel::metrics {

namespace {

// Label values escape backslash, double quote and line feed; HELP texts
// backslash and line feed.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void Histogram::observe(double value) {
  // lower_bound finds the first bound not below value, so a value equal to a bound counts under
  // that bound. With bounds 1 and 5, the value 5 goes to index 1 and 7 to index 2, the extra slot
  // past the last bound.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  ++counts_[static_cast<std::size_t>(at - bounds_.begin())];
  ++count_;
  sum_ += value;
}

void Histogram::merge(const Histogram& other) {
  for (std::size_t i = 0; i < counts_.size() && i < other.counts_.size(); ++i) {
    counts_[i] += other.counts_[i];
  }
  count_ += other.count_;
  sum_ += other.sum_;
}

std::size_t threadIndex() {
  static std::atomic<std::size_t> next{0};
  // Relaxed order is enough, as only the uniqueness of the number matters. The number of a
  // finished thread is not handed out again.
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index;
}

std::string formatValue(double value) {
  // fmt would write "nan" and "inf", which is not how the format spells them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::labelSet(Labels labels, std::string_view le) {
  if (labels.size() == 0 && le.empty()) return;
  text_ += '{';
  bool first = true;
  auto add = [&](std::string_view name, std::string_view value) {
    if (!first) text_ += ',';
    first = false;
    text_ += name;
    text_ += "=\"";
    appendEscaped(text_, value, true);
    text_ += '"';
  };
  for (const auto& [name, value] : labels) add(name, value);
  if (!le.empty()) add("le", le);
  text_ += '}';
}

void Exposition::sample(std::string_view name, Labels labels, double value) {
  text_ += name;
  labelSet(labels, "");
  text_ += ' ';
  text_ += formatValue(value);
  text_ += '\n';
}

void Exposition::histogram(std::string_view name, Labels labels, const Histogram& h) {
  const std::string bucket = fmt::format("{}_bucket", name);
  std::uint64_t cumulative = 0;
  // Runs once more than there are bounds, for +Inf. With bounds 1 and 5 and bucket counts 2, 3 and
  // 1, the lines read 2, 5 and 6.
  for (std::size_t i = 0; i <= h.bounds().size(); ++i) {
    cumulative += h.bucket(i);
    const std::string le = i < h.bounds().size() ? formatValue(h.bounds()[i]) : "+Inf";
    text_ += bucket;
    labelSet(labels, le);
    text_ += ' ';
    text_ += fmt::format("{}", cumulative);
    text_ += '\n';
  }
  sample(fmt::format("{}_sum", name), labels, h.sum());
  sample(fmt::format("{}_count", name), labels, static_cast<double>(h.count()));
}

}  // namespace varnel::metrics
