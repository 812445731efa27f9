// The repairs Store::Open makes before the store serves: what a crash left in
// the middle of a save, a copy or a deletion. Nothing here writes catalog.json.
#include <optional>
#include <set>

#include "internal/store/catalog.hpp"

namespace varnel::store::detail {
namespace {

constexpr std::string_view kArtifacts = "artifacts";
constexpr std::string_view kOrphans = "orphans";
constexpr std::string_view kTrashMark = ".delete-";
constexpr std::string_view kZip = ".zip";
constexpr std::string_view kCopySuffix = ".zip.tmp";
constexpr int kMaxOrphanNames = 1000;

// The name a deletion moved aside: "v.zip" for "v.zip.delete-<digits>".
std::optional<std::string_view> trashOriginal(std::string_view name) {
  // The last mark counts, so a name moved aside twice loses just the newer one:
  // "v.zip.delete-1.delete-22" gives "v.zip.delete-1". A mark at position 0 leaves no original
  // name, and an empty tail or one with a non-digit makes it an ordinary name.
  const std::size_t at = name.rfind(kTrashMark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view digits = name.substr(at + kTrashMark.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return name.substr(0, at);
}

// One pass over the data folder that compares what is on disk with the artifact paths in the
// catalog. It keeps references to the root and the log function, so both must outlive it.
class Recovery {
 public:
  Recovery(FileSystem& fs, const std::string& root, const Table<model::Policy>& policies,
           const std::function<void(std::string_view)>& log)
      : fs_(fs), root_(root), log_(log) {
    policies.forEach([&](const EntryPtr<model::Policy>& entry) {
      for (const model::PolicyVersion& v : model::items(entry->record.Versions)) {
        // Cleaned, so that they compare as text with the paths walk builds, such as
        // "artifacts/p/v.zip".
        named_.insert(cleanSlashPath(v.ArtifactPath));
      }
    });
  }

  Status run() {
    const std::string tmp = "catalog.json.tmp";
    if (auto kind = fs_.kind(full(tmp)); kind && *kind == FileKind::kFile) {
      if (auto st = fs_.remove(full(tmp)); !st) return st;
      log_(fmt::format("recovery: removed {} (a save that did not complete)", full(tmp)));
    }
    if (auto st = walk(std::string(kArtifacts)); !st) return st;
    if (left_in_place_ > 0) {
      log_(fmt::format(
          "recovery: the catalog names no version, so {} unnamed or moved-aside backups below {} "
          "stay where they are",
          left_in_place_, full(std::string(kArtifacts))));
    }
    return {};
  }

 private:
  std::string full(const std::string& rel) const { return joinPath(root_, rel); }

  // rel is a version's file, or a folder that holds one.
  bool named(const std::string& rel) const {
    if (named_.contains(rel)) return true;
    // The set is sorted, so the first path at or after "artifacts/p/" tells whether a version lies
    // in that folder. Without the slash, "artifacts/p2/v.zip" would pass for a file of
    // "artifacts/p".
    const std::string folder = rel + "/";
    const auto it = named_.lower_bound(folder);
    return it != named_.end() && it->starts_with(folder);
  }

  // Settles each entry by its name and kind, going down into folders; the first error ends the
  // whole recovery. Steps already made stay, and the next run judges the rest by what it finds on
  // disk.
  Status walk(const std::string& dir) {
    auto entries = fs_.list(full(dir));
    if (!entries) return fail(entries.error());
    for (const DirEntry& e : *entries) {
      const std::string rel = dir + "/" + e.name;
      Status st;
      // Tested before the folder case: otherwise a folder "p.delete-12" would be walked like a
      // live one and its ZIPs moved to orphans/.
      if (const auto original = trashOriginal(e.name)) {
        st = settleTrash(rel, dir + "/" + std::string(*original), e.kind);
      } else if (e.kind == FileKind::kFile && e.name.ends_with(kCopySuffix)) {
        st = fs_.remove(full(rel));
        if (st) log_(fmt::format("recovery: removed {} (a copy that did not complete)", full(rel)));
      } else if (e.kind == FileKind::kFolder) {
        st = walk(rel);
      } else if (e.kind == FileKind::kFile && e.name.ends_with(kZip) && !named(rel)) {
        st = adopt(rel);
      }
      if (!st) return st;
    }
    return {};
  }

  // A deletion moved original aside to trash and was cut off: before its
  // save the catalog still names original, which comes back; after it, the
  // trash goes.
  Status settleTrash(const std::string& trash, const std::string& original, FileKind kind) {
    // With no version named, nothing shows whether the deletion was saved, so the trash is kept
    // and counted for the log line in run.
    if (named_.empty()) {
      ++left_in_place_;
      return {};
    }
    auto present = fs_.kind(full(original));
    // An error other than "does not exist" stops here, since the choice between renaming and
    // deleting rests on knowing whether original is there.
    if (!present && !is(present.error(), ErrNotExist)) return fail(present.error());
    if (named(original) && !present) {
      if (auto st = fs_.rename(full(trash), full(original)); !st) return st;
      log_(fmt::format("recovery: moved {} back to {} (its deletion was not saved)", full(trash),
                       full(original)));
      // The caller's listing holds the folder under its trash name, so the restored folder's
      // contents have to be settled here.
      return kind == FileKind::kFolder ? walk(original) : Status{};
    }
    // Reached when the catalog no longer names original, and also when original is present, named
    // or not.
    if (auto st = removeTree(fs_, full(trash)); !st) return st;
    log_(fmt::format("recovery: removed {} (its deletion was saved)", full(trash)));
    return {};
  }

  // Moves a ZIP that no version names to orphans/, at its path below
  // artifacts/, under a free name.
  Status adopt(const std::string& rel) {
    if (named_.empty()) {
      ++left_in_place_;
      return {};
    }
    // For "artifacts/p/v.zip", below is "p/v.zip" and stem is "p/v". If orphans/p/v.zip is taken,
    // the loop tries orphans/p/v-2.zip and so on up to v-1000.zip, then fails rather than
    // overwrite one.
    const std::string below = rel.substr(kArtifacts.size() + 1);
    const std::string stem = below.substr(0, below.size() - kZip.size());
    std::string dest = joinPath(kOrphans, below);
    for (int n = 2;; ++n) {
      auto taken = fs_.kind(full(dest));
      if (!taken && is(taken.error(), ErrNotExist)) break;
      if (!taken) return fail(taken.error());
      if (n > kMaxOrphanNames) return fail(errorf("no free name for {} in {}", rel, kOrphans));
      dest = fmt::format("{}/{}-{}{}", kOrphans, stem, n, kZip);
    }
    if (auto st = makeDirs(fs_, dirName(full(dest))); !st) return st;
    if (auto st = fs_.rename(full(rel), full(dest)); !st) return st;
    log_(fmt::format("recovery: moved {} to {} (no version names it)", full(rel), full(dest)));
    return {};
  }

  FileSystem& fs_;
  const std::string& root_;
  const std::function<void(std::string_view)>& log_;
  std::set<std::string, std::less<>> named_;  // the versions' artifact paths, cleaned
  int left_in_place_ = 0;
};

}  // namespace

Status recoverDataDir(FileSystem& fs, const std::string& root, const Table<model::Policy>& policies,
                      const std::function<void(std::string_view)>& log) {
  return Recovery(fs, root, policies, log).run();
}

}  // namespace varnel::store::detail
