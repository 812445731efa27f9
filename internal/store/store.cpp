#include "internal/store/store.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/store/backend.hpp"

namespace varnel::store {

const Error ErrNotFound = Error::Sentinel("not found");
const Error ErrConflict = Error::Sentinel("conflict");

namespace {

// Copies of the table's records in key order: listings by name come out
// sorted.
template <class T>
std::vector<T> recordsOf(const detail::Table<T>& table) {
  std::vector<T> out;
  out.reserve(table.size());
  table.forEach([&](const detail::EntryPtr<T>& entry) { out.push_back(entry->record); });
  return out;
}

}  // namespace

Status ValidateName(std::string_view name) {
  if (!model::ValidName(name)) return fail(errorf("name must match {}", kNamePattern));
  return {};
}

Store::Store(std::string root, std::unique_ptr<detail::Backend> backend,
             std::function<void(std::string_view)> log)
    : root_(std::move(root)),
      log_(std::move(log)),
      backend_(std::move(backend)),
      texts_(backend_->keepsText()),
      tables_(std::make_unique<detail::Tables>()),
      signing_(std::make_unique<detail::Signing>()) {}

Store::~Store() {
  backend_->unwatch();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  reports_waiting_.notify_one();
  if (save_thread_.joinable()) save_thread_.join();
}

namespace {

Status checkStoreURL(const std::string& url) {
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) return {};
  return fail(Error("store must be empty or a postgres:// URL"));
}

}  // namespace

Status ImportDataDir(const std::string& dir, const std::string& store_url) {
  if (auto st = checkStoreURL(store_url); !st) return st;
  return detail::importDataDir(FileSystem::Posix(), dir, store_url);
}

Status ExportDataDir(const std::string& store_url, const std::string& dir) {
  if (auto st = checkStoreURL(store_url); !st) return st;
  return detail::exportDataDir(FileSystem::Posix(), store_url, dir);
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, const OpenOptions& options) {
  if (dir.empty()) return fail(Error("data directory is required"));
  FileSystem& fs = options.fs ? *options.fs : FileSystem::Posix();
  auto log = options.log ? options.log
                         : std::function<void(std::string_view)>(
                               [](std::string_view line) { Logger::Default().log(line); });
  std::unique_ptr<detail::Backend> backend;
  if (options.store_url.empty()) {
    backend = detail::dataDirBackend(fs, dir, log);
  } else {
    if (auto st = checkStoreURL(options.store_url); !st) return fail(st.error());
    auto pg = detail::pgBackend(fs, dir, options.store_url, options.artifact_cache_size);
    if (!pg) return fail(pg.error());
    backend = std::move(*pg);
  }
  std::unique_ptr<Store> s(new Store(dir, std::move(backend), std::move(log)));
  if (auto st = s->backend_->load(*s->tables_); !st) return fail(st.error());
  // Open runs before the store is shared: no lock is needed yet.
  std::shared_ptr<detail::Snapshot> first = s->takeSnapshot();
  first->manifests = std::make_shared<const detail::Manifests>(
      detail::prepareManifests(*first, *s->signing_, nullptr));
  s->publish(std::move(first));
  s->save_thread_ = std::thread([store = s.get()] { store->saveWaitingReports(); });
  s->backend_->watch([store = s.get()](bool catalog) { store->refresh(catalog); });
  return s;
}

Status Store::Ready() const { return backend_->ready(); }

void Store::refresh(bool catalog) {
  std::vector<std::pair<std::string, std::string>> halts;
  {
    Change begun(*this);
    if (catalog) {
      if (!begun.begin()) return;
      // Manifests whose serials were not issued yet got new ones: saved at
      // once, so the other nodes take them up.
      if (signing_->serials && signing_->serials->unsaved()) (void)commit();
      return;
    }
    auto changes = backend_->newReports();
    if (!changes || changes->empty()) return;
    std::vector<model::ClientReport> failures;
    std::shared_ptr<detail::Snapshot> next;
    {
      std::lock_guard lock(mu_);
      // A report of this node that waits for its commit is newer than what
      // the database holds.
      std::set<std::string_view> waiting;
      for (const WaitingReport& r : waiting_) waiting.insert(r.client_id);
      for (const std::string& id : unsaved_reports_) waiting.insert(id);
      for (auto& [id, record] : *changes) {
        if (waiting.contains(id)) continue;
        if (record) {
          if (!record->Success) failures.push_back(*record);
          tables_->clients.write().put(detail::makeEntry(id, std::move(*record), texts_));
        } else {
          tables_->clients.write().erase(id);
        }
      }
      // With reports waiting (or a rollout halted by one), the save thread
      // publishes them with its commit.
      const auto current = snapshot();
      if (waiting_.empty() && &tables_->policies.read() == current->policies.get() &&
          &tables_->profiles.read() == current->profiles.get()) {
        next = takeSnapshot();
      }
    }
    if (next) {
      next->manifests = snapshot()->manifests;
      publish(std::move(next));
    }
    halts = haltOnOthersFailures(begun, failures);
  }
  for (const auto& [profile, reason] : halts) announceHalt(profile, reason);
}

