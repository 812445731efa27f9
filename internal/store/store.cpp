#include "internal/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varnel::store {

const Error ErrNotFound = Error::Sentinel("not found");
const Error ErrConflict = Error::Sentinel("conflict");
const Error ErrBusy = Error::Sentinel("store busy");

namespace {
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr const char* kCatalogFile = "catalog.json";

// Copies of a map's records in key order; std::map keeps its string keys in
// byte order, so listings by name come out sorted.
template <class Map>
std::vector<typename Map::mapped_type> valuesOf(const Map& map) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.push_back(value);
  return out;
}

}  // namespace

Status ValidateName(std::string_view name) {
  if (!model::ValidName(name)) return fail(errorf("name must match {}", kNamePattern));
  return {};
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  if (dir.empty()) return fail(Error("data directory is required"));
  if (auto st = makeDirs(joinPath(dir, "artifacts"), kDirMode); !st) return fail(st.error());
  std::unique_ptr<Store> s(new Store(dir));
  auto text = readFile(joinPath(dir, kCatalogFile));
  if (!text) {
    if (!is(text.error(), ErrNotExist)) return fail(text.error());
    if (auto st = s->saveLocked(); !st) return fail(st.error());
    return s;
  }
  if (text->empty()) return s;
  if (auto st = model::decode(*text, s->catalog_); !st) {
    return fail(wrap(st.error(), "read catalog"));
  }
  return s;
}

Status Store::saveLocked() {
  const std::string text = model::indentJSON(model::toJSON(catalog_));
  const std::string target = joinPath(root_, kCatalogFile);
  const std::string tmp = target + ".tmp";
  // Flushed before the rename, so a crash never leaves a catalog.json that
  // names data which is not on disk, or an empty one.
  if (auto st = writeFileSynced(tmp, text, kFileMode); !st) return st;
  if (auto st = renameFile(tmp, target); !st) return st;
  // The rename is done and the new catalog is in place; a failed flush of the
  // folder cannot be undone and is not reported as a failed save.
  (void)syncDir(root_);
  return {};
}

Status copyFileAtomic(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(sysError("open", src, errno));
  const std::string tmp = dst + ".tmp";
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (!out) return fail(sysError("open", tmp, errno));

  std::optional<Error> first;
  // copy_file_range lets the kernel move the bytes; fall back to read/write
  // where the file systems don't support it.
  bool kernel_copy = true;
  char buf[1 << 16];
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        kernel_copy = false;
        continue;
      }
      first = sysError("copy", src, errno);
      break;
    }
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      first = sysError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (auto st = writeAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), tmp);
        !st) {
      first = st.error();
      break;
    }
  }
  if (::fsync(out.get()) != 0 && !first) first = sysError("sync", tmp, errno);
  if (auto st = out.close(tmp); !st && !first) first = st.error();
  if (first) {
    ::unlink(tmp.c_str());
    return fail(*first);
  }
  if (auto st = renameFile(tmp, dst); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The file's name must be durable before the catalog refers to it.
  if (auto st = syncDir(dirName(dst)); !st) {
    ::unlink(dst.c_str());
    return st;
  }
  return {};
}

Result<std::shared_lock<std::shared_mutex>> Store::readLock(Lock lock) const {
  if (lock == Lock::Wait) return std::shared_lock(mu_);
  std::shared_lock l(mu_, std::try_to_lock);
  if (!l.owns_lock()) return fail(ErrBusy);
  return l;
}

Result<std::vector<model::Policy>> Store::ListPolicies(Lock lock) const {
  auto l = readLock(lock);
  if (!l) return fail(l.error());
  return valuesOf(catalog_.Policies);
}

Result<model::Policy> Store::GetPolicy(std::string_view name, Lock lock) const {
  auto l = readLock(lock);
  if (!l) return fail(l.error());
  const auto it = catalog_.Policies.find(std::string(name));
  if (it == catalog_.Policies.end()) return fail(ErrNotFound);
  return it->second;
}

Result<std::vector<model::Profile>> Store::ListProfiles(Lock lock) const {
  auto l = readLock(lock);
  if (!l) return fail(l.error());
  return valuesOf(catalog_.Profiles);
}

Result<std::vector<model::ClientReport>> Store::ListClientReports(Lock lock) const {
  std::vector<model::ClientReport> out;
  {
    auto l = readLock(lock);
    if (!l) return fail(l.error());
    out = valuesOf(catalog_.Clients);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.ReportedAt > b.ReportedAt; });
  return out;
}

Result<ArtifactFile> Store::Artifact(std::string_view policy, std::string_view version,
                                     Lock lock) const {
  auto l = readLock(lock);
  if (!l) return fail(l.error());
  const auto it = catalog_.Policies.find(std::string(policy));
  if (it == catalog_.Policies.end()) return fail(ErrNotFound);
  for (const model::PolicyVersion& v : model::items(it->second.Versions)) {
    if (v.Version == version) return ArtifactFile{joinPath(root_, v.ArtifactPath), v};
  }
  return fail(ErrNotFound);
}

}  // namespace varnel::store
