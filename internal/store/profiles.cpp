#include <algorithm>
#include <set>

#include "internal/store/backend.hpp"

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

// The manifest of a profile as of updated_at with these entries: "latest"
// becomes the policy's last version, any other entry the version of its name.
Result<model::Manifest> resolve(const std::string& profile, const Time& updated_at,
                                const std::vector<model::ProfilePolicy>& entries,
                                const detail::Table<model::Policy>& policies) {
  model::Manifest manifest;
  manifest.Profile = profile;
  manifest.ProfileUpdated = updated_at;
  manifest.Policies.emplace();
  for (const model::ProfilePolicy& e : entries) {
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

// The manifest with its generation, its bytes, their signature and, with a
// sealer, its serial and seal; a previous manifest with the same bytes is
// taken over.
Result<PreparedManifest> prepare(model::Manifest manifest, std::string_view kind,
                                 detail::Signing& signing, const PreparedManifest* previous) {
  std::string text = generationText(manifest);
  manifest.Generation = sha256Hex(text);
  // The body is the hashed text with the generation spliced in, not a second
  // encoding. No string value can hold an unescaped quote, so the first match
  // is the key.
  static constexpr std::string_view kEmpty = R"("generation":"")";
  text.insert(text.find(kEmpty) + kEmpty.size() - 1, manifest.Generation);
  if (previous != nullptr && previous->json == text) return *previous;
  PreparedManifest out{.manifest = std::move(manifest), .json = std::move(text)};
  out.etag = "\"" + out.manifest.Generation + "\"";
  if (signing.sign) out.signature = signing.sign(out.json);
  if (signing.seal) {
    out.serial = signing.serials->next(out.manifest.Profile, kind, out.json);
    auto sealed = signing.seal(out.manifest.Profile, out.serial, out.json);
    if (!sealed) return fail(sealed.error());
    out.sealed = std::move(*sealed);
  }
  return out;
}

// The resolved manifest prepared for sending, or why it cannot be resolved;
// previous as prepare takes it, when it was prepared.
Result<PreparedManifest> prepareResolved(Result<model::Manifest> manifest, std::string_view kind,
                                         detail::Signing& signing,
                                         const Result<PreparedManifest>* previous,
                                         bool per_client) {
  if (!manifest) return fail(manifest.error());
  const PreparedManifest* before = previous != nullptr && *previous ? &**previous : nullptr;
  auto prepared = prepare(std::move(*manifest), kind, signing, before);
  if (prepared) prepared->per_client = per_client;
  return prepared;
}

}  // namespace

std::int64_t detail::SerialAllocator::next(const std::string& profile, std::string_view kind,
                                           std::string_view json) {
  std::pair<std::string, std::string> key(profile, kind);
  std::string json_sha256 = sha256Hex(json);
  if (reuse_) {
    const auto it = issued_.find(key);
    if (it != issued_.end() && it->second.json_sha256 == json_sha256 &&
        it->second.serial >= floor_) {
      return it->second.serial;
    }
  }
  const std::int64_t now_us = Time::Now().unixNano() / 1000;
  std::int64_t& highest = highest_[profile];
  highest = std::max({now_us, highest + 1, floor_});
  issued_[key] = Issued{std::move(json_sha256), highest};
  fresh_.insert(std::move(key));
  return highest;
}

void detail::SerialAllocator::reload(SerialMap highest, IssuedMap issued) {
  highest_ = std::move(highest);
  issued_ = std::move(issued);
  fresh_.clear();
}

Status detail::saveSerials(Signing& signing) {
  if (!signing.serials || !signing.serials->unsaved()) return {};
  if (auto st = signing.serials_file->save(signing.serials->highest()); !st) return st;
  signing.serials->saved();
  return {};
}

detail::Manifests detail::prepareManifests(const Snapshot& snapshot, Signing& signing,
                                           const Manifests* previous) {
  Manifests out;
  snapshot.profiles->forEach([&](const EntryPtr<model::Profile>& entry) {
    const model::Profile& profile = entry->record;
    const model::Rollout* rollout = profile.Rollout ? &*profile.Rollout : nullptr;
    const std::optional<Time> rollout_updated =
        rollout ? std::optional(rollout->UpdatedAt) : std::nullopt;
    // What agents got before is taken over only while the rollout stands as it
    // was: its start, step, halt and finish re-issue both manifests with fresh
    // serials, so that an agent moved between them accepts the one it gets.
    const ProfileManifests* before = nullptr;
    if (previous != nullptr) {
      const auto it = previous->find(entry->key);
      if (it != previous->end() && it->second.rollout_updated == rollout_updated) {
        before = &it->second;
      }
    }
    ProfileManifests manifests{
        .candidate = prepareResolved(resolve(profile.Name, profile.UpdatedAt,
                                             model::items(profile.Policies), *snapshot.policies),
                                     kCandidate, signing, before ? &before->candidate : nullptr,
                                     rollout != nullptr),
        .rollout_updated = rollout_updated,
    };
    // The stable manifest is made as it was when the rollout started: the
    // same versions and the same profile time give the same bytes and the
    // same generation.
    if (rollout) {
      manifests.stable = prepareResolved(
          resolve(profile.Name, rollout->StableUpdatedAt, model::items(rollout->StablePolicies),
                  *snapshot.policies),
          kStable, signing, before && before->stable ? &*before->stable : nullptr, true);
      manifests.percent = rollout->Percent;
    }
    out.emplace(entry->key, std::move(manifests));
  });
  return out;
}

const Result<PreparedManifest>& detail::ProfileManifests::pick(std::string_view profile,
                                                               std::string_view client) const {
  if (!stable) return candidate;
  return !client.empty() && RolloutBucket(profile, client) < percent ? candidate : *stable;
}

Result<model::Profile> Store::SetProfile(std::string_view name,
                                         const std::vector<model::ProfilePolicy>& entries,
                                         const Time& now) {
  if (auto st = ValidateName(name); !st) return fail(st.error());
  if (entries.empty()) return fail(Error("profile requires at least one policy"));
  Change begun(*this);
  if (auto st = begun.begin(); !st) return fail(st.error());
  {
    std::lock_guard lock(mu_);
    if (auto st = checkEntries(tables_->policies.read(), entries); !st) return fail(st.error());
  }

  std::vector<model::ProfilePolicy> stored = entries;
  for (model::ProfilePolicy& e : stored) {
    if (e.Version.empty()) e.Version = kLatest;
  }
  model::Profile profile{std::string(name), std::move(stored), now, std::nullopt};
  detail::EntryPtr<model::Profile> previous;
  // A profile whose save failed is never served: the previous one comes back.
  auto saved = commitChange(
      [&] {
        // A running rollout stays: the change becomes its new candidate.
        if (const auto current = tables_->profiles.read().find(name)) {
          profile.Rollout = current->record.Rollout;
        }
        previous = tables_->profiles.write().put(detail::makeEntry(profile.Name, profile, texts_));
      },
      [&] { tables_->profiles.write().restore(profile.Name, std::move(previous)); });
  if (!saved) return fail(saved.error());
  return profile;
}

Result<std::string> generationHash(const model::Manifest& manifest) {
  return sha256Hex(generationText(manifest));
}

}  // namespace varnel::store
