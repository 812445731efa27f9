/*
 * Takes in client reports and deletes policies, policy versions, profiles and client reports from
 * the store. A report enters the in-memory table and a queue of waiting callbacks in one step, and
 * its outcome comes later through the callback. The catalog deletions first begin a change, check
 * the tables under mu_, and then hand commitChange a step that applies the edit and one that
 * reverts it. Policy deletions also set the stored artifacts aside beforehand, and finish or undo
 * that depending on the save. Deleting a report takes commit_mu_ instead and first lets waiting
 * reports of that client be saved.
 */
#include <algorithm>
#include <future>

#include "internal/store/backend.hpp"

namespace varnel::store {
namespace {
// Counted in bytes and inclusive: an ID of 128 bytes passes, one of 129 is refused.
constexpr std::size_t kMaxClientID = 128;

// The conflict when a profile still uses the policy (any version, "latest"
// included) or, with version given, names exactly that version, in its
// entries or in the stable policies of its rollout; the first such profile in
// name order.
Status checkUnused(const detail::Table<model::Profile>& profiles, std::string_view name,
                   std::optional<std::string_view> version) {
  Status unused;
  profiles.forEach([&](const detail::EntryPtr<model::Profile>& entry) {
    const model::Profile& profile = entry->record;
    // A copy, so the rollout's stable policies can be appended without touching the shared record.
    std::vector<model::ProfilePolicy> used = model::items(profile.Policies);
    if (profile.Rollout) {
      const auto& stable = model::items(profile.Rollout->StablePolicies);
      used.insert(used.end(), stable.begin(), stable.end());
    }
    for (const model::ProfilePolicy& e : used) {
      // forEach has no early exit here, so once a conflict is found the remaining entries are
      // passed over and the first one stands.
      if (!unused || e.Policy != name) continue;
      if (!version) {
        // With version "v2", an entry naming "latest" does not count as a use; without a version
        // it does.
        unused = fail(
            wrapf(ErrConflict, "policy {} is used by profile {}", quote(name), quote(entry->key)));
      } else if (e.Version == *version) {
        unused = fail(wrapf(ErrConflict, "policy {} version {} is pinned by profile {}",
                            quote(name), quote(*version), quote(entry->key)));
      }
    }
  });
  return unused;
}
}  // namespace

void Store::PutClientReport(const model::ClientReport& report, std::function<void(Status)> done) {
  if (report.ClientID.empty()) return done(fail(Error("client_id is required")));
  if (report.ClientID.size() > kMaxClientID) return done(fail(Error("client_id is too long")));
  // Built before mu_ is taken, which keeps the locked part short.
  auto entry = detail::makeEntry(report.ClientID, report, texts_);
  std::string halted;
  {
    // Table and queue change under one lock, so DeleteClientReport can't see a stored report
    // without its waiting callback.
    std::lock_guard lock(mu_);
    tables_->clients.write().put(std::move(entry));
    halted = haltOnFailures(report);
    waiting_.push_back({report.ClientID, std::move(done)});
  }
  reports_waiting_.notify_one();
  if (halted.empty()) return;
  announceHalt(report.Profile, halted);
}

// Blocks until the outcome is known. The callback refers to the local promise, so it must be
// called exactly once: without a call get() would wait forever, and a second set_value would
// throw.
Status Store::PutClientReport(const model::ClientReport& report) {
  std::promise<Status> outcome;
  auto result = outcome.get_future();
  PutClientReport(report, [&outcome](Status st) { outcome.set_value(std::move(st)); });
  return result.get();
}

Status Store::DeletePolicy(std::string_view name) {
  if (auto st = ValidateName(name); !st) return st;
  Change begun(*this);
  if (auto st = begun.begin(); !st) return fail(st.error());
  {
    std::lock_guard lock(mu_);
    if (!tables_->policies.read().find(name)) return fail(ErrNotFound);
    // Checked after begin, because begin can bring in a newer catalog in which a profile has
    // started to use the policy.
    if (auto st = checkUnused(tables_->profiles.read(), name, std::nullopt); !st) return st;
  }
  // A null version means the whole policy; DeletePolicyVersion passes the one version instead.
  auto removal = backend_->remove(name, nullptr);
  if (!removal) return fail(removal.error());

  detail::EntryPtr<model::Policy> removed;
  auto saved = commitChange([&] { removed = tables_->policies.write().erase(name); },
                            [&] { tables_->policies.write().put(std::move(removed)); },
                            [&] { (*removal)->undo(); });
  if (!saved) return saved;
  (*removal)->done();
  return {};
}

Status Store::DeletePolicyVersion(std::string_view name, std::string_view version) {
  if (auto st = ValidateName(name); !st) return st;
  if (auto st = ValidateName(version); !st) return st;
  Change begun(*this);
  if (auto st = begun.begin(); !st) return fail(st.error());
  detail::EntryPtr<model::Policy> before;
  {
    std::lock_guard lock(mu_);
    // This handle keeps the old entry alive after mu_ is released; versions and vit below refer to
    // it, and a failed save puts it back.
    before = tables_->policies.read().find(name);
    if (!before) return fail(ErrNotFound);
  }
  const auto& versions = model::items(before->record.Versions);
  // Comes before the lookup, so a policy with a single version answers with this conflict even
  // when another version was named.
  if (versions.size() < 2) {
    return fail(wrapf(ErrConflict,
                      "cannot delete the last version of policy {}; delete the policy instead",
                      quote(name)));
  }
  const auto vit =
      std::find_if(versions.begin(), versions.end(),
                   [&](const model::PolicyVersion& v) { return v.Version == version; });
  if (vit == versions.end()) return fail(ErrNotFound);
  {
    std::lock_guard lock(mu_);
    if (auto st = checkUnused(tables_->profiles.read(), name, version); !st) return st;
  }
  auto removal = backend_->remove(name, &*vit);
  if (!removal) return fail(removal.error());

  // The other versions keep their order.
  std::vector<model::PolicyVersion> kept;
  kept.reserve(versions.size() - 1);
  for (const model::PolicyVersion& v : versions) {
    // Compares addresses, not names, so exactly the element found is dropped: v1, v2, v3 without
    // v2 leaves v1, v3, the size reserved.
    if (&v != &*vit) kept.push_back(v);
  }
  auto entry =
      detail::makeEntry(before->key, model::Policy{before->record.Name, std::move(kept)}, texts_);
  auto saved =
      commitChange([&] { tables_->policies.write().put(std::move(entry)); },
                   [&] { tables_->policies.write().put(before); }, [&] { (*removal)->undo(); });
  if (!saved) return saved;
  (*removal)->done();
  return {};
}

Status Store::DeleteProfile(std::string_view name) {
  if (auto st = ValidateName(name); !st) return st;
  Change begun(*this);
  if (auto st = begun.begin(); !st) return fail(st.error());
  {
    std::lock_guard lock(mu_);
    if (!tables_->profiles.read().find(name)) return fail(ErrNotFound);
  }
  detail::EntryPtr<model::Profile> removed;
  // The erased entry is kept in removed, so the revert step can put the same one back.
  return commitChange([&] { removed = tables_->profiles.write().erase(name); },
                      [&] { tables_->profiles.write().put(std::move(removed)); });
}

Status Store::DeleteClientReport(std::string_view id) {
  if (trimSpace(id).empty() || id.size() > kMaxClientID) return fail(Error("invalid client id"));
  // Reports alone change: the catalog is not locked.
  std::lock_guard commit_lock(commit_mu_);
  detail::EntryPtr<model::ClientReport> removed;
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      // The queue check and the erase share one hold of mu_, so no new report can slip in between.
      // After each commit the loop looks again, since another may have arrived.
      waiting = std::any_of(waiting_.begin(), waiting_.end(),
                            [&](const WaitingReport& r) { return r.client_id == id; });
      if (!waiting) {
        if (!tables_->clients.read().find(id)) return fail(ErrNotFound);
        removed = tables_->clients.write().erase(id);
        break;
      }
    }
    // A report of this client that waits for its save is saved first: its
    // answer needs a catalog.json that holds it.
    (void)commit();
  }
  const std::string deleted(id);
  return commit(
      [&] {
        // A report that arrived meanwhile is newer than the one put back.
        std::lock_guard lock(mu_);
        if (!tables_->clients.read().find(id)) tables_->clients.write().put(std::move(removed));
      },
      std::span(&deleted, 1));
}

}  // namespace varnel::store
