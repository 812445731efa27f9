/*
 * Keeps a tree of nodes in memory in two states at once: what calls see now (data, entries) and
 * what a power loss would leave (durable, durable_entries). Calls change the live state; sync()
 * and syncDir() copy it into the durable one. Calls on the file system and on opened files run
 * through call(), which holds mu_ throughout, counts in enter(), runs the body and lets leave()
 * take the durable image at the chosen count. While image_ is set enter() refuses calls, until
 * restart() makes that image the new root.
 */
#include "tests/store/fault_fs.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace varnel::store::testing {

// Files use data and durable, folders the two maps. Nodes are shared: an open file keeps its node
// after a remove, and after a rename one node can stand in entries under the new name and in
// durable_entries under the old one.
struct FaultFs::Node {
  bool folder = false;
  std::string data;     // a file's content
  std::string durable;  // as of its last sync
  std::map<std::string, NodePtr> entries;
  std::map<std::string, NodePtr> durable_entries;  // as of the last syncDir
};

namespace {

using Node = FaultFs::Node;
using NodePtr = FaultFs::NodePtr;

NodePtr newNode(bool folder) {
  auto n = std::make_shared<Node>();
  n->folder = folder;
  return n;
}

// The tree as a power loss leaves it.
NodePtr durableCopy(const Node& n) {
  auto out = newNode(n.folder);
  // A file never synced itself comes back empty when its folder was synced: the name is durable,
  // the content is not.
  out->data = out->durable = n.durable;
  for (const auto& [name, child] : n.durable_entries) {
    // Only durable_entries is followed, so an unsynced entry is dropped with everything below it.
    // Both maps get the same copy, so a later sync() of the file reaches the node that
    // durable_entries holds.
    NodePtr copy = durableCopy(*child);
    out->entries[name] = copy;
    out->durable_entries[name] = copy;
  }
  return out;
}

// The elements of an absolute path.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string element = path.substr(pos, end - pos);
    // "/data//a/./b" gives data, a, b, and "/" gives nothing. ".." is kept as an ordinary name.
    if (!element.empty() && element != ".") out.push_back(std::move(element));
    pos = end + 1;
  }
  return out;
}

void collect(const Node& n, const std::string& prefix, std::map<std::string, std::string>& out) {
  for (const auto& [name, child] : n.entries) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (child->folder) {
      collect(*child, rel, out);
    } else {
      out[rel] = child->data;
    }
  }
}

}  // namespace

// A file opened by create() or open(); its calls count like the file
// system's.
class FaultFile final : public WritableFile, public ReadableFile {
 public:
  // The file system is held by reference and must outlive the file. A handle from before a power
  // loss keeps its node of the old tree, so its writes do not show up after restart().
  FaultFile(FaultFs& fs, std::string path, NodePtr node)
      : fs_(fs), path_(std::move(path)), node_(std::move(node)) {}

  Status write(std::span<const std::string_view> pieces) override {
    return fs_.call("write", path_, [&]() -> Status {
      if (closed_) return fail(sysError("write", path_, EBADF));
      for (std::string_view piece : pieces) node_->data.append(piece);
      return {};
    });
  }
  Status sync() override {
    return fs_.call("sync", path_, [&]() -> Status {
      if (closed_) return fail(sysError("sync", path_, EBADF));
      // Covers the content alone; a new file's name needs syncDir() on its folder as well.
      node_->durable = node_->data;
      return {};
    });
  }
  Status close() override {
    return fs_.call("close", path_, [&]() -> Status {
      if (closed_) return fail(sysError("close", path_, EBADF));
      // A call failed by enter() never gets here, so the file still counts as open and close() can
      // be repeated.
      closed_ = true;
      return {};
    });
  }
  Result<std::size_t> read(std::span<char> buf) override {
    return fs_.call("read", path_, [&]() -> Result<std::size_t> {
      // With 10 bytes of data, offset 8 and a buffer of 4, this is min(4, 10 - 8) = 2; the next
      // read returns 0, the end of the file.
      const std::size_t n =
          std::min(buf.size(), node_->data.size() - std::min(offset_, node_->data.size()));
      std::memcpy(buf.data(), node_->data.data() + offset_, n);
      offset_ += n;
      return n;
    });
  }

 private:
  FaultFs& fs_;
  const std::string path_;
  const NodePtr node_;
  std::size_t offset_ = 0;
  bool closed_ = false;
};

FaultFs::FaultFs() : root_(newNode(true)) {}
FaultFs::~FaultFs() = default;

int FaultFs::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FaultFs::failCall(int n) {
  std::lock_guard lock(mu_);
  // enter() counts before it compares: after 5 calls, failCall(1) stores 6, and the next call
  // raises calls_ to 6 and fails.
  fail_at_ = calls_ + n;
}

