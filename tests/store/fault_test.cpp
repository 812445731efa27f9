// Every changing operation on a file system that fails each of the
// operation's file calls in turn, and on one that loses power after each of
// them. Afterwards the store's memory and what a reopened store reads agree,
// the change is whole or absent (a refused one is not served), a change that
// completed survives the power loss, the error names the failed call, and no
// leftover stays on disk.
#include <functional>

#include "tests/store/fault_fs.hpp"
#include "tests/store/store_fixture.hpp"

namespace varnel::store::testing {
namespace {

const std::string kData = "/data";
const std::string kV1 = "v20240501-100000-3fa91c07d2";
const std::string kV2 = "v20240501-100000-b0b0b0b0b0";
const std::string kHashC = "c0c0c0c0c0" + std::string(54, 'c');
const std::string kHashD = "d0d0d0d0d0" + std::string(54, 'd');

// The store's state as its readers see it, manifests included.
std::string stateOf(const Store& s) {
  const auto profiles = s.ListProfiles().value();
  std::string out = model::toJSON(*s.ListPolicies()) + "\n" + model::toJSON(profiles) + "\n" +
                    model::toJSON(*s.ListClientReports());
  for (const model::Profile& p : profiles) {
    const auto manifest = s.PreparedManifestOf(p.Name);
    out += "\n" + (manifest ? (*manifest)->json : manifest.error().message());
  }
  return out;
}

Status statusOf(const Result<ImportResult>& r) { return r ? Status{} : fail(r.error()); }
Status statusOf(const Result<model::Profile>& r) { return r ? Status{} : fail(r.error()); }

// A store on a FaultFs holding two policies (p with two versions, q with
// one), a profile that follows q, and one client report.
struct World {
  FaultFs fs;
  std::vector<std::string> log;  // the recovery's lines of the last open
  std::unique_ptr<Store> store;

  World() {
    for (const auto& [name, content] :
         {std::pair{"1", "one"}, {"2", "two"}, {"3", "three"}, {"4", "four"}}) {
      fs.put(fmt::format("/up/{}.zip", name), content);
    }
    store = open();
    const Time t = at("2024-05-01T10:00:00Z");
    EXPECT_TRUE(store->ImportPolicy("p", "", source("1", "one", kHashA), false, t));
    EXPECT_TRUE(store->ImportPolicy("p", "", source("2", "two", kHashB), false, t));
    EXPECT_TRUE(store->ImportPolicy("q", "", source("3", "three", kHashC), false, t));
    EXPECT_TRUE(store->SetProfile("lab", {{"q", "latest"}}, t));
    EXPECT_TRUE(store->PutClientReport({.ClientID = "pc", .ReportedAt = t}));
  }

  static ImportSource source(const std::string& name, const std::string& content,
                             const std::string& semantic) {
    return ImportSource{fmt::format("/up/{}.zip", name),
                        sha256Hex(content),
                        semantic,
                        static_cast<std::int64_t>(content.size()),
                        2,
                        1};
  }

