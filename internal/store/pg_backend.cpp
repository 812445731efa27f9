// PostgreSQL: the catalog, the client reports, the manifest serials and the
// artifacts of several nodes in one database. Every change locks the row of
// catalog_state, so the changes of all nodes run one after another, each on
// the catalog as the one before left it; the constraints of the schema are
// the second line. Each node keeps the artifacts it served in its own cache.
#include "internal/store/pg_backend.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "internal/store/artifact_cache.hpp"
#include "internal/store/backend.hpp"

namespace varnel::store::detail {
namespace {

constexpr std::string_view kChannel = "varnel_catalog";
constexpr std::string_view kReportsPayload = "reports";
constexpr std::size_t kChunk = 1 << 20;          // bytes of an artifact chunk
constexpr std::size_t kRowsPerStatement = 1000;  // rows of one multi-row upsert
constexpr int kReportFetch = 10000;              // rows per fetch of the start's pass
// Serializes the transactions that write client reports, so that the order
// of their sequence numbers is the order in which they commit and a refresh
// that reads the rows above the highest number seen misses none.
constexpr std::string_view kReportsLock = "SELECT pg_advisory_xact_lock(7412001)";
constexpr auto kFullCheck = std::chrono::seconds(30);
constexpr auto kListenWait = std::chrono::milliseconds(200);
constexpr auto kReconnectPause = std::chrono::seconds(1);

// A violated constraint is the database refusing a change that the checks
// in memory let through: a conflict.
Error conflictOr(Error err) {
  if (is(err, pg::ErrUniqueViolation) || is(err, pg::ErrForeignKeyViolation)) {
    return withIdentity(err.message(), ErrConflict);
  }
  return err;
}

template <class T>
Result<T> decodeRecord(std::string_view text, std::string_view what) {
  T record;
  if (auto st = model::decode(text, record); !st) return fail(wrapf(st.error(), "read {}", what));
  return record;
}

// Adds entries that come in key order ("C" collation: bytes) to a table.
template <class T>
class TableLoader {
 public:
  explicit TableLoader(Table<T>& table) : table_(table) {}
  void add(std::string key, T record) {
    auto entry = makeEntry(std::move(key), std::move(record), false);
    if (first_ || last_ < entry->key) {
      last_ = entry->key;
      first_ = false;
      table_.append(std::move(entry));
    } else {
      table_.put(std::move(entry));
    }
  }

 private:
  Table<T>& table_;
  std::string last_;
  bool first_ = true;
};

// The versions a profile's rows in profile_policies hold: its entries
// (NULL for "latest") and its rollout's stable pins.
std::vector<std::pair<std::string, std::optional<std::string>>> pinsOf(
    const model::Profile& profile) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const model::ProfilePolicy& e : model::items(profile.Policies)) {
    const bool latest = e.Version.empty() || e.Version == "latest";
    out.emplace_back(e.Policy, latest ? std::nullopt : std::optional(e.Version));
  }
  if (profile.Rollout) {
    for (const model::ProfilePolicy& e : model::items(profile.Rollout->StablePolicies)) {
      out.emplace_back(e.Policy, std::optional(e.Version));
    }
  }
  return out;
}

// The keys whose entries differ between two tables (by pointer: a changed
// entry is a new one): present in next and changed or new, and gone from it.
template <class T>
struct TableDiff {
  std::vector<EntryPtr<T>> changed;
  std::vector<EntryPtr<T>> removed;
};
template <class T>
TableDiff<T> diff(const Table<T>& before, const Table<T>& next) {
  TableDiff<T> out;
  if (&before == &next) return out;
  next.forEach([&](const EntryPtr<T>& e) {
    if (before.find(e->key) != e) out.changed.push_back(e);
  });
  before.forEach([&](const EntryPtr<T>& e) {
    if (!next.find(e->key)) out.removed.push_back(e);
  });
  return out;
}

// The table's entries again, each with its text for catalog.json.
template <class T>
void withTexts(const Table<T>& from, CowTable<T>& to) {
  from.forEach([&](const EntryPtr<T>& e) { to.write().append(makeEntry(e->key, e->record)); });
}

// What the import reads of an audit line: the columns beside the line.
struct AuditHead {
  std::string time, actor, action;
};
template <class V>
void describe(V& v, AuditHead& h) {
  v("time", h.time);
  v("actor", h.actor);
  v("action", h.action);
}

class PgBackend;

// An upload goes into the node's cache (its SHA-256 checked there) and, in
// the change's transaction, into artifacts and artifact_chunks unless the
// database holds those bytes already.
class PgUpload : public ArtifactUpload {
 public:
  explicit PgUpload(PgBackend& backend) : backend_(backend) {}
  Status copy(const ImportSource& source) override;
  Status place(const model::PolicyVersion& version) override;

 private:
  PgBackend& backend_;
  std::string path_;
};

