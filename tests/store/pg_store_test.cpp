// The PostgreSQL store on its own: several nodes on one database, a store
// opened again on what an earlier one committed, the schema's refusal, and a
// database that goes away and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/pg/pg.hpp"
#include "tests/store/store_fixture.hpp"

namespace varnel::store::testing {
namespace {

using varnel::testing::sharedPgCluster;

// What a change on one node needs at most to reach the others: well below
// the 30 s of the full check, so only a notification explains it.
constexpr int kPollRounds = 250;
constexpr auto kPollPause = std::chrono::milliseconds(20);

class PgStoreTest : public StoreTest {
 protected:
  const std::string url_ = sharedPgCluster().createDatabase().url;

  // A node of its own folder (its artifact cache) on the test's database.
  std::unique_ptr<Store> node(const std::string& name) {
    auto s = Store::Open(tmp_ + "/" + name, {.store_url = url_});
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // Every node seals with the same key and keeps its serials in the database.
  static void seal(Store& s) {
    ASSERT_TRUE(s.SignManifestsWith(
        {.sign = [](std::string_view json) { return "hmac:" + sha256Hex(json); },
         .seal = [](std::string_view profile, std::int64_t serial,
                    std::string_view json) -> Result<std::string> {
           return fmt::format("seal:{}:{}:{}", profile, serial, sha256Hex(json));
         },
         .serials = s.SerialFile()}));
  }

  // Polls until f holds, a bounded number of times.
  template <class F>
  static bool eventually(F f) {
    for (int i = 0; i < kPollRounds; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(kPollPause);
    }
    return f();
  }

  static std::string listings(const Store& s) {
    std::string out = model::toJSON(*s.ListPolicies()) + model::toJSON(*s.ListProfiles());
    auto clients = *s.ListClientReports();
    std::sort(clients.begin(), clients.end(),
              [](const auto& a, const auto& b) { return a.ClientID < b.ClientID; });
    return out + model::toJSON(clients);
  }

  static std::string manifestOf(const Store& s, const char* profile) {
    auto m = s.PreparedManifestOf(profile);
    return m ? (*m)->json : m.error().message();
  }

  // Two sealing nodes; policy base with one version, followed by profile lab.
  void sealedNodes(std::unique_ptr<Store>& a, std::unique_ptr<Store>& b) {
    a = node("a");
    b = node("b");
    seal(*a);
    seal(*b);
    const Time t = at("2024-05-01T10:00:00Z");
    ASSERT_TRUE(a->ImportPolicy("base", "", source("zip-1", kHashA), false, t));
    ASSERT_TRUE(a->SetProfile("lab", {{"base", ""}}, t));
  }
};

TEST_F(PgStoreTest, TwoNodesTakeUpEachOthersCommits) {
  std::unique_ptr<Store> a, b;
  sealedNodes(a, b);
  const Time t = at("2024-05-01T10:00:00Z");
  ASSERT_TRUE(eventually([&] { return b->PreparedManifestOf("lab").has_value(); }));

  // An upload on one node is in the other's manifest, with the same serial.
  ASSERT_TRUE(
      b->ImportPolicy("base", "", source("zip-2", kHashB), false, at("2024-05-02T10:00:00Z")));
  const auto on_b = *b->PreparedManifestOf("lab");
  EXPECT_EQ(on_b->manifest.Policies->front().Version, "v20240502-100000-b0b0b0b0b0");
  ASSERT_TRUE(eventually([&] { return manifestOf(*a, "lab") == on_b->json; }));
  const auto on_a = *a->PreparedManifestOf("lab");
  EXPECT_EQ(on_a->serial, on_b->serial);
  EXPECT_EQ(on_a->sealed, on_b->sealed);

  // Serials keep rising whichever node changes the profile.
  ASSERT_TRUE(a->SetProfile("lab", {{"base", "v20240501-100000-3fa91c07d2"}}, t));
  const auto next = *a->PreparedManifestOf("lab");
  EXPECT_GT(next->serial, on_b->serial);
  ASSERT_TRUE(eventually([&] { return manifestOf(*b, "lab") == next->json; }));
  EXPECT_EQ((*b->PreparedManifestOf("lab"))->serial, next->serial);

  // A report through either node is in both listings.
  ASSERT_TRUE(a->PutClientReport({.ClientID = "pc-a", .ReportedAt = t}));
  ASSERT_TRUE(b->PutClientReport({.ClientID = "pc-b", .ReportedAt = t}));
  ASSERT_TRUE(eventually([&] { return listings(*a) == listings(*b); }));
  EXPECT_EQ(a->ListClientReports()->size(), 2u);
  ASSERT_TRUE(b->DeleteClientReport("pc-a"));
  ASSERT_TRUE(eventually([&] { return a->ListClientReports()->size() == 1; }));

  // A node that starts later serves the serials issued before it.
  auto c = node("c");
  seal(*c);
  EXPECT_EQ((*c->PreparedManifestOf("lab"))->serial, next->serial);
  EXPECT_EQ(listings(*c), listings(*a));
}

// Reports from many threads on two nodes commit in groups; every one that
// was answered is in the database, and both nodes list them all.
TEST_F(PgStoreTest, ReportsFromBothNodesInGroups) {
  auto a = node("a"), b = node("b");
  constexpr int kThreads = 4, kEach = 150;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kThreads; ++i) {
    threads.emplace_back([&, i] {
      Store& s = i % 2 == 0 ? *a : *b;
      for (int j = 0; j < kEach; ++j) {
        // Each client reports twice; the later report is the one kept.
        const std::string id = fmt::format("pc-{}-{}", i, j % (kEach / 2));
        if (s.PutClientReport({.ClientID = id, .Message = std::to_string(j)})) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 2 * kThreads * kEach);
  const auto c = node("c");
  const auto reports = c->ListClientReports().value();
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(2 * kThreads * kEach / 2));
  for (const auto& r : reports) {
    const int first = std::stoi(r.ClientID.substr(r.ClientID.rfind('-') + 1));
    EXPECT_EQ(r.Message, std::to_string(first + kEach / 2)) << r.ClientID;
  }
  ASSERT_TRUE(
      eventually([&] { return listings(*a) == listings(*c) && listings(*b) == listings(*c); }));
}

// The checks of a change run on what the last change of any node left: the
// same payload imported on both nodes at once is one version, and a version
// name is never issued twice.
TEST_F(PgStoreTest, ChecksRunOnTheCatalogOfAllNodes) {
  auto a = node("a"), b = node("b");
  const Time t = at("2024-05-01T10:00:00Z");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string policy = fmt::format("p{}", round);
    const auto src_a = source("same-" + policy, kHashA), src_b = source("other-" + policy, kHashA);
    Result<ImportResult> on_a = fail(Error("not run")), on_b = fail(Error("not run"));
    std::thread ta([&] { on_a = a->ImportPolicy(policy, "", src_a, false, t); });
    std::thread tb([&] { on_b = b->ImportPolicy(policy, "", src_b, false, t); });
    ta.join();
    tb.join();
    ASSERT_TRUE(on_a) << on_a.error().message();
    ASSERT_TRUE(on_b) << on_b.error().message();
    EXPECT_NE(on_a->created, on_b->created);
    EXPECT_EQ(on_a->version.Version, on_b->version.Version);
    EXPECT_EQ(model::items(node("check")->GetPolicy(policy)->Versions).size(), 1u);
  }
  // Forced imports in the same second on both nodes get distinct names.
  std::vector<std::string> names(2);
  std::thread ta([&] {
    names[0] = a->ImportPolicy("p0", "", source("f-a", kHashB), true, t)->version.Version;
  });
  std::thread tb([&] {
    names[1] = b->ImportPolicy("p0", "", source("f-b", kHashB), true, t)->version.Version;
  });
  ta.join();
  tb.join();
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(model::items(node("check2")->GetPolicy("p0")->Versions).size(), 3u);
}

// Every change of a rollout re-issues both manifests above every serial
// before, on the node that made it, and the other node serves the same ones.
TEST_F(PgStoreTest, RolloutChangesReissueSerialsOnBothNodes) {
  std::unique_ptr<Store> a, b;
  sealedNodes(a, b);
  ASSERT_TRUE(a->ImportPolicy("base", "", source("b2", kHashB), false, at("2024-05-02T10:00:00Z")));
  std::int64_t last = (*a->PreparedManifestOf("lab"))->serial;
  for (int percent : {0, 30, 0, 100}) {
    SCOPED_TRACE(percent);
    Store& on = percent == 30 ? *b : *a;
    Store& other = percent == 30 ? *a : *b;
    ASSERT_TRUE(eventually([&] { return on.GetRollout("lab").has_value() || percent == 0; }));
    ASSERT_TRUE(on.SetRollout("lab", {.Percent = percent}, Time::Now()));
    const auto stable = *on.PreparedManifestOf("lab");
    const auto candidate = *on.PreparedManifestOf("lab", "pc1");  // bucket 7
    EXPECT_GT(std::min(stable->serial, candidate->serial), last);
    last = std::max(stable->serial, candidate->serial);
    ASSERT_TRUE(eventually([&] {
      const auto s = other.PreparedManifestOf("lab");
      const auto c = other.PreparedManifestOf("lab", "pc1");
      return s && c && (*s)->serial == stable->serial && (*c)->serial == candidate->serial;
    }));
  }
}

// Failures reported through different nodes add up to a rollout's halt.
TEST_F(PgStoreTest, FailuresThroughBothNodesHaltTheRollout) {
  std::unique_ptr<Store> a, b;
  sealedNodes(a, b);
  ASSERT_TRUE(a->SetRollout("lab", {.Percent = 100, .MaxFailures = 2}, Time::Now()));
  ASSERT_TRUE(a->ImportPolicy("base", "", source("zip-2", kHashB), false, Time::Now()));
  const std::string candidate = a->GetRollout("lab")->candidate_generation;
  ASSERT_FALSE(candidate.empty());
  ASSERT_TRUE(eventually([&] {
    const auto r = b->GetRollout("lab");
    return r && r->candidate_generation == candidate;
  }));
  auto failure = [&](const char* client) {
    return model::ClientReport{.ClientID = client,
                               .Profile = "lab",
                               .Generation = candidate,
                               .Success = false,
                               .ReportedAt = Time::Now()};
  };
  Status on_a, on_b;
  std::thread ta([&] { on_a = a->PutClientReport(failure("pc-a")); });
  std::thread tb([&] { on_b = b->PutClientReport(failure("pc-b")); });
  ta.join();
  tb.join();
  ASSERT_TRUE(on_a && on_b);
  for (Store* s : {a.get(), b.get()}) {
    EXPECT_TRUE(eventually([&] { return s->GetRollout("lab")->rollout.Halted; }));
  }
  EXPECT_TRUE(node("check")->GetRollout("lab")->rollout.Halted);
}

TEST_F(PgStoreTest, ReopenedStoreReadsEverythingBack) {
  std::string before, manifest;
  std::string version;
  {
    auto s = node("first");
    const Time t = at("2024-05-01T10:00:00Z");
    ASSERT_TRUE(s->ImportPolicy("Zeta", "", source("z", kHashA), false, t));
    auto imported = s->ImportPolicy("alpha", "note", source("alpha-bytes", kHashA), false, t);
    ASSERT_TRUE(imported);
    version = imported->version.Version;
    ASSERT_TRUE(s->ImportPolicy("alpha", "", source("alpha-2", kHashB), false, t));
    ASSERT_TRUE(s->SetProfile("lab", {{"alpha", version}, {"Zeta", ""}}, t));
    ASSERT_TRUE(s->SetRollout("lab", {.Percent = 30}, t));
    ASSERT_TRUE(s->SetProfile("lab", {{"alpha", ""}, {"Zeta", ""}}, t));
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(s->PutClientReport({.ClientID = fmt::format("pc-{:02}", i), .Profile = "lab"}));
    }
    ASSERT_TRUE(s->DeleteClientReport("pc-07"));
    before = listings(*s);
    manifest = manifestOf(*s, "lab");
  }
  // Another node with an empty cache: the artifact comes from the database.
  auto s = node("second");
  EXPECT_EQ(listings(*s), before);
  EXPECT_EQ(manifestOf(*s, "lab"), manifest);
  EXPECT_TRUE(s->GetRollout("lab"));
  EXPECT_EQ(artifactText(*s, "alpha", version), "alpha-bytes");
  EXPECT_EQ(readFile(tmp_ + "/second/artifact-cache/" + sha256Hex("alpha-bytes")).value_or(""),
            "alpha-bytes");

