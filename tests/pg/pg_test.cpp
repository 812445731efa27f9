#include "internal/pg/pg.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/pg_cluster.hpp"

namespace varnel::pg {
namespace {

using namespace std::chrono_literals;
using varnel::testing::PgCluster;
using varnel::testing::sharedPgCluster;

Connection connect(const std::string& url) {
  auto conn = Connection::Open(url);
  if (!conn) throw std::runtime_error(conn.error().message());
  return std::move(*conn);
}

std::int64_t count(Connection& conn, const std::string& table) {
  auto rows = conn.query("SELECT count(*) FROM " + table);
  if (!rows) throw std::runtime_error(rows.error().message());
  return rows->int64(0, 0);
}

class PgTest : public ::testing::Test {
 protected:
  PgCluster::Database db_ = sharedPgCluster().createDatabase();
  Connection conn_ = connect(db_.url);
};

TEST_F(PgTest, ParametersAndNullRoundTrip) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  auto rows =
      conn_.query("SELECT $1::text, $2::text, $3::bytea, $4::bigint, $5::text IS NULL",
                  {"it's \"quoted\" \\ ünï", "", byteaHex(all_bytes), "-9000000000", std::nullopt});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1);
  ASSERT_EQ(rows->columns(), 5);
  EXPECT_EQ(rows->get(0, 0), "it's \"quoted\" \\ ünï");
  EXPECT_EQ(rows->get(0, 1), "");
  EXPECT_FALSE(rows->null(0, 1));
  EXPECT_EQ(unBytea(rows->get(0, 2)).value(), all_bytes);
  EXPECT_EQ(rows->int64(0, 3), -9000000000);
  EXPECT_EQ(rows->get(0, 4), "t");

  ASSERT_TRUE(conn_.exec("CREATE TABLE blobs (n int, data bytea, note text)"));
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 % 251);
  ASSERT_TRUE(conn_.exec("INSERT INTO blobs VALUES (1, $1, $2)", {byteaHex(large), std::nullopt}));
  auto stored = conn_.query("SELECT data, note FROM blobs WHERE n = $1", {"1"});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(unBytea(stored->get(0, 0)).value(), large);
  EXPECT_TRUE(stored->null(0, 1));
  EXPECT_EQ(stored->get(0, 1), "");

  auto updated = conn_.query("UPDATE blobs SET note = 'x'");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->affected(), 1);
}

