// A data directory in a fresh temporary folder, with helpers to feed imports.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/store/store.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::store::testing {

inline Time at(const char* text) { return parseRFC3339(text).value(); }

class StoreTest : public ::testing::Test {
 protected:
  varnel::testing::TempDir folder_;
  const std::string tmp_ = folder_.path();
  const std::string dir_ = tmp_ + "/data";

  std::unique_ptr<Store> open() {
    auto s = Store::Open(dir_);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // A source file with the given content, described as InspectZip would.
  ImportSource source(const std::string& content, const std::string& semantic) {
    const std::string path = tmp_ + "/upload-" + std::to_string(counter_++) + ".zip";
    EXPECT_TRUE(writeFileSynced(path, content, 0600));
    return ImportSource{
        path, sha256Hex(content), semantic, static_cast<std::int64_t>(content.size()), 2, 1};
  }

  std::string catalogText() const { return readFile(dir_ + "/catalog.json").value_or("<none>"); }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat((dir_ + "/" + rel).c_str(), &st) == 0;
  }
  // The names in a folder of the data directory, sorted; none when it is
  // missing.
  std::vector<std::string> names(const std::string& path) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Makes every save fail: catalog.json.tmp cannot be opened for writing.
  void breakSaves() { ASSERT_TRUE(makeDirs(dir_ + "/catalog.json.tmp", 0700)); }
  void repairSaves() { ASSERT_TRUE(removeAll(dir_ + "/catalog.json.tmp")); }

  int counter_ = 0;
};

// The artifact's bytes as the store serves them.
inline std::string artifactText(const Store& s, std::string_view policy, std::string_view version) {
  auto art = s.OpenArtifact(policy, version);
  if (!art) return art.error().message();
  std::string out(static_cast<std::size_t>(art->file.size), '\0');
  if (::pread(art->file.fd.get(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
    return "short read";
  }
  return out;
}

// The two stores the behaviour tests run against.
enum class Kind { kDataDir, kPostgres };

inline std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kDataDir ? "DataDir" : "Postgres";
}

// A store of either kind: the data directory, or a fresh PostgreSQL database
// (with the data directory as the node's folder for its artifact cache).
class BothStoresTest : public StoreTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kPostgres)
      url_ = varnel::testing::sharedPgCluster().createDatabase().url;
  }
  bool dataDir() const { return GetParam() == Kind::kDataDir; }
  OpenOptions options() const { return OpenOptions{.store_url = url_}; }
  std::unique_ptr<Store> open() {
    auto s = Store::Open(dir_, options());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // What the store holds durably: catalog.json, or the listings of a second
  // node opened on the database.
  std::string persisted() {
    if (dataDir()) return catalogText();
    auto s = Store::Open(tmp_ + "/reader-" + std::to_string(counter_++), options());
    if (!s) return s.error().message();
    auto clients = (*s)->ListClientReports().value();
    std::sort(clients.begin(), clients.end(),
              [](const auto& a, const auto& b) { return a.ClientID < b.ClientID; });
    return model::toJSON((*s)->ListPolicies().value()) + "\n" +
           model::toJSON((*s)->ListProfiles().value()) + "\n" + model::toJSON(clients);
  }

  std::string url_;  // empty for the data directory
};

inline const std::string kHashA = "3fa91c07d2" + std::string(54, 'a');
inline const std::string kHashB = "b0b0b0b0b0" + std::string(54, 'b');

}  // namespace varnel::store::testing
