#include <algorithm>

#include "internal/settings/settings.hpp"
#include "internal/settings/text.hpp"

namespace varnel::settings {
namespace {

bool holdsSeveralBackups(const std::vector<Setting>& list) {
  return std::any_of(list.begin(), list.end(), [&](const Setting& s) {
    return compareFolded(s.backup, list.front().backup) != 0;
  });
}

// Compares the identities of two settings.
struct Identity {
  bool with_backup;
  int compare(const Setting& a, const Setting& b) const {
    if (with_backup) {
      if (const int c = compareFolded(a.backup, b.backup); c != 0) return c;
    }
    for (auto field : {&Setting::scope, &Setting::source, &Setting::key, &Setting::value}) {
      if (const int c = compareFolded(a.*field, b.*field); c != 0) return c;
    }
    return 0;
  }
};

// The settings of list in identity order, only the last of each identity.
std::vector<const Setting*> byIdentity(const std::vector<Setting>& list, const Identity& id) {
  std::vector<const Setting*> sorted;
  sorted.reserve(list.size());
  for (const Setting& s : list) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const Setting* a, const Setting* b) { return id.compare(*a, *b) < 0; });
  std::vector<const Setting*> last;
  last.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 == sorted.size() || id.compare(*sorted[i], *sorted[i + 1]) != 0) {
      last.push_back(sorted[i]);
    }
  }
  return last;
}

Change changeOf(const Setting& from, const Setting& to) {
  return Change{.backup = to.backup,
                .scope = to.scope,
                .source = to.source,
                .key = to.key,
                .value = to.value,
                .old_data = {from.type, from.data},
                .new_data = {to.type, to.data}};
}

}  // namespace

// Both sides in identity order are walked once, side by side. With one
// backup on each side the identity order is the settingLess order.
Difference Diff(const std::vector<Setting>& from, const std::vector<Setting>& to) {
  const Identity id{holdsSeveralBackups(from) || holdsSeveralBackups(to)};
  const std::vector<const Setting*> old_side = byIdentity(from, id);
  const std::vector<const Setting*> new_side = byIdentity(to, id);
  Difference d;
  std::size_t i = 0, j = 0;
  while (i < old_side.size() || j < new_side.size()) {
    const int c = i == old_side.size()   ? 1
                  : j == new_side.size() ? -1
                                         : id.compare(*old_side[i], *new_side[j]);
    if (c < 0) {
      d.removed.push_back(*old_side[i++]);
    } else if (c > 0) {
      d.added.push_back(*new_side[j++]);
    } else {
      const Setting& a = *old_side[i++];
      const Setting& b = *new_side[j++];
      if (a.type != b.type || a.data != b.data) d.changed.push_back(changeOf(a, b));
    }
  }
  return d;
}

}  // namespace varnel::settings
