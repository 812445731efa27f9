#include "internal/settings/settings.hpp"

namespace varnel::settings {

Result<Cache::Value> Cache::get(const std::string& key, const Loader& load) {
  std::unique_lock lock(mu_);
  if (auto it = slots_.find(key); it != slots_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second.use);
    std::shared_future<Result<Value>> pending = it->second.result;
    lock.unlock();
    return pending.get();
  }
  std::promise<Result<Value>> promise;
  recent_.push_front(key);
  slots_.emplace(key, Slot{promise.get_future().share(), 0, recent_.begin()});
  lock.unlock();

  Result<Value> result = [&]() -> Result<Value> {
    auto loaded = load();
    if (!loaded) return fail(loaded.error());
    return std::make_shared<const VersionSettings>(std::move(*loaded));
  }();
  promise.set_value(result);

  lock.lock();
  auto it = slots_.find(key);
  if (!result) {
    recent_.erase(it->second.use);
    slots_.erase(it);
    return result;
  }
  it->second.weight = (*result)->settings.size() + 1;
  held_ += it->second.weight;
  evict();
  return result;
}

// Drops loaded versions from the least recently used end until the rest fit;
// the most recent one stays whatever its size.
void Cache::evict() {
  for (auto use = std::prev(recent_.end()); held_ > max_settings_ && use != recent_.begin();) {
    auto slot = slots_.find(*use);
    auto next = std::prev(use);
    if (slot->second.weight > 0) {
      held_ -= slot->second.weight;
      slots_.erase(slot);
      recent_.erase(use);
    }
    use = next;
  }
}

}  // namespace varnel::settings
