#include "internal/store/store.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "internal/store/catalog.hpp"

namespace varnel::store {

const Error ErrNotFound = Error::Sentinel("not found");
const Error ErrConflict = Error::Sentinel("conflict");

namespace {
constexpr const char* kCatalogFile = "catalog.json";

// Moves a decoded map into a table, freeing each node as its entry is made.
template <class T>
void load(std::map<std::string, T>& map, detail::CowTable<T>& table) {
  while (!map.empty()) {
    auto node = map.extract(map.begin());
    table.write().append(detail::makeEntry(std::move(node.key()), std::move(node.mapped())));
  }
}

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

Store::Store(std::string root, FileSystem& fs)
    : root_(std::move(root)), fs_(fs), tables_(std::make_unique<detail::Tables>()) {}

Store::~Store() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  reports_waiting_.notify_one();
  if (save_thread_.joinable()) save_thread_.join();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, const OpenOptions& options) {
  if (dir.empty()) return fail(Error("data directory is required"));
  FileSystem& fs = options.fs ? *options.fs : FileSystem::Posix();
  if (auto st = detail::makeDirs(fs, joinPath(dir, "artifacts")); !st) return fail(st.error());
  std::unique_ptr<Store> s(new Store(dir, fs));
  bool missing = false;
  {
    auto text = detail::readWhole(fs, joinPath(dir, kCatalogFile));
    if (!text) {
      if (!is(text.error(), ErrNotExist)) return fail(text.error());
      missing = true;
    } else if (!text->empty()) {
      model::Catalog catalog;
      if (auto st = model::decode(*text, catalog); !st) {
        return fail(wrap(st.error(), "read catalog"));
      }
      *text = std::string();
      load(catalog.Policies, s->tables_->policies);
      load(catalog.Profiles, s->tables_->profiles);
      load(catalog.Clients, s->tables_->clients);
    }
  }
  const auto log = options.log ? options.log
                               : std::function<void(std::string_view)>(
                                     [](std::string_view line) { Logger::Default().log(line); });
  if (auto st = detail::recoverDataDir(fs, dir, s->tables_->policies.read(), log); !st) {
    return fail(wrap(st.error(), "recover data directory"));
  }
  // Open runs before the store is shared: no lock is needed yet.
  std::shared_ptr<detail::Snapshot> first = s->takeSnapshot();
  first->manifests =
      std::make_shared<const detail::Manifests>(detail::prepareManifests(*first, {}));
  if (missing) {
    if (auto st = detail::writeCatalogFile(fs, dir, *first); !st) return fail(st.error());
  }
  s->publish(std::move(first));
  s->save_thread_ = std::thread([store = s.get()] { store->saveWaitingReports(); });
  return s;
}

void Store::SignManifestsWith(ManifestSigner sign) {
  std::lock_guard commit(commit_mu_);
  sign_ = std::move(sign);
  auto signed_snapshot = std::make_shared<detail::Snapshot>(*snapshot());
  signed_snapshot->manifests =
      std::make_shared<const detail::Manifests>(detail::prepareManifests(*signed_snapshot, sign_));
  publish(std::move(signed_snapshot));
}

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

Status Store::commit(const std::function<void()>& undo) {
  std::vector<WaitingReport> batch;
  std::shared_ptr<detail::Snapshot> next;
  {
    std::lock_guard lock(mu_);
    batch.swap(waiting_);
    next = takeSnapshot();
  }
  // Manifests depend on policies and profiles only: a save of reports keeps
  // the prepared ones.
  const auto current = snapshot();
  if (next->policies == current->policies && next->profiles == current->profiles) {
    next->manifests = current->manifests;
  } else {
    next->manifests =
        std::make_shared<const detail::Manifests>(detail::prepareManifests(*next, sign_));
  }
  const auto started = std::chrono::steady_clock::now();
  Status saved = detail::writeCatalogFile(fs_, root_, *next);
  countSave(saved.has_value(), std::chrono::steady_clock::now() - started, batch.size());
  if (saved) {
    publish(std::move(next));
  } else if (undo) {
    undo();
  }
  for (WaitingReport& report : batch) report.done(saved);
  return saved;
}

Status Store::commitChange(const std::function<void()>& change,
                           const std::function<void()>& undo_tables,
                           const std::function<void()>& undo_files) {
  {
    std::lock_guard lock(mu_);
    change();
  }
  return commit([&] {
    {
      std::lock_guard lock(mu_);
      undo_tables();
    }
    if (undo_files) undo_files();
  });
}

void Store::saveWaitingReports() {
  // Signals are for the program's own threads to take, not the store's.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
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
    auto file = fs_.openToSend(joinPath(root_, v.ArtifactPath));
    if (!file) return fail(file.error());
    return ArtifactFile{std::move(*file), v};
  }
  return fail(ErrNotFound);
}

Result<std::shared_ptr<const PreparedManifest>> Store::PreparedManifestOf(
    std::string_view profile) const {
  auto s = snapshot();
  const auto it = s->manifests->find(profile);
  if (it == s->manifests->end()) return fail(ErrNotFound);
  if (!it->second) return fail(it->second.error());
  // Shares the snapshot's ownership: the manifest lives as long as the pointer.
  return std::shared_ptr<const PreparedManifest>(std::move(s), &*it->second);
}

Result<model::Manifest> Store::ResolveManifest(std::string_view profile) const {
  auto prepared = PreparedManifestOf(profile);
  if (!prepared) return fail(prepared.error());
  return (*prepared)->manifest;
}

}  // namespace varnel::store