void FaultFs::losePowerAfter(int n) {
  std::lock_guard lock(mu_);
  lose_power_at_ = calls_ + n;
}

void FaultFs::restart() {
  std::lock_guard lock(mu_);
  // Without a power loss the live tree stays, unsynced changes included. Emptying image_ is what
  // lets calls through again.
  if (image_) root_ = std::exchange(image_, nullptr);
  // 0 disarms both, since calls_ is at least 1 whenever it is compared. The count itself goes on.
  fail_at_ = lose_power_at_ = 0;
}

void FaultFs::put(const std::string& path, const std::string& content) {
  std::lock_guard lock(mu_);
  NodePtr dir = root_;
  const auto elements = split(path);
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    NodePtr& next = dir->entries[elements[i]];
    if (!next) next = newNode(true);
    // Each folder on the way is entered in both maps; one missing link in durable_entries would
    // lose the file in a power loss.
    dir->durable_entries[elements[i]] = next;
    dir = next;
  }
  // Replaces an existing file's node instead of changing it, so handles opened earlier keep the
  // old content. The path needs at least one element.
  NodePtr file = newNode(false);
  file->data = file->durable = content;
  dir->entries[elements.back()] = file;
  dir->durable_entries[elements.back()] = file;
}

std::map<std::string, std::string> FaultFs::files(const std::string& folder) const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  // Uses find() directly, as a counted call would shift the chosen fault and lock mu_ twice. It
  // reads the live tree, even between a power loss and restart().
  if (auto node = find("list", folder); node && (*node)->folder) collect(**node, "", out);
  return out;
}

Status FaultFs::enter(std::string_view op, const std::string& path) {
  ++calls_;
  // Failed calls are counted too, and the body and leave() are then skipped.
  if (image_ || calls_ == fail_at_) return fail(sysError(op, path, EIO));
  return {};
}

void FaultFs::leave() {
  // Runs after the body, so a syncDir() chosen as the last call is part of the image. The copy is
  // deep, so the old tree's nodes cannot change it.
  if (calls_ == lose_power_at_) image_ = durableCopy(*root_);
}

Result<NodePtr> FaultFs::find(std::string_view op, const std::string& path) const {
  NodePtr n = root_;
  for (const std::string& element : split(path)) {
    // Tested before each descent, so a file in the middle of a path gives ENOTDIR, not ENOENT. The
    // last node may be either kind.
    if (!n->folder) return fail(sysError(op, path, ENOTDIR));
    const auto it = n->entries.find(element);
    if (it == n->entries.end()) return fail(sysError(op, path, ENOENT));
    n = it->second;
  }
  return n;
}

Result<std::pair<NodePtr, std::string>> FaultFs::parentOf(std::string_view op,
                                                          const std::string& path) const {
  const auto elements = split(path);
  // The root has no parent to be created in, renamed in or removed from.
  if (elements.empty()) return fail(sysError(op, path, EBUSY));
  auto parent = find(op, dirName(path));
  if (!parent) return fail(parent.error());
  if (!(*parent)->folder) return fail(sysError(op, path, ENOTDIR));
  return std::pair{*parent, elements.back()};
}

Result<std::unique_ptr<WritableFile>> FaultFs::create(const std::string& path, Create how) {
  return call("open", path, [&]() -> Result<std::unique_ptr<WritableFile>> {
    auto at = parentOf("open", path);
    if (!at) return fail(at.error());
    auto& [dir, name] = *at;
    NodePtr& slot = dir->entries[name];
    if (slot) {
      if (slot->folder) return fail(sysError("open", path, EISDIR));
      if (how == Create::kExclusive) return fail(sysError("open", path, EEXIST));
      // Truncates the live content only: until the next sync() a power loss brings back the old
      // content.
      slot->data.clear();
    } else {
      slot = newNode(false);
    }
    return std::make_unique<FaultFile>(*this, path, slot);
  });
}

Result<std::unique_ptr<ReadableFile>> FaultFs::open(const std::string& path) {
  return call("open", path, [&]() -> Result<std::unique_ptr<ReadableFile>> {
    auto node = find("open", path);
    if (!node) return fail(node.error());
    if ((*node)->folder) return fail(sysError("read", path, EISDIR));
    return std::make_unique<FaultFile>(*this, path, *node);
  });
}

