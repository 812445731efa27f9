/*
 * Exercises staged rollouts of a profile: a percentage of its clients gets the manifest the live
 * catalog resolves to, while the others keep a frozen stable one. The fixture opens a store
 * holding policy baseline and profile lab; importSecond() then makes the two manifests differ, so
 * tests read the stable generation before that call and the candidate after it. Client reports
 * name a generation and feed the failure count that halts a rollout. The RolloutTest cases run on
 * the data directory and on PostgreSQL.
 */
#include <algorithm>
#include <mutex>
#include <thread>

#include "tests/store/store_fixture.hpp"

namespace varnel::store::testing {
namespace {

// The expected buckets are fixed numbers because a changed hash would move machines between the
// two manifests in the middle of a rollout. The ids are hashed as raw bytes: "pc1" and "PC1" land
// in different buckets, and a slash, a blank or UTF-8 text is accepted.
TEST(RolloutBucket, FixedIdsAndSpread) {
  // SHA-256("lab\npc1") begins bc7d8083: 3162341507 modulo 100 is 7.
  const struct {
    const char* profile;
    const char* client;
    int bucket;
  } cases[] = {
      {"lab", "pc1", 7},
      {"lab", "pc2", 80},
      {"lab", "PC1", 18},
      {"desktops", "host-0001", 51},
      {"lab", "Dept 7/\xc3\xbc", 54},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(RolloutBucket(c.profile, c.client), c.bucket);
  }
  // Percent 10 takes buckets 0 to 9, so about 1000 of the 10000 ids should fall below 10. The ids
  // are fixed, so the count is the same on every run and the margin of 100 only bounds how uneven
  // the hash may be.
  int canary = 0;
  for (int i = 0; i < 10000; ++i) canary += RolloutBucket("desktops", fmt::format("pc-{}", i)) < 10;
  EXPECT_GE(canary, 900);
  EXPECT_LE(canary, 1100);
}

class RolloutTest : public BothStoresTest {
 protected:
  // Policy baseline with one version; profile lab takes it as "latest".
  void SetUp() override {
    BothStoresTest::SetUp();
    OpenOptions opts = options();
    // ConcurrentFailuresHaltOnce reports from eight threads, so lines are collected under log_mu_.
    // The view is copied into a string because its text need not outlive the call.
    opts.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    s_ = Store::Open(dir_, opts).value();
    v1_ =
        s_->ImportPolicy("baseline", "", source("zip-1", kHashA), false, at("2024-05-01T10:00:00Z"))
            ->version.Version;
    ASSERT_TRUE(s_->SetProfile("lab", {{"baseline", "latest"}}, at("2024-05-01T10:00:01Z")));
  }

  // A second version of baseline: the candidate of lab changes.
  void importSecond() {
    // The hash must differ from kHashA: an unforced import of a known payload returns the existing
    // version, and the candidate would then stay equal to the stable manifest.
    ASSERT_TRUE(s_->ImportPolicy("baseline", "", source("zip-2", kHashB), false,
                                 at("2024-05-02T10:00:00Z")));
  }

  // An empty client stands for an agent that sends no id. On an error the failure is recorded and
  // nullptr returned, which callers dereference without a check.
  std::shared_ptr<const PreparedManifest> manifestFor(std::string_view client) {
    auto m = s_->PreparedManifestOf("lab", client);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : nullptr;
  }

  // The generation decides how the report counts: as the candidate's, as the stable one's, or as
  // neither when it is empty.
  Status report(const std::string& client, const std::string& generation, bool success) {
    return s_->PutClientReport(model::ClientReport{.ClientID = client,
                                                   .Profile = "lab",
                                                   .Generation = generation,
                                                   .Success = success,
                                                   .ReportedAt = Time::Now()});
  }

  std::unique_ptr<Store> s_;
  std::string v1_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Clients of lab: pc1 has bucket 7, pc2 bucket 80.
TEST_P(RolloutTest, StableAndCandidateManifests) {
  const auto before = manifestFor("pc1");
  EXPECT_FALSE(before->per_client);

  auto started = s_->SetRollout("lab", {.Percent = 10}, Time::Now());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->rollout.MaxFailures, 5);
  // Nothing has changed since the start, so stable and candidate are still the same generation.
  EXPECT_EQ(started->rollout.StableGeneration, before->manifest.Generation);
  EXPECT_EQ(started->candidate_generation, before->manifest.Generation);
  ASSERT_EQ(model::items(started->rollout.StablePolicies).size(), 1u);
  // The profile says "latest", but the frozen list names the concrete version; otherwise the next
  // import would move the stable manifest too.
  EXPECT_EQ(started->rollout.StablePolicies->front().Version, v1_);

