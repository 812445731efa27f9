// The parts of named administration that need no server: the tokens file,
// the audit log's lines, files, filters and CSV form, the aggregation of
// failed logins, the login limit and trusted proxies, each on its own clock.
#include <gtest/gtest.h>

#include "internal/httpapi/httpapi.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::httpapi {
namespace {

// Feeds fixed texts, entries and times to the administration helpers and compares the exact
// results. The audit tests follow an entry from its JSON line through the day files to a query,
// and to CSV. The tally and limiter tests pass every time in as an argument, so they need no
// waiting, but their steps build on each other and can't be reordered. The remaining tests are
// mostly tables of accepted and refused input.
const std::string kHash(64, 'a');

// The result is dereferenced unchecked, so pass only valid RFC 3339 literals.
Time at(std::string_view text) { return *parseRFC3339(text); }

TEST(AdminTokens, AcceptsAndRefuses) {
  auto admins = parseAdminTokens(R"({"admins": [{"name": "alice", "role": "operator",
      "token_sha256": ")" + std::string(64, 'A') +
                                 R"("}, {"name": "bob", "role": "viewer",
      "token_sha256": ")" + std::string(64, 'b') +
                                 R"("}]})");
  ASSERT_TRUE(admins) << admins.error().message();
  ASSERT_EQ(admins->size(), 2u);
  EXPECT_EQ((*admins)[0].name, "alice");
  EXPECT_EQ((*admins)[0].role, Role::Operator);
  EXPECT_EQ((*admins)[0].token_sha256, kHash);  // kept in lower case
  EXPECT_EQ((*admins)[1].role, Role::Viewer);

  // Values are pasted into the JSON without escaping, so they must not hold quotes or backslashes.
  auto entry = [](std::string name, std::string role, std::string hash) {
    return R"({"name": ")" + name + R"(", "role": ")" + role + R"(", "token_sha256": ")" + hash +
           R"("})";
  };
  struct Case {
    std::string json, error;  // error: a part of the message
  };
  // Each row spoils one thing and keeps the rest valid, so the refusal has a single cause. "abc"
  // has good digits but the wrong length, and 64 times 'g' the right length but bad digits. The
  // repeated name comes with two different hashes, and the repeated hash with two names; "admin 2"
  // shows that entries are counted from one. A field the format doesn't know is refused too.
  const Case cases[] = {
      {"{\"admins\": [" + entry("admin", "admin", kHash) + "]}", "built-in"},
      {"{\"admins\": [" + entry("bad name", "admin", kHash) + "]}", "does not match"},
      {"{\"admins\": [" + entry("carol", "root", kHash) + "]}", "role \"root\""},
      {"{\"admins\": [" + entry("carol", "viewer", "abc") + "]}", "64 hexadecimal"},
      {"{\"admins\": [" + entry("carol", "viewer", std::string(64, 'g')) + "]}", "64 hexadecimal"},
      {"{\"admins\": [" + entry("carol", "viewer", kHash) + "," +
           entry("carol", "admin", std::string(64, 'b')) + "]}",
       "appears twice"},
      {"{\"admins\": [" + entry("carol", "viewer", kHash) + "," + entry("dave", "admin", kHash) +
           "]}",
       "admin 2: the token of \"carol\""},
      {R"({"admins": [{"name": "x", "role": "viewer", "token_sha256": ")" + kHash +
           R"(", "token": "secret"}]})",
       "token"},
      {"{\"admins\": ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto refused = parseAdminTokens(c.json);
    ASSERT_FALSE(refused);
    // An empty error text is found at position 0, so the row with cut-off JSON asks only for a
    // refusal, whatever the wording.
    EXPECT_NE(refused.error().message().find(c.error), std::string::npos)
        << refused.error().message();
    // Messages must stay on one line, even when they quote the input.
    EXPECT_EQ(refused.error().message().find('\n'), std::string::npos);
  }
}

TEST(AdminTokens, DirectoryLooksUpByTokenAndName) {
  // The directory holds only the hash, while byToken takes the plain token. A trailing space
  // therefore makes a different token; nothing is trimmed.
  AdminDirectory directory({{"alice", Role::Operator, sha256Hex("alice-token")}});
  EXPECT_EQ(directory.byToken("alice-token")->name, "alice");
  EXPECT_FALSE(directory.byToken("alice-token "));
  EXPECT_EQ(directory.byName("alice")->role, Role::Operator);
  // replace swaps the whole set and doesn't merge: alice is gone by name and by token once bob is
  // in.
  directory.replace({{"bob", Role::Viewer, sha256Hex("bob-token")}});
  EXPECT_FALSE(directory.byName("alice"));
  EXPECT_FALSE(directory.byToken("alice-token"));
  EXPECT_EQ(directory.byToken("bob-token")->role, Role::Viewer);
}

