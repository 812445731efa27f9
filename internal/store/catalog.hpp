// Inside the store: the catalog as copy-on-write tables of immutable entries,
// the snapshots that readers share, and the file calls of the store.
//
// An entry keeps its record together with the record's text in catalog.json,
// so a save writes the stored texts one after another instead of encoding the
// whole catalog again. A snapshot shares the tables as they were when it was
// taken; the next change to a shared table copies the table's row of pointers
// (never the records) first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/model/model.hpp"
#include "internal/store/store.hpp"

namespace varnel::store::detail {

// One member of a catalog map: its key, its record, and its text in
// catalog.json ("key": value), indented for its place inside the map.
template <class T>
struct Entry {
  std::string key;
  T record;
  std::string text;
};

template <class T>
using EntryPtr = std::shared_ptr<const Entry<T>>;

// Members of the catalog maps stand two levels deep in catalog.json.
inline constexpr int kMemberDepth = 2;

// The entry, with its text unless with_text is false (a store that writes
// no catalog.json).
template <class T>
EntryPtr<T> makeEntry(std::string key, T record, bool with_text = true) {
  std::string text;
  if (with_text) {
    model::JsonWriter w = model::JsonWriter::Indented(kMemberDepth);
    w.key(key);
    model::writeValue(w, record);
    text = w.take();
  }
  return std::make_shared<const Entry<T>>(
      Entry<T>{std::move(key), std::move(record), std::move(text)});
}

// The entries of one catalog map in key order (bytes, as std::map orders
// std::string), in chunks of a few hundred: a copy of the table shares the
// chunks, and a change copies only the chunk it touches.
template <class T>
class Table {
 public:
  Table() = default;
  // Shares other's chunks: whichever of the two changes a chunk first copies
  // it. (other's ownership marks change, never what it holds.)
  Table(const Table& other)
      : chunks_(other.chunks_), owned_(other.chunks_.size(), false), size_(other.size_) {
    other.owned_.assign(other.owned_.size(), false);
  }
  Table& operator=(const Table&) = delete;

  std::size_t size() const { return size_; }
  // Calls f with every entry, in key order.
  template <class F>
  void forEach(F&& f) const {
    for (const auto& chunk : chunks_) {
      for (const EntryPtr<T>& entry : *chunk) f(entry);
    }
  }

  EntryPtr<T> find(std::string_view key) const {
    if (chunks_.empty()) return nullptr;
    const Chunk& chunk = *chunks_[chunkFor(key)];
    const auto it = lower(chunk, key);
    return it != chunk.end() && (*it)->key == key ? *it : nullptr;
  }
  // Puts entry under its key; returns the entry it replaced, null when new.
  EntryPtr<T> put(EntryPtr<T> entry) {
    if (chunks_.empty()) {
      append(std::move(entry));
      return nullptr;
    }
    const std::size_t i = chunkFor(entry->key);
    Chunk& chunk = own(i);
    const auto it = lower(chunk, entry->key);
    if (it != chunk.end() && (*it)->key == entry->key) return std::exchange(*it, std::move(entry));
    chunk.insert(it, std::move(entry));
    ++size_;
    if (chunk.size() > 2 * kChunk) split(i);
    return nullptr;
  }
  // Removes the key's entry and returns it, null when absent.
  EntryPtr<T> erase(std::string_view key) {
    if (!find(key)) return nullptr;
    const std::size_t i = chunkFor(key);
    Chunk& chunk = own(i);
    const auto it = lower(chunk, key);
    EntryPtr<T> removed = std::move(*it);
    chunk.erase(it);
    --size_;
    if (chunk.empty()) {
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
      owned_.erase(owned_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return removed;
  }
  // Puts previous back under key, or removes key when previous is null: the
  // undo of put or erase.
  void restore(std::string_view key, EntryPtr<T> previous) {
    if (previous) {
      put(std::move(previous));
    } else {
      erase(key);
    }
  }
  // Appends an entry whose key sorts after every key present (loading a map
  // in order).
  void append(EntryPtr<T> entry) {
    if (chunks_.empty() || chunks_.back()->size() >= kChunk) {
      chunks_.push_back(std::make_shared<Chunk>());
      owned_.push_back(true);
    }
    own(chunks_.size() - 1).push_back(std::move(entry));
    ++size_;
  }

 private:
  using Chunk = std::vector<EntryPtr<T>>;
  static constexpr std::size_t kChunk = 512;  // entries of a chunk made by append or split

  static typename Chunk::iterator lower(Chunk& chunk, std::string_view key) {
    return std::lower_bound(chunk.begin(), chunk.end(), key, keyBelow);
  }
  static typename Chunk::const_iterator lower(const Chunk& chunk, std::string_view key) {
    return std::lower_bound(chunk.begin(), chunk.end(), key, keyBelow);
  }
  static bool keyBelow(const EntryPtr<T>& e, std::string_view key) {
    return std::string_view(e->key) < key;
  }
  // The chunk that holds key or would take it: the last one whose first key
  // is not above key, the first chunk for keys below all. Chunks are never
  // empty.
  std::size_t chunkFor(std::string_view key) const {
    const auto it = std::upper_bound(chunks_.begin(), chunks_.end(), key,
                                     [](std::string_view k, const std::shared_ptr<Chunk>& c) {
                                       return k < std::string_view(c->front()->key);
                                     });
    return it == chunks_.begin() ? 0 : static_cast<std::size_t>(it - chunks_.begin()) - 1;
  }
  // Chunk i, copied first when another table shares it.
  Chunk& own(std::size_t i) {
    if (!owned_[i]) {
      chunks_[i] = std::make_shared<Chunk>(*chunks_[i]);
      owned_[i] = true;
    }
    return *chunks_[i];
  }
  void split(std::size_t i) {
    Chunk& chunk = *chunks_[i];
    auto upper = std::make_shared<Chunk>(chunk.begin() + kChunk, chunk.end());
    chunk.resize(kChunk);
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(upper));
    owned_.insert(owned_.begin() + static_cast<std::ptrdiff_t>(i) + 1, true);
  }

  std::vector<std::shared_ptr<Chunk>> chunks_;
  mutable std::vector<bool> owned_;  // chunk i is referenced by this table alone
  std::size_t size_ = 0;
};

// A table that snapshots share until it changes.
template <class T>
class CowTable {
 public:
  const Table<T>& read() const { return *table_; }
  // The table to change; a copy (sharing the chunks) when a snapshot holds
  // it.
  Table<T>& write() {
    if (shared_) {
      table_ = std::make_shared<Table<T>>(*table_);
      shared_ = false;
    }
    return *table_;
  }
  std::shared_ptr<const Table<T>> share() {
    shared_ = true;
    return table_;
  }
  // Takes table as it stands (read from the backend).
  void replace(std::shared_ptr<Table<T>> table) {
    table_ = std::move(table);
    shared_ = false;
  }

