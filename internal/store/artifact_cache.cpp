/*
 * Keeps artifacts as files named by their SHA-256 in one folder and removes the least recently
 * used once their sizes pass a limit. Open rebuilds the index from the folder. fill and put share
 * obtain, which admits one writer per hash, has write check the content and place the file, and
 * then enters it in the index. The index and the set of running fills change only under mu_;
 * insert, forget and evict expect the caller to hold it, while fetching and opening files happen
 * without it.
 */
#include "internal/store/artifact_cache.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/store/catalog.hpp"

namespace varnel::store {

namespace {

constexpr std::string_view kFolder = "artifact-cache";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kCopyBuffer = 1 << 20;

Error refusal(std::string_view sha256, std::string_view why) {
  return errorf("artifact {}: {}", sha256, why);
}

Status validHash(std::string_view sha256) {
  if (isSha256Hex(sha256)) return {};
  return fail(
      errorf("artifact {} is not a SHA-256 of 64 lower-case hexadecimal digits", quote(sha256)));
}

}  // namespace

// Upper-case digits are refused, so one hash has one file name, and a name that passes holds no
// path separator.
bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// placed and file are separate because a file can be in place and still fail to open: obtain
// indexes it by placed and hands file to the caller.
struct ArtifactCache::Written {
  bool placed = false;  // the file stands under its name
  std::int64_t size = 0;
  Result<SendableFile> file = SendableFile{};
};

Result<std::unique_ptr<ArtifactCache>> ArtifactCache::Open(FileSystem& fs, std::string dir,
                                                           std::int64_t max_bytes) {
  std::unique_ptr<ArtifactCache> cache(
      new ArtifactCache(fs, joinPath(dir, std::string(kFolder)), max_bytes));
  const std::string& folder = cache->folder_;
  if (auto st = detail::makeDirs(fs, folder); !st) return fail(wrap(st.error(), "artifact cache"));
  auto names = fs.list(folder);
  if (!names) return fail(wrap(names.error(), "artifact cache"));
  struct Found {
    std::string sha256;
    std::int64_t size;
    Time modified;
  };
  std::vector<Found> found;
  for (const DirEntry& e : *names) {
    if (e.kind != FileKind::kFile) continue;
    const std::string path = joinPath(folder, e.name);
    if (e.name.ends_with(kTempSuffix)) {
      // A fill that a crash interrupted.
      if (auto st = fs.remove(path); !st && !is(st.error(), ErrNotExist)) {
        return fail(wrap(st.error(), "artifact cache"));
      }
      continue;
    }
    if (!isSha256Hex(e.name)) continue;
    auto file = fs.openToSend(path);
    if (!file) return fail(wrap(file.error(), "artifact cache"));
    found.push_back({e.name, file->size, file->modified});
  }
  // Oldest first, because insert puts each one at the front: the latest modified ends as the most
  // recently used.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.modified < b.modified; });
  std::lock_guard lock(cache->mu_);
  for (const Found& f : found) cache->insert(f.sha256, f.size);
  cache->evict({});
  return cache;
}

std::string ArtifactCache::pathOf(std::string_view sha256) const {
  return joinPath(folder_, std::string(sha256));
}

std::int64_t ArtifactCache::bytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

Result<SendableFile> ArtifactCache::open(std::string_view sha256) {
  if (auto st = validHash(sha256); !st) return fail(st.error());
  const std::string sha(sha256);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(sha);
    if (it == entries_.end()) {
      return fail(withIdentity(fmt::format("artifact {} is not cached", sha), ErrNotExist));
    }
    lru_.splice(lru_.begin(), lru_, it->second.recency);
    generation = it->second.generation;
  }
  // Runs without the lock, so evict may remove the file between the lookup and this call; that
  // shows as ErrNotExist.
  auto file = fs_.openToSend(pathOf(sha));
  if (!file && is(file.error(), ErrNotExist)) {
    // Removed behind the cache's back: forget it, so a fill brings it back.
    std::lock_guard lock(mu_);
    // The generation limits this to the entry seen above: if it was 5 and another thread has since
    // refilled the hash as 6, the new entry stays.
    forget(sha, generation);
  }
  return file;
}

Result<SendableFile> ArtifactCache::fill(std::string_view sha256, std::int64_t size,
                                         const Fetch& fetch) {
  return obtain(sha256, size, fetch, /*want_file=*/true);
}

// No size is given to check against, so the hash alone decides. If the hash is already cached,
// src_path is not read.
Status ArtifactCache::put(std::string_view sha256, const std::string& src_path) {
  auto done = obtain(
      sha256, std::nullopt,
      [&](const Sink& sink) { return detail::readChunks(fs_, src_path, kCopyBuffer, sink); },
      /*want_file=*/false);
  if (!done) return fail(done.error());
  return {};
}

