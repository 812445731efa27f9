// The drift check: with the generation unchanged, export the local policy
// again once the check interval has passed, compare it with the fingerprint
// of the last apply, and report a difference or apply the stored generation
// again.
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/agent/agent.hpp"
#include "internal/agent/scope_exit.hpp"

namespace varnel::agent {

namespace {

// Whether interval has passed since the later of the fingerprint and the last
// check; always when neither was taken.
bool checkDue(const State& state, std::int64_t interval) {
  std::optional<std::int64_t> last;
  for (const auto& t : {state.FingerprintAt, state.DriftCheckedAt}) {
    if (t) last = std::max(last.value_or(t->unixNano()), t->unixNano());
  }
  return !last || Time::Now().unixNano() - *last >= interval;
}

}  // namespace

Status Runner::checkDrift(std::stop_token stop, const State& state) const {
  if (!driftChecksOn() || state.Generation.empty() || !checkDue(state, driftInterval_)) return {};

  auto release = lockStateDir();
  if (!release) return fail(release.error());
  ScopeExit unlock([&] { (*release)(); });
  // Another agent may have applied since the state was read without the lock.
  auto current = loadState();
  if (!current) return fail(current.error());
  if (current->Generation != state.Generation) return {};

  State next = std::move(*current);
  next.DriftCheckedAt = Time::Now();
  auto save = [&]() -> Status {
    if (auto st = saveState(next); !st) return fail(wrap(st.error(), "save state"));
    return {};
  };
  auto fingerprint = takeFingerprint(stop);
  if (!fingerprint) {
    // The attempt counts as the check, so a failing export is reported once
    // per interval rather than at every poll.
    (void)save();
    return fail(
        failAndReport(stop, next.Generation, wrap(fingerprint.error(), "drift export failed")));
  }
  if (!next.PolicyFingerprint) {
    // Applied while drift checks were off: what is in force now becomes the
    // reference of later checks.
    next.PolicyFingerprint = std::move(*fingerprint);
    next.FingerprintAt = next.DriftCheckedAt;
    if (auto st = save(); !st) return st;
    logger_->logf("profile={} generation={} status=fingerprinted", cfg_.Profile,
                  escapeControls(next.Generation));
    return {};
  }
  const std::vector<std::string> paths = differingPaths(*next.PolicyFingerprint, *fingerprint);
  if (auto st = save(); !st) return st;
  if (paths.empty()) {
    logger_->logf("profile={} generation={} status=compliant", cfg_.Profile,
                  escapeControls(next.Generation));
    return {};
  }

  const std::string listed = fmt::format("{}", fmt::join(paths, ", "));
  const std::string drift =
      fmt::format("drift: {} policy files differ from the applied state: {}", paths.size(), listed);
  if (driftAction_ == DriftAction::Report) {
    model::ClientReport r = reportFor(next.Generation);
    r.Message = drift;
    r.Compliance = "drift";
    report(stop, r);
    logger_->log(drift);
    return {};
  }
  logger_->log(drift);

  // The stored generation again, from the cache, the way a new one is applied.
  const FailWith fail_with = [&](Error err) {
    return failAndReport(stop, next.Generation, std::move(err), "drift");
  };
  if (auto st = applyEntries(stop, model::items(next.Policies), fail_with); !st) return st;
  if (auto st = recordApply(stop, next, fail_with); !st) return st;
  model::ClientReport corrected = reportFor(next.Generation);
  corrected.Success = true;
  corrected.Message = "drift corrected: " + listed;
  corrected.AppliedAt = next.AppliedAt;
  corrected.Compliance = "corrected";
  report(stop, corrected);
  logger_->logf("profile={} generation={} policies={} status=corrected", cfg_.Profile,
                escapeControls(next.Generation), model::items(next.Policies).size());
  return {};
}

}  // namespace varnel::agent
