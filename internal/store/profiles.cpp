#include <algorithm>
#include <set>

#include "internal/store/catalog.hpp"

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

// The error of the first entry that names a policy that is invalid, repeated,
// absent, or a version the policy lacks.
Status checkEntries(const detail::Table<model::Policy>& policies,
                    const std::vector<model::ProfilePolicy>& entries) {
  std::set<std::string_view> seen;
  for (const model::ProfilePolicy& e : entries) {
    if (auto st = ValidateName(e.Policy); !st) {
      return fail(wrapf(st.error(), "policy {}", quote(e.Policy)));
    }
    if (!seen.insert(e.Policy).second) {
      return fail(errorf("policy {} occurs more than once", quote(e.Policy)));
    }
    const auto policy = policies.find(e.Policy);
    if (!policy) return fail(wrapf(ErrNotFound, "policy {}", quote(e.Policy)));
    if (e.Version.empty() || e.Version == kLatest) continue;
    const auto& versions = model::items(policy->record.Versions);
    if (std::none_of(versions.begin(), versions.end(),
                     [&](const model::PolicyVersion& v) { return v.Version == e.Version; })) {
      return fail(wrapf(ErrNotFound, "policy {} version {}", quote(e.Policy), quote(e.Version)));
    }
  }
  return {};
}

// "latest" becomes the policy's last version, any other entry the version of
// its name.
Result<model::Manifest> resolve(const model::Profile& profile,
                                const detail::Table<model::Policy>& policies) {
  model::Manifest manifest;
  manifest.Profile = profile.Name;
  manifest.ProfileUpdated = profile.UpdatedAt;
  manifest.Policies.emplace();
  for (const model::ProfilePolicy& e : model::items(profile.Policies)) {
    const auto policy = policies.find(e.Policy);
    if (!policy || model::items(policy->record.Versions).empty()) {
      return fail(errorf("policy {} has no versions", quote(e.Policy)));
    }
    const auto& versions = *policy->record.Versions;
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
  return manifest;
}

// The manifest with its generation, its bytes and their signature.
PreparedManifest prepare(model::Manifest manifest, const ManifestSigner& sign) {
  std::string text = generationText(manifest);
  manifest.Generation = sha256Hex(text);
  // The body is the hashed text with the generation spliced in, not a second
  // encoding. No string value can hold an unescaped quote, so the first match
  // is the key.
  static constexpr std::string_view kEmpty = R"("generation":"")";
  text.insert(text.find(kEmpty) + kEmpty.size() - 1, manifest.Generation);
  std::string etag = "\"" + manifest.Generation + "\"";
  std::string signature = sign ? sign(text) : std::string();
  return PreparedManifest{std::move(manifest), std::move(text), std::move(etag),
                          std::move(signature)};
}

}  // namespace

detail::Manifests detail::prepareManifests(const Snapshot& snapshot, const ManifestSigner& sign) {
  Manifests out;
  snapshot.profiles->forEach([&](const EntryPtr<model::Profile>& entry) {
    auto manifest = resolve(entry->record, *snapshot.policies);
    if (manifest) {
      out.emplace(entry->key, prepare(std::move(*manifest), sign));
    } else {
      out.emplace(entry->key, fail(manifest.error()));
    }
  });
  return out;
}

Result<model::Profile> Store::SetProfile(std::string_view name,
                                         const std::vector<model::ProfilePolicy>& entries,
                                         const Time& now) {
  if (auto st = ValidateName(name); !st) return fail(st.error());
  if (entries.empty()) return fail(Error("profile requires at least one policy"));
  std::lock_guard commit_lock(commit_mu_);
  {
    std::lock_guard lock(mu_);
    if (auto st = checkEntries(tables_->policies.read(), entries); !st) return fail(st.error());
  }

  std::vector<model::ProfilePolicy> stored = entries;
  for (model::ProfilePolicy& e : stored) {
    if (e.Version.empty()) e.Version = kLatest;
  }
  model::Profile profile{std::string(name), std::move(stored), now};
  auto entry = detail::makeEntry(profile.Name, profile);
  detail::EntryPtr<model::Profile> previous;
  // A profile whose save failed is never served: the previous one comes back.
  auto saved =
      commitChange([&] { previous = tables_->profiles.write().put(std::move(entry)); },
                   [&] { tables_->profiles.write().restore(profile.Name, std::move(previous)); });
  if (!saved) return fail(saved.error());
  return profile;
}

Result<std::string> generationHash(const model::Manifest& manifest) {
  return sha256Hex(generationText(manifest));
}

}  // namespace varnel::store
