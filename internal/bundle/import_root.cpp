#include <algorithm>
#include <filesystem>
#include <system_error>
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

struct Item {
  std::string name;
  bool is_folder;  // a folder itself, not a link to one
};

// The items of a folder in lexical order of their names.
Result<std::vector<Item>> listFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<Item> items;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const bool is_folder = it->symlink_status(ec).type() == fs::file_type::directory;
    if (ec) break;
    items.push_back({it->path().filename().string(), is_folder});
  }
  if (ec) return fail(sysError("open", path, ec.value()));
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

std::string childPath(const std::string& folder, const std::string& name) {
  return folder.back() == kSeparator ? folder + name : folder + kSeparator + name;
}

bool holdsBackupDescription(const std::vector<Item>& items) {
  return std::ranges::any_of(
      items, [](const Item& item) { return equalsIgnoringCase(item.name, "backup.xml"); });
}

class Search {
 public:
  explicit Search(std::string root) : root_(std::move(root)) {}

  Status visit(const std::string& path, int depth, bool is_folder) {
    if (!is_folder) {
      noteFile(path, depth);
      return {};
    }
    if (depth > kMaxFolderDepth) return {};
    auto items = listFolder(path);
    if (!items) return fail(items.error());
    for (const Item& item : *items) {
      if (auto st = visit(childPath(path, item.name), depth + 1, item.is_folder); !st) return st;
    }
    return {};
  }

  // Shallowest first, then by path in byte order.
  std::vector<candidate> sorted() && {
    std::sort(candidates_.begin(), candidates_.end(), [](const candidate& a, const candidate& b) {
      return a.depth != b.depth ? a.depth < b.depth : a.path < b.path;
    });
    return std::move(candidates_);
  }

 private:
  void noteFile(const std::string& path, int depth) {
    const std::string folder = dirName(path);
    const std::string name = path.substr(path.rfind(kSeparator) + 1);
    if (equalsIgnoringCase(name, "manifest.xml")) {
      candidates_.push_back({folder, depth});
    } else if (equalsIgnoringCase(name, "backup.xml")) {
      candidates_.push_back({folder, depth});
      if (folder == root_) return;
      const std::string parent = dirName(folder);
      if (isWithin(root_, parent)) candidates_.push_back({parent, depth - 1});
    }
  }

  std::string root_;
  std::vector<candidate> candidates_;
};

}  // namespace

bool hasBackupAtOrBelow(const std::string& dir) {
  auto items = listFolder(dir);
  if (!items) return false;
  if (holdsBackupDescription(*items)) return true;
  return std::ranges::any_of(*items, [&](const Item& item) {
    if (!item.is_folder) return false;
    auto inner = listFolder(childPath(dir, item.name));
    return inner && holdsBackupDescription(*inner);
  });
}

Result<std::string> FindImportRoot(const std::string& dir) {
  auto root = absolutePath(dir);
  if (!root) return fail(root.error());
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(*root, ec);
  if (ec) return fail(sysError("lstat", *root, ec.value()));
  Search search(*root);
  if (auto walked = search.visit(*root, 0, status.type() == std::filesystem::file_type::directory);
      !walked) {
    return fail(walked.error());
  }
  const std::vector<candidate> candidates = std::move(search).sorted();
  if (candidates.empty()) return fail(Error("no GPO backup root found after extraction"));
  for (const candidate& c : candidates) {
    if (hasBackupAtOrBelow(c.path)) return c.path;
  }
  return fail(Error("no usable GPO backup root found"));
}

}  // namespace varnel::bundle
