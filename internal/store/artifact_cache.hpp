// ArtifactCache: a node's local copies of artifacts whose content lives
// elsewhere (the database), one file per artifact under <dir>/artifact-cache/
// named by its SHA-256 in 64 lower-case hexadecimal digits (no extension).
//
// A file gets its name only once it is whole and checked: it is written as
// <sha256>.<random>.tmp in the same folder while its SHA-256 is computed,
// compared with the name and the expected size, flushed to stable storage
// and then renamed into place. A power loss can cost a file's name (a later
// miss), never leave a named file that is short or wrong. The names
// themselves are not flushed: the cache can always be filled again.
//
// The files' sizes add up to at most max_bytes once a fill has ended: the
// least recently used files go first, never the one just filled (so a single
// artifact above the bound stays until the next fill). Recency is kept in
// memory; Open starts it from the files' modification times, i.e. the order
// in which they were filled.
//
// Every file call goes through the given FileSystem, which must outlive the
// cache. Thread-safe: every method may be called concurrently. Concurrent
// fills (and puts) of one hash fetch once: the later callers wait for the
// first and then open its file, or fetch themselves when it failed. A file
// handed out stays readable after its eviction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/store/store.hpp"

namespace varnel::store {

class ArtifactCache {
 public:
  // Takes the next piece of an artifact's content, in order.
  using Sink = std::function<Status(std::string_view bytes)>;
  // Produces an artifact's whole content into the sink; an error from the
  // sink must be returned as it is.
  using Fetch = std::function<Status(const Sink& sink)>;

  // Creates <dir>/artifact-cache when missing, removes the temporary files a
  // crash left there and indexes the artifact files it holds (other names are
  // left alone and not counted), then evicts down to max_bytes.
  static Result<std::unique_ptr<ArtifactCache>> Open(FileSystem& fs, std::string dir,
                                                     std::int64_t max_bytes);

  ArtifactCache(const ArtifactCache&) = delete;
  ArtifactCache& operator=(const ArtifactCache&) = delete;

  // The cached artifact, opened for sending; a hit counts as a use. A miss
  // fails with an error that wraps ErrNotExist.
  Result<SendableFile> open(std::string_view sha256);
  // The cached artifact, fetched first when it is not cached: its content
  // must be size bytes with that SHA-256, else the fill is refused and
  // nothing of it stays.
  Result<SendableFile> fill(std::string_view sha256, std::int64_t size, const Fetch& fetch);
  // Copies the local file src_path into the cache unless the artifact is
  // there already; its content must have that SHA-256.
  Status put(std::string_view sha256, const std::string& src_path);

  // The cached files' sizes added up.
  std::int64_t bytes() const;
  const std::string& folder() const { return folder_; }

 private:
  struct Entry {
    std::int64_t size = 0;
    std::uint64_t generation = 0;              // tells a re-filled file from the one it replaced
    std::list<std::string>::iterator recency;  // its place in lru_
  };
  // What writing one artifact left behind.
  struct Written;

  ArtifactCache(FileSystem& fs, std::string folder, std::int64_t max_bytes)
      : fs_(fs), folder_(std::move(folder)), max_bytes_(max_bytes) {}

  std::string pathOf(std::string_view sha256) const;
  // The shared path of fill and put: a hit when cached, else one fetch per
  // hash at a time; the file is opened only when want_file.
  Result<SendableFile> obtain(std::string_view sha256, std::optional<std::int64_t> size,
                              const Fetch& fetch, bool want_file);
  // Writes, checks and renames one artifact into place; no lock held.
  Written write(const std::string& sha256, std::optional<std::int64_t> size, const Fetch& fetch,
                bool want_file);
  // The caller holds mu_ for all of these.
  void insert(const std::string& sha256, std::int64_t size);
  void forget(const std::string& sha256, std::uint64_t generation);
  // Removes the least recently used files, never keep, until the total is
  // within max_bytes_; a file that cannot be removed stays counted.
  void evict(std::string_view keep);

  FileSystem& fs_;
  const std::string folder_;
  const std::int64_t max_bytes_;

  mutable std::mutex mu_;
  std::condition_variable settled_;  // a fill ended
  std::map<std::string, Entry, std::less<>> entries_;
  std::list<std::string> lru_;  // most recently used first
  std::set<std::string, std::less<>> filling_;
  std::int64_t total_ = 0;
  std::uint64_t generations_ = 0;
};

// Whether text is a SHA-256 as the cache names files: 64 lower-case
// hexadecimal digits.
bool isSha256Hex(std::string_view text);

}  // namespace varnel::store
