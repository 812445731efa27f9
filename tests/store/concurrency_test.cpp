#include <sys/stat.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "tests/store/store_fixture.hpp"

namespace varnel::store::testing {
namespace {

// Many threads import, set profiles, report and resolve at once; afterwards
// the catalog parses, every version's file is present with its hash, and
// version names are unique.
TEST_P(BothStoresTest, ConcurrentOperationsKeepTheCatalogConsistent) {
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

  // What was committed: catalog.json, or what a second node reads.
  model::Catalog disk;
  std::unique_ptr<Store> reader;
  if (dataDir()) {
    ASSERT_TRUE(model::decode(catalogText(), disk, true));
  } else {
    reader = Store::Open(tmp_ + "/reader", options()).value();
    auto policies = reader->ListPolicies().value();
    for (model::Policy& p : policies) disk.Policies[p.Name] = std::move(p);
    auto clients = reader->ListClientReports().value();
    for (model::ClientReport& r : clients) disk.Clients[r.ClientID] = std::move(r);
  }
  const Store& served = reader ? *reader : *s;
  std::size_t versions = 0;
  for (const auto& [name, policy] : disk.Policies) {
    std::set<std::string> names;
    for (const model::PolicyVersion& v : model::items(policy.Versions)) {
      EXPECT_TRUE(names.insert(v.Version).second) << v.Version;
      EXPECT_TRUE(ValidateName(v.Version)) << v.Version;
      EXPECT_EQ(sha256Hex(artifactText(served, name, v.Version)), v.ArtifactHash) << v.Version;
      ++versions;
    }
  }
  EXPECT_EQ(versions, 1u + kThreads * kRounds);
  EXPECT_EQ(disk.Clients.size(), static_cast<std::size_t>(kThreads));
}

// Reporters on many threads while saves fail for real (a folder stands where
// catalog.json.tmp goes): first all the time, then now and then, then never.
// Every report is answered once, each success was in catalog.json when it was
// answered, each failure carries the save's error, and the failed reports go
// out with a later save.
TEST_F(StoreTest, GroupCommitUnderFailingSaves) {
  auto s = open();
  constexpr int kThreads = 8, kEach = 30, kPhases = 3;
  const std::string tmp = dir_ + "/catalog.json.tmp";
  std::mutex mu;
  std::vector<std::string> missing_at_answer, errors;
  int ok[kPhases] = {}, failed[kPhases] = {};
  std::vector<std::unique_ptr<std::latch>> start, done;
  for (int p = 0; p < kPhases; ++p) {
    start.push_back(std::make_unique<std::latch>(1));
    done.push_back(std::make_unique<std::latch>(kThreads));
  }

  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&, t] {
      for (int p = 0; p < kPhases; ++p) {
        start[p]->wait();
        for (int i = 0; i < kEach; ++i) {
          const std::string id = fmt::format("c{}-{}-{}", p, t, i);
          std::promise<void> answered;
          s->PutClientReport({.ClientID = id}, [&, id, p](Status st) {
            std::lock_guard lock(mu);
            if (st) {
              ++ok[p];
              if (catalogText().find("\"" + id + "\"") == std::string::npos) {
                missing_at_answer.push_back(id);
              }
            } else {
              ++failed[p];
              errors.push_back(st.error().message());
            }
            answered.set_value();
          });
          answered.get_future().wait();
        }
        done[p]->count_down();
      }
    });
  }
  // A save between creating and renaming its temporary file holds the name
  // for a moment: the folder waits for that.
  auto breakSaves = [&] {
    bool broken = false;
    for (int i = 0; i < 1000 && !broken; ++i) {
      broken = ::mkdir(tmp.c_str(), 0700) == 0;
      if (!broken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return broken;
  };
  ASSERT_TRUE(breakSaves());
  start[0]->count_down();
  done[0]->wait();
  ASSERT_TRUE(removeAll(tmp));
  start[1]->count_down();
  bool broken = false;
  for (int i = 0; i < 10000 && !done[1]->try_wait(); ++i) {
    // Only the folder is removed, never a save's temporary file.
    ASSERT_TRUE(broken ? removeAll(tmp).has_value() : breakSaves());
    broken = !broken;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (broken) {
    ASSERT_TRUE(removeAll(tmp));
  }
  start[2]->count_down();
  for (std::thread& r : reporters) r.join();

  EXPECT_EQ(failed[0], kThreads * kEach);
  EXPECT_EQ(ok[1] + failed[1], kThreads * kEach);
  EXPECT_EQ(ok[2], kThreads * kEach);
  EXPECT_TRUE(missing_at_answer.empty()) << missing_at_answer.front();
  for (const std::string& e : errors) EXPECT_EQ(e, "open " + tmp + ": is a directory");
  ASSERT_TRUE(s->PutClientReport({.ClientID = "last"}));
  model::Catalog disk;
  ASSERT_TRUE(model::decode(catalogText(), disk, true));
  EXPECT_EQ(disk.Clients.size(), static_cast<std::size_t>(kPhases * kThreads * kEach + 1));
}

}  // namespace
}  // namespace varnel::store::testing
