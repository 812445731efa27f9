// One synchronization: state, manifest, lock, artifacts, backup, apply,
// restore on failure, state, retention and the report.
#include "internal/agent/agent.hpp"
#include "internal/agent/files.hpp"
#include "internal/agent/platform.hpp"
#include "internal/agent/scope_exit.hpp"
#include "internal/bundle/bundle.hpp"

namespace varnel::agent {

namespace {

// Two hours in nanoseconds, 7.2e12, which is why the product starts as a 64-bit value. It serves
// both as the age at which a lock file counts as stale and as the age at which leftovers are
// removed.
constexpr std::int64_t kLockStaleAge = std::int64_t{2} * 3600 * 1'000'000'000;
constexpr std::size_t kRollbacksKept = 5;

// yyyymmdd-hhmmss in UTC, so rollback folder names sort in time order.
std::string rollbackStamp(const Time& t) {
  // Zero padding keeps each field at a fixed width: month 3 is written 03 and sorts before 12,
  // where a bare 3 would sort after it.
  const CivilTime c = civil(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// Whether path names an item directly inside folder.
bool isChildOf(const std::string& folder, const std::string& path) {
  // The length test comes first, so that indexing at folder.size() stays in range and at least one
  // character follows the separator. For folder "S\a", "S\a\000-x" passes, while "S\ab" and
  // "S\a\x\y" do not.
  return path.size() > folder.size() + 1 && path.starts_with(folder) &&
         path[folder.size()] == kPathSeparator &&
         path.find(kPathSeparator, folder.size() + 1) == std::string::npos;
}

}  // namespace

// Fills only what reports have in common. The outcome is left to the caller: Sync sets Success and
// AppliedAt, failAndReport sets Message and Compliance.
model::ClientReport Runner::reportFor(const std::string& generation) const {
  return {.ClientID = clientID_,
          .Hostname = hostname_,
          .Profile = cfg_.Profile,
          .Generation = generation,
          .AgentVersion = version_,
          .OperatingSystem = "windows"};
}

// Reporting is best effort: a failed request is logged and not returned, so it cannot change the
// result of the synchronization.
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

// Hands err back unchanged, so that a caller can report and return in one expression. The
// generation is the stored one while no new manifest has been accepted, and the manifest's own
// after that.
Error Runner::failAndReport(std::stop_token stop, const std::string& generation, Error err,
                            std::string_view compliance) const {
  model::ClientReport r = reportFor(generation);
  r.Message = err.message();
  r.Compliance = compliance;
  report(stop, r);
  return err;
}

// Leftovers are removed only once the lock is held, since a staging folder may belong to the run
// that holds it.
Result<ReleaseLock> Runner::lockStateDir() const {
  auto release = acquireLock(joinPath(cfg_.StateDir, "agent.lock"), kLockStaleAge);
  if (!release) return fail(release.error());
  removeLeftovers(kLockStaleAge);
  return release;
}

// Expects the state folder to be locked. The order is download and unpack, back up, apply, and
// restore if applying fails; the staging folder goes on every way out.
Status Runner::applyEntries(std::stop_token stop, const std::vector<model::ResolvedPolicy>& entries,
                            const FailWith& fail_with) const {
  auto staging = makeTempDir(cfg_.StateDir, "staging-");
  if (!staging) return fail(staging.error());
  ScopeExit unstage([&] { (void)removeAll(*staging); });

  // Every artifact is obtained and unpacked before the local policy is
  // touched, so a bad download or archive changes nothing.
  std::vector<std::string> roots;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const model::ResolvedPolicy& entry = entries[i];
    auto zip = obtainArtifact(stop, entry);
    if (!zip) return fail(fail_with(wrapf(zip.error(), "download {}", entry.Name)));
    // The index keeps folders apart even when two entries share a name: the first entry "base"
    // goes to "000-base", the next to "001-base".
    const std::string dir = joinPath(*staging, fmt::format("{:03}-{}", i, entry.Name));
    if (!isChildOf(*staging, dir)) {
      return fail(fail_with(errorf("extract {}: staging folder {} escapes {}", entry.Name,
                                   quote(dir), quote(*staging))));
    }
    if (auto st = bundle::ExtractZip(*zip, dir, {}); !st) {
      return fail(fail_with(wrapf(st.error(), "extract {}", entry.Name)));
    }
    auto root = bundle::FindImportRoot(dir);
    if (!root) return fail(fail_with(wrapf(root.error(), "locate GPO root for {}", entry.Name)));
    // Kept in manifest order, the order in which the folders are handed over for applying.
    roots.push_back(std::move(*root));
  }

  const std::string rollback =
      joinPath(joinPath(cfg_.StateDir, "rollback"), rollbackStamp(Time::Now()));
  // The backup lies outside the staging folder, so it survives this call and stays until
  // pruneRollbacks drops it.
  if (auto st = makeDirsBelow(cfg_.StateDir, rollback, 0700); !st) {
    return fail(fail_with(st.error()));
  }
  if (auto st = backupLocalPolicy(stop, cfg_.LGPOPath, rollback); !st) {
    return fail(fail_with(wrap(st.error(), "pre-apply backup failed")));
  }
  if (auto applied = applyPolicyDirectories(stop, cfg_.LGPOPath, roots); !applied) {
    // A successful restore still ends in an error. The new generation is then not saved, so the
    // next synchronization sees the manifest as changed and tries again.
    if (auto restored = restoreLocalPolicy(stop, cfg_.LGPOPath, rollback); !restored) {
      return fail(fail_with(withIdentity(fmt::format("apply failed: {}; rollback also failed: {}",
                                                     applied.error(), restored.error()),
                                         restored.error())));
    }
    return fail(fail_with(wrap(applied.error(), "apply failed and rollback succeeded")));
  }
  return {};
}

// Called once the policy is in force. Saving next is what makes the generation count as applied;
// if that fails, the old state remains and a later synchronization applies the manifest again.
Status Runner::recordApply(std::stop_token stop, State& next, const FailWith& fail_with) const {
  next.AppliedAt = Time::Now();
  if (driftChecksOn()) {
    // The policy is in force whatever the export gives: a failed fingerprint
    // is logged and leaves none, so the next check in loop mode takes one.
    next.PolicyFingerprint.reset();
    next.FingerprintAt.reset();
    if (auto fingerprint = takeFingerprint(stop); fingerprint) {
      next.PolicyFingerprint = std::move(*fingerprint);
      next.FingerprintAt = Time::Now();
    } else {
      logger_->logf("fingerprint failed: {}", fingerprint.error());
    }
  }
  if (auto st = saveState(next); !st) return fail(fail_with(wrap(st.error(), "save state")));
  // Pruning comes after the save, and the backup just made is among the folders counted.
  pruneRollbacks(joinPath(cfg_.StateDir, "rollback"), kRollbacksKept);
  return {};
}

Status Runner::Sync(std::stop_token stop, bool loop) {
  auto state = loadState();
  if (!state) return fail(state.error());
  // Empty on a first run, when loadState finds no file; fetchManifest then sends no If-None-Match
  // and any valid manifest counts as changed.
  const std::string& stored = state->Generation;

  auto fetched = fetchManifest(stop, stored, state->ManifestSerial);
  if (!fetched) return fail(failAndReport(stop, stored, fetched.error()));
  // Covers a 304 as well as a 200 that repeats the stored generation. After a 304 the manifest is
  // empty, so it must not be read before this test.
  if (!fetched->changed) {
    logger_->logf("profile={} generation={} status=up-to-date", cfg_.Profile,
                  escapeControls(stored));
    return loop ? checkDrift(stop, *state) : Status{};
  }
  const model::Manifest& manifest = fetched->manifest;
  const FailWith fail_with = [&](Error err) {
    return failAndReport(stop, manifest.Generation, std::move(err));
  };
  // An entry's name becomes part of a path below the state folder; the
  // version never does.
  const auto& entries = model::items(manifest.Policies);
  // All names are checked before the lock and the first download, so one bad name at the end of
  // the list stops the whole manifest.
  for (const model::ResolvedPolicy& entry : entries) {
    if (!model::ValidName(entry.Name)) {
      return fail(fail_with(errorf("invalid manifest entry name: {}", quote(entry.Name))));
    }
  }

  // Taken only when there is something to apply. A busy lock is returned to the caller but not
  // reported to the server.
  auto release = lockStateDir();
  if (!release) return fail(release.error());
  // Declared before the work starts, so the lock is held through the final report and released on
  // each return below.
  ScopeExit unlock([&] { (*release)(); });

  if (auto st = applyEntries(stop, entries, fail_with); !st) return st;
  // Built afresh rather than copied from the old state: what is not set here or in recordApply
  // starts at its default.
  State next{.Generation = manifest.Generation,
             .Policies = manifest.Policies,
             .ManifestSerial = fetched->serial};
  if (auto st = recordApply(stop, next, fail_with); !st) return st;

  // Success is reported only after the state is saved, so the server does not hear of a generation
  // this agent has not recorded.
  model::ClientReport success = reportFor(manifest.Generation);
  success.Success = true;
  success.Message = "policy profile applied";
  success.AppliedAt = next.AppliedAt;
  report(stop, success);
  logger_->logf("profile={} generation={} policies={} status=applied", cfg_.Profile,
                escapeControls(manifest.Generation), entries.size());
  return {};
}

}  // namespace varnel::agent