TEST(RouteAccess, TableAndTargets) {
  // The key is the method and the route pattern together, so the listing with GET has no entry and
  // gives null.
  const RouteAccess* access = accessOf("DELETE /api/v1/admin/policies/{name}/versions/{version}");
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->action, "version_delete");
  EXPECT_EQ(access->least, Role::Admin);
  EXPECT_EQ(accessOf("GET /api/v1/admin/policies"), nullptr);
  http::Request r;
  r.path_values = {{"name", "Baseline"}, {"version", "v20240501-100000-3fa91c07d2"}};
  // The target is built from the placeholders in the pattern, joined by a slash. The request
  // carries a version in both calls, but the profile route names only {name}, so there the version
  // is left out.
  EXPECT_EQ(accessTarget(access->route, r), "Baseline/v20240501-100000-3fa91c07d2");
  EXPECT_EQ(accessTarget("PUT /api/v1/admin/profiles/{name}", r), "Baseline");
}

TEST(AuditLine, FieldsInOrderAndBack) {
  // The note contains an escaped look-alike of the detail key, so the parser must not take text
  // inside a value for the real field.
  AuditEntry e{at("2024-05-01T10:00:00.5Z"),
               "alice",
               "token",
               "192.0.2.7",
               "upload",
               "Baseline",
               201,
               R"({"version":"v1","created":true,"force":false,"note":"a,\"detail\":b"})"};
  const std::string line = auditLine(e);
  EXPECT_EQ(line,
            R"({"time":"2024-05-01T10:00:00.5Z","actor":"alice","via":"token",)"
            R"("remote":"192.0.2.7","action":"upload","target":"Baseline","status":201,)"
            R"("detail":{"version":"v1","created":true,"force":false,"note":"a,\"detail\":b"}})");
  auto back = parseAuditLine(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->detail, e.detail);
  EXPECT_EQ(back->time, e.time);
  EXPECT_EQ(back->status, 201);
  // Dropping the last 7 characters ends the line inside the note string; such a torn line must be
  // refused, not half read.
  EXPECT_FALSE(parseAuditLine(line.substr(0, line.size() - 7)));

  // Entries made by the server itself have no remote address and no HTTP status, so these come out
  // as an empty string and 0, and the detail as an empty object.
  const AuditEntry halt = AuditEntry::byServer(e.time, "rollout_halt", "Office");
  EXPECT_EQ(auditLine(halt),
            R"({"time":"2024-05-01T10:00:00.5Z","actor":"server","via":"server","remote":"",)"
            R"("action":"rollout_halt","target":"Office","status":0,"detail":{}})");
}

TEST(AuditLine, CSV) {
  const std::vector<AuditEntry> entries = {
      {at("2024-05-01T10:00:00Z"), "alice", "token", "::1", "upload", "=cmd()", 201,
       R"({"note":"x, \"y\""})"},
      {at("2024-05-01T09:00:00Z"), "", "session", "-1", "login_failed", "@a", 401, "+{}"},
  };
  // A cell starting with =, +, - or @ gets an apostrophe in front, so that a spreadsheet doesn't
  // run it as a formula. The note's cell is quoted for its comma and quotes, and each inner quote
  // is doubled; the backslashes stay as they are.
  EXPECT_EQ(auditCSV(entries),
            "time,actor,via,remote,action,target,status,detail\r\n"
            "2024-05-01T10:00:00Z,alice,token,::1,upload,'=cmd(),201,"
            "\"{\"\"note\"\":\"\"x, \\\"\"y\\\"\"\"\"}\"\r\n"
            "2024-05-01T09:00:00Z,,session,'-1,login_failed,'@a,401,'+{}\r\n");
  // Without entries the header row is still written.
  EXPECT_EQ(auditCSV({}), "time,actor,via,remote,action,target,status,detail\r\n");
}