class PgSerials : public SerialStore {
 public:
  explicit PgSerials(PgBackend& backend) : backend_(backend) {}
  Result<SerialMap> load() override;
  Status save(const SerialMap& highest) override;

 private:
  PgBackend& backend_;
};

class PgBackend : public Backend {
 public:
  PgBackend(FileSystem& fs, std::string conninfo, std::unique_ptr<ArtifactCache> cache)
      : fs_(fs), conninfo_(std::move(conninfo)), cache_(std::move(cache)) {}
  ~PgBackend() override { unwatch(); }

  Status start() {
    auto conn = writer();
    if (!conn) return fail(conn.error());
    return pg::migrate(**conn, pgMigrations());
  }

  Status load(Tables& tables) override {
    auto conn = writer();
    if (!conn) return fail(conn.error());
    // One snapshot of the database for the whole pass.
    pg::Transaction txn(**conn);
    if (auto st = txn.begin(); !st) return st;
    if (auto st = (*conn)->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !st) return st;
    auto version = catalogVersion(**conn, false);
    if (!version) return fail(version.error());
    auto catalog = readCatalog(**conn);
    if (!catalog) return fail(catalog.error());
    tables.policies.replace(std::move(catalog->first));
    tables.profiles.replace(std::move(catalog->second));
    auto seq = (*conn)->query("SELECT coalesce(max(seq), 0) FROM client_reports");
    if (!seq) return fail(seq.error());
    // The reports in one streamed pass: a cursor hands them out in batches.
    if (auto st = (*conn)->exec(
            "DECLARE reports NO SCROLL CURSOR FOR SELECT id, record FROM client_reports "
            "WHERE record IS NOT NULL ORDER BY id COLLATE \"C\"");
        !st) {
      return st;
    }
    TableLoader<model::ClientReport> loader(tables.clients.write());
    const std::string fetch = fmt::format("FETCH {} FROM reports", kReportFetch);
    for (;;) {
      auto rows = (*conn)->query(fetch);
      if (!rows) return fail(rows.error());
      for (int i = 0; i < rows->size(); ++i) {
        auto report = decodeRecord<model::ClientReport>(rows->get(i, 1), "client report");
        if (!report) return fail(report.error());
        loader.add(std::string(rows->get(i, 0)), std::move(*report));
      }
      if (rows->size() < kReportFetch) break;
    }
    if (auto st = txn.commit(); !st) return st;
    loaded_version_ = *version;
    last_seq_ = seq->int64(0, 0);
    return {};
  }

  bool keepsText() const override { return false; }

  Result<Fresh> begin() override {
    txn_.reset();
    auto conn = writer();
    if (!conn) return fail(conn.error());
    txn_.emplace(**conn);
    if (auto st = txn_->begin(); !st) return failed(st.error());
    auto version = catalogVersion(**conn, true);
    if (!version) return failed(version.error());
    Fresh fresh;
    if (*version != loaded_version_) {
      auto catalog = readCatalog(**conn);
      if (!catalog) return failed(catalog.error());
      fresh.policies = std::move(catalog->first);
      fresh.profiles = std::move(catalog->second);
      loaded_version_ = *version;
    }
    auto serials = (*conn)->query("SELECT profile, highest FROM manifest_serials");
    if (!serials) return failed(serials.error());
    fresh.serials.emplace();
    for (int i = 0; i < serials->size(); ++i) {
      fresh.serials->emplace(std::string(serials->get(i, 0)), serials->int64(i, 1));
    }
    auto issued = (*conn)->query("SELECT profile, kind, json_sha256, serial FROM issued_manifests");
    if (!issued) return failed(issued.error());
    fresh.issued.emplace();
    for (int i = 0; i < issued->size(); ++i) {
      fresh.issued->emplace(
          std::pair(std::string(issued->get(i, 0)), std::string(issued->get(i, 1))),
          Issued{std::string(issued->get(i, 2)), issued->int64(i, 3)});
    }
    return fresh;
  }

  Status commit(const Delta& delta) override {
    if (!delta.began) {
      txn_.reset();
      auto conn = writer();
      if (!conn) return fail(conn.error());
      txn_.emplace(**conn);
      if (auto st = txn_->begin(); !st) return failed(st.error());
    } else if (!txn_) {
      return fail(Error("commit without a transaction"));
    }
    pg::Connection& conn = *conn_;
    bool catalog = false;
    if (delta.began && delta.tables) {
      auto wrote = writeCatalog(conn, delta.before, delta.next);
      if (!wrote) return failed(conflictOr(wrote.error()));
      catalog = *wrote;
    }
    if (delta.signing.serials && delta.signing.serials->unsaved()) {
      if (auto st = writeSerials(conn, *delta.signing.serials); !st) return failed(st.error());
      catalog = true;
    }
    const bool reports = !delta.reports.empty() || !delta.deleted_reports.empty();
    if (reports) {
      if (auto st = writeReports(conn, delta); !st) return failed(st.error());
    }
    std::optional<std::int64_t> version;
    if (catalog) {
      auto bumped = conn.query(
          "UPDATE catalog_state SET version = version + 1 WHERE id = 1 RETURNING version");
      if (!bumped) return failed(bumped.error());
      version = bumped->int64(0, 0);
      if (auto st = conn.notify(kChannel, std::to_string(*version)); !st) return failed(st.error());
    }
    if (reports) {
      if (auto st = conn.notify(kChannel, kReportsPayload); !st) return failed(st.error());
    }
    auto committed = txn_->commit();
    txn_.reset();
    if (!committed) return fail(conflictOr(committed.error()));
    if (version) loaded_version_ = *version;
    if (delta.signing.serials) delta.signing.serials->saved();
    return {};
  }

