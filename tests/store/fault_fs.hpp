// An in-memory FileSystem for tests that fails a chosen call, or loses power
// after it.
//
// What survives a power loss: a file's content as of its last sync(), and a
// folder's entries (creations, renames, removals inside it) as of its last
// syncDir(). Everything else is lost, as on a disk that promises no more.
// Paths are absolute ("/data/catalog.json"). Every call of the interface and
// of the files it opens counts as one; the helpers for setting up and
// looking at the files do not count.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/store/store.hpp"

namespace varnel::store::testing {

class FaultFs final : public FileSystem {
 public:
  FaultFs();
  ~FaultFs() override;

  // Calls made so far.
  int calls() const;
  // The n-th call from now (1: the next one) fails with EIO and has no
  // effect.
  void failCall(int n);
  // The n-th call from now takes effect, then the power goes: what was
  // durable then is kept, and every later call fails with EIO until
  // restart().
  void losePowerAfter(int n);
  // The machine is back with what was durable when the power went.
  void restart();

  // A durable file with all missing folders: for a test's own files.
  void put(const std::string& path, const std::string& content);
  // Every regular file below the folder (paths relative to it) with its
  // content; none when the folder is missing.
  std::map<std::string, std::string> files(const std::string& folder) const;

  Result<std::unique_ptr<WritableFile>> create(const std::string& path, Create how) override;
  Result<std::unique_ptr<ReadableFile>> open(const std::string& path) override;
  // The content in a memory file; modified is the time of the call.
  Result<SendableFile> openToSend(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Result<std::vector<DirEntry>> list(const std::string& dir) override;
  Result<FileKind> kind(const std::string& path) override;
  // Every node is the test's own and changed now.
  Result<FileStatus> status(const std::string& path) override;
  Status makeDir(const std::string& path) override;
  Status syncDir(const std::string& path) override;

  struct Node;
  using NodePtr = std::shared_ptr<Node>;

 private:
  friend class FaultFile;
  // One counted call: body runs unless the call is to fail.
  template <class F>
  auto call(std::string_view op, const std::string& path, F&& body) -> decltype(body()) {
    std::lock_guard lock(mu_);
    if (auto st = enter(op, path); !st) return fail(st.error());
    auto result = body();
    leave();
    return result;
  }
  // Counts a call; its error when it is to fail (or the power is out).
  Status enter(std::string_view op, const std::string& path);
  // After a call that took effect: the power goes when it was chosen to.
  void leave();
  // The node at path, or the error for op.
  Result<NodePtr> find(std::string_view op, const std::string& path) const;
  // The folder that holds path and path's last element.
  Result<std::pair<NodePtr, std::string>> parentOf(std::string_view op,
                                                   const std::string& path) const;

  mutable std::mutex mu_;
  NodePtr root_;
  NodePtr image_;  // what survived the power loss, until restart()
  int calls_ = 0;
  int fail_at_ = 0;
  int lose_power_at_ = 0;
};

}  // namespace varnel::store::testing