TEST(AuditFiles, DayFilesAndQueries) {
  testing::TempDir dir;
  AuditFiles log(dir.file("audit"));
  // The first two times lie one second apart across midnight, so four entries make three day
  // files.
  const char* times[] = {"2024-04-30T23:59:59Z", "2024-05-01T00:00:00Z", "2024-05-01T12:00:00Z",
                         "2024-05-02T08:00:00Z"};
  const char* actors[] = {"alice", "bob", "alice", "bob"};
  const char* actions[] = {"upload", "login", "profile_set", "upload"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(log.append({at(times[i]), actors[i], "token", "::1", actions[i], "", 200}));
  }
  const auto files = listDir(dir.file("audit"));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  // The date in the name makes name order the same as day order, which the indexes 0 and 2 rely
  // on.
  EXPECT_EQ((*files)[0].name, "audit-2024-04-30.jsonl");
  EXPECT_EQ((*files)[2].name, "audit-2024-05-02.jsonl");

  struct Case {
    AuditQuery q;
    std::vector<std::string> times;  // newest first
  };
  // since is inclusive and until exclusive: with both set to 12 hours or more apart, an entry
  // exactly at until is left out. Fields that are not set don't filter, set ones must all match,
  // and limit keeps the newest entries.
  const Case cases[] = {
      {{}, {times[3], times[2], times[1], times[0]}},
      {{.limit = 2}, {times[3], times[2]}},
      {{.since = at(times[1])}, {times[3], times[2], times[1]}},
      {{.until = at(times[1])}, {times[0]}},
      {{.since = at(times[1]), .until = at("2024-05-02T08:00:00Z")}, {times[2], times[1]}},
      {{.actor = "alice"}, {times[2], times[0]}},
      {{.actor = "bob", .action = "upload"}, {times[3]}},
      {{.action = "logout"}, {}},
  };
  for (const Case& c : cases) {
    auto found = log.query(c.q);
    ASSERT_TRUE(found);
    std::vector<std::string> got;
    for (const AuditEntry& e : *found) got.push_back(formatRFC3339(e.time));
    EXPECT_EQ(got, c.times);
  }
}

TEST(AuditFiles, TornLineIsSkippedAndNotJoined) {
  testing::TempDir dir;
  const std::string folder = dir.file("audit");
  ASSERT_TRUE(makeDirs(folder, 0750));
  const std::string whole =
      auditLine({at("2024-05-01T10:00:00Z"), "alice", "token", "::1", "upload", "A", 201});
  // The file ends in the first 30 bytes of a line with no newline, as after a write that was cut
  // short.
  ASSERT_TRUE(writeFileSynced(folder + "/audit-2024-05-01.jsonl",
                              whole + "\n" + whole.substr(0, 30), 0640));
  AuditFiles log(folder);
  // The append has to begin on a fresh line; joined to the fragment, bob's entry would be
  // unreadable as well.
  ASSERT_TRUE(log.append({at("2024-05-01T11:00:00Z"), "bob", "session", "::1", "login", "", 200}));
  auto found = log.query({});
  ASSERT_TRUE(found);
  // The fragment is passed over without failing the query, so both whole entries come back.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].actor, "bob");
  EXPECT_EQ((*found)[1].actor, "alice");
}

TEST(FailureTally, OneLineAtOnceThenOnePerMinute) {
  FailureTally tally;
  auto failure = [](std::string_view time, std::string remote) {
    return AuditEntry{at(time), "", "session", std::move(remote), "login_failed", "", 401};
  };
  // The first failure of an address is logged at once and opens its minute; later ones in that
  // minute are only counted.
  auto first = tally.record(failure("2024-05-01T10:00:00Z", "192.0.2.1"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].detail, R"({"count":1})");
  EXPECT_EQ(first[0].status, 401);
  EXPECT_TRUE(tally.record(failure("2024-05-01T10:00:10Z", "192.0.2.1")).empty());
  EXPECT_TRUE(tally.record(failure("2024-05-01T10:00:59Z", "192.0.2.1")).empty());
  // Another address has a minute of its own.
  EXPECT_EQ(tally.record(failure("2024-05-01T10:00:30Z", "192.0.2.2")).size(), 1u);
  EXPECT_TRUE(tally.due(at("2024-05-01T10:00:59Z")).empty());
  // The minute is over at exactly 60 seconds. The count is 2, for the failures at :10 and :59,
  // because the first already had its own line. The second address began at :30, so its minute is
  // still running.
  auto ended = tally.due(at("2024-05-01T10:01:00Z"));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].remote, "192.0.2.1");
  EXPECT_EQ(ended[0].detail, R"({"count":2})");
  EXPECT_EQ(formatRFC3339(ended[0].time), "2024-05-01T10:01:00Z");
  // The next failure starts a new minute with a line at once; a minute whose
  // failure had no followers needs no second line.
  auto again = tally.record(failure("2024-05-01T10:05:00Z", "192.0.2.1"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].detail, R"({"count":1})");
  EXPECT_TRUE(tally.record(failure("2024-05-01T10:05:01Z", "192.0.2.1")).empty());
  // With all set, open minutes are closed early, here after 2 seconds, so pending counts are not
  // lost. The second address adds no line because nothing followed its first failure.
  auto rest = tally.due(at("2024-05-01T10:05:02Z"), /*all=*/true);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].detail, R"({"count":1})");
  // Closing the minutes also forgets them, so a second call has nothing left to report.
  EXPECT_TRUE(tally.due(at("2024-05-01T11:00:00Z"), true).empty());
}