  void rollback() override { txn_.reset(); }

  Result<std::unique_ptr<ArtifactUpload>> receive(std::string_view) override {
    return std::make_unique<PgUpload>(*this);
  }

  // The rows go with the version's; an artifact no version names any more
  // goes in the same commit.
  Result<std::unique_ptr<ArtifactRemoval>> remove(std::string_view,
                                                  const model::PolicyVersion*) override {
    return std::make_unique<ArtifactRemoval>();
  }

  Result<SendableFile> openArtifact(const model::PolicyVersion& version) override {
    const std::string& sha = version.ArtifactHash;
    if (auto hit = cache_->open(sha); hit || !is(hit.error(), ErrNotExist)) return hit;
    return cache_->fill(sha, version.Size, [&](const ArtifactCache::Sink& sink) -> Status {
      std::lock_guard lock(reader_mu_);
      auto conn = reader();
      if (!conn) return fail(conn.error());
      for (int n = 0;; ++n) {
        const std::string index = std::to_string(n);
        auto rows = (*conn)->query("SELECT data FROM artifact_chunks WHERE sha256 = $1 AND n = $2",
                                   {sha, index});
        if (!rows) return fail(rows.error());
        if (rows->size() == 0) return {};
        auto bytes = pg::unBytea(rows->get(0, 0));
        if (!bytes) return fail(bytes.error());
        if (auto st = sink(*bytes); !st) return st;
      }
    });
  }

  std::unique_ptr<SerialStore> serialStore() override { return std::make_unique<PgSerials>(*this); }

  Status ready() override {
    std::lock_guard lock(reader_mu_);
    auto conn = reader();
    if (!conn) return fail(conn.error());
    return (*conn)->exec("SELECT 1");
  }