TEST_F(PgTest, CopyInFeedsRowsAndReportsBadInput) {
  ASSERT_TRUE(conn_.exec("CREATE TABLE reports (id text PRIMARY KEY, seq bigint, record text)"));
  ASSERT_TRUE(conn_.copyIn("COPY reports FROM STDIN", "a\t1\t{\"x\":1}\nb\t2\t\\N\n"));
  auto rows = conn_.query("SELECT id, seq, record FROM reports ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2);
  EXPECT_EQ(rows->get(0, 2), "{\"x\":1}");
  EXPECT_TRUE(rows->null(1, 2));

  auto duplicate = conn_.copyIn("COPY reports FROM STDIN", "c\t3\t\\N\na\t4\t\\N\n");
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(is(duplicate.error(), ErrUniqueViolation)) << duplicate.error().message();
  EXPECT_EQ(count(conn_, "reports"), 2);
  EXPECT_FALSE(conn_.copyIn("SELECT 1", ""));
  EXPECT_EQ(count(conn_, "reports"), 2);  // the connection still works
}

TEST_F(PgTest, SqlStatesBecomeSentinels) {
  ASSERT_TRUE(
      conn_.exec("CREATE TABLE parent (id int PRIMARY KEY);"
                 "CREATE TABLE child (p int REFERENCES parent(id));"
                 "INSERT INTO parent VALUES (1);"
                 "INSERT INTO child VALUES (1)"));
  auto raise = [](std::string_view code) {
    return "DO $$ BEGIN RAISE EXCEPTION 'raised' USING ERRCODE = '" + std::string(code) +
           "'; END $$";
  };
  const struct {
    std::string sql;
    const Error* kind;  // nullptr: a plain error
    std::string message;
  } cases[] = {
      {"INSERT INTO parent VALUES (1)", &ErrUniqueViolation,
       "duplicate key value violates unique constraint \"parent_pkey\""},
      {"INSERT INTO child VALUES (2)", &ErrForeignKeyViolation,
       "insert or update on table \"child\" violates foreign key constraint \"child_p_fkey\""},
      {"DELETE FROM parent", &ErrForeignKeyViolation,
       "update or delete on table \"parent\" violates foreign key constraint \"child_p_fkey\" on "
       "table \"child\""},
      {raise("40001"), &ErrSerialization, "raised"},
      {raise("40P01"), &ErrSerialization, "raised"},
      {"SELEC 1", nullptr, "syntax error at or near \"SELEC\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto done = conn_.exec(c.sql);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
    for (const Error* kind :
         {&ErrUniqueViolation, &ErrForeignKeyViolation, &ErrSerialization, &ErrUnavailable}) {
      EXPECT_EQ(is(done.error(), *kind), kind == c.kind) << kind->message();
    }
    EXPECT_FALSE(conn_.broken());
  }
  EXPECT_EQ(count(conn_, "parent"), 1);
}

TEST_F(PgTest, TransactionRollsBackUnlessCommitted) {
  ASSERT_TRUE(conn_.exec("CREATE TABLE t (id int PRIMARY KEY)"));
  Connection other = connect(db_.url);
  {
    Transaction tx(conn_);
    ASSERT_TRUE(tx.begin());
    ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES (1)"));
    EXPECT_EQ(count(other, "t"), 0);
  }
  EXPECT_EQ(count(conn_, "t"), 0);
  {
    // A failed step aborts the transaction; its commit must not pass.
    Transaction tx(conn_);
    ASSERT_TRUE(tx.begin());
    ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES (2)"));
    EXPECT_FALSE(conn_.exec("INSERT INTO t VALUES (2)"));
    auto committed = tx.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), "the transaction was rolled back");
  }
  EXPECT_EQ(count(other, "t"), 0);
  {
    Transaction tx(conn_);
    ASSERT_TRUE(tx.begin("BEGIN ISOLATION LEVEL SERIALIZABLE"));
    ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ($1)", {"3"}));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(count(other, "t"), 1);
}

TEST_F(PgTest, NotificationsReachAnotherConnection) {
  Connection listener = connect(db_.url);
  ASSERT_TRUE(listener.listen("varnel_catalog"));

  const auto before = std::chrono::steady_clock::now();
  auto none = listener.waitNotifications(150ms);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 140ms);

  ASSERT_TRUE(conn_.notify("varnel_catalog", "7"));
  auto got = listener.waitNotifications(10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{"7"});

  // Inside a transaction the notification goes out with the commit.
  {
    Transaction tx(conn_);
    ASSERT_TRUE(tx.begin());
    ASSERT_TRUE(conn_.notify("varnel_catalog", "reports"));
    ASSERT_TRUE(conn_.notify("other_channel", "ignored"));
    EXPECT_TRUE(listener.waitNotifications(100ms).value().empty());
    ASSERT_TRUE(tx.commit());
  }
  got = listener.waitNotifications(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"reports"});
  // One that arrived with another statement's answer is handed out at once.
  ASSERT_TRUE(conn_.notify("varnel_catalog", "8"));
  ASSERT_TRUE(listener.exec("SELECT pg_sleep(0.05)"));
  got = listener.waitNotifications(0ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"8"});
}

const Migration kMigrations[] = {
    {1, "CREATE TABLE policies (name text PRIMARY KEY); SELECT pg_sleep(0.2)"},
    {2, "ALTER TABLE policies ADD COLUMN note text; INSERT INTO policies VALUES ('p', 'n')"},
};

std::vector<std::int64_t> recordedVersions(Connection& conn) {
  auto rows = conn.query("SELECT version FROM schema_migrations ORDER BY version");
  if (!rows) throw std::runtime_error(rows.error().message());
  std::vector<std::int64_t> out;
  for (int r = 0; r < rows->size(); ++r) out.push_back(rows->int64(r, 0));
  return out;
}