Result<SendableFile> FaultFs::openToSend(const std::string& path) {
  return call("open", path, [&]() -> Result<SendableFile> {
    auto node = find("open", path);
    if (!node) return fail(node.error());
    if ((*node)->folder) return fail(sysError("read", path, EISDIR));
    UniqueFd fd(::memfd_create("fault-fs", MFD_CLOEXEC));
    if (!fd) return fail(sysError("memfd_create", path, errno));
    const std::string& data = (*node)->data;
    if (auto st = writeAll(fd.get(), data, path); !st) return fail(st.error());
    // Writing left the descriptor's offset at the end; without the rewind a reader would start
    // there and get nothing.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(sysError("seek", path, errno));
    return SendableFile{std::move(fd), static_cast<std::int64_t>(data.size()), Time::Now()};
  });
}

Status FaultFs::rename(const std::string& from, const std::string& to) {
  const std::string both = fmt::format("{} {}", from, to);
  return call("rename", both, [&]() -> Status {
    auto src = parentOf("rename", from);
    // The parent's own error names one path; this one names both and reports ENOENT even where a
    // parent is a file.
    if (!src) return fail(sysError("rename", both, ENOENT));
    auto dst = parentOf("rename", to);
    if (!dst) return fail(sysError("rename", both, ENOENT));
    const auto it = src->first->entries.find(src->second);
    if (it == src->first->entries.end()) return fail(sysError("rename", both, ENOENT));
    // Copied because erasing the entry below destroys the pointer that it refers to.
    const NodePtr moving = it->second;
    const auto there = dst->first->entries.find(dst->second);
    if (there != dst->first->entries.end()) {
      // Source and target are the same node: success with nothing changed.
      if (there->second == moving) return {};
      if (moving->folder && !there->second->folder) return fail(sysError("rename", both, ENOTDIR));
      if (!moving->folder && there->second->folder) return fail(sysError("rename", both, EISDIR));
      if (there->second->folder && !there->second->entries.empty()) {
        return fail(sysError("rename", both, ENOTEMPTY));
      }
    }
    src->first->entries.erase(it);
    // Only live entries move. Between different folders each needs its own syncDir(): with just
    // the target's synced, a power loss leaves a durable file under both names; with just the
    // source's, under neither.
    dst->first->entries[dst->second] = moving;
    return {};
  });
}

Status FaultFs::remove(const std::string& path) {
  return call("remove", path, [&]() -> Status {
    auto at = parentOf("remove", path);
    if (!at) return fail(at.error());
    const auto it = at->first->entries.find(at->second);
    if (it == at->first->entries.end()) return fail(sysError("remove", path, ENOENT));
    if (it->second->folder && !it->second->entries.empty()) {
      return fail(sysError("remove", path, ENOTEMPTY));
    }
    // The entry returns after a power loss if it was durable and its folder was not synced since.
    at->first->entries.erase(it);
    return {};
  });
}

Result<std::vector<DirEntry>> FaultFs::list(const std::string& dir) {
  return call("open", dir, [&]() -> Result<std::vector<DirEntry>> {
    auto node = find("open", dir);
    if (!node) return fail(node.error());
    if (!(*node)->folder) return fail(sysError("open", dir, ENOTDIR));
    std::vector<DirEntry> out;
    for (const auto& [name, child] : (*node)->entries) {
      out.push_back(DirEntry{name, child->folder ? FileKind::kFolder : FileKind::kFile});
    }
    return out;
  });
}

Result<FileKind> FaultFs::kind(const std::string& path) {
  return call("stat", path, [&]() -> Result<FileKind> {
    auto node = find("stat", path);
    if (!node) return fail(node.error());
    return (*node)->folder ? FileKind::kFolder : FileKind::kFile;
  });
}

Result<FileStatus> FaultFs::status(const std::string& path) {
  return call("lstat", path, [&]() -> Result<FileStatus> {
    auto node = find("lstat", path);
    if (!node) return fail(node.error());
    return FileStatus{(*node)->folder ? FileKind::kFolder : FileKind::kFile, true, Time::Now()};
  });
}

Status FaultFs::makeDir(const std::string& path) {
  return call("mkdir", path, [&]() -> Status {
    auto at = parentOf("mkdir", path);
    if (!at) return fail(at.error());
    NodePtr& slot = at->first->entries[at->second];
    if (slot) return fail(sysError("mkdir", path, EEXIST));
    slot = newNode(true);
    return {};
  });
}

// Makes the folder's names durable, not the content of its files, nor what lies inside its
// subfolders. The folder's own name depends on a syncDir() of its parent.
Status FaultFs::syncDir(const std::string& path) {
  return call("sync", path, [&]() -> Status {
    auto node = find("sync", path);
    if (!node) return fail(node.error());
    if (!(*node)->folder) return fail(sysError("sync", path, ENOTDIR));
    (*node)->durable_entries = (*node)->entries;
    return {};
  });
}

}  // namespace varnel::store::testing
