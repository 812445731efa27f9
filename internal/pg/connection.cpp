#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>

#include "internal/pg/conninfo.hpp"
#include "internal/pg/pg.hpp"

namespace varnel::pg {

const Error ErrUnavailable = Error::Sentinel("database unavailable");
const Error ErrUniqueViolation = Error::Sentinel("unique violation");
const Error ErrForeignKeyViolation = Error::Sentinel("foreign key violation");
const Error ErrSerialization = Error::Sentinel("serialization failure");

namespace {

// COPY data goes out in pieces of this size.
constexpr std::size_t kCopyPiece = 1 << 20;

// libpq's message as one line in the system's form, without the severity
// labels it puts before the server's messages ("FATAL:  ").
std::string messageLine(const char* text) {
  std::string_view first = text == nullptr ? "" : text;
  std::string line(trimSpace(first.substr(0, first.find('\n'))));
  for (std::string_view label : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
    for (std::size_t at = line.find(label); at != std::string::npos; at = line.find(label, at)) {
      line.erase(at, label.size());
    }
  }
  if (line.empty()) return "unknown libpq error";
  return libraryMessage(std::move(line));
}

// Connection exceptions (class 08) and the server going down or refusing
// sessions (57P01..57P03).
bool unavailableState(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

Error unavailable(std::string message) {
  return withIdentity("database unavailable: " + message, ErrUnavailable);
}

// Keeps libpq's owned strings in a unique_ptr.
struct FreeMem {
  void operator()(void* p) const { PQfreemem(p); }
};

}  // namespace

void Rows::Clear::operator()(pg_result* res) const { PQclear(res); }

int Rows::size() const { return res_ ? PQntuples(res_.get()) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_.get()) : 0; }

std::string_view Rows::get(int row, int col) const {
  return {PQgetvalue(res_.get(), row, col),
          static_cast<std::size_t>(PQgetlength(res_.get(), row, col))};
}

bool Rows::null(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }

std::int64_t Rows::int64(int row, int col) const {
  const std::string_view text = get(row, col);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::int64_t Rows::affected() const {
  if (!res_) return 0;
  const std::string_view text = PQcmdTuples(res_.get());
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

void Connection::Finish::operator()(pg_conn* conn) const { PQfinish(conn); }

Connection::~Connection() = default;

Result<Connection> Connection::Open(const std::string& conninfo) {
  const std::vector<std::string> passwords = detail::splitPasswords(conninfo).passwords;
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (options == nullptr) {
    std::unique_ptr<char, FreeMem> owned(parse_error);
    return fail(Error("invalid database connection string: " +
                      detail::scrub(messageLine(parse_error), passwords)));
  }
  PQconninfoFree(options);
  // Defaults first: the string's own settings, expanded from dbname, come
  // later and win.
  const char* keys[] = {"connect_timeout",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "client_encoding",
                        "dbname",
                        nullptr};
  const char* values[] = {"10", "30", "10", "3", "UTF8", conninfo.c_str(), nullptr};
  Connection conn(PQconnectdbParams(keys, values, 1));
  if (!conn.conn_) return fail(unavailable("out of memory"));
  if (PQstatus(conn.conn_.get()) != CONNECTION_OK) {
    return fail(
        unavailable(detail::scrub(messageLine(PQerrorMessage(conn.conn_.get())), passwords)));
  }
  // The server's notices ("... already exists, skipping") are no errors and
  // stay out of the program's output; libpq would print them.
  PQsetNoticeProcessor(
      conn.conn_.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

bool Connection::broken() const { return !conn_ || PQstatus(conn_.get()) == CONNECTION_BAD; }

Error Connection::failure(const pg_result* res) const {
  if (res == nullptr || broken()) return unavailable(messageLine(PQerrorMessage(conn_.get())));
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = messageLine(primary != nullptr ? primary : PQresultErrorMessage(res));
  const char* state_field = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const std::string_view state = state_field == nullptr ? "" : state_field;
  if (state == "23505") return withIdentity(std::move(message), ErrUniqueViolation);
  if (state == "23503") return withIdentity(std::move(message), ErrForeignKeyViolation);
  if (state == "40001" || state == "40P01") {
    return withIdentity(std::move(message), ErrSerialization);
  }
  if (unavailableState(state)) return unavailable(std::move(message));
  return Error(std::move(message));
}

Result<Rows> Connection::finish(pg_result* res) const {
  Rows rows(res);
  if (res == nullptr) return fail(failure(nullptr));
  switch (PQresultStatus(res)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
      return rows;
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
    case PGRES_BAD_RESPONSE:
      return fail(failure(res));
    default:
      return fail(errorf("unexpected result {}", PQresStatus(PQresultStatus(res))));
  }
}

Result<Rows> Connection::query(std::string_view sql, std::initializer_list<Param> params) {
  return query(sql, std::span<const Param>(params.begin(), params.size()));
}

Result<Rows> Connection::query(std::string_view sql, std::span<const Param> params) {
  if (broken()) return fail(failure(nullptr));
  // libpq takes text parameters as C strings.
  const std::string statement(sql);
  std::vector<std::string> texts;
  texts.reserve(params.size());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    values.push_back(p ? texts.emplace_back(*p).c_str() : nullptr);
  }
  return finish(PQexecParams(conn_.get(), statement.c_str(), static_cast<int>(params.size()),
                             nullptr, values.data(), nullptr, nullptr, 0));
}

Status Connection::exec(std::string_view sql, std::initializer_list<Param> params) {
  return exec(sql, std::span<const Param>(params.begin(), params.size()));
}

Status Connection::exec(std::string_view sql, std::span<const Param> params) {
  if (broken()) return fail(failure(nullptr));
  // Without parameters the simple protocol: the script may hold several
  // statements.
  auto done =
      params.empty() ? finish(PQexec(conn_.get(), std::string(sql).c_str())) : query(sql, params);
  if (!done) return fail(done.error());
  return {};
}

Status Connection::copyIn(std::string_view copy_sql, std::string_view data) {
  if (broken()) return fail(failure(nullptr));
  PGconn* conn = conn_.get();
  Rows start(PQexec(conn, std::string(copy_sql).c_str()));
  if (!start.res_ || PQresultStatus(start.res_.get()) != PGRES_COPY_IN) {
    auto done = finish(start.res_.release());
    if (!done) return fail(done.error());
    return fail(Error("copy: the statement is not COPY ... FROM STDIN"));
  }
  for (std::size_t at = 0; at < data.size(); at += kCopyPiece) {
    const std::string_view piece = data.substr(at, kCopyPiece);
    if (PQputCopyData(conn, piece.data(), static_cast<int>(piece.size())) != 1) {
      return fail(failure(nullptr));
    }
  }
  if (PQputCopyEnd(conn, nullptr) != 1) return fail(failure(nullptr));
  // The COPY's own result, then the end of the results.
  Status status;
  while (pg_result* res = PQgetResult(conn)) {
    auto done = finish(res);
    if (!done && status) status = fail(done.error());
  }
  return status;
}

Status Connection::listen(std::string_view channel) {
  if (broken()) return fail(failure(nullptr));
  std::unique_ptr<char, FreeMem> name(
      PQescapeIdentifier(conn_.get(), channel.data(), channel.size()));
  if (!name) return fail(Error(messageLine(PQerrorMessage(conn_.get()))));
  return exec(std::string("LISTEN ") + name.get());
}

Status Connection::notify(std::string_view channel, std::string_view payload) {
  return exec("SELECT pg_notify($1, $2)", {channel, payload});
}

Result<std::vector<std::string>> Connection::waitNotifications(std::chrono::milliseconds timeout) {
  if (broken()) return fail(failure(nullptr));
  PGconn* conn = conn_.get();
  std::vector<std::string> payloads;
  auto take = [&] {
    while (PGnotify* n = PQnotifies(conn)) {
      payloads.emplace_back(n->extra);
      PQfreemem(n);
    }
    return !payloads.empty();
  };
  if (take()) return payloads;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{.fd = PQsocket(conn), .events = POLLIN};
    if (fd.fd < 0) return fail(failure(nullptr));
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max(left.count(), std::int64_t{0})));
    if (ready < 0 && errno != EINTR) return fail(unavailable(errnoText(errno)));
    if (ready > 0 && PQconsumeInput(conn) == 0) return fail(failure(nullptr));
    if (take() || left.count() <= 0) return payloads;
  }
}

std::string byteaHex(std::string_view bytes) { return "\\x" + hexEncode(bytes); }

Result<std::string> unBytea(std::string_view text) {
  const std::string terminated(text);
  std::size_t size = 0;
  std::unique_ptr<unsigned char, FreeMem> bytes(
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(terminated.c_str()), &size));
  if (!bytes) return fail(Error("invalid bytea value"));
  return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

}  // namespace varnel::pg
