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
#include <map>
#include <memory>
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

template <class T>
EntryPtr<T> makeEntry(std::string key, T record) {
  model::JsonWriter w = model::JsonWriter::Indented(kMemberDepth);
  w.key(key);
  model::writeValue(w, record);
  return std::make_shared<const Entry<T>>(Entry<T>{std::move(key), std::move(record), w.take()});
}

// The entries of one catalog map in key order (bytes, as std::map orders
// std::string).
template <class T>
class Table {
 public:
  const std::vector<EntryPtr<T>>& rows() const { return rows_; }

  EntryPtr<T> find(std::string_view key) const {
    const std::size_t i = lower(key);
    return holds(i, key) ? rows_[i] : nullptr;
  }
  // Puts entry under its key; returns the entry it replaced, null when new.
  EntryPtr<T> put(EntryPtr<T> entry) {
    const std::size_t i = lower(entry->key);
    if (holds(i, entry->key)) return std::exchange(rows_[i], std::move(entry));
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), std::move(entry));
    return nullptr;
  }
  // Removes the key's entry and returns it, null when absent.
  EntryPtr<T> erase(std::string_view key) {
    const std::size_t i = lower(key);
    if (!holds(i, key)) return nullptr;
    EntryPtr<T> removed = std::move(rows_[i]);
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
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
  void append(EntryPtr<T> entry) { rows_.push_back(std::move(entry)); }

 private:
  // The index of the first entry whose key is not below key.
  std::size_t lower(std::string_view key) const {
    const auto it = std::lower_bound(
        rows_.begin(), rows_.end(), key,
        [](const EntryPtr<T>& e, std::string_view k) { return std::string_view(e->key) < k; });
    return static_cast<std::size_t>(it - rows_.begin());
  }
  bool holds(std::size_t i, std::string_view key) const {
    return i < rows_.size() && rows_[i]->key == key;
  }
  std::vector<EntryPtr<T>> rows_;
};

// A table that snapshots share until it changes.
template <class T>
class CowTable {
 public:
  const Table<T>& read() const { return *table_; }
  // The table to change; a copy of the rows when a snapshot holds them.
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

 private:
  std::shared_ptr<Table<T>> table_ = std::make_shared<Table<T>>();
  bool shared_ = false;
};

// The in-memory catalog that changes.
struct Tables {
  CowTable<model::Policy> policies;
  CowTable<model::Profile> profiles;
  CowTable<model::ClientReport> clients;
};

// Each profile's manifest as resolved from one snapshot, or why it cannot be.
using Manifests = std::map<std::string, Result<PreparedManifest>, std::less<>>;

// The catalog as saved at one moment. Never changes once published.
struct Snapshot {
  std::shared_ptr<const Table<model::Policy>> policies;
  std::shared_ptr<const Table<model::Profile>> profiles;
  std::shared_ptr<const Table<model::ClientReport>> clients;
  std::shared_ptr<const Manifests> manifests;
};

// Resolves and prepares every profile's manifest of the snapshot's tables.
Manifests prepareManifests(const Snapshot& snapshot, const ManifestSigner& sign);

// ---------------------------------------------------------------------------
// The store's file calls

// Writes the snapshot as catalog.json in root: the text goes to
// catalog.json.tmp (created with mode 0600 or truncated), which is flushed to
// stable storage and renamed over catalog.json; then the folder is flushed.
Status writeCatalogFile(const std::string& root, const Snapshot& snapshot);

// A new file under a temporary name ending in .zip.tmp, removed again on
// every way out unless it was placed under its final name.
class PendingFile {
 public:
  // dir/import-<random>.zip.tmp, created exclusively with mode 0600.
  static Result<PendingFile> Create(const std::string& dir);
  PendingFile(PendingFile&& o) noexcept
      : path_(std::exchange(o.path_, std::string())), fd_(std::move(o.fd_)) {}
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // Copies all of src into the file, flushes it to stable storage and closes
  // it.
  Status copyFrom(const std::string& src);
  // Renames the file to dst, then flushes the folder, so the name is durable
  // before the catalog refers to it. On failure neither name is left.
  Status place(const std::string& dst);

 private:
  PendingFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;  // "" once placed
  UniqueFd fd_;
};

// Moves path aside to path.delete-<ns>; returns the new name, "" when path
// did not exist.
Result<std::string> moveAside(const std::string& path);
// Renames a moved-aside path back; a failure leaves it under its temporary
// name.
void moveBack(const std::string& trash, const std::string& path);
// Removes a moved-aside path with everything below it; a failure leaves it.
void removeTrash(const std::string& trash);
// Removes a file; a failure is ignored.
void removeFile(const std::string& path);

}  // namespace varnel::store::detail
