/*
 * Picks the folder of an unpacked tree to import from. FindImportRoot makes the path absolute and
 * lets Search walk it, collecting candidate folders from the manifest.xml and backup.xml files it
 * meets. The candidates are then tried shallowest first, and the first that passes
 * hasBackupAtOrBelow wins.
 */
#include <algorithm>
#include <vector>

#include "internal/bundle/bundle.hpp"
#include "internal/bundle/paths.hpp"

namespace varnel::bundle {
namespace {

// Folders deeper than this are not entered, so files are seen down to one more.
constexpr int kMaxFolderDepth = 4;

// One possible import root: a folder, and the depth of the file that made it one.
struct candidate {
  std::string path;
  int depth;
};

std::string childPath(const std::string& folder, const std::string& name) {
  return folder.back() == kPathSeparator ? folder + name : folder + kPathSeparator + name;
}

bool holdsBackupDescription(const std::vector<DirEntry>& items) {
  return std::ranges::any_of(
      items, [](const DirEntry& item) { return asciiEqualFold(item.name, "backup.xml"); });
}

class Search {
 public:
  explicit Search(std::string root) : root_(std::move(root)) {}

  Status visit(const std::string& path, int depth, bool is_folder) {
    if (!is_folder) {
      noteFile(path, depth);
      return {};
    }
    // The root has depth 0, so a folder at depth 4 is still listed and its files get depth 5,
    // while a folder at depth 5 is skipped without an error.
    if (depth > kMaxFolderDepth) return {};
    auto items = listDir(path);
    if (!items) return fail(items.error());
    for (const DirEntry& item : *items) {
      if (auto st = visit(childPath(path, item.name), depth + 1, item.kind == FileKind::kFolder);
          !st)
        return st;
    }
    return {};
  }

  // Shallowest first, then by path in byte order.
  std::vector<candidate> sorted() && {
    // The path breaks ties, so the result does not depend on the order in which folders were
    // listed.
    std::sort(candidates_.begin(), candidates_.end(), [](const candidate& a, const candidate& b) {
      return a.depth != b.depth ? a.depth < b.depth : a.path < b.path;
    });
    return std::move(candidates_);
  }

 private:
  void noteFile(const std::string& path, int depth) {
    const std::string folder = parentFolder(path);
    const std::string name = path.substr(path.rfind(kPathSeparator) + 1);
    if (asciiEqualFold(name, "manifest.xml")) {
      candidates_.push_back({folder, depth});
    } else if (asciiEqualFold(name, "backup.xml")) {
      // For root/set/backup.xml at depth 2 this adds root/set with 2 and root with 1, so the
      // folder holding several backups comes before a single one. A backup.xml directly in the
      // root adds only the root, never its parent. Duplicates do no harm, as the first usable
      // candidate is returned.
      candidates_.push_back({folder, depth});
      if (folder == root_) return;
      const std::string parent = parentFolder(folder);
      if (isWithin(root_, parent)) candidates_.push_back({parent, depth - 1});
    }
  }

  std::string root_;
  std::vector<candidate> candidates_;
};

}  // namespace

bool hasBackupAtOrBelow(const std::string& dir) {
  auto items = listDir(dir);
  // A folder that cannot be listed counts as holding no backup, whereas in Search::visit it ends
  // the walk with an error.
  if (!items) return false;
  if (holdsBackupDescription(*items)) return true;
  return std::ranges::any_of(*items, [&](const DirEntry& item) {
    if (item.kind != FileKind::kFolder) return false;
    auto inner = listDir(childPath(dir, item.name));
    return inner && holdsBackupDescription(*inner);
  });
}

Result<std::string> FindImportRoot(const std::string& dir) {
  auto root = absolutePath(dir);
  if (!root) return fail(root.error());
  auto folder = isFolder(*root);
  if (!folder) return fail(folder.error());
  Search search(*root);
  if (auto walked = search.visit(*root, 0, *folder); !walked) {
    return fail(walked.error());
  }
  const std::vector<candidate> candidates = std::move(search).sorted();
  if (candidates.empty()) return fail(Error("no GPO backup root found after extraction"));
  for (const candidate& c : candidates) {
    // Passes over a folder noted only for its manifest.xml when no backup.xml lies in it or one
    // level below.
    if (hasBackupAtOrBelow(c.path)) return c.path;
  }
  return fail(Error("no usable GPO backup root found"));
}

}  // namespace varnel::bundle