Result<SendableFile> ArtifactCache::obtain(std::string_view sha256,
                                           std::optional<std::int64_t> size, const Fetch& fetch,
                                           bool want_file) {
  if (auto st = validHash(sha256); !st) return fail(st.error());
  const std::string sha(sha256);
  std::unique_lock lock(mu_);
  for (;;) {
    if (const auto it = entries_.find(sha); it != entries_.end()) {
      if (!want_file) {
        lru_.splice(lru_.begin(), lru_, it->second.recency);
        return SendableFile{};
      }
      // open takes mu_ itself, so it has to be free here.
      lock.unlock();
      auto file = open(sha);
      if (file || !is(file.error(), ErrNotExist)) return file;
      lock.lock();  // gone meanwhile: fetch it after all
      continue;
    }
    if (!filling_.contains(sha)) break;
    // Looks again after waking: the wake-up may concern another hash, or the fill may have failed,
    // and then this caller can become the one that fetches.
    settled_.wait(lock);
  }
  filling_.insert(sha);
  lock.unlock();

  Written written = write(sha, size, fetch, want_file);

  lock.lock();
  // Leaving filling_ and entering entries_ happen under one lock, so after a good fill no waiter
  // finds the hash in neither and fetches it again.
  filling_.erase(sha);
  if (written.placed) {
    insert(sha, written.size);
    // The new file is spared even if it alone exceeds the limit.
    evict(sha);
  }
  settled_.notify_all();
  return std::move(written.file);
}

ArtifactCache::Written ArtifactCache::write(const std::string& sha256,
                                            std::optional<std::int64_t> size, const Fetch& fetch,
                                            bool want_file) {
  Written out;
  auto random = randomBytes(8);
  if (!random) {
    out.file = fail(random.error());
    return out;
  }
  const std::string tmp = fmt::format("{}.{}{}", pathOf(sha256), hexEncode(*random), kTempSuffix);
  auto created = fs_.create(tmp, FileSystem::Create::kExclusive);
  if (!created) {
    out.file = fail(created.error());
    return out;
  }
  std::unique_ptr<WritableFile> file = std::move(*created);
  Sha256 hash;
  std::int64_t written = 0;
  const Sink sink = [&](std::string_view bytes) -> Status {
    written += static_cast<std::int64_t>(bytes.size());
    // Checked before the write: with 10 bytes expected and chunks of 6 and 6, the second is
    // refused and not written.
    if (size && written > *size) {
      return fail(refusal(sha256, fmt::format("more than the expected {} bytes", *size)));
    }
    hash.update(bytes);
    return file->write(bytes);
  };
  Status st = fetch(sink);
  if (st && size && written != *size) {
    st = fail(refusal(sha256, fmt::format("{} bytes, expected {}", written, *size)));
  }
  if (st) {
    if (const std::string actual = hash.finishHex(); actual != sha256) {
      st = fail(refusal(sha256, fmt::format("content has SHA-256 {}", actual)));
    }
  }
  // Flushed before the rename, so the name never stands for data that is not
  // on disk.
  if (st) st = file->sync();
  if (st) st = file->close();
  if (st) st = fs_.rename(tmp, pathOf(sha256));
  if (!st) {
    file.reset();
    (void)fs_.remove(tmp);  // a leftover goes at the next Open
    out.file = fail(st.error());
    return out;
  }
  out.placed = true;
  out.size = written;
  // Opened before anyone else can evict it; a failed open leaves a good file.
  if (want_file) out.file = fs_.openToSend(pathOf(sha256));
  return out;
}

void ArtifactCache::insert(const std::string& sha256, std::int64_t size) {
  lru_.push_front(sha256);
  auto [it, added] = entries_.try_emplace(sha256);
  // A hash already present gives up its old size and list node, so it is counted once: with 300
  // held, replacing 100 by 100 ends at 300 again.
  if (!added) {
    total_ -= it->second.size;
    lru_.erase(it->second.recency);
  }
  it->second = Entry{size, ++generations_, lru_.begin()};
  total_ += size;
}

void ArtifactCache::forget(const std::string& sha256, std::uint64_t generation) {
  const auto it = entries_.find(sha256);
  if (it == entries_.end() || it->second.generation != generation) return;
  total_ -= it->second.size;
  lru_.erase(it->second.recency);
  entries_.erase(it);
}

void ArtifactCache::evict(std::string_view keep) {
  // Walks from the oldest entry forward; next marks the border to entries that were spared or
  // could not be removed. With a limit of 100 and sizes 40, 50 and 30 from newest to oldest,
  // removing the 30 leaves 90 and ends the loop. If the front is reached first, the total stays
  // above the limit.
  auto next = lru_.end();
  while (total_ > max_bytes_ && next != lru_.begin()) {
    const auto victim = std::prev(next);
    if (*victim == keep) {
      next = victim;
      continue;
    }
    // Removed under the lock: a fill of the same hash cannot start before
    // its old file is gone.
    if (auto st = fs_.remove(pathOf(*victim)); !st && !is(st.error(), ErrNotExist)) {
      next = victim;
      continue;
    }
    // A copy, because forget erases the list node that victim points to.
    const std::string sha = *victim;
    forget(sha, entries_.at(sha).generation);
  }
}

}  // namespace varnel::store