void Store::announceHalt(std::string_view profile, std::string_view reason) {
  log_(fmt::format("rollout of profile {} halted: {}", quote(profile), reason));
  if (on_halt_) on_halt_(profile, reason);
}

std::vector<std::pair<std::string, std::string>> Store::haltOnOthersFailures(
    Change& begun, const std::vector<model::ClientReport>& failures) {
  // Failures that reached different nodes at the same moment may make up
  // the count together, which no single node saw when it took its own. Only
  // a failure on a running rollout begins a change (which locks the catalog
  // and takes up a halt that another node committed meanwhile).
  const auto running = [this](const model::ClientReport& r) {
    const auto entry = tables_->profiles.read().find(r.Profile);
    return entry && entry->record.Rollout && !entry->record.Rollout->Halted;
  };
  {
    std::lock_guard lock(mu_);
    if (std::none_of(failures.begin(), failures.end(), running)) return {};
  }
  if (!begun.begin()) return {};
  std::vector<std::pair<std::string, std::string>> halts;
  {
    std::lock_guard lock(mu_);
    for (const model::ClientReport& r : failures) {
      if (std::string reason = haltOnFailures(r); !reason.empty()) {
        halts.emplace_back(r.Profile, std::move(reason));
      }
    }
  }
  if (halts.empty() || !commit()) return {};
  return halts;
}

Store::Change::Change(Store& s) : s_(s), lock_(s.commit_mu_) {}

Store::Change::~Change() {
  if (s_.began_) {
    s_.backend_->rollback();
    s_.began_ = false;
  }
}

Status Store::Change::begin() {
  auto fresh = s_.beginChange();
  if (!fresh) return fail(fresh.error());
  fresh_ = std::make_unique<detail::Fresh>(std::move(*fresh));
  return {};
}

Result<detail::Fresh> Store::beginChange() {
  auto fresh = backend_->begin();
  if (!fresh) return fail(fresh.error());
  began_ = true;
  detail::SerialAllocator* serials = signing_->serials ? &*signing_->serials : nullptr;
  if (serials && fresh->serials)
    serials->reload(*fresh->serials, fresh->issued.value_or(detail::IssuedMap{}));
  if (!fresh->catalog()) return fresh;
  std::shared_ptr<detail::Snapshot> next;
  {
    std::lock_guard lock(mu_);
    if (fresh->policies) tables_->policies.replace(std::move(fresh->policies));
    if (fresh->profiles) tables_->profiles.replace(std::move(fresh->profiles));
    next = takeSnapshot();
  }
  // Reports that wait for their commit are not served before it.
  next->clients = snapshot()->clients;
  // What another node committed is served with the serials it issued.
  if (serials) serials->reuse(true);
  // No manifest is taken over: one whose bytes stay gets the serial issued
  // for it (by whichever node), not the one this node issued before.
  next->manifests = std::make_shared<const detail::Manifests>(
      detail::prepareManifests(*next, *signing_, nullptr));
  if (serials) serials->reuse(false);
  publish(std::move(next));
  return fresh;
}

void Store::SignManifestsWith(ManifestSigner sign) {
  // Without a sealer nothing is loaded or saved, so this cannot fail.
  (void)SignManifestsWith(ManifestSigning{.sign = std::move(sign)});
}

