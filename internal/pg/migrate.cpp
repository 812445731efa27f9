#include <libpq-fe.h>

#include <algorithm>

#include "internal/pg/pg.hpp"

namespace varnel::pg {

namespace {

// The advisory lock that serializes schema changes of all processes on a
// database ("varnel" in ASCII, then 1).
constexpr std::string_view kLockStatement =
    "SELECT pg_advisory_xact_lock(130294145411436 * 256 + 1)";

// Inside a transaction: waits for the schema lock, makes the bookkeeping
// table when missing and gives the recorded version, refusing one above
// newest.
Result<std::int64_t> lockedVersion(Connection& conn, int newest) {
  if (auto locked = conn.exec(kLockStatement); !locked) return fail(locked.error());
  if (auto made =
          conn.exec("CREATE TABLE IF NOT EXISTS schema_migrations ("
                    "version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())");
      !made) {
    return fail(made.error());
  }
  auto rows = conn.query("SELECT coalesce(max(version), 0) FROM schema_migrations");
  if (!rows) return fail(rows.error());
  const std::int64_t current = rows->int64(0, 0);
  if (current > newest) {
    return fail(
        errorf("database schema version {} is newer than this server knows ({})", current, newest));
  }
  return current;
}

}  // namespace

Transaction::~Transaction() {
  if (open_ && !conn_.broken()) (void)conn_.exec("ROLLBACK");
}

Status Transaction::begin(std::string_view statement) {
  auto begun = conn_.exec(statement);
  if (begun) open_ = true;
  return begun;
}

Status Transaction::commit() {
  open_ = false;
  auto rows = conn_.query("COMMIT");
  if (!rows) return fail(rows.error());
  // COMMIT of a transaction that failed earlier answers ROLLBACK, no error.
  if (std::string_view(PQcmdStatus(rows->res_.get())) != "COMMIT") {
    return fail(Error("the transaction was rolled back"));
  }
  return {};
}

Status migrate(Connection& conn, std::span<const Migration> migrations) {
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    if (migrations[i].version <= (i == 0 ? 0 : migrations[i - 1].version)) {
      return fail(errorf("migration {} is out of order", migrations[i].version));
    }
  }
  const int newest = migrations.empty() ? 0 : migrations.back().version;
  // Each round applies the next missing migration in a transaction of its
  // own; the recorded version rises every round, so the loop ends.
  for (;;) {
    Transaction tx(conn);
    if (auto begun = tx.begin(); !begun) return fail(wrap(begun.error(), "migrate"));
    auto current = lockedVersion(conn, newest);
    if (!current) return fail(current.error());
    const auto next =
        std::ranges::find_if(migrations, [&](const Migration& m) { return m.version > *current; });
    if (next == migrations.end()) return tx.commit();
    const std::string version = std::to_string(next->version);
    Status applied = conn.exec(next->sql);
    if (applied) {
      applied = conn.exec("INSERT INTO schema_migrations (version) VALUES ($1)", {version});
    }
    if (applied) applied = tx.commit();
    if (!applied) return fail(wrapf(applied.error(), "migration {}", next->version));
  }
}

}  // namespace varnel::pg