  std::unique_ptr<Store> open() {
    log.clear();
    auto s = Store::Open(
        kData, {.fs = &fs, .log = [this](std::string_view line) { log.emplace_back(line); }});
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // Closes the store and opens the data directory again.
  void reopen() {
    store.reset();
    store = open();
  }

  // Every file in the data directory is catalog.json or the artifact of a
  // version, with its hash; orphans/ may hold files only where allowed.
  void expectNoLeftovers(bool orphans_allowed) {
    const auto files = fs.files(kData);
    model::Catalog catalog;
    ASSERT_TRUE(model::decode(files.at("catalog.json"), catalog));
    std::map<std::string, std::string> named;
    for (const auto& [name, policy] : catalog.Policies) {
      for (const model::PolicyVersion& v : model::items(policy.Versions)) {
        named[v.ArtifactPath] = v.ArtifactHash;
      }
    }
    for (const auto& [path, content] : files) {
      if (path == "catalog.json") continue;
      if (path.starts_with("orphans/")) {
        EXPECT_TRUE(orphans_allowed) << path;
        continue;
      }
      const auto it = named.find(path);
      if (it == named.end()) {
        ADD_FAILURE() << "leftover " << path;
      } else {
        EXPECT_EQ(sha256Hex(content), it->second) << path;
        named.erase(it);
      }
    }
    for (const auto& [path, hash] : named) ADD_FAILURE() << "missing " << path;
  }
};

struct Operation {
  const char* name;
  std::function<Status(Store&)> run;
  bool imports = false;  // a power loss may leave the copied file, moved to orphans/
};

const Time kLater = at("2024-05-02T10:00:00Z");

const Operation kOperations[] = {
    {"import",
     [](Store& s) {
       return statusOf(s.ImportPolicy("p", "", World::source("4", "four", kHashD), false, kLater));
     },
     true},
    {"import into a new policy",
     [](Store& s) {
       return statusOf(
           s.ImportPolicy("fresh", "", World::source("4", "four", kHashD), false, kLater));
     },
     true},
    {"delete version", [](Store& s) { return s.DeletePolicyVersion("p", kV1); }},
    {"delete policy", [](Store& s) { return s.DeletePolicy("p"); }},
    {"delete profile", [](Store& s) { return s.DeleteProfile("lab"); }},
    {"delete client", [](Store& s) { return s.DeleteClientReport("pc"); }},
    {"set profile",
     [](Store& s) {
       return statusOf(s.SetProfile("lab", {{"p", kV2}}, kLater));
     }},
    {"set new profile",
     [](Store& s) {
       return statusOf(s.SetProfile("new", {{"p", "latest"}}, kLater));
     }},
    {"report",
     [](Store& s) { return s.PutClientReport({.ClientID = "pc2", .ReportedAt = kLater}); }},
};

struct Baseline {
  int calls = 0;  // file calls the operation makes
  std::string before, after;
};

Baseline runWithoutFaults(const Operation& op) {
  World w;
  Baseline b{0, stateOf(*w.store), ""};
  const int start = w.fs.calls();
  EXPECT_TRUE(op.run(*w.store));
  b.calls = w.fs.calls() - start;
  b.after = stateOf(*w.store);
  EXPECT_NE(b.before, b.after);
  return b;
}

TEST(FaultFs, EveryFailedCallLeavesTheChangeWholeOrAbsent) {
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    const auto [calls, before, after] = runWithoutFaults(op);
    for (int k = 1; k <= calls; ++k) {
      SCOPED_TRACE(fmt::format("call {} of {} fails", k, calls));
      World w;
      w.fs.failCall(k);
      const Status st = op.run(*w.store);
      const std::string memory = stateOf(*w.store);
      if (st) {
        EXPECT_EQ(memory, after);
      } else {
        EXPECT_NE(st.error().message().find("input/output error"), std::string::npos)
            << st.error().message();
        // A refused change is not served (a report whose save failed waits
        // in memory for the next save, unseen until then).
        EXPECT_EQ(memory, before);
      }
      w.reopen();
      ASSERT_TRUE(w.store);
      EXPECT_EQ(stateOf(*w.store), memory);
      w.expectNoLeftovers(false);
    }
  }
}

TEST(FaultFs, PowerLossAfterAnyCallKeepsWhatWasAnswered) {
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    const auto [calls, before, after] = runWithoutFaults(op);
    for (int k = 1; k <= calls; ++k) {
      SCOPED_TRACE(fmt::format("power lost after call {} of {}", k, calls));
      World w;
      w.fs.losePowerAfter(k);
      const Status st = op.run(*w.store);
      w.store.reset();
      w.fs.restart();
      w.store = w.open();
      ASSERT_TRUE(w.store);
      const std::string state = stateOf(*w.store);
      EXPECT_TRUE(state == before || state == after);
      // The power takes the process with it: only an operation whose calls
      // were all made can have been answered, and then its change stays.
      if (k == calls) {
        EXPECT_TRUE(st);
        EXPECT_EQ(state, after);
      }
      w.expectNoLeftovers(op.imports && state == before);
      // The repairs are done: another start finds nothing to do.
      w.reopen();
      EXPECT_EQ(w.log, std::vector<std::string>{});
      EXPECT_EQ(stateOf(*w.store), state);
    }
  }
}

TEST(FaultFs, ArtifactIsOpenedThroughTheFileSystem) {
  World w;
  const std::string version = w.store->ListPolicies()->at(0).Versions->at(0).Version;
  auto artifact = w.store->OpenArtifact("p", version);
  ASSERT_TRUE(artifact) << artifact.error().message();
  EXPECT_EQ(artifact->file.size, 3);
  std::string content(8, '\0');
  content.resize(readSome(artifact->file.fd.get(), content, "artifact").value());
  EXPECT_EQ(content, "one");

  w.fs.failCall(1);
  artifact = w.store->OpenArtifact("p", version);
  ASSERT_FALSE(artifact);
  EXPECT_TRUE(artifact.error().message().starts_with("open /data/artifacts/p/"))
      << artifact.error().message();
  EXPECT_FALSE(is(artifact.error(), ErrNotFound));
  EXPECT_TRUE(is(w.store->OpenArtifact("p", "v1").error(), ErrNotFound));
}

}  // namespace
}  // namespace varnel::store::testing
