// Package store: the server's persistent catalog of policies, versions,
// profiles and client reports, mirrored into one catalog.json file in the data
// directory, with each uploaded backup kept as artifacts/<policy>/<version>.zip.
//
// Ownership: the server's entry owns the Store for the life of the process;
// request handlers share it. The in-memory catalog is authoritative: the file
// is read only by Open and rewritten whole after every change.
//
// Thread-safety: every method may be called concurrently. Each operation
// checks its arguments, then takes the reader/writer lock once: listings,
// lookups and manifest resolution share it; every changing operation holds it
// exclusively for its whole duration, file copies and the catalog save
// included. Reads return copies, so callers never hold references into the
// catalog.
//
// Durability: the catalog is written to catalog.json.tmp, flushed, renamed over
// catalog.json and the folder is flushed; a copied backup is flushed before its
// rename and its folder after it. A reader of the files sees the old or the
// new state, and a power loss cannot leave a truncated catalog behind.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/model/model.hpp"

namespace varnel::store {

extern const Error ErrNotFound;  // "not found"
extern const Error ErrConflict;  // "conflict"
// Returned only by reads called with Lock::TryOnly while a writer holds the lock.
extern const Error ErrBusy;  // "store busy"

using model::kNamePattern;

// Fails with "name must match <pattern>" unless model::ValidName(name).
Status ValidateName(std::string_view name);

// Copies src to dst through dst.tmp, flushed before the rename; dst is
// untouched on failure and the temporary file removed.
Status copyFileAtomic(const std::string& src, const std::string& dst);

// SHA-256 (hex) of the manifest's compact JSON with an empty generation.
Result<std::string> generationHash(const model::Manifest& manifest);

// How a read waits for the lock: Wait blocks; TryOnly fails with ErrBusy at
// once when a writer holds it (so an I/O thread can hand the call to a worker).
enum class Lock { Wait, TryOnly };

// What InspectZip found in an uploaded backup.
struct ImportSource {
  std::string path;  // the inspected ZIP; copied, never moved or removed
  std::string archive_sha256;
  std::string semantic_sha256;  // at least 10 characters
  std::int64_t size = 0;
  std::int64_t file_count = 0;
  std::int64_t policy_file_count = 0;
};

struct ImportResult {
  model::PolicyVersion version;  // the new version, or the existing duplicate
  bool created = false;
};

struct ArtifactFile {
  std::string path;  // root joined with the version's artifact path
  model::PolicyVersion version;
};

class Store {
 public:
  // Creates dir/artifacts when missing and reads dir/catalog.json (writing an
  // empty catalog when there is none).
  static Result<std::unique_ptr<Store>> Open(const std::string& dir);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& root() const { return root_; }

  // Sorted by name (bytes); never null lists.
  Result<std::vector<model::Policy>> ListPolicies(Lock lock = Lock::Wait) const;
  Result<model::Policy> GetPolicy(std::string_view name, Lock lock = Lock::Wait) const;
  Result<std::vector<model::Profile>> ListProfiles(Lock lock = Lock::Wait) const;
  // Newest reported_at first.
  Result<std::vector<model::ClientReport>> ListClientReports(Lock lock = Lock::Wait) const;
  // The exact version name ("latest" is not resolved here).
  Result<ArtifactFile> Artifact(std::string_view policy, std::string_view version,
                                Lock lock = Lock::Wait) const;
  // With json set, it also receives the manifest's compact JSON, generation
  // included: the same bytes as model::toJSON of the result, spliced from the
  // text the generation was computed over instead of encoded again.
  Result<model::Manifest> ResolveManifest(std::string_view profile, Lock lock = Lock::Wait,
                                          std::string* json = nullptr) const;

  Result<ImportResult> ImportPolicy(std::string_view name, std::string_view note,
                                    const ImportSource& source, bool force, const Time& now);
  Result<model::Profile> SetProfile(std::string_view name,
                                    const std::vector<model::ProfilePolicy>& entries,
                                    const Time& now);
  Status PutClientReport(const model::ClientReport& report);
  Status DeletePolicy(std::string_view name);
  Status DeletePolicyVersion(std::string_view name, std::string_view version);
  Status DeleteProfile(std::string_view name);
  Status DeleteClientReport(std::string_view id);

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}

  // Writes the whole catalog; the caller holds mu_ exclusively.
  Status saveLocked();
  // Takes mu_ shared, or reports ErrBusy for Lock::TryOnly under contention.
  Result<std::shared_lock<std::shared_mutex>> readLock(Lock lock) const;
  // Moves path aside to path.delete-<ns>; returns the new name, "" when path
  // did not exist.
  Result<std::string> moveAside(const std::string& path);

  mutable std::shared_mutex mu_;
  const std::string root_;
  model::Catalog catalog_;
};

}  // namespace varnel::store