  Result<ReportChanges> newReports() override {
    auto conn = writer();
    if (!conn) return fail(conn.error());
    auto rows =
        (*conn)->query("SELECT id, seq, record FROM client_reports WHERE seq > $1 ORDER BY seq",
                       {std::to_string(last_seq_)});
    if (!rows) return fail(rows.error());
    ReportChanges out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) {
      std::optional<model::ClientReport> record;
      if (!rows->null(i, 2)) {
        auto report = decodeRecord<model::ClientReport>(rows->get(i, 2), "client report");
        if (!report) return fail(report.error());
        record = std::move(*report);
      }
      out.emplace_back(std::string(rows->get(i, 0)), std::move(record));
      last_seq_ = std::max(last_seq_, rows->int64(i, 1));
    }
    return out;
  }

  // Listens on its own connection; both calls every 30 s and after every new
  // connection, in case a notification was lost. Reconnects by itself.
  void watch(std::function<void(bool catalog)> changed) override {
    unwatch();
    stopping_ = false;
    listener_ = std::thread([this, changed = std::move(changed)] { listen(changed); });
  }

  void unwatch() override {
    {
      std::lock_guard lock(stop_mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    if (listener_.joinable()) listener_.join();
  }

  // Writes an artifact's bytes in the change's transaction, unless the
  // database holds them already.
  Status storeArtifact(const model::PolicyVersion& version, const std::string& path) {
    if (!txn_) return fail(Error("artifact outside a change"));
    pg::Connection& conn = *conn_;
    const std::string& sha = version.ArtifactHash;
    auto present = conn.query("SELECT 1 FROM artifacts WHERE sha256 = $1", {sha});
    if (!present) return fail(present.error());
    if (present->size() > 0) return {};
    const std::string size = std::to_string(version.Size);
    if (auto st = conn.exec("INSERT INTO artifacts (sha256, size) VALUES ($1, $2)", {sha, size});
        !st) {
      return fail(conflictOr(st.error()));
    }
    auto in = fs_.open(path);
    if (!in) return fail(in.error());
    // The bytes are checked as they go: a file that is not the version's
    // artifact leaves nothing behind (the transaction is rolled back).
    Sha256 hash;
    std::int64_t total = 0;
    std::string buf(kChunk, '\0');
    for (int n = 0;; ++n) {
      // A chunk is filled whole but for the last one.
      std::size_t filled = 0;
      while (filled < kChunk) {
        auto got = (*in)->read(std::span(buf.data() + filled, kChunk - filled));
        if (!got) return fail(got.error());
        if (*got == 0) break;
        filled += *got;
      }
      const std::string_view bytes(buf.data(), filled);
      hash.update(bytes);
      total += static_cast<std::int64_t>(filled);
      if (filled > 0) {
        const std::string index = std::to_string(n);
        const std::string hex = pg::byteaHex(bytes);
        if (auto st = conn.exec("INSERT INTO artifact_chunks (sha256, n, data) VALUES ($1, $2, $3)",
                                {sha, index, hex});
            !st) {
          return st;
        }
      }
      if (filled < kChunk) break;
    }
    if (const std::string got = hash.finishHex(); got != sha || total != version.Size) {
      return fail(errorf("{}: {} bytes with SHA-256 {}, not the {} bytes with {} of the version",
                         path, total, got, version.Size, sha));
    }
    return {};
  }

  ArtifactCache& cache() { return *cache_; }

  // Copies a data directory into the empty database in one transaction.
  Status importFrom(const std::string& dir) {
    auto began = begin();
    if (!began) return fail(began.error());
    pg::Connection& conn = *conn_;
    auto used = conn.query(
        "SELECT EXISTS (SELECT 1 FROM policies) OR EXISTS (SELECT 1 FROM profiles) OR "
        "EXISTS (SELECT 1 FROM client_reports) OR EXISTS (SELECT 1 FROM manifest_serials) OR "
        "EXISTS (SELECT 1 FROM audit) OR EXISTS (SELECT 1 FROM artifacts)");
    if (!used) return failed(used.error());
    if (used->get(0, 0) != "f") {
      return failed(Error("the database is not empty: data is imported into an empty one only"));
    }
    auto text = readWhole(fs_, joinPath(dir, "catalog.json"));
    if (!text) return failed(text.error());
    model::Catalog catalog;
    if (auto st = model::decode(*text, catalog); !st) {
      return failed(wrapf(st.error(), "read {}", joinPath(dir, "catalog.json")));
    }
    *text = std::string();
    Tables tables;
    loadMap(catalog.Policies, tables.policies, false);
    loadMap(catalog.Profiles, tables.profiles, false);
    loadMap(catalog.Clients, tables.clients, false);
    Status st;
    tables.policies.read().forEach([&](const EntryPtr<model::Policy>& e) {
      for (const model::PolicyVersion& v : model::items(e->record.Versions)) {
        if (!st) return;
        // Only the version's own path is read: a catalog cannot point
        // outside its data directory.
        if (v.ArtifactPath != fmt::format("artifacts/{}/{}.zip", e->key, v.Version)) {
          st = fail(errorf("policy {} version {}: artifact path {} is not the version's own",
                           quote(e->key), quote(v.Version), quote(v.ArtifactPath)));
          return;
        }
        st = storeArtifact(v, joinPath(dir, v.ArtifactPath));
      }
    });
    if (!st) return failed(st.error());
    auto serials = serialFile(fs_, dir)->load();
    if (!serials) return failed(serials.error());
    for (const auto& [profile, serial] : *serials) {
      if (auto up = upsertSerial(conn, profile, serial); !up) return failed(up.error());
    }
    if (auto audit = importAudit(conn, joinPath(dir, "audit")); !audit) {
      return failed(audit.error());
    }
    const Snapshot empty{std::make_shared<Table<model::Policy>>(),
                         std::make_shared<Table<model::Profile>>(),
                         std::make_shared<Table<model::ClientReport>>(),
                         {}};
    const Snapshot next{
        tables.policies.share(), tables.profiles.share(), tables.clients.share(), {}};
    std::vector<std::string> ids;
    ids.reserve(next.clients->size());
    next.clients->forEach([&](const EntryPtr<model::ClientReport>& e) { ids.push_back(e->key); });
    Signing none;
    return commit(
        Delta{.before = empty, .next = next, .began = true, .reports = ids, .signing = none});
  }

  // Writes the database's catalog as a data directory that holds none yet.
  Status exportTo(const std::string& dir) {
    const std::string catalog_file = joinPath(dir, "catalog.json");
    if (auto kind = fs_.kind(catalog_file); kind || !is(kind.error(), ErrNotExist)) {
      return fail(errorf("{} exists: the export writes a new data directory", catalog_file));
    }
    Tables read;
    if (auto st = load(read); !st) return st;
    // catalog.json is written from the records' texts.
    Tables tables;
    withTexts(read.policies.read(), tables.policies);
    withTexts(read.profiles.read(), tables.profiles);
    withTexts(read.clients.read(), tables.clients);
    read = Tables();
    if (auto st = makeDirs(fs_, joinPath(dir, "artifacts")); !st) return st;
    Status st;
    tables.policies.read().forEach([&](const EntryPtr<model::Policy>& e) {
      for (const model::PolicyVersion& v : model::items(e->record.Versions)) {
        if (st) st = exportArtifact(v, joinPath(dir, v.ArtifactPath));
      }
    });
    if (!st) return st;
    auto serials = loadSerials();
    if (!serials) return fail(serials.error());
    if (auto saved = serialFile(fs_, dir)->save(*serials); !saved) return saved;
    if (auto audit = exportAudit(joinPath(dir, "audit")); !audit) return audit;
    const Snapshot snapshot{
        tables.policies.share(), tables.profiles.share(), tables.clients.share(), {}};
    return writeCatalogFile(fs_, dir, snapshot);
  }

  Result<SerialMap> loadSerials() {
    std::lock_guard lock(reader_mu_);
    auto conn = reader();
    if (!conn) return fail(conn.error());
    auto rows = (*conn)->query("SELECT profile, highest FROM manifest_serials");
    if (!rows) return fail(rows.error());
    SerialMap out;
    for (int i = 0; i < rows->size(); ++i) out.emplace(rows->get(i, 0), rows->int64(i, 1));
    return out;
  }

  Status saveSerials(const SerialMap& highest) {
    std::lock_guard lock(reader_mu_);
    auto conn = reader();
    if (!conn) return fail(conn.error());
    pg::Transaction txn(**conn);
    if (auto st = txn.begin(); !st) return st;
    for (const auto& [profile, serial] : highest) {
      if (auto st = upsertSerial(**conn, profile, serial); !st) return st;
    }
    return txn.commit();
  }

 private:
  // The connection of the changes, opened again when it broke. Under the
  // store's commit lock.
  Result<pg::Connection*> writer() { return open(conn_); }
  // The connection of artifact fetches and readiness; under reader_mu_.
  Result<pg::Connection*> reader() { return open(reader_); }

  Result<pg::Connection*> open(std::optional<pg::Connection>& conn) {
    if (conn && conn->broken()) {
      if (&conn == &conn_) txn_.reset();
      conn.reset();
    }
    if (!conn) {
      auto opened = pg::Connection::Open(conninfo_);
      if (!opened) return fail(opened.error());
      conn.emplace(std::move(*opened));
    }
    return &*conn;
  }

  // Ends the transaction after a failed step.
  std::unexpected<Error> failed(Error err) {
    txn_.reset();
    return fail(std::move(err));
  }

  static Result<std::int64_t> catalogVersion(pg::Connection& conn, bool lock) {
    auto rows = conn.query(lock ? "SELECT version FROM catalog_state WHERE id = 1 FOR UPDATE"
                                : "SELECT version FROM catalog_state WHERE id = 1");
    if (!rows) return fail(rows.error());
    if (rows->size() != 1) return fail(Error("catalog_state has no row"));
    return rows->int64(0, 0);
  }

  using Catalog =
      std::pair<std::shared_ptr<Table<model::Policy>>, std::shared_ptr<Table<model::Profile>>>;

  // The policies with their versions and the profiles, as committed.
  static Result<Catalog> readCatalog(pg::Connection& conn) {
    Catalog out{std::make_shared<Table<model::Policy>>(),
                std::make_shared<Table<model::Profile>>()};
    auto rows = conn.query(
        "SELECT p.name, v.record FROM policies p LEFT JOIN versions v ON v.policy = p.name "
        "ORDER BY p.name COLLATE \"C\", v.ord");
    if (!rows) return fail(rows.error());
    TableLoader<model::Policy> policies(*out.first);
    std::optional<model::Policy> current;
    auto add = [&] {
      std::string key = current->Name;
      policies.add(std::move(key), std::move(*current));
    };
    for (int i = 0; i < rows->size(); ++i) {
      const std::string_view name = rows->get(i, 0);
      if (!current || current->Name != name) {
        if (current) add();
        current = model::Policy{std::string(name), std::vector<model::PolicyVersion>()};
      }
      if (rows->null(i, 1)) continue;
      auto version = decodeRecord<model::PolicyVersion>(rows->get(i, 1), "policy version");
      if (!version) return fail(version.error());
      current->Versions->push_back(std::move(*version));
    }
    if (current) add();
    auto profiles = conn.query("SELECT name, record FROM profiles ORDER BY name COLLATE \"C\"");
    if (!profiles) return fail(profiles.error());
    TableLoader<model::Profile> loader(*out.second);
    for (int i = 0; i < profiles->size(); ++i) {
      auto profile = decodeRecord<model::Profile>(profiles->get(i, 1), "profile");
      if (!profile) return fail(profile.error());
      loader.add(std::string(profiles->get(i, 0)), std::move(*profile));
    }
    return out;
  }

  // Writes the policies and profiles whose entries changed; whether any did.
  static Result<bool> writeCatalog(pg::Connection& conn, const Snapshot& before,
                                   const Snapshot& next) {
    const auto policies = diff(*before.policies, *next.policies);
    const auto profiles = diff(*before.profiles, *next.profiles);
    // A profile's rows go before the policies and versions they name can
    // go, and come back once those are there.
    for (const auto& e : profiles.removed) {
      if (auto st = conn.exec("DELETE FROM profiles WHERE name = $1", {e->key}); !st)
        return fail(st.error());
    }
    for (const auto& e : profiles.changed) {
      if (auto st = conn.exec("DELETE FROM profile_policies WHERE profile = $1", {e->key}); !st) {
        return fail(st.error());
      }
    }
    std::vector<std::string> orphans;  // SHA-256 of artifacts whose versions went
    for (const auto& e : policies.changed) {
      if (auto st =
              conn.exec("INSERT INTO policies (name) VALUES ($1) ON CONFLICT DO NOTHING", {e->key});
          !st) {
        return fail(st.error());
      }
      const auto old = before.policies->find(e->key);
      const auto& kept = model::items(e->record.Versions);
      std::set<std::string_view> now;
      for (const model::PolicyVersion& v : kept) now.insert(v.Version);
      std::set<std::string_view> was;
      if (old) {
        for (const model::PolicyVersion& v : model::items(old->record.Versions)) {
          was.insert(v.Version);
          if (now.contains(v.Version)) continue;
          if (auto st = conn.exec("DELETE FROM versions WHERE policy = $1 AND version = $2",
                                  {e->key, v.Version});
              !st) {
            return fail(st.error());
          }
          orphans.push_back(v.ArtifactHash);
        }
      }
      for (const model::PolicyVersion& v : kept) {
        if (was.contains(v.Version)) continue;
        // Versions keep the order in which they came.
        if (auto st = conn.exec(
                "INSERT INTO versions (policy, version, ord, artifact_sha256, semantic_sha256, "
                "record) VALUES ($1, $2, (SELECT coalesce(max(ord), -1) + 1 FROM versions WHERE "
                "policy = $1), $3, $4, $5)",
                {e->key, v.Version, v.ArtifactHash, v.SemanticHash, model::toJSON(v)});
            !st) {
          return fail(st.error());
        }
      }
    }
    for (const auto& e : policies.removed) {
      for (const model::PolicyVersion& v : model::items(e->record.Versions)) {
        orphans.push_back(v.ArtifactHash);
      }
      if (auto st = conn.exec("DELETE FROM policies WHERE name = $1", {e->key}); !st) {
        return fail(st.error());
      }
    }
    for (const std::string& sha : orphans) {
      if (auto st = conn.exec("DELETE FROM artifacts WHERE sha256 = $1 AND NOT EXISTS "
                              "(SELECT 1 FROM versions WHERE artifact_sha256 = $1)",
                              {sha});
          !st) {
        return fail(st.error());
      }
    }
    for (const auto& e : profiles.changed) {
      if (auto st = conn.exec("INSERT INTO profiles (name, record) VALUES ($1, $2) "
                              "ON CONFLICT (name) DO UPDATE SET record = EXCLUDED.record",
                              {e->key, model::toJSON(e->record)});
          !st) {
        return fail(st.error());
      }
      int ord = 0;
      for (const auto& [policy, pinned] : pinsOf(e->record)) {
        const std::string index = std::to_string(ord++);
        const pg::Param version = pinned ? pg::Param(*pinned) : std::nullopt;
        if (auto st = conn.exec("INSERT INTO profile_policies (profile, ord, policy, pinned) "
                                "VALUES ($1, $2, $3, $4)",
                                {e->key, index, policy, version});
            !st) {
          return fail(st.error());
        }
      }
    }
    return !policies.changed.empty() || !policies.removed.empty() || !profiles.changed.empty() ||
           !profiles.removed.empty();
  }

  static Status upsertSerial(pg::Connection& conn, const std::string& profile,
                             std::int64_t serial) {
    return conn.exec(
        "INSERT INTO manifest_serials (profile, highest) VALUES ($1, $2) ON CONFLICT (profile) "
        "DO UPDATE SET highest = GREATEST(manifest_serials.highest, EXCLUDED.highest)",
        {profile, std::to_string(serial)});
  }

  // The serials issued since the last commit, with the manifests they were
  // issued for.
  static Status writeSerials(pg::Connection& conn, const SerialAllocator& serials) {
    std::set<std::string_view> profiles;
    for (const auto& key : serials.unsavedManifests()) profiles.insert(key.first);
    for (std::string_view profile : profiles) {
      const auto it = serials.highest().find(profile);
      if (it == serials.highest().end()) continue;
      if (auto st = upsertSerial(conn, it->first, it->second); !st) return st;
    }
    for (const auto& key : serials.unsavedManifests()) {
      const auto it = serials.issued().find(key);
      if (it == serials.issued().end()) continue;
      if (auto st = conn.exec(
              "INSERT INTO issued_manifests (profile, kind, json_sha256, serial) "
              "VALUES ($1, $2, $3, $4) ON CONFLICT (profile, kind) DO UPDATE SET "
              "json_sha256 = EXCLUDED.json_sha256, serial = EXCLUDED.serial",
              {key.first, key.second, it->second.json_sha256, std::to_string(it->second.serial)});
          !st) {
        return st;
      }
    }
    return {};
  }

  // The carried reports in multi-row upserts, each row with a new sequence
  // number, and the deleted ones marked.
  static Status writeReports(pg::Connection& conn, const Delta& delta) {
    if (auto st = conn.exec(kReportsLock); !st) return st;
    std::set<std::string_view> ids(delta.reports.begin(), delta.reports.end());
    for (const std::string& id : delta.deleted_reports) ids.erase(id);
    std::vector<std::string> texts;
    std::vector<pg::Param> params;
    std::string sql;
    auto flush = [&]() -> Status {
      if (params.empty()) return {};
      sql.insert(0, "INSERT INTO client_reports (id, seq, record) VALUES ");
      sql += " ON CONFLICT (id) DO UPDATE SET seq = EXCLUDED.seq, record = EXCLUDED.record";
      auto st = conn.exec(sql, std::span<const pg::Param>(params));
      sql.clear();
      params.clear();
      texts.clear();
      return st;
    };
    texts.reserve(kRowsPerStatement);
    for (std::string_view id : ids) {
      const auto entry = delta.next.clients->find(id);
      if (!entry) continue;
      texts.push_back(model::toJSON(entry->record));
      if (!params.empty()) sql += ", ";
      sql += fmt::format("(${}, nextval('report_seq'), ${})", params.size() + 1, params.size() + 2);
      params.emplace_back(entry->key);
      params.emplace_back(texts.back());
      if (texts.size() == kRowsPerStatement) {
        if (auto st = flush(); !st) return st;
      }
    }
    if (auto st = flush(); !st) return st;
    for (const std::string& id : delta.deleted_reports) {
      if (auto st = conn.exec(
              "UPDATE client_reports SET record = NULL, seq = nextval('report_seq') WHERE id = $1",
              {id});
          !st) {
        return st;
      }
    }
    return {};
  }

  // Every line of the audit files (audit-YYYY-MM-DD.jsonl, in the order of
  // their names) in table audit; a torn line (a crash's) is left out, as
  // the log's reader leaves it out.
  Status importAudit(pg::Connection& conn, const std::string& folder) {
    auto entries = fs_.list(folder);
    if (!entries) return is(entries.error(), ErrNotExist) ? Status{} : fail(entries.error());
    for (const DirEntry& e : *entries) {
      if (e.kind != FileKind::kFile || !e.name.ends_with(".jsonl")) continue;
      auto text = readWhole(fs_, joinPath(folder, e.name));
      if (!text) return fail(text.error());
      for (std::string_view rest = *text; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        AuditHead head;
        if (line.empty() || !line.ends_with('}') || !model::decode(line, head)) continue;
        if (auto st =
                conn.exec("INSERT INTO audit (time, actor, action, line) VALUES ($1, $2, $3, $4)",
                          {head.time, head.actor, head.action, line});
            !st) {
          return st;
        }
      }
    }
    return {};
  }

  // Table audit as the files of the audit log: one per UTC day of the lines.
  Status exportAudit(const std::string& folder) {
    auto conn = writer();
    if (!conn) return fail(conn.error());
    auto rows = (*conn)->query("SELECT time, line FROM audit ORDER BY seq");
    if (!rows) return fail(rows.error());
    if (rows->size() == 0) return {};
    std::map<std::string, std::string> days;
    for (int i = 0; i < rows->size(); ++i) {
      const std::string day(rows->get(i, 0).substr(0, 10));
      days[day].append(rows->get(i, 1)).append("\n");
    }
    if (auto st = makeDirs(fs_, folder); !st) return st;
    for (const auto& [day, text] : days) {
      if (auto st = writeFile(joinPath(folder, fmt::format("audit-{}.jsonl", day)),
                              [&](WritableFile& f) { return f.write(text); });
          !st) {
        return st;
      }
    }
    return {};
  }

  // The artifact's chunks, checked against the version, as the file at path.
  Status exportArtifact(const model::PolicyVersion& version, const std::string& path) {
    if (auto st = makeDirs(fs_, dirName(path)); !st) return st;
    return writeFile(path, [&](WritableFile& f) -> Status {
      Sha256 hash;
      std::int64_t total = 0;
      auto conn = writer();
      if (!conn) return fail(conn.error());
      for (int n = 0;; ++n) {
        auto rows = (*conn)->query("SELECT data FROM artifact_chunks WHERE sha256 = $1 AND n = $2",
                                   {version.ArtifactHash, std::to_string(n)});
        if (!rows) return fail(rows.error());
        if (rows->size() == 0) break;
        auto bytes = pg::unBytea(rows->get(0, 0));
        if (!bytes) return fail(bytes.error());
        hash.update(*bytes);
        total += static_cast<std::int64_t>(bytes->size());
        if (auto st = f.write(*bytes); !st) return st;
      }
      if (hash.finishHex() != version.ArtifactHash || total != version.Size) {
        return fail(errorf("artifact {} in the database is not the one of version {}",
                           version.ArtifactHash, quote(version.Version)));
      }
      return {};
    });
  }

  // Writes path through path.tmp: filled by fill, flushed, renamed.
  Status writeFile(const std::string& path, const std::function<Status(WritableFile&)>& fill) {
    const std::string tmp = path + ".tmp";
    auto file = fs_.create(tmp, FileSystem::Create::kTruncate);
    if (!file) return fail(file.error());
    Status st = fill(**file);
    if (st) st = (*file)->sync();
    if (st) st = (*file)->close();
    if (st) st = fs_.rename(tmp, path);
    if (!st) {
      file->reset();
      removeFile(fs_, tmp);
    }
    return st;
  }

  void listen(const std::function<void(bool catalog)>& changed) {
    std::optional<pg::Connection> conn;
    auto next_full = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(stop_mu_);
        if (stopping_) return;
      }
      if (!conn || conn->broken()) {
        conn.reset();
        auto opened = pg::Connection::Open(conninfo_);
        if (opened && opened->listen(kChannel)) {
          conn.emplace(std::move(*opened));
          next_full = std::chrono::steady_clock::now();  // what was missed meanwhile
        } else {
          std::unique_lock lock(stop_mu_);
          stop_cv_.wait_for(lock, kReconnectPause, [this] { return stopping_; });
          continue;
        }
      }
      if (std::chrono::steady_clock::now() >= next_full) {
        changed(true);
        changed(false);
        next_full = std::chrono::steady_clock::now() + kFullCheck;
      }
      auto got = conn->waitNotifications(kListenWait);
      if (!got) {
        conn.reset();
        continue;
      }
      bool catalog = false, reports = false;
      for (const std::string& payload : *got)
        (payload == kReportsPayload ? reports : catalog) = true;
      if (catalog) changed(true);
      if (reports) changed(false);
    }
  }

  FileSystem& fs_;
  const std::string conninfo_;
  std::unique_ptr<ArtifactCache> cache_;

  std::optional<pg::Connection> conn_;  // the changes'; under the store's commit lock
  std::optional<pg::Transaction> txn_;  // the change begun, on conn_
  std::int64_t loaded_version_ = -1;    // the catalog version the store holds
  std::int64_t last_seq_ = 0;           // the highest report sequence number read

  std::mutex reader_mu_;
  std::optional<pg::Connection> reader_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread listener_;
};