 private:
  std::shared_ptr<Table<T>> table_ = std::make_shared<Table<T>>();
  bool shared_ = false;
};

// Moves a decoded map into a table (std::map's order is the table's),
// freeing each node as its entry is made.
template <class T>
void loadMap(std::map<std::string, T>& map, CowTable<T>& table, bool with_text) {
  while (!map.empty()) {
    auto node = map.extract(map.begin());
    table.write().append(makeEntry(std::move(node.key()), std::move(node.mapped()), with_text));
  }
}

// The in-memory catalog that changes.
struct Tables {
  CowTable<model::Policy> policies;
  CowTable<model::Profile> profiles;
  CowTable<model::ClientReport> clients;
};

// One profile's manifests as resolved from one snapshot, or why they cannot
// be.
struct ProfileManifests {
  Result<PreparedManifest> candidate;  // the live resolution
  // While a rollout exists: the manifest made from its stable policies.
  std::optional<Result<PreparedManifest>> stable;
  std::int64_t percent = 0;
  std::optional<Time> rollout_updated;  // the rollout's UpdatedAt, while there is one

  // The candidate for a client whose bucket lies below percent, else the
  // stable manifest; the candidate alone without a rollout.
  const Result<PreparedManifest>& pick(std::string_view profile, std::string_view client) const;
};

// The catalog as saved at one moment. Never changes once published.
struct Snapshot {
  std::shared_ptr<const Table<model::Policy>> policies;
  std::shared_ptr<const Table<model::Profile>> profiles;
  std::shared_ptr<const Table<model::ClientReport>> clients;
  std::shared_ptr<const Manifests> manifests;
};

// The two manifests a profile can have: the live resolution, and while a
// rollout runs the stable one.
inline constexpr std::string_view kCandidate = "candidate";
inline constexpr std::string_view kStable = "stable";

// The serial last issued for one manifest of a profile, with the SHA-256 of
// the bytes it was issued for.
struct Issued {
  std::string json_sha256;
  std::int64_t serial = 0;
};
// By profile name and kind (kCandidate, kStable).
using IssuedMap = std::map<std::pair<std::string, std::string>, Issued, std::less<>>;

// Hands out manifest serials: each above every serial issued before for the
// same profile name, and at least the UTC time in microseconds and the floor.
// While reuse is on (a node taking up what another one issued), a manifest
// whose bytes got a serial before, at or above the floor, gets that one again.
class SerialAllocator {
 public:
  SerialAllocator(SerialMap highest, std::int64_t floor)
      : highest_(std::move(highest)), floor_(floor) {}
  std::int64_t next(const std::string& profile, std::string_view kind, std::string_view json);
  // Takes what the backend keeps; drops what was not saved.
  void reload(SerialMap highest, IssuedMap issued);
  void reuse(bool on) { reuse_ = on; }
  const SerialMap& highest() const { return highest_; }
  const IssuedMap& issued() const { return issued_; }
  // Whether serials were issued that are not saved yet.
  bool unsaved() const { return !fresh_.empty(); }
  // The profiles and the manifests that got a new serial since the last save.
  const std::set<std::pair<std::string, std::string>, std::less<>>& unsavedManifests() const {
    return fresh_;
  }
  void saved() { fresh_.clear(); }

