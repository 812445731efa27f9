// Inside the store: the PostgreSQL backend's schema and its rows. Every
// call runs in the caller's transaction on the caller's connection.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "internal/pg/pg.hpp"
#include "internal/store/backend.hpp"

namespace varnel::store::detail {

// The schema's migrations, in order.
std::span<const pg::Migration> pgMigrations();

// A violated constraint is the database refusing a change that the checks
// in memory let through: a conflict.
Error conflictOr(Error err);

template <class T>
Result<T> decodeRecord(std::string_view text, std::string_view what) {
  T record;
  if (auto st = model::decode(text, record); !st) return fail(wrapf(st.error(), "read {}", what));
  return record;
}

// Adds entries that come in key order ("C" collation: bytes) to a table.
template <class T>
class TableLoader {
 public:
  explicit TableLoader(Table<T>& table) : table_(table) {}
  void add(std::string key, T record) {
    auto entry = makeEntry(std::move(key), std::move(record), false);
    if (first_ || last_ < entry->key) {
      last_ = entry->key;
      first_ = false;
      table_.append(std::move(entry));
    } else {
      table_.put(std::move(entry));
    }
  }

 private:
  Table<T>& table_;
  std::string last_;
  bool first_ = true;
};

// The table's entries again, each with its text for catalog.json.
template <class T>
void withTexts(const Table<T>& from, CowTable<T>& to) {
  from.forEach([&](const EntryPtr<T>& e) { to.write().append(makeEntry(e->key, e->record)); });
}

// The catalog version; with lock, the row is locked for this transaction.
Result<std::int64_t> catalogVersion(pg::Connection& conn, bool lock);

using CatalogTables =
    std::pair<std::shared_ptr<Table<model::Policy>>, std::shared_ptr<Table<model::Profile>>>;
// The policies with their versions and the profiles, as committed.
Result<CatalogTables> readCatalog(pg::Connection& conn);
// Writes the policies and profiles whose entries changed; whether any did.
Result<bool> writeCatalog(pg::Connection& conn, const Snapshot& before, const Snapshot& next);

// Raises the profile's highest serial to serial (never lowers it).
Status upsertSerial(pg::Connection& conn, const std::string& profile, std::int64_t serial);
// The serials issued since the last commit, with the manifests they were
// issued for.
Status writeSerials(pg::Connection& conn, const SerialAllocator& serials);
// The carried reports in multi-row upserts, each row with a new sequence
// number, and the deleted ones marked.
Status writeReports(pg::Connection& conn, const Delta& delta);

// Every line of the audit files in folder (audit-YYYY-MM-DD.jsonl, in the
// order of their names) into table audit; a torn line (a crash's) is left
// out, as the log's reader leaves it out. A missing folder holds none.
Status importAudit(FileSystem& fs, pg::Connection& conn, const std::string& folder);
// Table audit as the files of the audit log in folder: one per UTC day.
Status exportAudit(FileSystem& fs, pg::Connection& conn, const std::string& folder);
// Writes path through path.tmp: filled by fill, flushed, renamed.
Status writeFileVia(FileSystem& fs, const std::string& path,
                    const std::function<Status(WritableFile&)>& fill);

}  // namespace varnel::store::detail