  importSecond();
  // At 10 percent pc1 (7 < 10) gets the candidate and pc2 (80) does not. A client without an id
  // has no bucket and stays on stable.
  const auto canary = manifestFor("pc1");
  const auto stable = manifestFor("pc2");
  const auto anonymous = manifestFor("");
  // The stable manifest is the one agents got before, byte for byte.
  EXPECT_EQ(stable->json, before->json);
  EXPECT_EQ(stable->etag, before->etag);
  EXPECT_EQ(anonymous->json, before->json);
  EXPECT_NE(canary->manifest.Generation, before->manifest.Generation);
  EXPECT_EQ(canary->manifest.Policies->front().Version,
            s_->GetPolicy("baseline")->Versions->back().Version);
  // The flag is set for the stable manifest too, although its bytes are unchanged, because the
  // answer now depends on who asks.
  EXPECT_TRUE(canary->per_client && stable->per_client);

  const auto status = s_->GetRollout("lab");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->candidate_generation, canary->manifest.Generation);
  // The import was given a date in 2024, before the start of the rollout, so CandidateSince cannot
  // come from that argument.
  EXPECT_GT(status->rollout.CandidateSince, status->rollout.StartedAt);

  // A percent change moves the boundary; fields left out stay.
  ASSERT_TRUE(s_->SetRollout("lab", {.Percent = 100, .MaxFailures = 3}, Time::Now()));
  // With 100 percent bucket 80 is inside the boundary, yet the client without an id still gets the
  // stable manifest.
  EXPECT_EQ(manifestFor("pc2")->json, canary->json);
  EXPECT_EQ(manifestFor("")->json, before->json);
  ASSERT_TRUE(s_->SetRollout("lab", {.Percent = 0}, Time::Now()));
  EXPECT_EQ(manifestFor("pc1")->json, before->json);
  // The 3 was set together with percent 100 and has survived a change that named only the percent.
  EXPECT_EQ(s_->GetRollout("lab")->rollout.MaxFailures, 3);

