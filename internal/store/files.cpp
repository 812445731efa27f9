// Every file the store writes, renames or removes goes through this unit and
// the store's FileSystem.
#include <cerrno>
#include <vector>

#include "internal/store/catalog.hpp"

namespace varnel::store::detail {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

// Collects pieces of text and writes them in large gathered batches; each
// piece must stay in place until finish(). The first failure stops the
// writing and is kept.
class GatherWriter {
 public:
  explicit GatherWriter(WritableFile& file) : file_(file) { pieces_.reserve(kBatch); }

  void append(std::string_view text) {
    if (text.empty()) return;
    pieces_.push_back(text);
    if (pieces_.size() == kBatch) flush();
  }
  Status finish() {
    flush();
    return status_;
  }

 private:
  static constexpr std::size_t kBatch = 4096;

  void flush() {
    if (status_ && !pieces_.empty()) status_ = file_.write(pieces_);
    pieces_.clear();
  }

  WritableFile& file_;
  std::vector<std::string_view> pieces_;
  Status status_;
};

// One catalog map as it stands in catalog.json: "{}", or its members' texts
// one per line inside the braces.
template <class T>
void appendMap(GatherWriter& out, const Table<T>& table) {
  if (table.size() == 0) return out.append("{}");
  out.append("{");
  bool first = true;
  table.forEach([&](const EntryPtr<T>& entry) {
    out.append(first ? "\n    " : ",\n    ");
    out.append(entry->text);
    first = false;
  });
  out.append("\n  }");
}

}  // namespace

Status makeDirs(FileSystem& fs, const std::string& path) {
  auto kind = fs.kind(path);
  if (kind) {
    if (*kind == FileKind::kFolder) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  if (!is(kind.error(), ErrNotExist)) return fail(kind.error());
  const std::string parent = dirName(path);
  if (parent != path) {
    if (auto st = makeDirs(fs, parent); !st) return st;
  }
  if (auto st = fs.makeDir(path); !st) return st;
  return fs.syncDir(parent);
}

Status removeTree(FileSystem& fs, const std::string& path) {
  auto kind = fs.kind(path);
  if (!kind) return is(kind.error(), ErrNotExist) ? Status{} : fail(kind.error());
  if (*kind == FileKind::kFolder) {
    auto entries = fs.list(path);
    if (!entries) return fail(entries.error());
    for (const DirEntry& e : *entries) {
      if (auto st = removeTree(fs, joinPath(path, e.name)); !st) return st;
    }
  }
  return fs.remove(path);
}

Result<std::string> readWhole(FileSystem& fs, const std::string& path) {
  auto file = fs.open(path);
  if (!file) return fail(file.error());
  std::string out;
  for (;;) {
    const std::size_t filled = out.size();
    out.resize(filled + kCopyBuffer);
    auto n = (*file)->read(std::span(out.data() + filled, kCopyBuffer));
    if (!n) return fail(n.error());
    out.resize(filled + *n);
    if (*n == 0) return out;
  }
}

namespace {

// Flushes and closes file, written as <target>.tmp, renames it over target
// and flushes the folder root.
Status install(FileSystem& fs, WritableFile& file, const std::string& root,
               const std::string& target) {
  // Flushed before the rename, so a crash never leaves a file in place that
  // names data which is not on disk, or an empty one.
  if (auto st = file.sync(); !st) return st;
  if (auto st = file.close(); !st) return st;
  if (auto st = fs.rename(target + ".tmp", target); !st) return st;
  // The rename is done and the new file is in place; a failed flush of the
  // folder cannot be undone and is not reported as a failed save.
  (void)fs.syncDir(root);
  return {};
}

}  // namespace

Status writeCatalogFile(FileSystem& fs, const std::string& root, const Snapshot& snapshot) {
  const std::string target = joinPath(root, "catalog.json");
  const std::string tmp = target + ".tmp";
  auto file = fs.create(tmp, FileSystem::Create::kTruncate);
  if (!file) return fail(file.error());
  GatherWriter out(**file);
  out.append("{\n  \"policies\": ");
  appendMap(out, *snapshot.policies);
  out.append(",\n  \"profiles\": ");
  appendMap(out, *snapshot.profiles);
  out.append(",\n  \"clients\": ");
  appendMap(out, *snapshot.clients);
  out.append("\n}");
  if (auto st = out.finish(); !st) return st;
  return install(fs, **file, root, target);
}

namespace {

// manifest-serials.json: one object from profile name to the highest serial
// issued for it.
class SerialFile : public SerialStore {
 public:
  SerialFile(FileSystem& fs, std::string root)
      : fs_(fs), root_(std::move(root)), path_(joinPath(root_, "manifest-serials.json")) {}

  Result<SerialMap> load() override {
    auto text = readWhole(fs_, path_);
    if (!text) {
      if (is(text.error(), ErrNotExist)) return SerialMap{};
      return fail(text.error());
    }
    std::map<std::string, std::int64_t> read;
    if (auto st = model::decode(*text, read); !st) return fail(wrapf(st.error(), "{}", path_));
    return SerialMap(read.begin(), read.end());
  }

  Status save(const SerialMap& highest) override {
    const std::string tmp = path_ + ".tmp";
    auto file = fs_.create(tmp, FileSystem::Create::kTruncate);
    if (!file) return fail(file.error());
    const std::map<std::string, std::int64_t> out(highest.begin(), highest.end());
    if (auto st = (*file)->write(model::toIndentedJSON(out)); !st) return st;
    return install(fs_, **file, root_, path_);
  }

 private:
  FileSystem& fs_;
  const std::string root_, path_;
};

}  // namespace

std::unique_ptr<SerialStore> serialFile(FileSystem& fs, const std::string& root) {
  return std::make_unique<SerialFile>(fs, root);
}

Result<PendingFile> PendingFile::Create(FileSystem& fs, const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto random = randomBytes(8);
    if (!random) return fail(random.error());
    std::string path = joinPath(dir, "import-" + hexEncode(*random) + ".zip.tmp");
    auto file = fs.create(path, FileSystem::Create::kExclusive);
    if (file) return PendingFile(fs, std::move(path), std::move(*file));
    // An existing name: try another one.
    if (fs.kind(path)) continue;
    return fail(file.error());
  }
  return fail(errorf("create temporary file in {}: too many name collisions", dir));
}

