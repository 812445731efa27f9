// Inside the store: where its commits go. The store keeps the rules, the
// tables, the snapshots and the manifests; a Backend keeps the catalog
// durable and the artifacts' bytes. Two implementations: the data directory
// (catalog.json, manifest-serials.json, artifacts/<policy>/<version>.zip) and
// PostgreSQL (several nodes on one database).
//
// How a change runs: the store takes its commit lock and calls begin(), which
// (with a shared database) locks the catalog for this change and hands back
// what other nodes committed since; the store's checks run on that; the store
// changes its tables and calls commit() with what changed, or rollback() when
// the change is refused. A commit of client reports alone begins nothing.
// Every call but openArtifact, ready and the uploads' copy is made under the
// store's commit lock.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/store/catalog.hpp"

namespace varnel::store::detail {

// What begin() read because it may differ from what the store holds.
struct Fresh {
  // The catalog as committed, when another node changed it since this node
  // loaded it last; null: what the store holds is current.
  std::shared_ptr<Table<model::Policy>> policies;
  std::shared_ptr<Table<model::Profile>> profiles;
  // The manifest serials as the backend keeps them, when it keeps them
  // beside the catalog (the data directory's live in the serial store).
  std::optional<SerialMap> serials;
  std::optional<IssuedMap> issued;

  bool catalog() const { return policies || profiles; }
};

// What one commit writes.
struct Delta {
  const Snapshot& before;                // the snapshot published last
  const Snapshot& next;                  // the one this commit publishes
  bool began = false;                    // a change was begun (with the catalog locked)
  bool tables = true;                    // the tables are to be written; false: the serials alone
  std::span<const std::string> reports;  // ids of the reports carried (may repeat)
  std::span<const std::string> deleted_reports;  // ids whose reports are gone
  Signing& signing;                              // the serials issued since the last commit
};

// A new artifact on its way into the store.
class ArtifactUpload {
 public:
  virtual ~ArtifactUpload() = default;
  // Copies the source's bytes; runs without the commit lock.
  virtual Status copy(const ImportSource& source) = 0;
  // Puts the artifact where the version's record will name it; under the
  // commit lock, in the change begun.
  virtual Status place(const model::PolicyVersion& version) = 0;
  // Takes back what place did, after a failed commit.
  virtual void undo() {}
};

// Artifacts on their way out: kept until the commit that forgets them.
class ArtifactRemoval {
 public:
  virtual ~ArtifactRemoval() = default;
  // The commit failed: the artifacts stay.
  virtual void undo() {}
  // The commit succeeded: the artifacts go.
  virtual void done() {}
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Reads the catalog into the empty tables, and repairs what a crash left.
  virtual Status load(Tables& tables) = 0;
  // Whether entries keep their text for catalog.json.
  virtual bool keepsText() const = 0;

  // A change begins; see the top of this file.
  virtual Result<Fresh> begin() = 0;
  // Writes the delta; ends the change begun, if any, either way.
  virtual Status commit(const Delta& delta) = 0;
  // Ends the change begun without writing anything.
  virtual void rollback() = 0;

  // Made under the commit lock, before the copy.
  virtual Result<std::unique_ptr<ArtifactUpload>> receive(std::string_view policy) = 0;
  // The artifacts of the policy's versions (one version's, when given) are
  // made ready to go.
  virtual Result<std::unique_ptr<ArtifactRemoval>> remove(std::string_view policy,
                                                          const model::PolicyVersion* version) = 0;
  // The version's artifact, opened for sending.
  virtual Result<SendableFile> openArtifact(const model::PolicyVersion& version) = 0;

  // Where the serials are kept when a signer gets none of its own.
  virtual std::unique_ptr<SerialStore> serialStore() = 0;
  // Whether the backend can take changes now.
  virtual Status ready() { return {}; }

  // With a database that other nodes change too: calls changed(true) when
  // the catalog may have changed, changed(false) when client reports may
  // have, from a thread of its own, until unwatch().
  virtual void watch(std::function<void(bool catalog)> changed) { (void)changed; }
  virtual void unwatch() {}
  // The client reports committed since the last call (or the load), by id:
  // the record, or nullopt for a deleted one. Under the commit lock.
  using ReportChanges = std::vector<std::pair<std::string, std::optional<model::ClientReport>>>;
  virtual Result<ReportChanges> newReports() { return ReportChanges{}; }
};

std::unique_ptr<Backend> dataDirBackend(FileSystem& fs, std::string root,
                                        std::function<void(std::string_view)> log);
// PostgreSQL at conninfo, with the node's artifact cache in dir (created
// when missing) bounded to cache_bytes; the schema is made or upgraded.
Result<std::unique_ptr<Backend>> pgBackend(FileSystem& fs, const std::string& dir,
                                           const std::string& conninfo, std::int64_t cache_bytes);
// See store.hpp's ImportDataDir and ExportDataDir.
Status importDataDir(FileSystem& fs, const std::string& dir, const std::string& conninfo);
Status exportDataDir(FileSystem& fs, const std::string& conninfo, const std::string& dir);

}  // namespace varnel::store::detail
