// The fingerprint of the local policy: the digests of the policy files of an
// LGPO export, and the comparison of two fingerprints.
#include <fmt/ranges.h>

#include <array>

#include "internal/agent/agent.hpp"
#include "internal/agent/files.hpp"
#include "internal/agent/platform.hpp"
#include "internal/agent/scope_exit.hpp"

namespace varnel::agent {

namespace {

constexpr std::array<std::string_view, 3> kPolicyFiles = {"registry.pol", "GptTmpl.inf",
                                                          "audit.csv"};
// The deepest policy file of an export lies seven folders down ({id},
// DomainSysvol, GPO, Machine, microsoft, windows nt, SecEdit); the walk enters
// folders down to ten, so a stray deep tree cannot make it run long.
constexpr std::size_t kMaxDepth = 10;

bool isPolicyFile(std::string_view name) {
  for (std::string_view known : kPolicyFiles) {
    if (asciiEqualFold(name, known)) return true;
  }
  return false;
}

// Walks an export and hashes its policy files. names holds the names from
// the export's root down to the entry being looked at.
class ExportWalk {
 public:
  Status visit(const std::string& folder, std::vector<std::string>& names) {
    auto entries = listDir(folder);
    if (!entries) return fail(entries.error());
    for (const DirEntry& e : *entries) {
      const std::string path = joinPath(folder, e.name);
      names.push_back(e.name);
      // Links are not followed: the export is LGPO's own plain tree.
      Status st;
      if (e.kind == FileKind::kFolder) {
        if (gpoFolderEnd(names) == names.size()) saw_gpo_folder_ = true;
        if (names.size() < kMaxDepth) st = visit(path, names);
      } else if (e.kind == FileKind::kFile) {
        st = note(path, names);
      }
      names.pop_back();
      if (!st) return st;
    }
    return {};
  }

  Result<Fingerprint> take() && {
    if (!saw_gpo_folder_) return fail(Error("the export holds no DomainSysvol/GPO folder"));
    return std::move(files_);
  }

 private:
  // Hashes the file at path when it is a policy file below a GPO folder.
  Status note(const std::string& path, const std::vector<std::string>& names) {
    const std::size_t below = gpoFolderEnd(names);
    if (below == 0 || below == names.size() || !isPolicyFile(names.back())) return {};
    auto file = File::OpenRead(path);
    if (!file) return fail(file.error());
    auto digest = digestFile(*file);
    if (!digest) return fail(digest.error());
    const std::string key = fmt::format("{}", fmt::join(names.begin() + below, names.end(), "/"));
    if (!files_.emplace(key, std::move(*digest)).second) {
      return fail(errorf("the export holds {} twice", quote(key)));
    }
    return {};
  }

  // The index of the first name below the first DomainSysvol/GPO of names,
  // or 0 when there is none.
  static std::size_t gpoFolderEnd(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      if (asciiEqualFold(names[i], "DomainSysvol") && asciiEqualFold(names[i + 1], "GPO")) {
        return i + 2;
      }
    }
    return 0;
  }

  Fingerprint files_;
  bool saw_gpo_folder_ = false;
};

}  // namespace

Result<Fingerprint> hashPolicyFiles(const std::string& dir) {
  ExportWalk walk;
  std::vector<std::string> names;
  if (auto st = walk.visit(dir, names); !st) return fail(st.error());
  return std::move(walk).take();
}

std::vector<std::string> differingPaths(const Fingerprint& applied, const Fingerprint& current) {
  std::vector<std::string> out;
  auto a = applied.begin();
  auto c = current.begin();
  // Both maps are sorted by path: one merge pass finds changed, missing and
  // added files.
  while (a != applied.end() || c != current.end()) {
    if (c == current.end() || (a != applied.end() && a->first < c->first)) {
      out.push_back((a++)->first);
    } else if (a == applied.end() || c->first < a->first) {
      out.push_back((c++)->first);
    } else {
      if (a->second != c->second) out.push_back(a->first);
      ++a;
      ++c;
    }
  }
  return out;
}

Result<Fingerprint> Runner::takeFingerprint(std::stop_token stop) const {
  auto dir = makeTempDir(cfg_.StateDir, "drift-");
  if (!dir) return fail(dir.error());
  ScopeExit remove([&] { (void)removeAll(*dir); });
  if (auto st = exportLocalPolicy(stop, cfg_.LGPOPath, *dir); !st) return fail(st.error());
  return hashPolicyFiles(*dir);
}

}  // namespace varnel::agent
