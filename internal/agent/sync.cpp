// One synchronization: state, manifest, lock, artifacts, backup, apply,
// restore on failure, state, retention and the report.
#include "internal/agent/agent.hpp"
#include "internal/agent/files.hpp"
#include "internal/agent/platform.hpp"
#include "internal/bundle/bundle.hpp"

namespace varnel::agent {

namespace {

constexpr std::int64_t kLockStaleAge = std::int64_t{2} * 3600 * 1'000'000'000;
constexpr std::size_t kRollbacksKept = 5;

// yyyymmdd-hhmmss in UTC, so rollback folder names sort in time order.
std::string rollbackStamp(const Time& t) {
  const CivilTime c = civil(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// Runs its action when the scope ends, whichever way.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// Whether path names an item directly inside folder.
bool isChildOf(const std::string& folder, const std::string& path) {
  return path.size() > folder.size() + 1 && path.starts_with(folder) &&
         path[folder.size()] == kPathSeparator &&
         path.find(kPathSeparator, folder.size() + 1) == std::string::npos;
}

}  // namespace

model::ClientReport Runner::reportFor(const std::string& generation) const {
  return {.ClientID = clientID_,
          .Hostname = hostname_,
          .Profile = cfg_.Profile,
          .Generation = generation,
          .AgentVersion = version_,
          .OperatingSystem = "windows"};
}

void Runner::report(std::stop_token stop, const model::ClientReport& r) const {
  httpclient::Request request = authorized(base_ + "api/v1/client/report");
  request.method = "POST";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = model::toJSON(r);
  // A report is sent once, never again: a fresh connection keeps the client
  // from resending it after finding a kept-alive connection dead.
  request.fresh_connection = true;
  httpclient::BufferHandler ignored(0);
  if (auto response = client_->Do(request, ignored, stop); !response) {
    logger_->logf("report failed: {}", response.error());
  }
}

Error Runner::failAndReport(std::stop_token stop, const std::string& generation, Error err) const {
  model::ClientReport r = reportFor(generation);
  r.Message = err.message();
  report(stop, r);
  return err;
}

Status Runner::Sync(std::stop_token stop) {
  auto state = loadState();
  if (!state) return fail(state.error());
  const std::string& stored = state->Generation;

  auto fetched = fetchManifest(stop, stored);
  if (!fetched) return fail(failAndReport(stop, stored, fetched.error()));
  if (!fetched->changed) {
    logger_->logf("profile={} generation={} status=up-to-date", cfg_.Profile,
                  escapeControls(stored));
    return {};
  }
  const model::Manifest& manifest = fetched->manifest;
  auto failWith = [&](Error err) { return fail(failAndReport(stop, manifest.Generation, err)); };
  // An entry's name becomes part of a path below the state folder; the
  // version never does.
  const auto& entries = model::items(manifest.Policies);
  for (const model::ResolvedPolicy& entry : entries) {
    if (!model::ValidName(entry.Name)) {
      return failWith(errorf("invalid manifest entry name: {}", quote(entry.Name)));
    }
  }

  auto release = acquireLock(joinPath(cfg_.StateDir, "agent.lock"), kLockStaleAge);
  if (!release) return fail(release.error());
  ScopeExit unlock([&] { (*release)(); });
  removeLeftovers(kLockStaleAge);

  auto staging = makeTempDir(cfg_.StateDir, "staging-");
  if (!staging) return fail(staging.error());
  ScopeExit unstage([&] { (void)removeAll(*staging); });

  // Every artifact is obtained and unpacked before the local policy is
  // touched, so a bad download or archive changes nothing.
  std::vector<std::string> roots;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const model::ResolvedPolicy& entry = entries[i];
    auto zip = obtainArtifact(stop, entry);
    if (!zip) return failWith(wrapf(zip.error(), "download {}", entry.Name));
    const std::string dir = joinPath(*staging, fmt::format("{:03}-{}", i, entry.Name));
    if (!isChildOf(*staging, dir)) {
      return failWith(errorf("extract {}: staging folder {} escapes {}", entry.Name, quote(dir),
                             quote(*staging)));
    }
    if (auto st = bundle::ExtractZip(*zip, dir, {}); !st) {
      return failWith(wrapf(st.error(), "extract {}", entry.Name));
    }
    auto root = bundle::FindImportRoot(dir);
    if (!root) return failWith(wrapf(root.error(), "locate GPO root for {}", entry.Name));
    roots.push_back(std::move(*root));
  }

  const std::string rollback =
      joinPath(joinPath(cfg_.StateDir, "rollback"), rollbackStamp(Time::Now()));
  if (auto st = makeDirsBelow(cfg_.StateDir, rollback, 0700); !st) return failWith(st.error());
  if (auto st = backupLocalPolicy(stop, cfg_.LGPOPath, rollback); !st) {
    return failWith(wrap(st.error(), "pre-apply backup failed"));
  }
  if (auto applied = applyPolicyDirectories(stop, cfg_.LGPOPath, roots); !applied) {
    if (auto restored = restoreLocalPolicy(stop, cfg_.LGPOPath, rollback); !restored) {
      return failWith(withIdentity(fmt::format("apply failed: {}; rollback also failed: {}",
                                               applied.error(), restored.error()),
                                   restored.error()));
    }
    return failWith(wrap(applied.error(), "apply failed and rollback succeeded"));
  }

  const Time applied_at = Time::Now();
  if (auto st = saveState(manifest.Generation, applied_at, manifest.Policies); !st) {
    return failWith(wrap(st.error(), "save state"));
  }
  pruneRollbacks(joinPath(cfg_.StateDir, "rollback"), kRollbacksKept);

  model::ClientReport success = reportFor(manifest.Generation);
  success.Success = true;
  success.Message = "policy profile applied";
  success.AppliedAt = applied_at;
  report(stop, success);
  logger_->logf("profile={} generation={} policies={} status=applied", cfg_.Profile,
                escapeControls(manifest.Generation), entries.size());
  return {};
}

}  // namespace varnel::agent