Status Store::SignManifestsWith(ManifestSigning signing) {
  Change begun(*this);
  if (auto st = begun.begin(); !st) return st;
  auto next = std::make_unique<detail::Signing>();
  next->sign = std::move(signing.sign);
  if (signing.seal) {
    if (!signing.serials) return fail(Error("manifest serials: no serial store"));
    // A backend that keeps the serials beside the catalog read them as the
    // change began, with the serials issued for each manifest.
    const detail::Fresh& fresh = begun.fresh();
    SerialMap highest;
    if (fresh.serials) {
      highest = *fresh.serials;
    } else {
      auto loaded = signing.serials->load();
      if (!loaded) return fail(wrap(loaded.error(), "read manifest serials"));
      highest = std::move(*loaded);
    }
    next->seal = std::move(signing.seal);
    next->serials_file = std::move(signing.serials);
    next->serials.emplace(std::move(highest), signing.serial_min);
    if (fresh.issued) next->serials->reload(next->serials->highest(), *fresh.issued);
  }
  // Every manifest is signed afresh: a new key or floor applies to all. A
  // manifest that got a serial before (on another node) keeps it.
  const auto current = snapshot();
  auto signed_snapshot = std::make_shared<detail::Snapshot>(*current);
  if (next->serials) next->serials->reuse(true);
  auto manifests = detail::prepareManifests(*signed_snapshot, *next, nullptr);
  if (next->serials) next->serials->reuse(false);
  signed_snapshot->manifests = std::make_shared<const detail::Manifests>(std::move(manifests));
  const detail::Delta delta{.before = *current,
                            .next = *signed_snapshot,
                            .began = true,
                            .tables = false,
                            .signing = *next};
  began_ = false;
  if (auto st = backend_->commit(delta); !st) return st;
  signing_ = std::move(next);
  publish(std::move(signed_snapshot));
  return {};
}

std::unique_ptr<SerialStore> Store::SerialFile() const { return backend_->serialStore(); }

std::shared_ptr<const detail::Snapshot> Store::snapshot() const {
  std::lock_guard lock(published_mu_);
  return published_;
}

void Store::publish(std::shared_ptr<const detail::Snapshot> next) {
  {
    std::lock_guard lock(published_mu_);
    published_.swap(next);
  }
  // The snapshot replaced goes when its last reader is done, outside the lock.
}

std::shared_ptr<detail::Snapshot> Store::takeSnapshot() {
  auto s = std::make_shared<detail::Snapshot>();
  s->policies = tables_->policies.share();
  s->profiles = tables_->profiles.share();
  s->clients = tables_->clients.share();
  return s;
}

const std::array<double, 13> SaveFigures::kSecondsBounds{
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const std::array<double, 14> SaveFigures::kReportsBounds{0,   1,   2,   5,    10,   20,   50,
                                                         100, 200, 500, 1000, 2000, 5000, 10000};

void Store::countSave(bool ok, std::chrono::steady_clock::duration took, std::size_t reports) {
  std::lock_guard lock(saves_mu_);
  ++(ok ? saves_.ok : saves_.failed);
  saves_.seconds.observe(std::chrono::duration<double>(took).count());
  saves_.reports.observe(static_cast<double>(reports));
}

SaveFigures Store::Saves() const {
  std::lock_guard lock(saves_mu_);
  return saves_;
}

CatalogFigures Store::Figures(
    const std::function<void(const model::ClientReport&)>& each_client) const {
  const auto current = snapshot();
  CatalogFigures figures;
  figures.policies = static_cast<std::int64_t>(current->policies->size());
  current->policies->forEach([&](const auto& entry) {
    for (const model::PolicyVersion& v : model::items(entry->record.Versions)) {
      ++figures.versions;
      figures.bytes += v.Size;
    }
  });
  figures.profiles = static_cast<std::int64_t>(current->profiles->size());
  current->profiles->forEach(
      [&](const auto& entry) { figures.profile_names.push_back(entry->key); });
  current->clients->forEach([&](const auto& entry) { each_client(entry->record); });
  return figures;
}

Status Store::commit(const std::function<void()>& undo,
                     std::span<const std::string> deleted_reports) {
  // A rollout halted by a report changes the catalog outside a change.
  auto current = snapshot();
  bool catalog = false;
  {
    std::lock_guard lock(mu_);
    catalog = &tables_->policies.read() != current->policies.get() ||
              &tables_->profiles.read() != current->profiles.get();
  }
  std::optional<Error> not_begun;
  if (catalog && !began_) {
    if (auto fresh = beginChange(); !fresh) not_begun = fresh.error();
    current = snapshot();
  }
  std::vector<WaitingReport> batch;
  std::shared_ptr<detail::Snapshot> next;
  {
    std::lock_guard lock(mu_);
    batch.swap(waiting_);
    next = takeSnapshot();
  }
  // Reports whose commit failed go out with this one (kept in memory, they
  // are in the tables the data directory writes whole).
  std::vector<std::string> ids = std::move(unsaved_reports_);
  unsaved_reports_.clear();
  ids.reserve(ids.size() + batch.size());
  for (const WaitingReport& report : batch) ids.push_back(report.client_id);
  if (not_begun) {
    if (undo) undo();
    unsaved_reports_ = std::move(ids);
    for (WaitingReport& report : batch) report.done(fail(*not_begun));
    return fail(*not_begun);
  }
  // Manifests depend on policies and profiles only: a save of reports keeps
  // the prepared ones.
  if (next->policies == current->policies && next->profiles == current->profiles) {
    next->manifests = current->manifests;
  } else {
    auto manifests = detail::prepareManifests(*next, *signing_, current->manifests.get());
    bool stamped = false;
    {
      std::lock_guard lock(mu_);
      stamped = stampNewCandidates(*current->manifests, manifests);
      if (stamped) next = takeSnapshot();
    }
    // The stamps changed the profiles: the manifests are prepared again from
    // the tables that are saved, so they never lag behind them (the stamp is
    // not part of a manifest, so those just prepared are taken over).
    if (stamped) manifests = detail::prepareManifests(*next, *signing_, &manifests);
    next->manifests = std::make_shared<const detail::Manifests>(std::move(manifests));
  }
  const auto started = std::chrono::steady_clock::now();
  const detail::Delta delta{.before = *current,
                            .next = *next,
                            .began = began_,
                            .reports = ids,
                            .deleted_reports = deleted_reports,
                            .signing = *signing_};
  began_ = false;
  Status saved = backend_->commit(delta);
  countSave(saved.has_value(), std::chrono::steady_clock::now() - started, batch.size());
  if (saved) {
    publish(std::move(next));
  } else {
    if (undo) undo();
    unsaved_reports_ = std::move(ids);
  }
  for (WaitingReport& report : batch) report.done(saved);
  return saved;
}

Status Store::commitChange(const std::function<void()>& change,
                           const std::function<void()>& undo_tables,
                           const std::function<void()>& undo_outside) {
  {
    std::lock_guard lock(mu_);
    change();
  }
  return commit([&] {
    {
      std::lock_guard lock(mu_);
      undo_tables();
    }
    if (undo_outside) undo_outside();
  });
}

void detail::blockSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void Store::saveWaitingReports() {
  detail::blockSignals();
  using Clock = std::chrono::steady_clock;
  // Saves take at most half of this thread's time: after a save of d, the
  // next one starts d after it ended at the earliest, and carries every
  // report that arrived meanwhile. A large catalog thus is written a few
  // times a second under a storm of reports, not once per report.
  Clock::time_point next_save = Clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    reports_waiting_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    reports_waiting_.wait_until(lock, next_save, [this] { return stopping_; });
    lock.unlock();
    const Clock::time_point start = Clock::now();
    {
      std::lock_guard commit_lock(commit_mu_);
      // A change that held the commit lock meanwhile may have saved them.
      bool any = false;
      {
        std::lock_guard check(mu_);
        any = !waiting_.empty();
      }
      if (any) (void)commit();
    }
    const Clock::time_point end = Clock::now();
    next_save = end + (end - start);
    lock.lock();
  }
}