TEST_F(PgTest, MigrateAppliesInOrderOnceAndRefusesANewerSchema) {
  ASSERT_TRUE(migrate(conn_, kMigrations));
  ASSERT_TRUE(migrate(conn_, kMigrations));  // nothing left to do
  EXPECT_EQ(recordedVersions(conn_), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(count(conn_, "policies"), 1);

  const Migration failing[] = {kMigrations[0], kMigrations[1], {3, "CREATE TABLE policies ()"}};
  auto failed = migrate(conn_, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "migration 3: relation \"policies\" already exists");
  EXPECT_EQ(recordedVersions(conn_), (std::vector<std::int64_t>{1, 2}));

  auto older = migrate(conn_, std::span(kMigrations, 1));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(),
            "database schema version 2 is newer than this server knows (1)");

  const Migration unordered[] = {kMigrations[1], kMigrations[0]};
  EXPECT_FALSE(migrate(conn_, unordered));
}

TEST_F(PgTest, ConcurrentMigrationsBothSucceed) {
  Connection other = connect(db_.url);
  Status first, second;
  std::thread a([&] { first = migrate(conn_, kMigrations); });
  std::thread b([&] { second = migrate(other, kMigrations); });
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error().message();
  EXPECT_TRUE(second) << second.error().message();
  EXPECT_EQ(recordedVersions(conn_), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(count(conn_, "policies"), 1);
}

TEST_F(PgTest, UnavailableWhileStoppedAndBackAfterRestart) {
  ASSERT_TRUE(conn_.exec("CREATE TABLE kept (v text); INSERT INTO kept VALUES ('before')"));
  Connection listener = connect(db_.url);
  ASSERT_TRUE(listener.listen("varnel_catalog"));

  sharedPgCluster().stop();
  auto lost = conn_.query("SELECT 1");
  auto waited = listener.waitNotifications(5s);
  auto opened = Connection::Open(db_.url);
  sharedPgCluster().start();

  ASSERT_FALSE(lost);
  EXPECT_TRUE(is(lost.error(), ErrUnavailable)) << lost.error().message();
  EXPECT_TRUE(lost.error().message().starts_with("database unavailable: "))
      << lost.error().message();
  EXPECT_EQ(lost.error().message().find("FATAL"), std::string::npos) << lost.error().message();
  EXPECT_TRUE(conn_.broken());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is(waited.error(), ErrUnavailable)) << waited.error().message();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is(opened.error(), ErrUnavailable)) << opened.error().message();
  EXPECT_FALSE(conn_.exec("SELECT 1"));  // a broken connection stays broken

  Connection fresh = connect(db_.url);
  auto rows = fresh.query("SELECT v FROM kept");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->get(0, 0), "before");
}

TEST(Redact, RemovesPasswordsOfBothForms) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"postgresql://varnel:s3cr%40t@db.example:5432/catalog?sslmode=require",
       "postgresql://varnel@db.example:5432/catalog?sslmode=require"},
      {"postgres://u@h/d?password=s3cret&sslmode=verify-full",
       "postgres://u@h/d?sslmode=verify-full"},
      {"postgres://u:s3cret@h1,h2/d?sslmode=require&password=s3cret",
       "postgres://u@h1,h2/d?sslmode=require"},
      {"postgresql://varnel@/t_1?host=/tmp/x", "postgresql://varnel@/t_1?host=/tmp/x"},
      {"host=db password=s3cret dbname=catalog", "host=db dbname=catalog"},
      {"host = db  password = 's3 cr\\'et' user=u", "host = db user=u"},
      {"password=s3cret", ""},
      {"host=db dbname=catalog", "host=db dbname=catalog"},
      {"host=db junk password=s3cret", "host=db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact(c.in), c.out);
  }
}

TEST(Redact, ErrorsOfOpenNeverShowThePassword) {
  for (std::string conninfo : {"host=/nonexistent password=hunter2xyz dbname=d",
                               "postgresql://u:hunter2xyz@/d?host=/nonexistent",
                               "host=/nonexistent password=hunter2xyz junk",
                               "postgresql://u:hunter2xyz@/d?hunter2xyz=1"}) {
    SCOPED_TRACE(conninfo);
    auto opened = Connection::Open(conninfo);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message().find("hunter2xyz"), std::string::npos)
        << opened.error().message();
  }
}

}  // namespace
}  // namespace varnel::pg
