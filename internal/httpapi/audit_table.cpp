// The audit log in the database's table audit: group commits of appended
// lines and the filtered, newest-first query.
#include <optional>

#include "internal/httpapi/httpapi.hpp"
#include "internal/pg/pg.hpp"

namespace varnel::httpapi {

namespace {

// Rows per INSERT: four parameters each, well below the protocol's 65535.
constexpr std::size_t kRowsPerStatement = 1000;

// The connection in slot, opened first when there is none or it broke.
Result<pg::Connection*> connected(std::optional<pg::Connection>& slot,
                                  const std::string& conninfo) {
  if (slot && slot->broken()) slot.reset();
  if (!slot) {
    auto opened = pg::Connection::Open(conninfo);
    if (!opened) return fail(opened.error());
    slot.emplace(std::move(*opened));
  }
  return &*slot;
}

// Drops a connection that broke while it was used.
void dropIfBroken(std::optional<pg::Connection>& slot) {
  if (slot && slot->broken()) slot.reset();
}

}  // namespace

std::string auditTimeKey(const Time& t) {
  const CivilTime c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, t.nanos);
}

struct AuditTable::Impl {
  // One caller's lines, and their outcome once a transaction has ended.
  struct Waiter {
    std::span<const AuditEntry> entries;
    std::optional<Status> outcome;
  };

  explicit Impl(std::string c) : conninfo(std::move(c)) {}

  // Inserts every waiter's lines in one transaction; called by one thread at
  // a time.
  Status commit(const std::vector<Waiter*>& batch);

  const std::string conninfo;

  std::mutex mu;  // guards queue and committing
  std::condition_variable committed;
  std::vector<Waiter*> queue;
  bool committing = false;
  std::optional<pg::Connection> writer;  // used by the committing thread only

  std::mutex read_mu;  // guards reader
  std::optional<pg::Connection> reader;
};

Status AuditTable::Impl::commit(const std::vector<Waiter*>& batch) {
  auto conn = connected(writer, conninfo);
  if (!conn) return fail(wrap(conn.error(), "write audit line"));
  std::vector<const AuditEntry*> rows;
  for (const Waiter* w : batch) {
    for (const AuditEntry& e : w->entries) rows.push_back(&e);
  }
  pg::Transaction tx(**conn);
  Status st = tx.begin();
  for (std::size_t from = 0; st && from < rows.size(); from += kRowsPerStatement) {
    const std::size_t n = std::min(kRowsPerStatement, rows.size() - from);
    std::string sql = "INSERT INTO audit (time, actor, action, line) VALUES ";
    std::vector<std::string> texts;  // each row's time and line, kept for the parameters
    texts.reserve(2 * n);
    std::vector<pg::Param> params;
    params.reserve(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const AuditEntry& e = *rows[from + i];
      sql += fmt::format("{}(${}, ${}, ${}, ${})", i == 0 ? "" : ", ", 4 * i + 1, 4 * i + 2,
                         4 * i + 3, 4 * i + 4);
      texts.push_back(auditTimeKey(e.time));
      params.emplace_back(texts.back());
      params.emplace_back(e.actor);
      params.emplace_back(e.action);
      texts.push_back(auditLine(e));
      params.emplace_back(texts.back());
    }
    st = (*conn)->exec(sql, std::span<const pg::Param>(params));
  }
  if (st) st = tx.commit();
  if (!st) {
    dropIfBroken(writer);
    return fail(wrap(st.error(), "write audit line"));
  }
  return {};
}

AuditTable::AuditTable(std::string conninfo) : impl_(std::make_unique<Impl>(std::move(conninfo))) {}

AuditTable::~AuditTable() = default;

Status AuditTable::append(const AuditEntry& entry) { return appendAll(std::span(&entry, 1)); }

Status AuditTable::appendAll(std::span<const AuditEntry> entries) {
  Impl::Waiter me{entries, std::nullopt};
  std::unique_lock lock(impl_->mu);
  impl_->queue.push_back(&me);
  // Whoever finds no transaction running commits every line waiting then;
  // the others wait for it, and the next one takes what arrived meanwhile.
  while (!me.outcome) {
    if (impl_->committing) {
      impl_->committed.wait(lock);
      continue;
    }
    impl_->committing = true;
    const std::vector<Impl::Waiter*> batch = std::exchange(impl_->queue, {});
    lock.unlock();
    const Status st = impl_->commit(batch);
    lock.lock();
    for (Impl::Waiter* w : batch) w->outcome = st;
    impl_->committing = false;
    impl_->committed.notify_all();
  }
  return *me.outcome;
}

Result<std::vector<AuditEntry>> AuditTable::query(const AuditQuery& q) const {
  // The filters become parameters; the statement's text is fixed by which
  // of them are present.
  std::string sql = "SELECT line FROM audit WHERE true";
  std::vector<std::string> values;
  values.reserve(5);
  const auto where = [&](std::string_view condition, std::string value) {
    values.push_back(std::move(value));
    sql += fmt::format(" AND {} ${}", condition, values.size());
  };
  if (q.since) where("time >=", auditTimeKey(*q.since));
  if (q.until) where("time <", auditTimeKey(*q.until));
  if (!q.actor.empty()) where("actor =", q.actor);
  if (!q.action.empty()) where("action =", q.action);
  values.push_back(std::to_string(q.limit));
  sql += fmt::format(" ORDER BY time DESC, seq DESC LIMIT ${}", values.size());
  const std::vector<pg::Param> params(values.begin(), values.end());

  std::lock_guard lock(impl_->read_mu);
  auto conn = connected(impl_->reader, impl_->conninfo);
  if (!conn) return fail(wrap(conn.error(), "read audit lines"));
  auto rows = (*conn)->query(sql, std::span<const pg::Param>(params));
  if (!rows) {
    dropIfBroken(impl_->reader);
    return fail(wrap(rows.error(), "read audit lines"));
  }
  std::vector<AuditEntry> found;
  found.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    if (auto entry = parseAuditLine(rows->get(i, 0)); entry) found.push_back(std::move(*entry));
  }
  return found;
}

}  // namespace varnel::httpapi