  // A change of the profile becomes the new candidate; the rollout stays.
  ASSERT_TRUE(s_->SetProfile("lab", {{"baseline", v1_}}, Time::Now()));
  ASSERT_TRUE(s_->SetRollout("lab", {.Percent = 10}, Time::Now()));
  EXPECT_EQ(manifestFor("pc1")->manifest.Policies->front().Version, v1_);
  // The candidate now pins the same version as the stable manifest, but storing the profile gave
  // it a new time, so its bytes still differ.
  EXPECT_NE(manifestFor("pc1")->json, before->json);
  EXPECT_EQ(manifestFor("pc2")->json, before->json);
}

TEST_P(RolloutTest, RefusedChanges) {
  const struct {
    RolloutChange change;
    const char* error;
  } cases[] = {
      {{.Percent = -1}, "percent must be between 0 and 100"},
      {{.Percent = 101}, "percent must be between 0 and 100"},
      {{.MaxFailures = 0}, "max_failures must be at least 1"},
  };
  // Each change sets a single field just outside its range, so the message can only be about that
  // field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto st = s_->SetRollout("lab", c.change, Time::Now());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(is(s_->SetRollout("none", {}, Time::Now()).error(), ErrNotFound));
  // This also shows that the three refused changes above started no rollout.
  EXPECT_TRUE(is(s_->GetRollout("lab").error(), ErrNotFound));
  EXPECT_TRUE(is(s_->EndRollout("lab").error(), ErrNotFound));

  // A start whose save fails leaves no rollout behind.
  if (!dataDir()) return;
  // Saves can be broken only through catalog.json.tmp, which is why the PostgreSQL run has
  // returned by now.
  const std::string before = catalogText();
  breakSaves();
  EXPECT_FALSE(s_->SetRollout("lab", {.Percent = 10}, Time::Now()));
  repairSaves();
  EXPECT_TRUE(is(s_->GetRollout("lab").error(), ErrNotFound));
  EXPECT_FALSE(manifestFor("pc1")->per_client);
  EXPECT_EQ(catalogText(), before);
}

TEST_P(RolloutTest, HaltsAfterMaxFailuresOfDistinctClients) {
  ASSERT_TRUE(s_->SetRollout("lab", {.Percent = 100, .MaxFailures = 2}, Time::Now()));
  // Read before the import, while both generations are equal; afterwards pc1 is served the
  // candidate.
  const std::string stable = manifestFor("pc1")->manifest.Generation;
  importSecond();
  const std::string candidate = manifestFor("pc1")->manifest.Generation;

  // One machine failing at every poll counts once; failures on the stable
  // generation do not count.
  ASSERT_TRUE(report("pc1", candidate, false));
  ASSERT_TRUE(report("pc1", candidate, false));
  ASSERT_TRUE(report("pc2", stable, false));
  ASSERT_TRUE(report("pc3", candidate, true));
  auto status = s_->GetRollout("lab");
  EXPECT_FALSE(status->rollout.Halted);
  // Only pc1 counts as failed, once for its two reports. With a limit of 2 the rollout goes on.
  EXPECT_EQ(status->counts.candidate_failed, 1);
  EXPECT_EQ(status->counts.candidate_success, 1);
  EXPECT_EQ(status->counts.stable, 1);

  // The second distinct client reaches the limit, and the halt takes effect within this report:
  // percent drops to 0 and pc1 is back on the stable manifest.
  ASSERT_TRUE(report("pc4", candidate, false));
  status = s_->GetRollout("lab");
  EXPECT_TRUE(status->rollout.Halted);
  EXPECT_EQ(status->rollout.Percent, 0);
  EXPECT_EQ(status->rollout.HaltedReason,
            "2 failed reports of generation " + candidate.substr(0, 10));
  EXPECT_EQ(manifestFor("pc1")->manifest.Generation, stable);
  {
    std::lock_guard lock(log_mu_);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.back(), "rollout of profile \"lab\" halted: " + status->rollout.HaltedReason);
  }
  // catalog.json is indented with a blank after each colon, while the PostgreSQL listing is
  // compact JSON.
  EXPECT_NE(persisted().find(dataDir() ? "\"halted\": true" : "\"halted\":true"),
            std::string::npos);

  // Extending the halted rollout clears the halt and counts afresh.
  ASSERT_TRUE(s_->SetRollout("lab", {.Percent = 50}, Time::Now()));
  // Had the failures of pc1 and pc4 still counted, this third one would halt the rollout again at
  // once.
  ASSERT_TRUE(report("pc5", candidate, false));
  status = s_->GetRollout("lab");
  EXPECT_FALSE(status->rollout.Halted);
  EXPECT_EQ(status->rollout.HaltedReason, "");
  EXPECT_EQ(status->rollout.Percent, 50);
}

TEST_P(RolloutTest, ConcurrentFailuresHaltOnce) {
  ASSERT_TRUE(s_->SetRollout("lab", {.Percent = 100, .MaxFailures = 10}, Time::Now()));
  importSecond();
  const std::string candidate = manifestFor("pc1")->manifest.Generation;
  std::vector<std::thread> agents;
  for (int t = 0; t < 8; ++t) {
    // The loop variable t is copied because it changes while the threads run. The rest may be
    // captured by reference, since the threads are joined before those variables go.
    agents.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(report(fmt::format("pc-{}-{}", t, i), candidate, false));
    });
  }
  for (std::thread& a : agents) a.join();
  const auto status = s_->GetRollout("lab");
  EXPECT_TRUE(status->rollout.Halted);
  // The reason states 10, the count at the moment of the halt, although all 40 failures (8 threads
  // with 5 clients each) are recorded in the end.
  EXPECT_EQ(status->rollout.HaltedReason,
            "10 failed reports of generation " + candidate.substr(0, 10));
  EXPECT_EQ(status->counts.candidate_failed, 40);
  std::lock_guard lock(log_mu_);
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                          [](const std::string& l) { return l.starts_with("rollout of profile"); }),
            1);
}

