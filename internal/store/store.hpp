// Package store: the server's persistent catalog of policies, versions,
// profiles and client reports, mirrored into one catalog.json file in the data
// directory, with each uploaded backup kept as artifacts/<policy>/<version>.zip.
// Or, opened with a PostgreSQL URL, kept in that database, which several nodes
// share: every change locks the catalog in the database and runs its checks on
// the catalog as the last change of any node left it; each node takes up the
// others' commits within a second (LISTEN/NOTIFY, and a full check every 30 s)
// and keeps the artifacts it served in a local cache. What follows of files
// and saves describes the data directory; with PostgreSQL a "save" is a
// transaction and durability is the database's.
//
// Ownership: the server's entry owns the Store for the life of the process;
// request handlers share it. The in-memory catalog is authoritative: the file
// is read only by Open and rewritten whole by every save.
//
// Thread-safety: every method may be called concurrently.
// - Readers never wait for writers (they share a lock held only to copy one
//   pointer). Listings, lookups, artifact lookups and manifests read the
//   snapshot published last: the catalog as a save wrote it, never changed
//   afterwards (records are shared between snapshots, not copied). A snapshot is published only
//   once its save succeeded and before the changes it holds are answered, so a read that starts
//   after an answer sees that change and a change that was refused is never served. Every profile's
//   manifest (two while it has a rollout) is resolved, encoded and signed once per snapshot whose
//   policies or profiles changed; one whose bytes and rollout stayed the same keeps its serial
//   and signatures. Reads hand out copies.
// - Client reports commit in groups. PutClientReport enters the report into
//   the in-memory catalog under a short lock and returns; the store's save
//   thread writes every report that arrived meanwhile with one save and then
//   completes each of them with that save's outcome. That thread saves at
//   most half of the time (after a save of d it waits d), so a storm of
//   reports costs a few saves a second, not one per report. A report whose
//   save failed stays in memory and goes out with the next save.
// - Every other change holds the commit lock (one writer of catalog.json at a
//   time) from its checks to the end of its save, which also carries the
//   reports waiting at that moment; on a failed save it is undone before any
//   other save starts. The catalog lock proper is held only for steps in
//   memory: no file is written under it. An import copies the upload into the
//   policy's folder before it takes the commit lock.
// - A save writes each record's text, kept beside the record since it last
//   changed, so its cost is writing the file, not encoding the catalog.
//
// Durability: the catalog is written to catalog.json.tmp, flushed, renamed over
// catalog.json and the folder is flushed; a copied backup is flushed before its
// rename and its folder after it; a folder the store creates is flushed into
// its parent; a deletion's move aside is flushed before the catalog is saved.
// A reader of the files sees the old or the new state, and a power loss
// cannot leave a truncated catalog behind. A save whose last step alone, the
// folder's flush after the rename, fails counts as done: the new catalog is
// in place, and undoing the change would serve what the file does not hold.
//
// Recovery: a crash can leave moved-aside files of unfinished deletions,
// temporary files and backups that no version names. Open repairs all of it
// before it returns (see Open); it never rewrites catalog.json.
//
// File system: every file call of the store goes through a FileSystem (the
// real one unless Open is given another), so tests can fail any single call
// or lose what was not flushed.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/base/metrics.hpp"
#include "internal/model/model.hpp"

namespace varnel::store {

namespace detail {
struct Tables;
struct Snapshot;
struct Signing;
struct ProfileManifests;
struct Fresh;
class Backend;
// Each profile's manifests as resolved from one snapshot.
using Manifests = std::map<std::string, ProfileManifests, std::less<>>;
}  // namespace detail

// ---------------------------------------------------------------------------
// File system: the calls the store makes. Files are created with mode 0600
// and folders with 0700 (reduced by the umask). Failures read
// "<call> <path>: <reason>" and wrap base's ErrNotExist when the path does not
// exist. A FileSystem is thread-safe; the files it opens are used by one
// thread at a time and closed, errors ignored, when destroyed. Entries and
// kinds are base's DirEntry and FileKind.

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes the pieces one after another, all of each.
  virtual Status write(std::span<const std::string_view> pieces) = 0;
  Status write(std::string_view text) { return write(std::span(&text, 1)); }
  // Flushes what was written to stable storage.
  virtual Status sync() = 0;
  virtual Status close() = 0;
};

