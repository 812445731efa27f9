// Manifest serials and seals: fresh serials above every one issued before,
// kept for manifests whose bytes stay, saved before they are served.
#include <gtest/gtest.h>

#include "tests/store/store_fixture.hpp"

namespace varnel::store::testing {
namespace {

// A serial store in memory whose loads and saves can be made to fail.
struct MemorySerials : SerialStore {
  struct Shared {
    SerialMap kept;
    int saves = 0;
    bool fail_load = false, fail_save = false;
  };
  explicit MemorySerials(Shared& shared) : s(shared) {}
  Result<SerialMap> load() override {
    if (s.fail_load) return fail(Error("load failed"));
    return s.kept;
  }
  Status save(const SerialMap& highest) override {
    if (s.fail_save) return fail(Error("save failed"));
    s.kept = highest;
    ++s.saves;
    return {};
  }
  Shared& s;
};

class SerialsTest : public StoreTest {
 protected:
  ManifestSigning signing(std::int64_t floor = 0) {
    return {.sign = [](std::string_view json) { return "hmac:" + sha256Hex(json); },
            .seal = [](std::string_view profile, std::int64_t serial,
                       std::string_view json) -> Result<std::string> {
              return fmt::format("seal:{}:{}:{}", profile, serial, sha256Hex(json));
            },
            .serials = std::make_unique<MemorySerials>(shared_),
            .serial_min = floor};
  }
  std::shared_ptr<const PreparedManifest> manifest(Store& s, const char* name) {
    auto m = s.PreparedManifestOf(name);
    EXPECT_TRUE(m) << name;
    return m ? *m : nullptr;
  }
  void setUpCatalog(Store& s) {
    ASSERT_TRUE(s.ImportPolicy("base", "", source("b", kHashA), false, at("2024-05-01T10:00:00Z")));
    ASSERT_TRUE(s.SetProfile("lab", {{"base", ""}}, at("2024-05-01T10:00:00Z")));
  }
  MemorySerials::Shared shared_;
};

// Every change of a rollout re-issues both manifests above every serial before,
// also the stable one whose bytes stay: an agent moved back from the
// candidate must accept it.
TEST_F(SerialsTest, ARolloutChangeReissuesBothManifests) {
  auto s = open();
  setUpCatalog(*s);
  ASSERT_TRUE(s->SignManifestsWith(signing()));
  const auto before = manifest(*s, "lab");
  const auto candidate = [&] { return *s->PreparedManifestOf("lab", "pc"); };
  const auto stable = [&] { return *s->PreparedManifestOf("lab"); };

  ASSERT_TRUE(s->SetRollout("lab", {.Percent = 100}, Time::Now()));
  EXPECT_EQ(stable()->json, before->json);
  EXPECT_GT(stable()->serial, before->serial);
  ASSERT_TRUE(s->ImportPolicy("base", "", source("b2", kHashB), false, at("2024-05-02T10:00:00Z")));
  const auto canary = candidate();
  EXPECT_NE(canary->json, before->json);
  EXPECT_GT(canary->serial, stable()->serial);

  // A step back to no canary (as a halt does): the stable bytes outrank it.
  ASSERT_TRUE(s->SetRollout("lab", {.Percent = 0}, Time::Now()));
  EXPECT_EQ(candidate()->json, before->json);
  EXPECT_GT(stable()->serial, canary->serial);
  const std::int64_t stepped = stable()->serial;

  // The finish serves the candidate again, above the stable one.
  ASSERT_TRUE(s->EndRollout("lab"));
  EXPECT_EQ(manifest(*s, "lab")->json, canary->json);
  EXPECT_GT(manifest(*s, "lab")->serial, stepped);
}

TEST_F(SerialsTest, SerialsRiseAreSealedAndSavedFirst) {
  auto s = open();
  setUpCatalog(*s);
  // A serial kept from before that lies far ahead of the clock.
  const std::int64_t ahead = Time::Now().unixNano() / 1000 + 3'600'000'000;
  shared_.kept = {{"lab", ahead}, {"gone", 7}};
  ASSERT_TRUE(s->SignManifestsWith(signing()));
  const auto lab = manifest(*s, "lab");
  EXPECT_EQ(lab->serial, ahead + 1);
  EXPECT_EQ(lab->sealed, fmt::format("seal:lab:{}:{}", ahead + 1, sha256Hex(lab->json)));
  EXPECT_EQ(lab->signature, "hmac:" + sha256Hex(lab->json));
  EXPECT_EQ(shared_.kept, (SerialMap{{"gone", 7}, {"lab", ahead + 1}})) << "deleted names stay";

  // Another profile's change keeps this manifest, serial and seal alike.
  ASSERT_TRUE(s->SetProfile("other", {{"base", ""}}, at("2024-05-02T10:00:00Z")));
  EXPECT_EQ(manifest(*s, "lab")->sealed, lab->sealed);
  EXPECT_GT(manifest(*s, "other")->serial, 0);

  // A change of the manifest gets the next serial, even at the same moment.
  ASSERT_TRUE(s->SetProfile("lab", {{"base", ""}}, at("2024-05-03T10:00:00Z")));
  EXPECT_EQ(manifest(*s, "lab")->serial, ahead + 2);

  // A serial that cannot be saved is never served: the change is refused.
  shared_.fail_save = true;
  const auto served = manifest(*s, "lab");
  EXPECT_EQ(s->SetProfile("lab", {{"base", ""}}, at("2024-05-04T10:00:00Z")).error().message(),
            "save failed");
  EXPECT_EQ(manifest(*s, "lab")->sealed, served->sealed);
  EXPECT_EQ((*s->ListProfiles())[0].UpdatedAt, at("2024-05-03T10:00:00Z"));
}

TEST_F(SerialsTest, FloorAndLoadFailures) {
  auto s = open();
  setUpCatalog(*s);
  shared_.fail_load = true;
  EXPECT_EQ(s->SignManifestsWith(signing()).error().message(),
            "read manifest serials: load failed");
  EXPECT_EQ(manifest(*s, "lab")->sealed, "") << "nothing changed";
  shared_.fail_load = false;
  const std::int64_t floor = std::int64_t{1} << 60;
  ASSERT_TRUE(s->SignManifestsWith(signing(floor)));
  EXPECT_EQ(manifest(*s, "lab")->serial, floor);
}

TEST_F(SerialsTest, TheDataDirectoryFileSurvivesReopening) {
  std::int64_t first = 0;
  {
    auto s = open();
    setUpCatalog(*s);
    ManifestSigning sig = signing();
    sig.serials = s->SerialFile();
    ASSERT_TRUE(s->SignManifestsWith(std::move(sig)));
    first = manifest(*s, "lab")->serial;
  }
  EXPECT_EQ(readFile(dir_ + "/manifest-serials.json").value(),
            fmt::format("{{\n  \"lab\": {}\n}}", first));
  auto s = open();
  // Far ahead, as after a clock that was set back.
  ASSERT_TRUE(
      writeFileSynced(dir_ + "/manifest-serials.json", R"({"lab": 4000000000000000000})", 0600));
  ManifestSigning sig = signing();
  sig.serials = s->SerialFile();
  ASSERT_TRUE(s->SignManifestsWith(std::move(sig)));
  EXPECT_EQ(manifest(*s, "lab")->serial, 4000000000000000001);

  ASSERT_TRUE(writeFileSynced(dir_ + "/manifest-serials.json", "[1]", 0600));
  sig = signing();
  sig.serials = s->SerialFile();
  EXPECT_FALSE(s->SignManifestsWith(std::move(sig)));
}

}  // namespace
}  // namespace varnel::store::testing
