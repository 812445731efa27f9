// The audit log in a real PostgreSQL database: lines round trip, the query
// answers as the day files do, concurrent appends all arrive, and a stopped
// database fails appends with ErrUnavailable until it is back.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/httpapi/httpapi.hpp"
#include "internal/pg/pg.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::httpapi {
namespace {

// Dereferences the parse result unchecked, so it is meant only for literals that are valid RFC
// 3339.
Time at(std::string_view text) { return *parseRFC3339(text); }

// A fresh database holding the audit table as the store's schema makes it.
std::string auditDatabase() {
  // A new database for each call keeps tests that share the cluster from seeing each other's rows.
  const auto db = testing::sharedPgCluster().createDatabase();
  auto conn = pg::Connection::Open(db.url);
  EXPECT_TRUE(conn) << conn.error().message();
  if (conn) {
    // time is a text column, so ordering and ranges compare strings. That works only because the
    // stored form has a fixed width, which RowsHoldTheLineAndItsColumns checks.
    const auto made = conn->exec(
        "CREATE TABLE audit (seq bigserial PRIMARY KEY, time text NOT NULL, actor text, "
        "action text, line text NOT NULL)");
    EXPECT_TRUE(made) << made.error().message();
  }
  return db.url;
}

std::vector<std::string> timesOf(const std::vector<AuditEntry>& entries) {
  std::vector<std::string> out;
  for (const AuditEntry& e : entries) out.push_back(formatRFC3339(e.time));
  return out;
}

// The same lines into the table and into day files: every query answers the
// same, newest first, fractions of a second and day boundaries included.
TEST(AuditTable, AnswersAsTheDayFilesDo) {
  testing::TempDir dir;
  AuditFiles files(dir.file("audit"));
  AuditTable table(auditDatabase());
  // Listed in ascending order, so the newest-first expectations below count the indices down. The
  // third and fourth share a second, and the first two lie on either side of midnight.
  const char* times[] = {"2024-04-30T23:59:59Z", "2024-05-01T00:00:00Z", "2024-05-01T12:00:00Z",
                         "2024-05-01T12:00:00.5Z", "2024-05-02T08:00:00Z"};
  const char* actors[] = {"alice", "bob", "alice", "carol", "bob"};
  const char* actions[] = {"upload", "login", "profile_set", "upload", "upload"};
  std::vector<AuditEntry> entries;
  for (int i = 0; i < 5; ++i) {
    // The details hold escaped quotes, so a store that escapes the line wrongly would show up when
    // the lines are compared.
    entries.push_back({at(times[i]), actors[i], "token", "::1", actions[i], "Base", 200,
                       R"({"note":"x \"y\""})"});
    ASSERT_TRUE(files.append(entries.back()));
    const auto appended = table.append(entries.back());
    ASSERT_TRUE(appended) << appended.error().message();
  }

  struct Case {
    AuditQuery q;
    std::vector<std::string> times;  // newest first
  };
  // since is inclusive and until exclusive: until times[1] leaves only times[0], while since
  // times[1] includes it. A limit of 0 returns nothing rather than everything. The last row's
  // quote has to be treated as part of the actor's name, so it matches no entry.
  const Case cases[] = {
      {{}, {times[4], times[3], times[2], times[1], times[0]}},
      {{.limit = 2}, {times[4], times[3]}},
      {{.limit = 0}, {}},
      {{.since = at(times[1])}, {times[4], times[3], times[2], times[1]}},
      {{.since = at("2024-05-01T12:00:00.25Z")}, {times[4], times[3]}},
      {{.until = at(times[1])}, {times[0]}},
      {{.until = at(times[3])}, {times[2], times[1], times[0]}},
      {{.since = at(times[1]), .until = at(times[4])}, {times[3], times[2], times[1]}},
      {{.actor = "alice"}, {times[2], times[0]}},
      {{.actor = "bob", .action = "upload"}, {times[4]}},
      {{.action = "upload", .limit = 2}, {times[4], times[3]}},
      {{.action = "logout"}, {}},
      {{.actor = "alice' OR true --"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    auto from_table = table.query(c.q);
    ASSERT_TRUE(from_table) << from_table.error().message();
    auto from_files = files.query(c.q);
    ASSERT_TRUE(from_files);
    EXPECT_EQ(timesOf(*from_table), c.times);
    EXPECT_EQ(timesOf(*from_files), c.times);
    ASSERT_EQ(from_table->size(), from_files->size());
    // Equal times alone would miss a wrong actor or damaged details, so the complete lines are
    // compared too.
    for (std::size_t i = 0; i < from_table->size(); ++i) {
      EXPECT_EQ(auditLine((*from_table)[i]), auditLine((*from_files)[i]));
    }
  }
}

TEST(AuditTable, RowsHoldTheLineAndItsColumns) {
  const std::string url = auditDatabase();
  AuditTable table(url);
  const AuditEntry e{at("2024-05-01T10:00:00.5Z"), "alice", "session", "::1", "login", "", 200};
  ASSERT_TRUE(table.append(e));
  // Reads the row over a connection of its own, past AuditTable, to see what was really stored.
  auto conn = pg::Connection::Open(url);
  ASSERT_TRUE(conn) << conn.error().message();
  auto rows = conn->query("SELECT time, actor, action, line FROM audit");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1);
  // Nine fraction digits are always written so that text order is time order. Unpadded,
  // "10:00:00.5Z" would sort before "10:00:00Z", because '.' comes before 'Z'.
  EXPECT_EQ(rows->get(0, 0), "2024-05-01T10:00:00.500000000Z");
  EXPECT_EQ(rows->get(0, 1), "alice");
  EXPECT_EQ(rows->get(0, 2), "login");
  EXPECT_EQ(rows->get(0, 3), auditLine(e));
  // The default Time gives a key of the same width, with the year filled up to four digits.
  EXPECT_EQ(auditTimeKey(Time{}), "0001-01-01T00:00:00.000000000Z");
}

// Threads append at once and a move-in appends more lines than one statement
// takes: every line arrives once.
TEST(AuditTable, ConcurrentAppendsAllArrive) {
  AuditTable table(auditDatabase());
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // t * 1000 + i differs for each entry because i stays below 25; thread 2 with i = 3 adds
        // 2003 nanoseconds.
        const AuditEntry e{Time::FromUnixNano(1'700'000'000'000'000'000 + t * 1000 + i),
                           fmt::format("admin{}", t),
                           "token",
                           "::1",
                           "upload",
                           fmt::format("p{}", i),
                           201};
        if (!table.append(e)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  // The explicit limit lies well above the 8 * 25 = 200 entries, so a cut-off result cannot be
  // mistaken for lost lines.
  auto all = table.query({.limit = 10'000});
  ASSERT_TRUE(all) << all.error().message();
  std::set<std::string> seen;
  // Actor and target together name the thread and its step. The set's size shows that none is
  // missing, and the equal row count that none came twice.
  for (const AuditEntry& e : *all) seen.insert(e.actor + "/" + e.target);
  EXPECT_EQ(all->size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});

  std::vector<AuditEntry> moved;
  for (int i = 0; i < 2500; ++i) {
    // The entries lie one nanosecond apart, so the order checked below, m2499 down to m0, holds
    // only if the full fraction is kept.
    moved.push_back({Time::FromUnixNano(1'600'000'000'000'000'000 + i), "old", "token", "::1",
                     "upload", fmt::format("m{}", i), 201});
  }
  const auto appended = table.appendAll(moved);
  ASSERT_TRUE(appended) << appended.error().message();
  auto old = table.query({.actor = "old", .limit = 10'000});
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), moved.size());
  EXPECT_EQ(old->front().target, "m2499");
  EXPECT_EQ(old->back().target, "m0");
}

// While the database is down appends and queries fail as unavailable; once
// it is back the same log works again without being made anew.
TEST(AuditTable, ReconnectsAfterTheDatabaseWasDown) {
  auto& cluster = testing::sharedPgCluster();
  AuditTable table(auditDatabase());
  const AuditEntry e{at("2024-05-01T10:00:00Z"), "alice", "token", "::1", "upload", "a", 201};
  // The first append and query show that the log works before the stop, so the later failures can
  // be put down to the database being down.
  ASSERT_TRUE(table.append(e));
  ASSERT_TRUE(table.query({}));
  cluster.stop();
  // Both results are only collected here and checked after start(). A failing ASSERT between stop
  // and start would leave the shared cluster down for other tests.
  const auto down = table.append(e);
  const auto unread = table.query({});
  cluster.start();
  ASSERT_FALSE(down);
  EXPECT_TRUE(is(down.error(), pg::ErrUnavailable)) << down.error().message();
  ASSERT_FALSE(unread);
  EXPECT_TRUE(is(unread.error(), pg::ErrUnavailable)) << unread.error().message();
  const auto again = table.append(e);
  ASSERT_TRUE(again) << again.error().message();
  auto found = table.query({});
  ASSERT_TRUE(found) << found.error().message();
  // The first and the last append. The one refused while the database was down must not turn up
  // later.
  EXPECT_EQ(found->size(), 2u);
}

}  // namespace
}  // namespace varnel::httpapi
