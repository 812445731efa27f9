#include <algorithm>
#include <set>

#include "internal/store/store.hpp"

namespace varnel::store {
namespace {
constexpr std::string_view kLatest = "latest";

// The compact JSON that a generation is the hash of: the manifest with an
// empty generation.
std::string generationText(const model::Manifest& manifest) {
  if (manifest.Generation.empty()) return model::toJSON(manifest);
  model::Manifest copy = manifest;
  copy.Generation.clear();
  return model::toJSON(copy);
}
}  // namespace

Result<model::Profile> Store::SetProfile(std::string_view name,
                                         const std::vector<model::ProfilePolicy>& entries,
                                         const Time& now) {
  if (auto st = ValidateName(name); !st) return fail(st.error());
  if (entries.empty()) return fail(Error("profile requires at least one policy"));
  std::unique_lock lock(mu_);

  std::set<std::string_view> seen;
  for (const model::ProfilePolicy& e : entries) {
    if (auto st = ValidateName(e.Policy); !st) {
      return fail(wrapf(st.error(), "policy {}", quote(e.Policy)));
    }
    if (!seen.insert(e.Policy).second) {
      return fail(errorf("policy {} occurs more than once", quote(e.Policy)));
    }
    const auto it = catalog_.Policies.find(e.Policy);
    if (it == catalog_.Policies.end()) {
      return fail(wrapf(ErrNotFound, "policy {}", quote(e.Policy)));
    }
    if (e.Version.empty() || e.Version == kLatest) continue;
    const auto& versions = model::items(it->second.Versions);
    if (std::none_of(versions.begin(), versions.end(),
                     [&](const model::PolicyVersion& v) { return v.Version == e.Version; })) {
      return fail(wrapf(ErrNotFound, "policy {} version {}", quote(e.Policy), quote(e.Version)));
    }
  }

  std::vector<model::ProfilePolicy> stored = entries;
  for (model::ProfilePolicy& e : stored) {
    if (e.Version.empty()) e.Version = kLatest;
  }
  model::Profile profile{std::string(name), std::move(stored), now};
  catalog_.Profiles[profile.Name] = profile;
  // The new profile stays in memory when the save fails; the next successful
  // save writes it.
  if (auto st = saveLocked(); !st) return fail(st.error());
  return profile;
}

Result<model::Manifest> Store::ResolveManifest(std::string_view name, Lock lock,
                                               std::string* json) const {
  model::Manifest manifest;
  {
    auto l = readLock(lock);
    if (!l) return fail(l.error());
    const auto it = catalog_.Profiles.find(std::string(name));
    if (it == catalog_.Profiles.end()) return fail(ErrNotFound);
    const model::Profile& profile = it->second;
    manifest.Profile = profile.Name;
    manifest.ProfileUpdated = profile.UpdatedAt;
    manifest.Policies.emplace();
    for (const model::ProfilePolicy& e : model::items(profile.Policies)) {
      const auto pit = catalog_.Policies.find(e.Policy);
      if (pit == catalog_.Policies.end() || model::items(pit->second.Versions).empty()) {
        return fail(errorf("policy {} has no versions", quote(e.Policy)));
      }
      const auto& versions = *pit->second.Versions;
      const model::PolicyVersion* chosen = nullptr;
      if (e.Version.empty() || e.Version == kLatest) {
        chosen = &versions.back();
      } else {
        const auto vit =
            std::find_if(versions.begin(), versions.end(),
                         [&](const model::PolicyVersion& v) { return v.Version == e.Version; });
        if (vit == versions.end()) {
          return fail(errorf("policy {} version {} missing", quote(e.Policy), quote(e.Version)));
        }
        chosen = &*vit;
      }
      manifest.Policies->push_back(model::ResolvedPolicy{
          .Name = e.Policy,
          .Version = chosen->Version,
          .SHA256 = chosen->ArtifactHash,
          .SemanticHash = chosen->SemanticHash,
          .Size = chosen->Size,
          .DownloadURL = fmt::format("/api/v1/artifacts/{}/{}", e.Policy, chosen->Version),
      });
    }
  }
  std::string text = generationText(manifest);
  manifest.Generation = sha256Hex(text);
  if (json) {
    // No string value can hold an unescaped quote, so the first match is the key.
    static constexpr std::string_view kEmpty = R"("generation":"")";
    text.insert(text.find(kEmpty) + kEmpty.size() - 1, manifest.Generation);
    *json = std::move(text);
  }
  return manifest;
}

Result<std::string> generationHash(const model::Manifest& manifest) {
  return sha256Hex(generationText(manifest));
}

}  // namespace varnel::store