// A file opened for sending as it is (the server's file bodies take a
// descriptor), with what a conditional request compares.
struct SendableFile {
  UniqueFd fd;
  std::int64_t size = 0;
  Time modified;
};

// What stands at a path itself, as the stale-upload sweep judges it.
struct FileStatus {
  FileKind kind = FileKind::kOther;  // a symbolic link is kOther
  bool owned = false;                // by the running user
  Time changed;                      // the later of the modification and status change times
};

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

class FileSystem {
 public:
  enum class Create {
    kTruncate,   // creates the file or empties it
    kExclusive,  // fails when the path exists
  };

  // The system's file system.
  static FileSystem& Posix();

  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<WritableFile>> create(const std::string& path, Create how) = 0;
  virtual Result<std::unique_ptr<ReadableFile>> open(const std::string& path) = 0;
  // Opens path for sending, with its size and modification time.
  virtual Result<SendableFile> openToSend(const std::string& path) = 0;
  // Replaces what stands at to (a file, or an empty folder when from is one).
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty folder.
  virtual Status remove(const std::string& path) = 0;
  // The folder's entries without "." and "..", sorted by name (bytes); a
  // symbolic link is kOther.
  virtual Result<std::vector<DirEntry>> list(const std::string& dir) = 0;
  // What stands at path, following symbolic links.
  virtual Result<FileKind> kind(const std::string& path) = 0;
  // What stands at path, not following a symbolic link.
  virtual Result<FileStatus> status(const std::string& path) = 0;
  // Creates one folder in an existing parent.
  virtual Status makeDir(const std::string& path) = 0;
  // Flushes the folder's entries (creations, renames, removals) to stable
  // storage.
  virtual Status syncDir(const std::string& path) = 0;
};

// How Open works; the defaults serve the server.
struct OpenOptions {
  // The file system to use; it must outlive the store. Null: Posix().
  FileSystem* fs = nullptr;
  // Gets each line the recovery and the rollouts log. Empty: base's default
  // logger.
  std::function<void(std::string_view line)> log;
  // Empty: the data directory store. A "postgres://" or "postgresql://" URL
  // (a libpq connection string): the catalog lives in that database, shared
  // with other nodes, and dir holds only this node's artifact-cache/.
  std::string store_url;
  // The bound of the artifact cache (PostgreSQL only), in bytes.
  std::int64_t artifact_cache_size = std::int64_t{1} << 30;
};

// ---------------------------------------------------------------------------
// The store

extern const Error ErrNotFound;  // "not found"
extern const Error ErrConflict;  // "conflict"

using model::kNamePattern;

// Fails with "name must match <pattern>" unless model::ValidName(name).
Status ValidateName(std::string_view name);

// SHA-256 (hex) of the manifest's compact JSON with an empty generation.
Result<std::string> generationHash(const model::Manifest& manifest);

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
  SendableFile file;  // root joined with the version's artifact path, open
  model::PolicyVersion version;
};

// A profile's manifest ready to send.
struct PreparedManifest {
  model::Manifest manifest;
  std::string json;         // model::toJSON(manifest), generation included, no newline
  std::string etag;         // the generation between double quotes
  std::string signature;    // the signer's text for json; "" without a signer
  std::int64_t serial = 0;  // the manifest's serial; 0 without a sealer
  std::string sealed;       // the sealer's text for the serial and json; "" without
  bool per_client = false;  // a rollout runs: which manifest is sent depends on the client
};

// What the published catalog holds, counted without copying its records.
struct CatalogFigures {
  std::int64_t policies = 0;
  std::int64_t versions = 0;
  std::int64_t profiles = 0;
  std::int64_t bytes = 0;                  // the artifacts' sizes added up
  std::vector<std::string> profile_names;  // sorted
};

// The saves of catalog.json since Open.
struct SaveFigures {
  static const std::array<double, 13> kSecondsBounds;
  static const std::array<double, 14> kReportsBounds;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  metrics::Histogram seconds{kSecondsBounds};  // each save's whole time
  metrics::Histogram reports{kReportsBounds};  // client reports carried per save
};

// ---------------------------------------------------------------------------
// Rollouts: while a profile has one, agents whose bucket lies below its
// percent get the live resolution (the candidate), the others the manifest
// they got when it started (the stable one). Both are prepared and signed
// with every change of the rollout.

