#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/store/store.hpp"

namespace varnel::store {
namespace {
constexpr std::size_t kMaxClientID = 128;

// Renames a moved-aside path back; a failure leaves it under its temporary name.
void moveBack(const std::string& trash, const std::string& path) {
  if (!trash.empty()) (void)renameFile(trash, path);
}

void removeTrash(const std::string& trash) {
  if (!trash.empty()) (void)removeAll(trash);
}

// Erases the record at it, runs save, and puts the record back when the save
// fails.
template <class Map, class Save>
Status eraseThenSave(Map& map, typename Map::iterator it, Save save) {
  auto node = map.extract(it);
  auto st = save();
  if (!st) map.insert(std::move(node));
  return st;
}
}  // namespace

Result<std::string> Store::moveAside(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return fail(sysError("lstat", path, errno));
  }
  const std::string trash = fmt::format("{}.delete-{}", path, Time::Now().unixNano());
  if (auto r = renameFile(path, trash); !r) return fail(r.error());
  return trash;
}

Status Store::PutClientReport(const model::ClientReport& report) {
  if (report.ClientID.empty()) return fail(Error("client_id is required"));
  if (report.ClientID.size() > kMaxClientID) return fail(Error("client_id is too long"));
  std::unique_lock lock(mu_);
  catalog_.Clients[report.ClientID] = report;
  // The report stays in memory when the save fails.
  return saveLocked();
}

Status Store::DeletePolicy(std::string_view name) {
  if (auto st = ValidateName(name); !st) return st;
  std::unique_lock lock(mu_);
  const auto it = catalog_.Policies.find(std::string(name));
  if (it == catalog_.Policies.end()) return fail(ErrNotFound);
  for (const auto& [profile_name, profile] : catalog_.Profiles) {
    for (const model::ProfilePolicy& e : model::items(profile.Policies)) {
      if (e.Policy == name) {
        return fail(wrapf(ErrConflict, "policy {} is used by profile {}", quote(name),
                          quote(profile_name)));
      }
    }
  }
  const std::string dir = joinPath(joinPath(root_, "artifacts"), name);
  auto trash = moveAside(dir);
  if (!trash) return fail(trash.error());

  if (auto st = eraseThenSave(catalog_.Policies, it, [&] { return saveLocked(); }); !st) {
    moveBack(*trash, dir);
    return st;
  }
  removeTrash(*trash);
  return {};
}

Status Store::DeletePolicyVersion(std::string_view name, std::string_view version) {
  if (auto st = ValidateName(name); !st) return st;
  if (auto st = ValidateName(version); !st) return st;
  std::unique_lock lock(mu_);
  const auto it = catalog_.Policies.find(std::string(name));
  if (it == catalog_.Policies.end()) return fail(ErrNotFound);
  model::Policy& policy = it->second;
  if (model::items(policy.Versions).size() < 2) {
    return fail(wrapf(ErrConflict,
                      "cannot delete the last version of policy {}; delete the policy instead",
                      quote(name)));
  }
  auto& versions = *policy.Versions;
  const auto vit =
      std::find_if(versions.begin(), versions.end(),
                   [&](const model::PolicyVersion& v) { return v.Version == version; });
  if (vit == versions.end()) return fail(ErrNotFound);
  for (const auto& [profile_name, profile] : catalog_.Profiles) {
    for (const model::ProfilePolicy& e : model::items(profile.Policies)) {
      if (e.Policy == name && e.Version == version) {
        return fail(wrapf(ErrConflict, "policy {} version {} is pinned by profile {}", quote(name),
                          quote(version), quote(profile_name)));
      }
    }
  }
  const std::string file = joinPath(root_, vit->ArtifactPath);
  auto trash = moveAside(file);
  if (!trash) return fail(trash.error());

  const std::vector<model::PolicyVersion> before = versions;
  versions.erase(vit);
  if (auto st = saveLocked(); !st) {
    versions = before;
    moveBack(*trash, file);
    return st;
  }
  removeTrash(*trash);
  return {};
}

Status Store::DeleteProfile(std::string_view name) {
  if (auto st = ValidateName(name); !st) return st;
  std::unique_lock lock(mu_);
  const auto it = catalog_.Profiles.find(std::string(name));
  if (it == catalog_.Profiles.end()) return fail(ErrNotFound);
  return eraseThenSave(catalog_.Profiles, it, [&] { return saveLocked(); });
}

Status Store::DeleteClientReport(std::string_view id) {
  if (trimSpace(id).empty() || id.size() > kMaxClientID) return fail(Error("invalid client id"));
  std::unique_lock lock(mu_);
  const auto it = catalog_.Clients.find(std::string(id));
  if (it == catalog_.Clients.end()) return fail(ErrNotFound);
  return eraseThenSave(catalog_.Clients, it, [&] { return saveLocked(); });
}

}  // namespace varnel::store
