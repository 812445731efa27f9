// What a version sets and what changed between two versions, parsed once per
// semantic hash on the blocking-work pool and answered from the cache after.
#include <algorithm>
#include <boost/url/parse_query.hpp>

#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

// {"policy", "version", "settings", "errors"}, written from the cached
// settings without copying them.
std::string settingsJSON(std::string_view policy, std::string_view version,
                         const settings::VersionSettings& found) {
  model::JsonWriter w;
  w.beginObject();
  w.key("policy");
  w.string(policy);
  w.key("version");
  w.string(version);
  w.key("settings");
  model::writeValue(w, found.settings);
  w.key("errors");
  model::writeValue(w, found.errors);
  w.endObject();
  return w.take();
}

struct DiffAnswer {
  std::string policy;
  std::string from;
  std::string to;
  settings::Difference difference;
  std::vector<settings::FileError> errors;
};

template <class V>
void describe(V& v, DiffAnswer& a) {
  v("policy", a.policy);
  v("from", a.from);
  v("to", a.to);
  v("added", a.difference.added);
  v("removed", a.difference.removed);
  v("changed", a.difference.changed);
  v("errors", a.errors);
}

// The decoded value of the first parameter key in a raw query; "" when the
// query does not parse or lacks it.
std::string queryValue(std::string_view query, std::string_view key) {
  auto params = boost::urls::parse_query(query);
  if (!params) return "";
  for (const auto& p : *params) {
    if (p.has_value && p.key.decode() == key) return p.value.decode();
  }
  return "";
}

}  // namespace

Result<settings::Cache::Value> Server::versionSettings(const std::string& policy,
                                                       const std::string& version) const {
  auto record = store_.GetPolicy(policy);
  if (!record) return fail(record.error());
  const auto& versions = model::items(record->Versions);
  const auto found =
      std::find_if(versions.begin(), versions.end(),
                   [&](const model::PolicyVersion& v) { return v.Version == version; });
  if (found == versions.end()) return fail(store::ErrNotFound);
  // The stored ZIP is read only when the cache does not hold the version.
  const std::string path = joinPath(store_.root(), found->ArtifactPath);
  return settings_->get(found->SemanticHash, [&path] { return settings::ReadVersion(path); });
}

// Parsing, comparing and encoding run on the blocking-work pool: a large
// version takes long enough to hold up an I/O thread's other connections.
http::Task<void> Server::getVersionSettings(W& w, R& r) const {
  const std::string policy(r.pathValue("name"));
  const std::string version(r.pathValue("version"));
  if (auto valid = validateNames(policy, version); !valid) {
    co_return co_await writeError(w, 400, valid.error().message());
  }
  auto json = co_await blocking([&]() -> Result<std::string> {
    auto found = versionSettings(policy, version);
    if (!found) return fail(found.error());
    return settingsJSON(policy, version, **found);
  });
  if (!json) co_return co_await handleStoreError(w, json.error());
  co_await writeJSONText(w, 200, std::move(*json));
}

http::Task<void> Server::diffVersions(W& w, R& r) const {
  const std::string policy(r.pathValue("name"));
  const std::string from = queryValue(r.query, "from");
  const std::string to = queryValue(r.query, "to");
  if (from.empty() || to.empty()) co_return co_await writeError(w, 400, "from and to are required");
  if (auto valid = validateNames(policy, from, to); !valid) {
    co_return co_await writeError(w, 400, valid.error().message());
  }
  auto json = co_await blocking([&]() -> Result<std::string> {
    auto old_side = versionSettings(policy, from);
    if (!old_side) return fail(old_side.error());
    auto new_side = versionSettings(policy, to);
    if (!new_side) return fail(new_side.error());
    DiffAnswer answer{policy, from, to, {}, {}};
    for (const auto& [version, side] : {std::pair{from, *old_side}, std::pair{to, *new_side}}) {
      for (settings::FileError e : side->errors) {
        e.version = version;
        answer.errors.push_back(std::move(e));
      }
    }
    if (from != to) {
      answer.difference = settings::Diff((*old_side)->settings, (*new_side)->settings);
    }
    return model::toJSON(answer);
  });
  if (!json) co_return co_await handleStoreError(w, json.error());
  co_await writeJSONText(w, 200, std::move(*json));
}

}  // namespace varnel::httpapi
