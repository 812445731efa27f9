// Every file the store writes, renames or removes goes through this unit.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/store/catalog.hpp"

namespace varnel::store::detail {
namespace {

constexpr unsigned kFileMode = 0600;

// Writes many pieces of text with writev, straight from where they are kept;
// each piece must stay in place until finish(). The first failure stops the
// writing and is kept.
class GatherWriter {
 public:
  GatherWriter(int fd, std::string_view path) : fd_(fd), path_(path) { pieces_.reserve(kBatch); }

  void append(std::string_view text) {
    if (text.empty()) return;
    pieces_.push_back(iovec{const_cast<char*>(text.data()), text.size()});
    if (pieces_.size() == kBatch) flush();
  }
  Status finish() {
    flush();
    return status_;
  }

 private:
  static constexpr std::size_t kBatch = IOV_MAX;

  void flush() {
    iovec* next = pieces_.data();
    std::size_t left = pieces_.size();
    while (status_ && left > 0) {
      const ssize_t n = ::writev(fd_, next, static_cast<int>(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        status_ = fail(sysError("write", path_, errno));
        break;
      }
      // Skips what was written, a piece written in part included.
      auto done = static_cast<std::size_t>(n);
      while (left > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
    pieces_.clear();
  }

  int fd_;
  std::string_view path_;
  std::vector<iovec> pieces_;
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

Status writeCatalogFile(const std::string& root, const Snapshot& snapshot) {
  const std::string target = joinPath(root, "catalog.json");
  const std::string tmp = target + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (!fd) return fail(sysError("open", tmp, errno));
  GatherWriter out(fd.get(), tmp);
  out.append("{\n  \"policies\": ");
  appendMap(out, *snapshot.policies);
  out.append(",\n  \"profiles\": ");
  appendMap(out, *snapshot.profiles);
  out.append(",\n  \"clients\": ");
  appendMap(out, *snapshot.clients);
  out.append("\n}");
  if (auto st = out.finish(); !st) return st;
  // Flushed before the rename, so a crash never leaves a catalog.json that
  // names data which is not on disk, or an empty one.
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", tmp, errno));
  if (auto st = fd.close(tmp); !st) return st;
  if (auto st = renameFile(tmp, target); !st) return st;
  // The rename is done and the new catalog is in place; a failed flush of the
  // folder cannot be undone and is not reported as a failed save.
  (void)syncDir(root);
  return {};
}

Result<PendingFile> PendingFile::Create(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto random = randomBytes(8);
    if (!random) return fail(random.error());
    std::string path = joinPath(dir, "import-" + hexEncode(*random) + ".zip.tmp");
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
    if (fd) return PendingFile(std::move(path), std::move(fd));
    if (errno != EEXIST) return fail(sysError("open", path, errno));
  }
  return fail(errorf("create temporary file in {}: too many name collisions", dir));
}

PendingFile::~PendingFile() {
  fd_ = UniqueFd();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status PendingFile::copyFrom(const std::string& src) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(sysError("open", src, errno));
  std::optional<Error> first;
  // copy_file_range lets the kernel move the bytes; fall back to read/write
  // where the file systems don't support it.
  bool kernel_copy = true;
  char buf[1 << 16];
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, fd_.get(), nullptr, 1 << 30, 0);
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
    if (auto st = writeAll(fd_.get(), std::string_view(buf, static_cast<std::size_t>(n)), path_);
        !st) {
      first = st.error();
      break;
    }
  }
  // Flushed and closed even after a failed copy; the first error counts.
  if (::fsync(fd_.get()) != 0 && !first) first = sysError("sync", path_, errno);
  if (auto st = fd_.close(path_); !st && !first) first = st.error();
  if (first) return fail(*first);
  return {};
}

Status PendingFile::place(const std::string& dst) {
  if (auto st = renameFile(path_, dst); !st) return st;
  path_.clear();
  // The file's name must be durable before the catalog refers to it.
  if (auto st = syncDir(dirName(dst)); !st) {
    ::unlink(dst.c_str());
    return st;
  }
  return {};
}

Result<std::string> moveAside(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return fail(sysError("lstat", path, errno));
  }
  const std::string trash = fmt::format("{}.delete-{}", path, Time::Now().unixNano());
  if (auto r = renameFile(path, trash); !r) return fail(r.error());
  return trash;
}

void moveBack(const std::string& trash, const std::string& path) {
  if (!trash.empty()) (void)renameFile(trash, path);
}

void removeTrash(const std::string& trash) {
  if (!trash.empty()) (void)removeAll(trash);
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace varnel::store::detail