  // A version pinned by the rollout's stable manifest stays; the policy too.
  EXPECT_TRUE(is(s->DeletePolicyVersion("alpha", version).error(), ErrConflict));
  EXPECT_TRUE(is(s->DeletePolicy("Zeta").error(), ErrConflict));
}

// A deletion on one node races a profile change on the other: one of them
// is refused or both apply in some order, and the database never holds a
// profile that names a policy it lacks.
TEST_F(PgStoreTest, DeletionRacingAProfileChangeIsNeverHalf) {
  auto a = node("a"), b = node("b");
  const Time t = at("2024-05-01T10:00:00Z");
  ASSERT_TRUE(a->ImportPolicy("keep", "", source("k", kHashB), false, t));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(a->ImportPolicy("p", "", source("p", kHashA), false, t));
    ASSERT_TRUE(eventually([&] { return b->GetPolicy("p").has_value(); }));
    Status deleted, set;
    std::thread deleter([&] { deleted = a->DeletePolicy("p"); });
    std::thread setter([&] {
      auto r = b->SetProfile("lab", {{"p", ""}, {"keep", ""}}, t);
      set = r ? Status{} : fail(r.error());
    });
    deleter.join();
    setter.join();
    // Not both: once the profile names p, p cannot go; once p is gone, no
    // profile can name it.
    EXPECT_FALSE(deleted && set);
    auto fresh = node("check");
    const bool has_p = fresh->GetPolicy("p").has_value();
    const auto lab = fresh->ListProfiles();
    const bool names_p = !lab->empty() && lab->front().Policies->front().Policy == "p";
    EXPECT_EQ(has_p, !deleted.has_value());
    EXPECT_EQ(names_p, set.has_value());
    if (names_p) {
      EXPECT_TRUE(has_p);
    }
    if (!deleted) {
      EXPECT_TRUE(is(deleted.error(), ErrConflict)) << deleted.error().message();
    }
    if (!set) {
      EXPECT_TRUE(is(set.error(), ErrNotFound)) << set.error().message();
    }
    fresh.reset();
    (void)b->DeleteProfile("lab");
    (void)a->DeleteProfile("lab");
    (void)a->DeletePolicy("p");
    ASSERT_TRUE(eventually([&] { return !b->GetPolicy("p") && b->ListProfiles()->empty(); }));
  }
}

// The database is the second line: a deletion the checks in memory let
// through (a profile the node never saw pins the version) is refused as a
// conflict and leaves nothing behind, in the database or in memory.
TEST_F(PgStoreTest, TheDatabaseRefusesWhatMemoryMissed) {
  auto s = node("a");
  const Time t = at("2024-05-01T10:00:00Z");
  const auto v1 = s->ImportPolicy("p", "", source("p1", kHashA), false, t)->version.Version;
  ASSERT_TRUE(s->ImportPolicy("p", "", source("p2", kHashB), false, t));
  auto conn = pg::Connection::Open(url_);
  ASSERT_TRUE(conn);
  // Behind the store's back: the catalog version stays, so nobody reloads.
  ASSERT_TRUE(conn->exec("INSERT INTO profiles (name, record) VALUES ('ghost', '{}')"));
  ASSERT_TRUE(
      conn->exec("INSERT INTO profile_policies (profile, ord, policy, pinned) "
                 "VALUES ('ghost', 0, 'p', $1)",
                 {v1}));
  const std::string before = listings(*s);
  const auto refused = s->DeletePolicyVersion("p", v1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrConflict)) << refused.error().message();
  EXPECT_EQ(listings(*s), before);
  EXPECT_EQ(artifactText(*s, "p", v1), "p1");
  const auto policy = s->DeletePolicy("p");
  ASSERT_FALSE(policy);
  EXPECT_TRUE(is(policy.error(), ErrConflict)) << policy.error().message();
  EXPECT_EQ(listings(*s), before);
  auto rows = conn->query("SELECT count(*) FROM versions");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->int64(0, 0), 2);
  // The store goes on: other changes still commit.
  ASSERT_TRUE(s->SetProfile("lab", {{"p", ""}}, t));
}

