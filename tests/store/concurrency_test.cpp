#include <set>
#include <thread>

#include "tests/store/store_fixture.hpp"

namespace varnel::store::testing {
namespace {

// Many threads import, set profiles, report and resolve at once; afterwards
// the catalog parses, every version's file is present with its hash, and
// version names are unique.
TEST_F(StoreTest, ConcurrentOperationsKeepTheCatalogConsistent) {
  auto s = open();
  ASSERT_TRUE(s->ImportPolicy("p0", "", source("seed", kHashA), false, Time::Now()));
  ASSERT_TRUE(s->SetProfile("lab", {{"p0", "latest"}}, Time::Now()));
  constexpr int kThreads = 8, kRounds = 12;
  std::vector<std::vector<ImportSource>> sources(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string content = fmt::format("zip-{}-{}", t, i);
      sources[t].push_back(source(content, sha256Hex(content)));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string policy = fmt::format("p{}", t % 3);
        // Forced imports with one shared time exercise the collision names.
        EXPECT_TRUE(s->ImportPolicy(policy, "", sources[t][i], true,
                                    parseRFC3339("2024-05-01T10:00:00Z").value()));
        EXPECT_TRUE(s->SetProfile(fmt::format("prof{}", t), {{policy, "latest"}}, Time::Now()));
        EXPECT_TRUE(s->PutClientReport({.ClientID = fmt::format("c{}", t), .Success = true}));
        EXPECT_TRUE(s->ResolveManifest("lab"));
        EXPECT_TRUE(s->ListPolicies());
      }
    });
  }
  for (auto& th : threads) th.join();

  model::Catalog disk;
  ASSERT_TRUE(model::decode(catalogText(), disk, true));
  std::size_t versions = 0;
  for (const auto& [name, policy] : disk.Policies) {
    std::set<std::string> names;
    for (const model::PolicyVersion& v : model::items(policy.Versions)) {
      EXPECT_TRUE(names.insert(v.Version).second) << v.Version;
      EXPECT_TRUE(ValidateName(v.Version)) << v.Version;
      const auto content = readFile(dir_ + "/" + v.ArtifactPath);
      ASSERT_TRUE(content) << v.ArtifactPath;
      EXPECT_EQ(sha256Hex(*content), v.ArtifactHash);
      ++versions;
    }
  }
  EXPECT_EQ(versions, 1u + kThreads * kRounds);
  EXPECT_EQ(disk.Clients.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace varnel::store::testing