Status PgUpload::copy(const ImportSource& source) {
  path_ = source.path;
  return backend_.cache().put(source.archive_sha256, source.path);
}

Status PgUpload::place(const model::PolicyVersion& version) {
  return backend_.storeArtifact(version, path_);
}

Result<SerialMap> PgSerials::load() { return backend_.loadSerials(); }
Status PgSerials::save(const SerialMap& highest) { return backend_.saveSerials(highest); }

}  // namespace

namespace {

// The backend without a cache, for copying a data directory in or out.
Result<std::unique_ptr<PgBackend>> transferBackend(FileSystem& fs, const std::string& conninfo) {
  auto backend = std::make_unique<PgBackend>(fs, conninfo, nullptr);
  if (auto st = backend->start(); !st) return fail(st.error());
  return backend;
}

}  // namespace

Status importDataDir(FileSystem& fs, const std::string& dir, const std::string& conninfo) {
  auto backend = transferBackend(fs, conninfo);
  if (!backend) return fail(backend.error());
  return (*backend)->importFrom(dir);
}

Status exportDataDir(FileSystem& fs, const std::string& conninfo, const std::string& dir) {
  auto backend = transferBackend(fs, conninfo);
  if (!backend) return fail(backend.error());
  return (*backend)->exportTo(dir);
}

Result<std::unique_ptr<Backend>> pgBackend(FileSystem& fs, const std::string& dir,
                                           const std::string& conninfo, std::int64_t cache_bytes) {
  if (auto st = makeDirs(fs, dir); !st) return fail(st.error());
  auto cache = ArtifactCache::Open(fs, dir, cache_bytes);
  if (!cache) return fail(cache.error());
  auto backend = std::make_unique<PgBackend>(fs, conninfo, std::move(*cache));
  if (auto st = backend->start(); !st) return fail(st.error());
  return backend;
}

}  // namespace varnel::store::detail