TEST_F(PgStoreTest, OpenRefusesWhatItCannotServe) {
  auto bad = Store::Open(dir_, {.store_url = "mysql://db/varnel"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "store must be empty or a postgres:// URL");

  ASSERT_TRUE(node("first"));
  auto conn = pg::Connection::Open(url_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("INSERT INTO schema_migrations (version) VALUES (99)"));
  auto newer = Store::Open(dir_, {.store_url = url_});
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message().find("database schema version 99 is newer than this server "
                                         "knows (1)"),
            std::string::npos)
      << newer.error().message();
}

// The database stops: changes and reports fail as unavailable while
// manifests and cached artifacts are still served; once it is back the same
// store takes changes again.
TEST_F(PgStoreTest, UnavailableDatabaseAndBack) {
  auto s = node("a");
  const Time t = at("2024-05-01T10:00:00Z");
  auto imported = s->ImportPolicy("base", "", source("zip-1", kHashA), false, t);
  ASSERT_TRUE(imported);
  ASSERT_TRUE(s->SetProfile("lab", {{"base", ""}}, t));
  ASSERT_TRUE(s->Ready());
  const std::string manifest = manifestOf(*s, "lab");

  auto& cluster = sharedPgCluster();
  cluster.stop();
  const auto changed = s->SetProfile("lab", {{"base", ""}}, at("2024-05-02T10:00:00Z"));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(is(changed.error(), pg::ErrUnavailable)) << changed.error().message();
  const auto reported = s->PutClientReport({.ClientID = "pc"});
  ASSERT_FALSE(reported);
  EXPECT_TRUE(is(reported.error(), pg::ErrUnavailable)) << reported.error().message();
  EXPECT_TRUE(is(s->Ready().error(), pg::ErrUnavailable));
  EXPECT_EQ(manifestOf(*s, "lab"), manifest);
  EXPECT_TRUE(s->OpenArtifact("base", imported->version.Version));
  EXPECT_TRUE(s->ListClientReports()->empty() || s->ListClientReports()->front().ClientID == "pc");
  cluster.start();

  // The first change after the restart goes through: a connection from
  // before is replaced, not reported.
  auto back = s->SetProfile("lab", {{"base", ""}}, at("2024-05-03T10:00:00Z"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(s->Ready());
  ASSERT_TRUE(s->PutClientReport({.ClientID = "pc2"}));
  // The report refused while the database was away went out with the next
  // commit that followed.
  auto other = node("b");
  EXPECT_EQ(listings(*other), listings(*s));
  EXPECT_NE(manifestOf(*other, "lab"), manifest);

  // A restart between two calls: the connections kept from before are
  // replaced on first use.
  cluster.restart();
  EXPECT_TRUE(s->Ready());
  back = s->SetProfile("lab", {{"base", ""}}, at("2024-05-04T10:00:00Z"));
  EXPECT_TRUE(back) << back.error().message();
  EXPECT_TRUE(other->PutClientReport({.ClientID = "pc3"}));
}

}  // namespace
}  // namespace varnel::store::testing