TEST(LoginLimit, Parse) {
  auto limit = parseLoginLimit("10/10m");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->Attempts, 10);
  // 10 minutes are 600 seconds, or 600 billion nanoseconds.
  EXPECT_EQ(limit->WindowNs, 600'000'000'000);
  // Both parts are required, the count must be at least 1, and the window must be positive and
  // carry a known unit.
  for (const char* bad : {"", "10", "0/1m", "-1/1m", "x/1m", "10/", "10/0s", "10/-1m", "10/1x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseLoginLimit(bad));
  }
}

TEST(LoginLimit, WindowOnATestClock) {
  // Three failures within 600 seconds block an address.
  LoginLimiter limiter({3, 600'000'000'000});
  const std::int64_t t0 = at("2024-05-01T10:00:00Z").unixNano();
  auto time = [&](std::int64_t seconds) {
    return Time::FromUnixNano(t0 + seconds * 1'000'000'000);
  };
  limiter.failed("192.0.2.1", time(0));
  limiter.failed("192.0.2.1", time(100));
  EXPECT_FALSE(limiter.blockedFor("192.0.2.1", time(101)));
  limiter.failed("192.0.2.1", time(200));
  // Blocked until the first of the three leaves the window.
  EXPECT_EQ(limiter.blockedFor("192.0.2.1", time(200)), 400);
  // Just under one second remains, and it is rounded up to 1, so a blocked address isn't told to
  // wait 0 seconds.
  EXPECT_EQ(limiter.blockedFor("192.0.2.1", Time::FromUnixNano(time(599).unixNano() + 1)), 1);
  EXPECT_FALSE(limiter.blockedFor("192.0.2.2", time(200)));
  // The oldest failure leaves the window; two remain inside it.
  EXPECT_FALSE(limiter.blockedFor("192.0.2.1", time(600)));
  limiter.failed("192.0.2.1", time(650));
  EXPECT_EQ(limiter.blockedFor("192.0.2.1", time(650)), 50);  // until the one at 100 leaves
  // The newest failure, at 650, leaves the window at 1250, so at 1249 the address is kept. Asking
  // again about 650 needs three failures, which shows that those at 100 and 200 were kept along
  // with it. One second later the whole address is dropped.
  limiter.prune(time(1249));
  EXPECT_TRUE(limiter.blockedFor("192.0.2.1", time(650)));
  limiter.prune(time(1250));
  EXPECT_FALSE(limiter.blockedFor("192.0.2.1", time(650)));
}

TEST(TrustedProxies, ClientAddress) {
  // Entries may be ranges or single addresses, of either IP version, with or without a space after
  // the comma.
  auto trusted = parseTrustedProxies("10.0.0.0/8, 192.0.2.1,fd00::/8");
  ASSERT_TRUE(trusted);
  // A prefix may not exceed 32 bits for IPv4 or 128 for IPv6, and must be a number when there is a
  // slash.
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "proxy", "10.0.0.0/", "1.2.3.4/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseTrustedProxies(bad));
  }
  struct Case {
    std::string peer;
    std::vector<std::string> forwarded;
    std::string client;
  };
  const Case cases[] = {
      {"203.0.113.5:4000", {"198.51.100.1"}, "203.0.113.5"},  // untrusted peer: its own address
      {"10.1.2.3:4000", {}, "10.1.2.3"},
      {"10.1.2.3:4000", {"198.51.100.1"}, "198.51.100.1"},
      {"10.1.2.3:4000", {"6.6.6.6, 198.51.100.1, 10.9.9.9"}, "198.51.100.1"},
      {"10.1.2.3:4000", {"6.6.6.6", "198.51.100.1, 192.0.2.1"}, "198.51.100.1"},
      {"10.1.2.3:4000", {"10.5.5.5, 192.0.2.1"}, "10.5.5.5"},  // all trusted: the first
      {"10.1.2.3:4000", {"garbage"}, "10.1.2.3"},
      {"[fd00::1]:4000", {"2001:db8::7"}, "2001:db8::7"},
      {"[::ffff:10.0.0.1]:4000", {"198.51.100.1"}, "198.51.100.1"},
      {"[2001:db8::1]:4000", {"198.51.100.1"}, "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    http::Request r;
    r.remote = c.peer;
    // Each line is added separately, since several header lines must count as one list in their
    // order.
    for (const std::string& line : c.forwarded) r.headers.add("X-Forwarded-For", line);
    EXPECT_EQ(clientAddress(r, *trusted), c.client);
  }
  // A bare IPv6 address has no port, so its last colon must not be taken for the port separator.
  EXPECT_EQ(remoteHost("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(remoteHost("127.0.0.1:80"), "127.0.0.1");
}

}  // namespace
}  // namespace varnel::httpapi