// The first 8 hexadecimal digits of SHA-256(profile + "\n" + client) as a
// number, modulo 100.
int RolloutBucket(std::string_view profile, std::string_view client);

// What a change leaves out stays, or takes its default when the rollout
// starts (percent 0, max_failures 5).
using model::RolloutChange;
// "percent must be between 0 and 100", "max_failures must be at least 1".
Status ValidateRolloutChange(const RolloutChange& change);

// The last reports of a profile's clients: on the candidate's generation
// (succeeded or failed) and on the stable one.
struct RolloutCounts {
  std::int64_t candidate_success = 0;
  std::int64_t candidate_failed = 0;
  std::int64_t stable = 0;
};

struct RolloutStatus {
  model::Rollout rollout;
  std::string candidate_generation;  // "" when the live resolution fails
  RolloutCounts counts;
};

template <class V>
void describe(V& v, RolloutCounts& c) {
  v("candidate_success", c.candidate_success);
  v("candidate_failed", c.candidate_failed);
  v("stable", c.stable);
}
template <class V>
void describe(V& v, RolloutStatus& s) {
  model::describe(v, s.rollout);
  v("candidate_generation", s.candidate_generation);
  v("counts", s.counts);
}

// Turns a manifest's exact bytes into the text that signs them.
using ManifestSigner = std::function<std::string(std::string_view json)>;
// Signs a manifest's bytes together with its profile name and serial; the
// text of X-Varnel-Manifest-Signature.
using ManifestSealer = std::function<Result<std::string>(
    std::string_view profile, std::int64_t serial, std::string_view json)>;

using SerialMap = std::map<std::string, std::int64_t, std::less<>>;

// Where the highest manifest serial issued per profile name is kept, so that
// serials keep rising across restarts, restored catalogs and re-created
// profiles. Names of deleted profiles stay.
class SerialStore {
 public:
  virtual ~SerialStore() = default;
  // What was kept; empty when nothing was.
  virtual Result<SerialMap> load() = 0;
  // Replaces what is kept; durable once it returns.
  virtual Status save(const SerialMap& highest) = 0;
};

// How prepared manifests are signed.
struct ManifestSigning {
  ManifestSigner sign;  // the text of X-Varnel-Signature
  // When set, every prepared manifest gets a fresh serial from serials and
  // seal's text; the serials are saved before the manifests are served.
  ManifestSealer seal;
  std::unique_ptr<SerialStore> serials;
  std::int64_t serial_min = 0;  // no serial lies below this
};

// Copies the data directory dir (catalog.json; every version's artifact,
// its size and SHA-256 checked; manifest-serials.json; the lines of
// audit/*.jsonl) into the PostgreSQL database at store_url, which must hold
// none of these yet, in one transaction; the schema is made first. dir is
// only read.
Status ImportDataDir(const std::string& dir, const std::string& store_url);
// Writes what the PostgreSQL database at store_url holds as a data directory
// that the default store opens: catalog.json, the artifacts (checked),
// manifest-serials.json and audit/. dir must hold no catalog.json yet.
Status ExportDataDir(const std::string& store_url, const std::string& dir);