namespace varnel::store::testing {
namespace {

// A data directory copied into the database and out again answers as it did.
TEST_F(PgStoreTest, ImportAndExportRoundTrip) {
  const Time t = at("2024-05-01T10:00:00Z");
  std::string version;
  std::string before, manifest;
  {
    auto s = Store::Open(dir_).value();
    ASSERT_TRUE(s->SignManifestsWith(
        {.sign = [](std::string_view) { return std::string("s"); },
         .seal = [](std::string_view, std::int64_t serial,
                    std::string_view) -> Result<std::string> { return std::to_string(serial); },
         .serials = s->SerialFile()}));
    version = s->ImportPolicy("base", "n", source("zip-1", kHashA), false, t)->version.Version;
    ASSERT_TRUE(s->ImportPolicy("base", "", source("zip-2", kHashB), false, t));
    ASSERT_TRUE(s->SetProfile("lab", {{"base", version}}, t));
    ASSERT_TRUE(s->SetRollout("lab", {.Percent = 20}, t));
    ASSERT_TRUE(s->PutClientReport({.ClientID = "pc1", .Profile = "lab", .ReportedAt = t}));
    before = listings(*s);
    manifest = manifestOf(*s, "lab");
  }
  ASSERT_TRUE(makeDirs(dir_ + "/audit", 0700));
  const std::string audit =
      R"({"time":"2024-05-01T10:00:00Z","actor":"alice","via":"token","remote":"",)"
      R"("action":"policy_upload","target":"base","status":201,"detail":{}})"
      "\n";
  ASSERT_TRUE(writeFileSynced(dir_ + "/audit/audit-2024-05-01.jsonl", audit + "{torn", 0600));
  const std::string serials = readFile(dir_ + "/manifest-serials.json").value();

  // A wrong artifact refuses the whole import and leaves the database empty.
  const std::string file = dir_ + "/artifacts/base/" + version + ".zip";
  ASSERT_TRUE(writeFileSynced(file, "zip-X", 0600));
  const auto bad = ImportDataDir(dir_, url_);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("SHA-256"), std::string::npos) << bad.error().message();
  ASSERT_TRUE(writeFileSynced(file, "zip-1", 0600));

