/*
 * Runs a profile's rollout, in which a hash bucket decides whether a client gets the candidate or
 * the stable manifest. SetRollout and EndRollout check under mu_, then replace the profile's entry
 * inside commitChange, whose second callback puts the old entry back. Client reports work against
 * the rollout: haltOnFailures counts failures on the candidate and cuts its share to zero, and
 * stampNewCandidates restarts that count when the candidate changes. These two use tables_ without
 * locking mu_ themselves, while GetRollout reads one snapshot.
 */
#include <algorithm>
#include <charconv>

#include "internal/store/backend.hpp"

namespace varnel::store {
namespace {
// Given to a new rollout unless the change sets its own limit; the fifth counted failure then
// halts it.
constexpr std::int64_t kDefaultMaxFailures = 5;

// The generation of a prepared manifest, "" when it cannot be resolved.
std::string generationOf(const Result<PreparedManifest>& prepared) {
  return prepared ? prepared->manifest.Generation : std::string();
}

// The candidate's generation while it differs from the stable one: before
// the profile changes, no agent runs anything new.
std::string candidateGeneration(const detail::ProfileManifests& manifests,
                                const model::Rollout& rollout) {
  // "" also stands for a candidate that cannot be resolved, so callers take "" as "no candidate to
  // count".
  std::string candidate = generationOf(manifests.candidate);
  return candidate == rollout.StableGeneration ? std::string() : candidate;
}

// Reports on the candidate count from the later of the moment it became
// current and the rollout's last change, so an administrator who extends a
// halted rollout starts a fresh count.
Time countsFrom(const model::Rollout& rollout) {
  // With a candidate current since 10:00, a halt at 10:30 and a change at 11:00, counting starts
  // at 11:00. A profile changed at 12:00 moves it to 12:00 through CandidateSince.
  return std::max(rollout.CandidateSince, rollout.UpdatedAt);
}

RolloutCounts countReports(const detail::Table<model::ClientReport>& clients,
                           std::string_view profile, const model::Rollout& rollout,
                           std::string_view candidate) {
  RolloutCounts counts;
  clients.forEach([&](const detail::EntryPtr<model::ClientReport>& entry) {
    const model::ClientReport& r = entry->record;
    if (r.Profile != profile) return;
    // Without the empty check, a report with no generation would count for a missing candidate. A
    // report on neither generation is left out, and the stable count takes successes and failures
    // alike.
    if (!candidate.empty() && r.Generation == candidate) {
      ++(r.Success ? counts.candidate_success : counts.candidate_failed);
    } else if (r.Generation == rollout.StableGeneration) {
      ++counts.stable;
    }
  });
  return counts;
}

// The clients whose last report is a failure on the candidate since
// countsFrom(rollout).
std::int64_t countFailures(const detail::Table<model::ClientReport>& clients,
                           std::string_view profile, const model::Rollout& rollout,
                           std::string_view candidate) {
  // The comparison below is strict, so a report made at this very moment is not counted. An empty
  // candidate is not handled here; haltOnFailures returns before it calls with one.
  const Time from = countsFrom(rollout);
  std::int64_t failed = 0;
  clients.forEach([&](const detail::EntryPtr<model::ClientReport>& entry) {
    const model::ClientReport& r = entry->record;
    // A drift report tells of the machine's local policy, not of the candidate.
    if (r.Profile == profile && !r.Success && r.Compliance.empty() && r.Generation == candidate &&
        r.ReportedAt > from) {
      ++failed;
    }
  });
  return failed;
}

}  // namespace

// Maps a client to a fixed bucket from 0 to 99, and pick serves the candidate while the bucket is
// below the percent. Raising the percent thus adds clients without moving any back. The profile is
// hashed too, so a client's bucket can differ between profiles; the newline keeps "ab" with "c"
// apart from "a" with "bc". Changing the hashed text would reshuffle running rollouts.
int RolloutBucket(std::string_view profile, std::string_view client) {
  std::string text;
  text.reserve(profile.size() + 1 + client.size());
  text.append(profile).append("\n").append(client);
  const std::string digest = sha256Hex(text);
  std::uint32_t value = 0;
  // Eight hex digits just fill 32 bits, so the parse cannot overflow: "000000ff" is 255, bucket
  // 55, which gets the candidate from 56 percent on.
  std::from_chars(digest.data(), digest.data() + 8, value, 16);
  return static_cast<int>(value % 100);
}

Status ValidateRolloutChange(const RolloutChange& change) {
  if (change.Percent && (*change.Percent < 0 || *change.Percent > 100)) {
    return fail(Error("percent must be between 0 and 100"));
  }
  if (change.MaxFailures && *change.MaxFailures < 1) {
    return fail(Error("max_failures must be at least 1"));
  }
  return {};
}

Result<RolloutStatus> Store::GetRollout(std::string_view profile) const {
  const auto s = snapshot();
  const auto entry = s->profiles->find(profile);
  if (!entry || !entry->record.Rollout) return fail(ErrNotFound);
  const model::Rollout& rollout = *entry->record.Rollout;
  const auto manifests = s->manifests->find(profile);
  if (manifests == s->manifests->end()) return fail(ErrNotFound);
  // The status shows the candidate's generation even when it equals the stable one; the counts
  // below then take it as "" and put its reports under stable.
  RolloutStatus status{.rollout = rollout,
                       .candidate_generation = generationOf(manifests->second.candidate)};
  status.counts =
      countReports(*s->clients, profile, rollout, candidateGeneration(manifests->second, rollout));
  return status;
}

Result<RolloutStatus> Store::SetRollout(std::string_view profile, const RolloutChange& change,
                                        const Time& now) {
  if (auto st = ValidateRolloutChange(change); !st) return fail(st.error());
  Change begun(*this);
  if (auto st = begun.begin(); !st) return fail(st.error());
  // Under the commit lock the published manifests are those of the tables,
  // and the profile stays until the change is done.
  const auto published = snapshot();
  // live below refers into this snapshot, so published has to stay in scope until the commit is
  // done.
  const auto manifests = published->manifests->find(profile);
  if (manifests == published->manifests->end()) return fail(ErrNotFound);
  // A rollout starts with what agents get now as its stable manifest.
  const Result<PreparedManifest>& live = manifests->second.candidate;
  {
    std::lock_guard lock(mu_);
    const auto entry = tables_->profiles.read().find(profile);
    if (!entry) return fail(ErrNotFound);
    // Just a new rollout needs a candidate that resolves. A running one can still be changed
    // without it, for instance to set the percent to 0.
    if (!entry->record.Rollout && !live) return fail(live.error());
  }
  detail::EntryPtr<model::Profile> previous;
  auto saved = commitChange(
      [&] {
        previous = tables_->profiles.read().find(profile);
        // Works on a copy, so that previous keeps the old record for the undo.
        model::Profile changed = previous->record;
        if (!changed.Rollout) {
          std::vector<model::ProfilePolicy> stable;
          // Takes the resolved versions, not the profile's entries: a "latest" that now means
          // "1.4" is pinned as "1.4" and a later upload does not shift the stable manifest.
          for (const model::ResolvedPolicy& p : model::items(live->manifest.Policies)) {
            stable.push_back({p.Name, p.Version});
          }
          changed.Rollout = model::Rollout{
              .Percent = 0,
              .MaxFailures = kDefaultMaxFailures,
              .StablePolicies = std::move(stable),
              .StableGeneration = live->manifest.Generation,
              .StableUpdatedAt = changed.UpdatedAt,
              .CandidateSince = now,
              .StartedAt = now,
          };
        }
        model::Rollout& rollout = *changed.Rollout;
        if (change.Percent) rollout.Percent = *change.Percent;
        if (change.MaxFailures) rollout.MaxFailures = *change.MaxFailures;
        // Any change lifts a halt, even one that sets just max_failures, but the percent stays at
        // the 0 the halt left unless the change gives one. The new UpdatedAt restarts the failure
        // count and makes prepareManifests issue both manifests anew.
        rollout.Halted = false;
        rollout.HaltedReason.clear();
        rollout.UpdatedAt = now;
        tables_->profiles.write().put(
            detail::makeEntry(std::string(profile), std::move(changed), texts_));
      },
      [&] { tables_->profiles.write().put(previous); });
  if (!saved) return fail(saved.error());
  return GetRollout(profile);
}

Result<model::Profile> Store::EndRollout(std::string_view profile) {
  Change begun(*this);
  if (auto st = begun.begin(); !st) return fail(st.error());
  {
    std::lock_guard lock(mu_);
    const auto entry = tables_->profiles.read().find(profile);
    if (!entry || !entry->record.Rollout) return fail(ErrNotFound);
  }
  detail::EntryPtr<model::Profile> previous;
  model::Profile ended;
  auto saved = commitChange(
      [&] {
        previous = tables_->profiles.read().find(profile);
        ended = previous->record;
        // Without a rollout no stable manifest is made, so pick gives the candidate to all
        // clients; the profile's own policies stay as they are.
        ended.Rollout.reset();
        tables_->profiles.write().put(detail::makeEntry(ended.Name, ended, texts_));
      },
      [&] { tables_->profiles.write().put(previous); });
  if (!saved) return fail(saved.error());
  return ended;
}

// Halts the rollout when this report's candidate has reached its failure limit, and returns the
// reason, or "" when nothing was halted. The count comes from the clients table, so the report has
// to be stored there first to be included.
std::string Store::haltOnFailures(const model::ClientReport& report) {
  if (report.Success) return {};
  const auto entry = tables_->profiles.read().find(report.Profile);
  if (!entry || !entry->record.Rollout || entry->record.Rollout->Halted) return {};
  const model::Rollout& rollout = *entry->record.Rollout;
  // The candidate as agents are served it.
  const auto published = snapshot();
  const auto manifests = published->manifests->find(report.Profile);
  if (manifests == published->manifests->end()) return {};
  const std::string candidate = candidateGeneration(manifests->second, rollout);
  if (candidate.empty() || report.Generation != candidate) return {};
  const std::int64_t failed =
      countFailures(tables_->clients.read(), report.Profile, rollout, candidate);
  // With a limit of 5, four failures pass and the fifth goes on to halt.
  if (failed < rollout.MaxFailures) return {};

  model::Profile halted = entry->record;
  model::Rollout& changed = *halted.Rollout;
  // No bucket is below 0, so pick now gives the stable manifest to all clients.
  changed.Percent = 0;
  changed.Halted = true;
  changed.HaltedReason =
      fmt::format("{} failed reports of generation {}", failed, candidate.substr(0, 10));
  changed.UpdatedAt = Time::Now();
  // Copied before halted is moved into the new entry.
  std::string reason = changed.HaltedReason;
  tables_->profiles.write().put(detail::makeEntry(report.Profile, std::move(halted), texts_));
  return reason;
}

// Compares two sets of manifests and sets CandidateSince where a rollout's candidate has a new
// generation. Returns whether it replaced a profile, which tells the caller that the tables
// changed.
bool Store::stampNewCandidates(const detail::Manifests& before, const detail::Manifests& after) {
  const Time now = Time::Now();
  bool stamped = false;
  for (const auto& [name, manifests] : after) {
    if (!manifests.stable) continue;
    const auto old = before.find(name);
    // A candidate that cannot be resolved has the generation "", so losing or regaining a
    // resolvable one is a difference too.
    const std::string generation = generationOf(manifests.candidate);
    if (old != before.end() && generationOf(old->second.candidate) == generation) continue;
    const auto entry = tables_->profiles.read().find(name);
    // A rollout that starts stamps itself; a profile changed meanwhile is
    // stamped by the commit that saves it.
    if (!entry || !entry->record.Rollout || entry->record.Rollout->StableGeneration == generation) {
      continue;
    }
    model::Profile profile = entry->record;
    // UpdatedAt is left alone: prepareManifests compares it, and a new value would re-issue both
    // manifests.
    profile.Rollout->CandidateSince = now;
    tables_->profiles.write().put(detail::makeEntry(name, std::move(profile), texts_));
    stamped = true;
  }
  return stamped;
}

}  // namespace varnel::store