class Store {
 public:
  // Creates dir/artifacts when missing and reads dir/catalog.json (writing an
  // empty catalog when there is none), then repairs what a crash left in the
  // data directory, logging one line that begins "recovery: " per action:
  // - catalog.json.tmp and every *.zip.tmp below artifacts are removed;
  // - a path moved aside by a deletion (<path>.delete-<n>) is renamed back
  //   when the catalog still names the version (or, for a folder, a version
  //   inside it) and nothing stands at <path>; otherwise it is removed;
  // - a ZIP below artifacts that no version names is moved to
  //   dir/orphans/<its path below artifacts>, never removed (a name that is
  //   taken there gets "-2", "-3", ... before ".zip").
  // When the catalog names no version at all (a new, empty or lost
  // catalog), nothing below artifacts is moved or removed but the *.zip.tmp
  // files, and one line tells how many leftovers stay. A failed repair fails
  // Open with "recover data directory: <error>". Then starts the save thread.
  // With options.store_url instead: connects, makes or upgrades the schema,
  // reads the catalog and every client report from the database, opens the
  // artifact cache in dir (nothing else of dir is read or repaired), starts
  // the save thread and the listener that takes up other nodes' commits.
  // Fails with "store must be empty or a postgres:// URL" for another URL,
  // with errors wrapping pg's ErrUnavailable when the database does not
  // answer, and with the migrations' refusal of a newer schema.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir,
                                             const OpenOptions& options = {});
  // Saves the reports still waiting and stops the save thread.
  ~Store();

  // Whether changes can be taken now: with PostgreSQL, whether the database
  // answers (its error wraps pg's ErrUnavailable when it does not); always
  // with the data directory.
  Status Ready() const;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& root() const { return root_; }

  // Every prepared manifest carries sign(json) from now on, those of the
  // current snapshot included.
  void SignManifestsWith(ManifestSigner sign);
  // The same with signing's serials and seal as well; every manifest gets a
  // fresh serial. Fails, changing nothing, when the serials cannot be loaded
  // or saved. A manifest that cannot be sealed is served as an error.
  Status SignManifestsWith(ManifestSigning signing);
  // The data directory's manifest-serials.json, written like catalog.json;
  // with PostgreSQL the database's table manifest_serials (where every change
  // reads and writes the serials in its own transaction, whatever store the
  // signing names).
  std::unique_ptr<SerialStore> SerialFile() const;

  // Sorted by name (bytes); never null lists.
  Result<std::vector<model::Policy>> ListPolicies() const;
  Result<model::Policy> GetPolicy(std::string_view name) const;
  Result<std::vector<model::Profile>> ListProfiles() const;
  // Newest reported_at first.
  Result<std::vector<model::ClientReport>> ListClientReports() const;
  // The figures of the published snapshot; each_client sees every client
  // report of that same snapshot, by id, and must not call into the store.
  CatalogFigures Figures(const std::function<void(const model::ClientReport&)>& each_client) const;
  SaveFigures Saves() const;
  // The exact version's artifact, opened through the file system ("latest" is
  // not resolved here).
  Result<ArtifactFile> OpenArtifact(std::string_view policy, std::string_view version) const;
  Result<model::Manifest> ResolveManifest(std::string_view profile) const;
  // The manifest as prepared for sending to the named client; the pointer
  // keeps it alive. While the profile has a rollout, a client whose bucket
  // lies below its percent gets the candidate, any other (an empty id too)
  // the stable manifest.
  Result<std::shared_ptr<const PreparedManifest>> PreparedManifestOf(
      std::string_view profile, std::string_view client = {}) const;
  // ErrNotFound when the profile has no rollout.
  Result<RolloutStatus> GetRollout(std::string_view profile) const;

  Result<ImportResult> ImportPolicy(std::string_view name, std::string_view note,
                                    const ImportSource& source, bool force, const Time& now);
  Result<model::Profile> SetProfile(std::string_view name,
                                    const std::vector<model::ProfilePolicy>& entries,
                                    const Time& now);
  // Enters the report and returns; done runs once, when a save that holds
  // the report has ended: with nothing once catalog.json holds it, else with
  // the save's error. done runs on the thread that saved (argument errors: at
  // once, on the caller's) and must not call into the store.
  void PutClientReport(const model::ClientReport& report, std::function<void(Status)> done);
  // The same, waiting for the outcome.
  Status PutClientReport(const model::ClientReport& report);
  Status DeletePolicy(std::string_view name);
  Status DeletePolicyVersion(std::string_view name, std::string_view version);
  Status DeleteProfile(std::string_view name);
  Status DeleteClientReport(std::string_view id);
  // Starts the profile's rollout with what agents get now as its stable
  // manifest, or changes the running one (which also clears a halt and
  // starts a fresh count of failures). Errors: the change's, ErrNotFound for
  // an absent profile, the live resolution's, a save error.
  Result<RolloutStatus> SetRollout(std::string_view profile, const RolloutChange& change,
                                   const Time& now);
  // Removes the rollout: every agent gets the live resolution again.
  // ErrNotFound when the profile or its rollout does not exist.
  Result<model::Profile> EndRollout(std::string_view profile);
  // Called with the profile and the reason after a rollout halted itself,
  // outside the store's locks, on the thread that entered the failing report.
  // Set it before the store is shared, or to nothing once its target is gone.
  void OnRolloutHalt(std::function<void(std::string_view profile, std::string_view reason)> f) {
    on_halt_ = std::move(f);
  }

 private:
  struct WaitingReport {
    std::string client_id;
    std::function<void(Status)> done;
  };

  // A change other than reports: holds the commit lock from its checks to its
  // commit, and begins the change in the backend; one that was begun and not
  // committed is rolled back when it goes.
  class Change {
   public:
    explicit Change(Store& s);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    // Begins the change; what other nodes committed is taken up first.
    Status begin();
    // What the backend read when the change began.
    const detail::Fresh& fresh() const { return *fresh_; }

   private:
    Store& s_;
    std::lock_guard<std::mutex> lock_;
    std::unique_ptr<detail::Fresh> fresh_;
  };

  Store(std::string root, std::unique_ptr<detail::Backend> backend,
        std::function<void(std::string_view)> log);

  // The snapshot published last.
  std::shared_ptr<const detail::Snapshot> snapshot() const;
  // Makes next the snapshot readers get.
  void publish(std::shared_ptr<const detail::Snapshot> next);
  // Shares the current tables; the caller holds mu_.
  std::shared_ptr<detail::Snapshot> takeSnapshot();
  // Begins a change in the backend and takes up what it read: the serials,
  // and a catalog that other nodes changed, whose manifests are prepared
  // (with the serials issued for them) and published before the change's
  // checks run. The caller holds commit_mu_.
  Result<detail::Fresh> beginChange();
  // Saves the in-memory catalog with every waiting report (and the deletion
  // of the deleted reports) and publishes it; on failure runs undo first, so
  // no later save carries the refused change. Completes the reports either
  // way. The caller holds commit_mu_.
  Status commit(const std::function<void()>& undo = {},
                std::span<const std::string> deleted_reports = {});
  void countSave(bool ok, std::chrono::steady_clock::duration took, std::size_t reports);
  // Applies change to the tables under mu_ and commits; when the save fails,
  // undo_tables puts them back under mu_, then undo_outside (if any) reverts
  // what the operation did to the artifacts. The caller holds commit_mu_.
  Status commitChange(const std::function<void()>& change, const std::function<void()>& undo_tables,
                      const std::function<void()>& undo_outside = {});
  // Takes up what other nodes committed: the catalog (locked, as a change
  // that writes only the serials it had to issue) or the client reports,
  // whose failures count towards a rollout's halt as this node's do.
  void refresh(bool catalog);
  // Halts the rollouts that other nodes' failed reports, taken up by a
  // refresh, brought to their limit; the profiles and reasons halted. begun
  // holds the commit lock and has not begun the change yet.
  std::vector<std::pair<std::string, std::string>> haltOnOthersFailures(
      Change& begun, const std::vector<model::ClientReport>& failures);
  // The save thread: commits whenever reports are waiting.
  void saveWaitingReports();
  // Halts the rollout of the report's profile once enough clients failed on
  // its candidate; returns the reason, "" when nothing changed. The caller
  // holds mu_ and has entered the report.
  std::string haltOnFailures(const model::ClientReport& report);
  // Logs a halt and tells on_halt_; outside the store's locks.
  void announceHalt(std::string_view profile, std::string_view reason);
  // Sets candidate_since of every rollout whose candidate differs between the
  // two sets of manifests; false when there was none. The caller holds mu_.
  bool stampNewCandidates(const detail::Manifests& before, const detail::Manifests& after);

  const std::string root_;
  std::function<void(std::string_view line)> log_;
  std::unique_ptr<detail::Backend> backend_;
  const bool texts_;  // entries keep their catalog.json text
  std::function<void(std::string_view profile, std::string_view reason)> on_halt_;

  mutable std::mutex mu_;  // guards tables_, waiting_ and stopping_; never held for file work
  std::unique_ptr<detail::Tables> tables_;
  std::vector<WaitingReport> waiting_;
  bool stopping_ = false;
  std::condition_variable reports_waiting_;

  mutable std::mutex saves_mu_;  // guards saves_ only
  SaveFigures saves_;
  std::mutex commit_mu_;  // held by every save and by changes other than reports
  bool began_ = false;    // a change is begun in the backend; guarded by commit_mu_
  std::vector<std::string> unsaved_reports_;  // whose commit failed; guarded by commit_mu_
  std::unique_ptr<detail::Signing> signing_;  // guarded by commit_mu_
  mutable std::mutex published_mu_;           // guards the pointer published_ only
  std::shared_ptr<const detail::Snapshot> published_;
  std::thread save_thread_;
};

}  // namespace varnel::store
