#include <algorithm>

#include "internal/settings/settings.hpp"
#include "internal/settings/text.hpp"

namespace varnel::settings {
namespace {

bool holdsSeveralBackups(const std::vector<Setting>& list) {
  return std::any_of(list.begin(), list.end(), [&](const Setting& s) {
    return !asciiEqualFold(s.backup, list.front().backup);
  });
}

// A setting's identity as a folded key.
std::string identity(const Setting& s, bool with_backup) {
  return with_backup ? foldedKey({s.backup, s.scope, s.source, s.key, s.value})
                     : foldedKey({s.scope, s.source, s.key, s.value});
}

struct Keyed {
  std::string identity;
  const Setting* setting;
};

// The settings of list in identity order, only the last of each identity.
std::vector<Keyed> byIdentity(const std::vector<Setting>& list, bool with_backup) {
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    order.emplace_back(identity(list[i], with_backup), i);
  std::sort(order.begin(), order.end());
  std::vector<Keyed> last;
  last.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 == order.size() || order[i].first != order[i + 1].first) {
      last.push_back({std::move(order[i].first), &list[order[i].second]});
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
// backup on each side the identity order is the sortSettings order.
Difference Diff(const std::vector<Setting>& from, const std::vector<Setting>& to) {
  const bool with_backup = holdsSeveralBackups(from) || holdsSeveralBackups(to);
  const std::vector<Keyed> old_side = byIdentity(from, with_backup);
  const std::vector<Keyed> new_side = byIdentity(to, with_backup);
  Difference d;
  std::size_t i = 0, j = 0;
  while (i < old_side.size() || j < new_side.size()) {
    const int c = i == old_side.size()   ? 1
                  : j == new_side.size() ? -1
                                         : old_side[i].identity.compare(new_side[j].identity);
    if (c < 0) {
      d.removed.push_back(*old_side[i++].setting);
    } else if (c > 0) {
      d.added.push_back(*new_side[j++].setting);
    } else {
      const Setting& a = *old_side[i++].setting;
      const Setting& b = *new_side[j++].setting;
      if (a.type != b.type || a.data != b.data) d.changed.push_back(changeOf(a, b));
    }
  }
  return d;
}

}  // namespace varnel::settings