PendingFile::~PendingFile() {
  file_.reset();
  if (!path_.empty()) (void)fs_->remove(path_);
}

Status readChunks(FileSystem& fs, const std::string& path, std::size_t chunk,
                  const std::function<Status(std::string_view piece)>& each) {
  auto in = fs.open(path);
  if (!in) return fail(in.error());
  std::string buf(chunk, '\0');
  for (;;) {
    std::size_t filled = 0;
    while (filled < chunk) {
      auto got = (*in)->read(std::span(buf.data() + filled, chunk - filled));
      if (!got) return fail(got.error());
      if (*got == 0) break;
      filled += *got;
    }
    if (filled > 0) {
      if (auto st = each(std::string_view(buf.data(), filled)); !st) return st;
    }
    if (filled < chunk) return {};
  }
}

Status PendingFile::copyFrom(const std::string& src) {
  std::optional<Error> first;
  if (auto st = readChunks(*fs_, src, kCopyBuffer,
                           [this](std::string_view piece) { return file_->write(piece); });
      !st) {
    first = st.error();
  }
  // Flushed and closed even after a failed copy; the first error counts.
  if (auto st = file_->sync(); !st && !first) first = st.error();
  if (auto st = file_->close(); !st && !first) first = st.error();
  if (first) return fail(*first);
  return {};
}

Status PendingFile::place(const std::string& dst) {
  if (auto st = fs_->rename(path_, dst); !st) return st;
  path_.clear();
  // The file's name must be durable before the catalog refers to it.
  if (auto st = fs_->syncDir(dirName(dst)); !st) {
    (void)fs_->remove(dst);
    return st;
  }
  return {};
}

Result<std::string> moveAside(FileSystem& fs, const std::string& path) {
  if (auto kind = fs.kind(path); !kind) {
    if (is(kind.error(), ErrNotExist)) return std::string();
    return fail(kind.error());
  }
  const std::string trash = fmt::format("{}.delete-{}", path, Time::Now().unixNano());
  if (auto st = fs.rename(path, trash); !st) return fail(st.error());
  if (auto st = fs.syncDir(dirName(path)); !st) {
    moveBack(fs, trash, path);
    return fail(st.error());
  }
  return trash;
}

void moveBack(FileSystem& fs, const std::string& trash, const std::string& path) {
  if (!trash.empty()) (void)fs.rename(trash, path);
}

void removeTrash(FileSystem& fs, const std::string& trash) {
  if (!trash.empty()) (void)removeTree(fs, trash);
}

void removeFile(FileSystem& fs, const std::string& path) { (void)fs.remove(path); }

}  // namespace varnel::store::detail