  ASSERT_TRUE(ImportDataDir(dir_, url_)) << ImportDataDir(dir_, url_).error().message();
  const auto again = ImportDataDir(dir_, url_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "the database is not empty: data is imported into an empty one only");
  {
    auto s = node("node");
    EXPECT_EQ(listings(*s), before);
    EXPECT_EQ(manifestOf(*s, "lab"), manifest);
  }
  // The audit line with the columns the server's audit table queries by.
  auto conn = pg::Connection::Open(url_);
  ASSERT_TRUE(conn);
  const auto rows = conn->query("SELECT time, actor, action, line FROM audit");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ(rows->get(0, 0), "2024-05-01T10:00:00.000000000Z");
  EXPECT_EQ(rows->get(0, 1), "alice");
  EXPECT_EQ(rows->get(0, 2), "policy_upload");
  EXPECT_EQ(std::string(rows->get(0, 3)) + "\n", audit);

  const std::string out = tmp_ + "/out";
  ASSERT_TRUE(ExportDataDir(url_, out));
  EXPECT_FALSE(ExportDataDir(url_, out));  // never over a data directory
  EXPECT_EQ(readFile(out + "/manifest-serials.json").value_or(""), serials);
  EXPECT_EQ(readFile(out + "/audit/audit-2024-05-01.jsonl").value_or(""), audit);
  auto back = Store::Open(out).value();
  EXPECT_EQ(listings(*back), before);
  EXPECT_EQ(manifestOf(*back, "lab"), manifest);
  EXPECT_EQ(readFile(out + "/artifacts/base/" + version + ".zip").value_or(""), "zip-1");
  EXPECT_FALSE(ImportDataDir(dir_, "mysql://x"));
}

}  // namespace
}  // namespace varnel::store::testing