Result<std::vector<model::Policy>> Store::ListPolicies() const {
  return recordsOf(*snapshot()->policies);
}

Result<model::Policy> Store::GetPolicy(std::string_view name) const {
  const auto entry = snapshot()->policies->find(name);
  if (!entry) return fail(ErrNotFound);
  return entry->record;
}

Result<std::vector<model::Profile>> Store::ListProfiles() const {
  return recordsOf(*snapshot()->profiles);
}

Result<std::vector<model::ClientReport>> Store::ListClientReports() const {
  std::vector<model::ClientReport> out = recordsOf(*snapshot()->clients);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.ReportedAt > b.ReportedAt; });
  return out;
}

Result<ArtifactFile> Store::OpenArtifact(std::string_view policy, std::string_view version) const {
  const auto entry = snapshot()->policies->find(policy);
  if (!entry) return fail(ErrNotFound);
  for (const model::PolicyVersion& v : model::items(entry->record.Versions)) {
    if (v.Version != version) continue;
    auto file = backend_->openArtifact(v);
    if (!file) return fail(file.error());
    return ArtifactFile{std::move(*file), v};
  }
  return fail(ErrNotFound);
}

Result<std::shared_ptr<const PreparedManifest>> Store::PreparedManifestOf(
    std::string_view profile, std::string_view client) const {
  auto s = snapshot();
  const auto it = s->manifests->find(profile);
  if (it == s->manifests->end()) return fail(ErrNotFound);
  const Result<PreparedManifest>& chosen = it->second.pick(profile, client);
  if (!chosen) return fail(chosen.error());
  // Shares the snapshot's ownership: the manifest lives as long as the pointer.
  return std::shared_ptr<const PreparedManifest>(std::move(s), &*chosen);
}

Result<model::Manifest> Store::ResolveManifest(std::string_view profile) const {
  auto prepared = PreparedManifestOf(profile);
  if (!prepared) return fail(prepared.error());
  return (*prepared)->manifest;
}

}  // namespace varnel::store
