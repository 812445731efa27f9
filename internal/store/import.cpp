#include <unistd.h>

#include <algorithm>

#include "internal/store/store.hpp"

namespace varnel::store {
namespace {

constexpr int kCollisionModulus = 100000;

// "v20240501-100000-3fa91c07d2": UTC date and time of creation, then the start
// of the semantic hash.
std::string baseVersionName(const Time& created, std::string_view semantic_hash) {
  const CivilTime c = civil(created);
  const std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day,
                                        c.hour, c.minute, c.second);
  return fmt::format("v{}-{}", stamp, semantic_hash.substr(0, 10));
}

std::string artifactPathFor(std::string_view policy, std::string_view version) {
  return fmt::format("artifacts/{}/{}.zip", policy, version);
}

}  // namespace

Result<ImportResult> Store::ImportPolicy(std::string_view name, std::string_view note,
                                         const ImportSource& source, bool force, const Time& now) {
  if (auto st = ValidateName(name); !st) return fail(st.error());
  std::unique_lock lock(mu_);

  const std::string key(name);
  auto [it, inserted] = catalog_.Policies.try_emplace(key, model::Policy{key, std::nullopt});
  model::Policy& policy = it->second;
  // A policy entered by this import leaves the catalog again if the import fails.
  auto failImport = [&](Error err) -> Result<ImportResult> {
    if (inserted) catalog_.Policies.erase(it);
    return fail(std::move(err));
  };

  const auto& versions = model::items(policy.Versions);
  if (!force) {
    for (const model::PolicyVersion& v : versions) {
      if (v.SemanticHash == source.semantic_sha256) return ImportResult{v, false};
    }
  }

  // The name must be unique in the policy and its path unused by any version,
  // so no stored file is ever overwritten: a taken base name gets the
  // nanosecond remainder as suffix, and should that be taken too, the
  // following remainders in turn.
  const std::string base = baseVersionName(now, source.semantic_sha256);
  auto taken = [&](const std::string& version) {
    const std::string path = artifactPathFor(name, version);
    return std::any_of(versions.begin(), versions.end(), [&](const model::PolicyVersion& v) {
      return v.Version == version || v.ArtifactPath == path;
    });
  };
  std::string version = base;
  if (taken(version)) {
    const int start = static_cast<int>(now.nanos % kCollisionModulus);
    bool found = false;
    for (int k = 0; k < kCollisionModulus && !found; ++k) {
      version = fmt::format("{}-{}", base, (start + k) % kCollisionModulus);
      found = !taken(version);
    }
    if (!found) return failImport(errorf("policy {}: no free version name", quote(name)));
  }

  const std::string artifact_path = artifactPathFor(name, version);
  const std::string file = joinPath(root_, artifact_path);
  if (auto st = makeDirs(dirName(file), 0700); !st) return failImport(st.error());
  if (auto st = copyFileAtomic(source.path, file); !st) return failImport(st.error());

  model::PolicyVersion record{
      .Version = version,
      .CreatedAt = now,
      .Note = std::string(trimSpace(note)),
      .ArtifactPath = artifact_path,
      .ArtifactHash = source.archive_sha256,
      .SemanticHash = source.semantic_sha256,
      .Size = source.size,
      .FileCount = source.file_count,
      .PolicyFiles = source.policy_file_count,
  };
  const bool had_list = policy.Versions.has_value();
  if (!had_list) policy.Versions.emplace();
  policy.Versions->push_back(record);
  if (auto st = saveLocked(); !st) {
    ::unlink(file.c_str());
    policy.Versions->pop_back();
    if (!had_list) policy.Versions.reset();
    return failImport(st.error());
  }
  return ImportResult{std::move(record), true};
}

}  // namespace varnel::store
