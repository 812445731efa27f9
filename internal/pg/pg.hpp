// Package pg: a thin RAII layer over libpq for the server's PostgreSQL store.
//
// - Connection owns one libpq connection. Statements run with their
//   parameters in libpq's text format (Param: a value or NULL); the answer is
//   Rows, which owns libpq's result. bytea values travel as hex text
//   (byteaHex, unBytea).
// - Failures are Errors in the form of base.hpp. A failed statement carries
//   the server's message; the kinds callers act on are sentinels:
//   ErrUnavailable (the connection could not be made or broke: drop the
//   Connection and open a new one), ErrUniqueViolation, ErrForeignKeyViolation
//   and ErrSerialization (from the statement's SQLSTATE). No message carries
//   the password of the connection string; redact() gives the string itself
//   without it, for log lines.
// - Transaction brackets statements in BEGIN ... COMMIT and rolls back when it
//   is destroyed before commit(), so an early return leaves nothing behind.
// - listen/notify/waitNotifications carry LISTEN/NOTIFY; copyIn feeds
//   COPY ... FROM STDIN.
// - migrate() brings a database's schema to the newest of a list of numbered
//   migrations, safely when several processes start at once.
//
// Thread safety: a Connection (and the Rows, Transaction made from it) is
// used by one thread at a time; different Connections are independent.
// Rows outlives its Connection. The free functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"

struct pg_conn;
struct pg_result;

namespace varnel::pg {

// "database unavailable": the connection could not be made, or it broke (the
// server went away, was shut down, or refused new sessions).
extern const Error ErrUnavailable;
// "unique violation" (SQLSTATE 23505).
extern const Error ErrUniqueViolation;
// "foreign key violation" (SQLSTATE 23503).
extern const Error ErrForeignKeyViolation;
// "serialization failure" (SQLSTATE 40001, and 40P01 for a deadlock): the
// transaction may succeed when run again.
extern const Error ErrSerialization;

// A statement's result rows, column values in text form.
class Rows {
 public:
  Rows() = default;
  int size() const;
  int columns() const;
  // The value's text; empty for NULL. Valid while this Rows lives.
  std::string_view get(int row, int col) const;
  bool null(int row, int col) const;
  // The value as a decimal integer; 0 for NULL or a value that is not one.
  std::int64_t int64(int row, int col) const;
  // The rows an INSERT, UPDATE, DELETE (or COPY) touched; 0 for other statements.
  std::int64_t affected() const;

 private:
  friend class Connection;
  friend class Transaction;
  struct Clear {
    void operator()(pg_result* res) const;
  };
  explicit Rows(pg_result* res) : res_(res) {}
  std::unique_ptr<pg_result, Clear> res_;
};

// One parameter in text format; nullopt is SQL NULL.
using Param = std::optional<std::string_view>;

class Connection {
 public:
  // Connects with a libpq connection string: a postgres:// or postgresql://
  // URL or key=value pairs, TLS and passwords as libpq takes them. Unless the
  // string says otherwise, connecting gives up after 10 s and TCP keepalives
  // notice a vanished server within about a minute. ErrUnavailable when the
  // server cannot be reached; a plain Error for a malformed string.
  static Result<Connection> Open(const std::string& conninfo);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // One statement; $1, $2, ... refer to params.
  Result<Rows> query(std::string_view sql, std::initializer_list<Param> params = {});
  Result<Rows> query(std::string_view sql, std::span<const Param> params);
  // A statement whose rows are not needed. Without params, sql may hold
  // several statements separated by semicolons (a migration's script).
  Status exec(std::string_view sql, std::initializer_list<Param> params = {});
  Status exec(std::string_view sql, std::span<const Param> params);
  // Runs copy_sql (COPY ... FROM STDIN) and sends data, COPY's text format,
  // as its input.
  Status copyIn(std::string_view copy_sql, std::string_view data);

  // The connection is lost for good: drop it and open a new one.
  bool broken() const;

  // LISTEN on a channel, and NOTIFY through pg_notify (delivered when the
  // surrounding transaction commits).
  Status listen(std::string_view channel);
  Status notify(std::string_view channel, std::string_view payload);
  // The payloads of the notifications that arrived, waiting up to timeout for
  // the first; an empty list when none came in time. Notifications that came
  // during other statements are returned at once. ErrUnavailable when the
  // connection broke.
  Result<std::vector<std::string>> waitNotifications(std::chrono::milliseconds timeout);

 private:
  friend class Transaction;
  struct Finish {
    void operator()(pg_conn* conn) const;
  };
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  // An Error for a failed call: ErrUnavailable when the connection is the
  // cause, else the SQLSTATE's kind (when res is given).
  Error failure(const pg_result* res) const;
  // Checks a result that should be a command's or rows'.
  Result<Rows> finish(pg_result* res) const;

  std::unique_ptr<pg_conn, Finish> conn_;
};

// BEGIN on begin(), COMMIT on commit(); destroyed without a successful
// commit() it sends ROLLBACK (when the connection still works; errors are
// ignored, the server ends the transaction with the connection anyway).
class Transaction {
 public:
  explicit Transaction(Connection& conn) : conn_(conn) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // statement: "BEGIN" or a variant ("BEGIN ISOLATION LEVEL SERIALIZABLE").
  Status begin(std::string_view statement = "BEGIN");
  // Fails also when the server ended the transaction with a rollback (after
  // an earlier error in it), so a failed step cannot pass for committed.
  Status commit();

 private:
  Connection& conn_;
  bool open_ = false;
};

// One numbered schema change: versions start at 1 and rise by list order.
struct Migration {
  int version;
  std::string_view sql;
};

// Creates schema_migrations when missing, then applies each migration above
// the version recorded there, each in its own transaction together with its
// row, so a failed migration leaves the schema at the one before. A database
// whose recorded version is above the last migration's fails with "database
// schema version N is newer than this server knows (M)". Concurrent calls (on
// several nodes) serialize on a transaction-scoped advisory lock; each applies
// only what the others have not.
Status migrate(Connection& conn, std::span<const Migration> migrations);

// The connection string (URL or key=value) with any password removed, for log
// lines and errors.
std::string redact(std::string_view conninfo);

// bytes as a bytea parameter in text format: "\x" followed by hex digits.
std::string byteaHex(std::string_view bytes);
// A bytea column's text (hex or escape form) as the bytes it holds.
Result<std::string> unBytea(std::string_view text);

}  // namespace varnel::pg
