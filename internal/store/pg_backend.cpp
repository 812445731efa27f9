// PostgreSQL: the catalog, the client reports, the manifest serials and the
// artifacts of several nodes in one database. Every change locks the row of
// catalog_state, so the changes of all nodes run one after another, each on
// the catalog as the one before left it; the constraints of the schema are
// the second line. Each node keeps the artifacts it served in its own cache.
#include "internal/store/pg_backend.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "internal/store/artifact_cache.hpp"

namespace varnel::store::detail {
namespace {

constexpr std::string_view kChannel = "varnel_catalog";
constexpr std::string_view kReportsPayload = "reports";
constexpr std::size_t kChunk = 1 << 20;  // bytes of an artifact chunk
constexpr int kReportFetch = 10000;      // rows per fetch of the start's pass
constexpr auto kFullCheck = std::chrono::seconds(30);
constexpr auto kListenWait = std::chrono::milliseconds(200);
constexpr auto kReconnectPause = std::chrono::seconds(1);

class PgBackend;

// Feeds an artifact's chunks to each in order, one query a chunk, so that no
// more than one chunk is held in memory.
Status readArtifactChunks(pg::Connection& conn, const std::string& sha256,
                          const std::function<Status(std::string_view bytes)>& each) {
  for (int n = 0;; ++n) {
    auto rows = conn.query("SELECT data FROM artifact_chunks WHERE sha256 = $1 AND n = $2",
                           {sha256, std::to_string(n)});
    if (!rows) return fail(rows.error());
    if (rows->size() == 0) return {};
    auto bytes = pg::unBytea(rows->get(0, 0));
    if (!bytes) return fail(bytes.error());
    if (auto st = each(*bytes); !st) return st;
  }
}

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
    if (auto st = txn.begin("BEGIN ISOLATION LEVEL REPEATABLE READ"); !st) return st;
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
    auto conn = beginTransaction();
    if (!conn) return fail(conn.error());
    auto version = catalogVersion(**conn, true);
    if (!version) return failed(version.error());
    Fresh fresh;
    if (*version != loaded_version_) {
      auto catalog = readCatalog(**conn);
      if (!catalog) return failed(catalog.error());
      fresh.policies = std::move(catalog->first);
      fresh.profiles = std::move(catalog->second);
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
    // The store takes up what begin hands back, all or (on an error) none.
    loaded_version_ = *version;
    return fresh;
  }

  Status commit(const Delta& delta) override {
    if (!delta.began) {
      if (auto begun = beginTransaction(); !begun) return fail(begun.error());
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
    // Under the catalog lock the new version is this node's; without it
    // (never so far) the next change reads the catalog again.
    if (version && delta.began) loaded_version_ = *version;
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
      // Misses are rare: a first round trip replaces a connection that
      // broke since the last one.
      if (auto st = pingReader(); !st) return st;
      auto conn = reader();
      if (!conn) return fail(conn.error());
      return readArtifactChunks(**conn, sha, sink);
    });
  }

  std::unique_ptr<SerialStore> serialStore() override { return std::make_unique<PgSerials>(*this); }

  Status ready() override {
    std::lock_guard lock(reader_mu_);
    return pingReader();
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
    std::int64_t seen = last_seq_;
    for (int i = 0; i < rows->size(); ++i) {
      std::optional<model::ClientReport> record;
      if (!rows->null(i, 2)) {
        auto report = decodeRecord<model::ClientReport>(rows->get(i, 2), "client report");
        if (!report) return fail(report.error());
        record = std::move(*report);
      }
      out.emplace_back(std::string(rows->get(i, 0)), std::move(record));
      seen = std::max(seen, rows->int64(i, 1));
    }
    // Only once all of them are handed out: a failed read is read again.
    last_seq_ = seen;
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
    // The bytes are checked as they go: a file that is not the version's
    // artifact leaves nothing behind (the transaction is rolled back).
    Sha256 hash;
    std::int64_t total = 0;
    int n = 0;
    auto copied = readChunks(fs_, path, kChunk, [&](std::string_view bytes) -> Status {
      hash.update(bytes);
      total += static_cast<std::int64_t>(bytes.size());
      const std::string index = std::to_string(n++);
      return conn.exec("INSERT INTO artifact_chunks (sha256, n, data) VALUES ($1, $2, $3)",
                       {sha, index, pg::byteaHex(bytes)});
    });
    if (!copied) return copied;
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
    if (auto audit = importAudit(fs_, conn, joinPath(dir, "audit")); !audit) {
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
    auto conn = writer();
    if (!conn) return fail(conn.error());
    if (auto audit = exportAudit(fs_, **conn, joinPath(dir, "audit")); !audit) return audit;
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

  // Runs the first statement on a connection; when a connection kept from
  // before turns out broken (the database restarted meanwhile), once more
  // on a new one, so the first change after a restart is not refused.
  Status retried(std::optional<pg::Connection>& conn,
                 const std::function<Status(pg::Connection&)>& first) {
    const bool kept = conn.has_value();
    auto opened = open(conn);
    if (!opened) return fail(opened.error());
    Status st = first(**opened);
    if (st || !kept || !is(st.error(), pg::ErrUnavailable)) return st;
    if (&conn == &conn_) txn_.reset();
    conn.reset();
    opened = open(conn);
    if (!opened) return fail(opened.error());
    return first(**opened);
  }

  // Whether the database answers on the reader connection; under reader_mu_.
  Status pingReader() {
    return retried(reader_, [](pg::Connection& conn) { return conn.exec("SELECT 1"); });
  }

  // A new transaction on the changes' connection.
  Result<pg::Connection*> beginTransaction() {
    txn_.reset();
    auto st = retried(conn_, [this](pg::Connection& conn) {
      txn_.emplace(conn);
      return txn_->begin();
    });
    if (!st) return failed(st.error());
    return &*conn_;
  }

  // Ends the transaction after a failed step.
  std::unexpected<Error> failed(Error err) {
    txn_.reset();
    return fail(std::move(err));
  }

  // The artifact's chunks, checked against the version, as the file at path.
  Status exportArtifact(const model::PolicyVersion& version, const std::string& path) {
    if (auto st = makeDirs(fs_, dirName(path)); !st) return st;
    return writeFileVia(fs_, path, [&](WritableFile& f) -> Status {
      Sha256 hash;
      std::int64_t total = 0;
      auto conn = writer();
      if (!conn) return fail(conn.error());
      auto read = readArtifactChunks(**conn, version.ArtifactHash, [&](std::string_view bytes) {
        hash.update(bytes);
        total += static_cast<std::int64_t>(bytes.size());
        return f.write(bytes);
      });
      if (!read) return read;
      if (hash.finishHex() != version.ArtifactHash || total != version.Size) {
        return fail(errorf("artifact {} in the database is not the one of version {}",
                           version.ArtifactHash, quote(version.Version)));
      }
      return {};
    });
  }

  void listen(const std::function<void(bool catalog)>& changed) {
    blockSignals();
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
