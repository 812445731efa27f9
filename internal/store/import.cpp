#include <algorithm>

#include "internal/store/backend.hpp"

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

// The version of policy with the given semantic hash, the oldest first.
const model::PolicyVersion* duplicateIn(const model::Policy& policy, std::string_view semantic) {
  for (const model::PolicyVersion& v : model::items(policy.Versions)) {
    if (v.SemanticHash == semantic) return &v;
  }
  return nullptr;
}

// A version name unique in the policy whose artifact path no version uses,
// so no stored file is ever overwritten: a taken base name gets the
// nanosecond remainder as suffix, and should that be taken too, the following
// remainders in turn.
Result<std::string> freeVersionName(std::string_view name, const model::Policy& policy,
                                    const Time& now, std::string_view semantic_hash) {
  const auto& versions = model::items(policy.Versions);
  const std::string base = baseVersionName(now, semantic_hash);
  auto taken = [&](const std::string& version) {
    const std::string path = artifactPathFor(name, version);
    return std::any_of(versions.begin(), versions.end(), [&](const model::PolicyVersion& v) {
      return v.Version == version || v.ArtifactPath == path;
    });
  };
  if (!taken(base)) return base;
  const int start = static_cast<int>(now.nanos % kCollisionModulus);
  for (int k = 0; k < kCollisionModulus; ++k) {
    std::string version = fmt::format("{}-{}", base, (start + k) % kCollisionModulus);
    if (!taken(version)) return version;
  }
  return fail(errorf("policy {}: no free version name", quote(name)));
}

}  // namespace

Result<ImportResult> Store::ImportPolicy(std::string_view name, std::string_view note,
                                         const ImportSource& source, bool force, const Time& now) {
  if (auto st = ValidateName(name); !st) return fail(st.error());
  // A duplicate of a saved version is answered before anything is copied.
  if (!force) {
    if (const auto entry = snapshot()->policies->find(name)) {
      if (const auto* dup = duplicateIn(entry->record, source.semantic_sha256)) {
        return ImportResult{*dup, false};
      }
    }
  }

  // The upload (with the data directory: the policy's folder and a temporary
  // file in it) comes into being under the commit lock, so a deletion of the
  // policy either has ended before (this import starts the policy afresh) or
  // moves the temporary file aside with the folder (placing it then fails).
  // The copy itself runs without any lock.
  auto upload = [&]() -> Result<std::unique_ptr<detail::ArtifactUpload>> {
    std::lock_guard commit_lock(commit_mu_);
    return backend_->receive(name);
  }();
  if (!upload) return fail(upload.error());
  if (auto st = (*upload)->copy(source); !st) return fail(st.error());

  Change begun(*this);
  if (auto st = begun.begin(); !st) return fail(st.error());
  const std::string key(name);
  model::Policy policy{key, std::nullopt};
  {
    std::lock_guard lock(mu_);
    if (const auto entry = tables_->policies.read().find(name)) policy = entry->record;
  }
  if (!force) {
    if (const auto* dup = duplicateIn(policy, source.semantic_sha256)) {
      return ImportResult{*dup, false};
    }
  }
  auto version = freeVersionName(name, policy, now, source.semantic_sha256);
  if (!version) return fail(version.error());
  const std::string artifact_path = artifactPathFor(name, *version);

  model::PolicyVersion record{
      .Version = *version,
      .CreatedAt = now,
      .Note = std::string(trimSpace(note)),
      .ArtifactPath = artifact_path,
      .ArtifactHash = source.archive_sha256,
      .SemanticHash = source.semantic_sha256,
      .Size = source.size,
      .FileCount = source.file_count,
      .PolicyFiles = source.policy_file_count,
  };
  if (auto st = (*upload)->place(record); !st) return fail(st.error());
  if (!policy.Versions) policy.Versions.emplace();
  policy.Versions->push_back(record);
  auto entry = detail::makeEntry(key, std::move(policy), texts_);
  detail::EntryPtr<model::Policy> previous;
  // On a failed save the file goes and the policy is as before (a policy this
  // import entered leaves the catalog again).
  auto saved = commitChange([&] { previous = tables_->policies.write().put(std::move(entry)); },
                            [&] { tables_->policies.write().restore(key, std::move(previous)); },
                            [&] { (*upload)->undo(); });
  if (!saved) return fail(saved.error());
  return ImportResult{std::move(record), true};
}

}  // namespace varnel::store