 private:
  SerialMap highest_;
  IssuedMap issued_;
  std::set<std::pair<std::string, std::string>, std::less<>> fresh_;
  std::int64_t floor_;
  bool reuse_ = false;
};

// The store's signing state.
struct Signing {
  ManifestSigner sign;
  ManifestSealer seal;
  std::unique_ptr<SerialStore> serials_file;
  std::optional<SerialAllocator> serials;  // set together with seal
};

// Resolves and prepares every profile's manifest of the snapshot's tables.
// This is the one place that prepares manifests: each gets its signature and,
// with a sealer, a fresh serial and its seal, except that a manifest whose
// bytes equal those in previous (when given) is taken over from there whole.
// A change that must re-issue manifests with the same bytes passes no
// previous.
Manifests prepareManifests(const Snapshot& snapshot, Signing& signing, const Manifests* previous);
// Saves the serials issued since the last save; nothing when there are none.
Status saveSerials(Signing& signing);

// Blocks every signal in the calling thread: the store's own threads start
// before the program blocks the signals it waits for, and must never take
// them.
void blockSignals();

// ---------------------------------------------------------------------------
// The store's file calls, each through the store's FileSystem

// Creates path and its missing parents, flushing each new folder into its
// parent, so a folder is durable before anything inside it is.
Status makeDirs(FileSystem& fs, const std::string& path);
// Removes path with everything below it; a missing path is no error.
Status removeTree(FileSystem& fs, const std::string& path);
// The whole content of a file.
Result<std::string> readWhole(FileSystem& fs, const std::string& path);
// Feeds a file's content to each in pieces of chunk bytes, every piece full
// but the last (which may be empty only for an empty file: then each is not
// called).
Status readChunks(FileSystem& fs, const std::string& path, std::size_t chunk,
                  const std::function<Status(std::string_view piece)>& each);

// manifest-serials.json in root.
std::unique_ptr<SerialStore> serialFile(FileSystem& fs, const std::string& root);

// Writes the snapshot as catalog.json in root: the text goes to
// catalog.json.tmp (created or truncated), which is flushed to stable storage
// and renamed over catalog.json; then the folder is flushed.
Status writeCatalogFile(FileSystem& fs, const std::string& root, const Snapshot& snapshot);

// A new file under a temporary name ending in .zip.tmp, removed again on
// every way out unless it was placed under its final name.
class PendingFile {
 public:
  // dir/import-<random>.zip.tmp, created exclusively.
  static Result<PendingFile> Create(FileSystem& fs, const std::string& dir);
  PendingFile(PendingFile&& o) noexcept
      : fs_(o.fs_), path_(std::exchange(o.path_, std::string())), file_(std::move(o.file_)) {}
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // Copies all of src into the file, flushes it to stable storage and closes
  // it.
  Status copyFrom(const std::string& src);
  // Renames the file to dst, then flushes the folder, so the name is durable
  // before the catalog refers to it. On failure neither name is left.
  Status place(const std::string& dst);

 private:
  PendingFile(FileSystem& fs, std::string path, std::unique_ptr<WritableFile> file)
      : fs_(&fs), path_(std::move(path)), file_(std::move(file)) {}
  FileSystem* fs_;
  std::string path_;  // "" once placed
  std::unique_ptr<WritableFile> file_;
};

// Moves path aside to path.delete-<ns> and flushes its folder, so the move is
// durable before the catalog forgets the path; returns the new name, "" when
// path did not exist.
Result<std::string> moveAside(FileSystem& fs, const std::string& path);
// Renames a moved-aside path back; a failure leaves it under its temporary
// name.
void moveBack(FileSystem& fs, const std::string& trash, const std::string& path);
// Removes a moved-aside path with everything below it; a failure leaves it.
void removeTrash(FileSystem& fs, const std::string& trash);
// Removes a file; a failure is ignored.
void removeFile(FileSystem& fs, const std::string& path);

// The repairs of Store::Open, for the catalog's policies; each action is
// logged.
Status recoverDataDir(FileSystem& fs, const std::string& root, const Table<model::Policy>& policies,
                      const std::function<void(std::string_view)>& log);

}  // namespace varnel::store::detail
