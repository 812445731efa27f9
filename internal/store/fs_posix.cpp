// The store's FileSystem on the system's calls.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/store/store.hpp"

namespace varnel::store {
namespace {

// Owner only. The mode applies when open creates the file; truncating an existing one leaves its
// mode as it was.
constexpr unsigned kFileMode = 0600;
constexpr unsigned kDirMode = 0700;

// Owns the descriptor; the path is kept for error messages.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // writev straight from where the pieces are kept, IOV_MAX at a time,
  // resuming after short writes.
  Status write(std::span<const std::string_view> pieces) override {
    std::vector<iovec> batch;
    // writev refuses more than IOV_MAX pieces in a call. Where that is 1024, a full batch of 4096
    // from GatherWriter takes four rounds.
    batch.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
    while (!pieces.empty()) {
      batch.clear();
      for (std::string_view piece : pieces.first(std::min<std::size_t>(pieces.size(), IOV_MAX))) {
        // iovec has no const form; writev only reads from the memory.
        batch.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
      }
      pieces = pieces.subspan(batch.size());
      if (auto st = writeBatch(batch); !st) return st;
    }
    return {};
  }

  Status sync() override {
    if (::fsync(fd_.get()) != 0) return fail(sysError("sync", path_, errno));
    return {};
  }

  // The result matters: install renames the file over its target only after a close that
  // succeeded.
  Status close() override { return fd_.close(path_); }

 private:
  // Changes the batch as it goes. With pieces of 5, 3 and 4 bytes and 6 written, the first is
  // skipped, the second moves on by 1 byte with 2 left, and the next writev starts there.
  Status writeBatch(std::vector<iovec>& batch) {
    iovec* next = batch.data();
    std::size_t left = batch.size();
    while (left > 0) {
      const ssize_t n = ::writev(fd_.get(), next, static_cast<int>(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write", path_, errno));
      }
      // Skips what was written, a piece written in part included.
      auto done = static_cast<std::size_t>(n);
      // The >= also passes over empty pieces when done is 0, so a batch ending in them still comes
      // to an end.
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
    return {};
  }

  std::string path_;
  UniqueFd fd_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // May return fewer bytes than asked for; 0 means the end of the file, which is what readWhole
  // and readChunks stop on. A call interrupted by a signal is repeated.
  Result<std::size_t> read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(sysError("read", path_, errno));
    }
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kFile;
  if (S_ISDIR(mode)) return FileKind::kFolder;
  // Sockets, pipes and devices, and symbolic links when the mode comes from a call that doesn't
  // follow them.
  return FileKind::kOther;
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> create(const std::string& path, Create how) override {
    // O_EXCL makes an existing name an error, on which PendingFile::Create tries another name;
    // O_TRUNC reuses a .tmp file left from an earlier save. O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (how == Create::kExclusive ? O_EXCL : O_TRUNC);
    UniqueFd fd(::open(path.c_str(), flags, kFileMode));
    if (!fd) return fail(sysError("open", path, errno));
    return std::make_unique<PosixWritableFile>(path, std::move(fd));
  }

  Result<std::unique_ptr<ReadableFile>> open(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(sysError("open", path, errno));
    return std::make_unique<PosixReadableFile>(path, std::move(fd));
  }

  Result<SendableFile> openToSend(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(sysError("open", path, errno));
    struct stat st {};
    // Asked of the open descriptor, so size and time belong to the file being sent even if the
    // path is renamed over meanwhile.
    if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
    return SendableFile{std::move(fd), st.st_size,
                        Time{st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)}};
  }

  Status rename(const std::string& from, const std::string& to) override {
    return renameFile(from, to);
  }

  Status remove(const std::string& path) override {
    // Takes files and empty folders; a folder with entries fails, so removeTree empties it first.
    if (::remove(path.c_str()) != 0) return fail(sysError("remove", path, errno));
    return {};
  }

  Result<std::vector<DirEntry>> list(const std::string& dir) override {
    struct Closer {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    const std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
    if (!d) return fail(sysError("open", dir, errno));
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // must be cleared each round, as an entry that vanished leaves ENOENT behind.
      errno = 0;
      const dirent* entry = ::readdir(d.get());
      if (entry == nullptr) {
        if (errno != 0) return fail(sysError("read", dir, errno));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Looked up relative to the open folder and without following links, so a symbolic link is
      // listed as kOther.
      if (::fstatat(::dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since it was listed.
        if (errno == ENOENT) continue;
        return fail(sysError("lstat", joinPath(dir, name), errno));
      }
      out.push_back(DirEntry{std::string(name), kindOf(st.st_mode)});
    }
    // readdir gives no fixed order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  Result<FileKind> kind(const std::string& path) override {
    struct stat st {};
    // Follows symbolic links, unlike list and status, so makeDirs accepts a link to a folder as a
    // folder.
    if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
    return kindOf(st.st_mode);
  }

  Result<FileStatus> status(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(sysError("lstat", path, errno));
    // The status change time moves with every write and cannot be set back.
    const timespec& later = std::tie(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) >
                                    std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)
                                ? st.st_ctim
                                : st.st_mtim;
    // With a modification time of 100 s and a change time of 200 s the result carries 200 s. The
    // ownership flag compares with the effective user.
    return FileStatus{kindOf(st.st_mode), st.st_uid == ::geteuid(),
                      Time{later.tv_sec, static_cast<std::int32_t>(later.tv_nsec)}};
  }

  Status makeDir(const std::string& path) override {
    // Creates one level only and fails if the path exists; makeDirs creates the parents first.
    if (::mkdir(path.c_str(), kDirMode) != 0) return fail(sysError("mkdir", path, errno));
    return {};
  }

  // The qualified name is needed: a plain syncDir would find this method and call itself.
  Status syncDir(const std::string& path) override { return varnel::syncDir(path); }
};

}  // namespace

FileSystem& FileSystem::Posix() {
  // Created on first use and kept until the program ends, so objects may hold the reference; it
  // has no state of its own.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace varnel::store