TEST_P(RolloutTest, EndingRestoresTheProfileAsItWas) {
  const std::string before = persisted();
  ASSERT_TRUE(s_->SetRollout("lab", {.Percent = 10}, Time::Now()));
  EXPECT_NE(persisted().find(dataDir() ? "\"rollout\": {\n        \"percent\": 10,"
                                       : "\"rollout\":{\"percent\":10,"),
            std::string::npos)
      << persisted();
  const auto ended = s_->EndRollout("lab");
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->Rollout);
  // Comparing the whole text shows that ending removes the rollout key entirely and leaves the
  // profile's update time alone.
  EXPECT_EQ(persisted(), before);
  EXPECT_FALSE(manifestFor("pc2")->per_client);

  // After an import, ending hands every agent the live resolution.
  ASSERT_TRUE(s_->SetRollout("lab", {.Percent = 10}, Time::Now()));
  importSecond();
  // Only pc1 sees the imported version at this point; pc2 and the client without an id get it when
  // the rollout ends.
  const std::string candidate = manifestFor("pc1")->json;
  ASSERT_TRUE(s_->EndRollout("lab"));
  EXPECT_EQ(manifestFor("pc2")->json, candidate);
  EXPECT_EQ(manifestFor("")->json, candidate);

  // A profile's deletion takes its rollout along.
  ASSERT_TRUE(s_->SetRollout("lab", {}, Time::Now()));
  ASSERT_TRUE(s_->DeleteProfile("lab"));
  ASSERT_TRUE(s_->SetProfile("lab", {{"baseline", "latest"}}, Time::Now()));
  // The profile created again under the same name must not inherit the old rollout.
  EXPECT_TRUE(is(s_->GetRollout("lab").error(), ErrNotFound));
}

TEST_P(RolloutTest, StablePoliciesCannotBeDeleted) {
  ASSERT_TRUE(s_->SetRollout("lab", {.Percent = 10}, Time::Now()));
  // Without a second version the deletion would be refused for another reason, that v1_ is the
  // policy's last version.
  importSecond();
  // The profile takes "latest", which pins nothing; the stable manifest
  // pins the version it was made from.
  const auto version = s_->DeletePolicyVersion("baseline", v1_);
  ASSERT_FALSE(version);
  EXPECT_TRUE(is(version.error(), ErrConflict));
  EXPECT_EQ(version.error().message(),
            fmt::format("policy \"baseline\" version \"{}\" is pinned by profile \"lab\": conflict",
                        v1_));

  // A policy that only the stable manifest still names stays too.
  ASSERT_TRUE(s_->ImportPolicy("other", "", source("zip-3", kHashA), false, Time::Now()));
  ASSERT_TRUE(s_->SetProfile("lab", {{"other", "latest"}}, Time::Now()));
  const auto policy = s_->DeletePolicy("baseline");
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().message(), "policy \"baseline\" is used by profile \"lab\": conflict");
  ASSERT_TRUE(s_->EndRollout("lab"));
  // Ending the rollout drops the frozen list, the last thing that named baseline.
  EXPECT_TRUE(s_->DeletePolicy("baseline"));
}

TEST_P(RolloutTest, ReadBackFromTheCatalog) {
  ASSERT_TRUE(s_->SetRollout("lab", {.Percent = 10, .MaxFailures = 2}, Time::Now()));
  importSecond();
  const auto status = s_->GetRollout("lab").value();
  const std::string stable = manifestFor("pc2")->json;
  const std::string candidate = manifestFor("pc1")->json;
  const std::string text = persisted();
  // The first store is closed before the folder is opened again, so what follows can come only
  // from what was saved.
  s_.reset();

  s_ = Store::Open(dir_, options()).value();
  const auto back = s_->GetRollout("lab");
  ASSERT_TRUE(back);
  EXPECT_EQ(model::toJSON(back->rollout), model::toJSON(status.rollout));
  EXPECT_EQ(manifestFor("pc2")->json, stable);
  EXPECT_EQ(manifestFor("pc1")->json, candidate);
  // A save of a report rewrites the profile's text as it was read.
  ASSERT_TRUE(report("pc9", "", true));
  // Both texts end with the clients, which the new report changes. Cutting at the last "clients"
  // key, or at the last array of the PostgreSQL listing, leaves the policies and profiles to
  // compare.
  const std::string clients = dataDir() ? "\"clients\"" : "\n[";
  const std::string after = persisted();
  EXPECT_EQ(after.substr(0, after.rfind(clients)), text.substr(0, text.rfind(clients)));
}

INSTANTIATE_TEST_SUITE_P(Stores, RolloutTest, ::testing::Values(Kind::kDataDir, Kind::kPostgres),
                         kindName);

}  // namespace
}  // namespace varnel::store::testing
