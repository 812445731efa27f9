// Open's repairs on hand-made data directories: what a crash can leave in the
// middle of a save, a copy or a deletion.
#include <filesystem>
#include <map>

#include "tests/store/store_fixture.hpp"

namespace varnel::store::testing {
namespace {

using Files = std::map<std::string, std::string>;  // path below the data directory -> content

// catalog.json naming the given versions ("p/v1": policy p, version v1 at
// artifacts/p/v1.zip).
std::string catalogNaming(const std::vector<std::string>& versions) {
  // Groups the versions by policy, because the catalog holds one object per policy with its
  // versions in a list. {"p/v1", "p/v2"} becomes p -> [v1, v2]; versions keep the order given,
  // policies come out sorted by name.
  std::map<std::string, std::vector<std::string>> by_policy;
  for (const std::string& pv : versions) {
    // Each entry needs its slash. In "p/v1" it is at 1, which gives "p" and "v1"; without one,
    // npos + 1 wraps to 0 and the whole text would serve as both policy and version.
    const auto slash = pv.find('/');
    by_policy[pv.substr(0, slash)].push_back(pv.substr(slash + 1));
  }
  std::string policies;
  for (const auto& [policy, names] : by_policy) {
    std::string list;
    for (const std::string& v : names) {
      if (!list.empty()) list += ",";
      list +=
          fmt::format(R"({{"version":"{}","artifact_path":"artifacts/{}/{}.zip"}})", v, policy, v);
    }
    if (!policies.empty()) policies += ",";
    policies += fmt::format(R"("{}":{{"name":"{}","versions":[{}]}})", policy, policy, list);
  }
  // Doubled braces are fmt's escape for a literal one, so the triple ones are a JSON brace around
  // the inserted policies.
  return fmt::format(R"({{"policies":{{{}}},"profiles":{{}},"clients":{{}}}})", policies);
}

// One case of the table: the tree written before Open, the tree expected after it, and the log
// lines in the order they must come.
struct Layout {
  const char* name;
  std::optional<std::string> catalog;  // none: no catalog.json
  Files before;
  Files after;                     // every file afterwards but catalog.json
  std::vector<std::string> lines;  // logged, "{d}" standing for the data directory
};

// The count is part of the text, so a layout that expects this line must hold exactly two such
// backups; a temporary copy that gets removed does not count. It has to be defined above kLayouts,
// which copies it during initialization.
const std::string kNoVersionLine =
    "recovery: the catalog names no version, so 2 unnamed or moved-aside backups below "
    "{d}/artifacts stay where they are";

// The catalog decides each case. A moved-aside path goes back if the catalog names it and its old
// place is free, and is removed otherwise. With p/v1 named, v1.zip.delete-123 returns to v1.zip,
// but v1.zip.delete-3 goes when a v1.zip is already there. A policy folder is moved back before
// its contents are looked at, so the leftover inside is logged under the new path. Once the
// catalog names no version at all, it proves nothing about a backup, and only temporary files go.
const Layout kLayouts[] = {
    {"a version deletion cut off before its save",
     catalogNaming({"p/v1", "p/v2"}),
     {{"artifacts/p/v1.zip.delete-123", "one"}, {"artifacts/p/v2.zip", "two"}},
     {{"artifacts/p/v1.zip", "one"}, {"artifacts/p/v2.zip", "two"}},
     {"recovery: moved {d}/artifacts/p/v1.zip.delete-123 back to {d}/artifacts/p/v1.zip (its "
      "deletion was not saved)"}},
    {"a version deletion cut off after its save",
     catalogNaming({"p/v2"}),
     {{"artifacts/p/v1.zip.delete-123", "one"}, {"artifacts/p/v2.zip", "two"}},
     {{"artifacts/p/v2.zip", "two"}},
     {"recovery: removed {d}/artifacts/p/v1.zip.delete-123 (its deletion was saved)"}},
    {"a policy deletion cut off before its save, holding an earlier deletion's leftover",
     catalogNaming({"p/v1"}),
     {{"artifacts/p.delete-5/v1.zip", "one"}, {"artifacts/p.delete-5/v2.zip.delete-4", "two"}},
     {{"artifacts/p/v1.zip", "one"}},
     {"recovery: moved {d}/artifacts/p.delete-5 back to {d}/artifacts/p (its deletion was not "
      "saved)",
      "recovery: removed {d}/artifacts/p/v2.zip.delete-4 (its deletion was saved)"}},
    {"a policy deletion cut off after its save",
     catalogNaming({"q/v1"}),
     {{"artifacts/p.delete-5/v1.zip", "one"}, {"artifacts/q/v1.zip", "q"}},
     {{"artifacts/q/v1.zip", "q"}},
     {"recovery: removed {d}/artifacts/p.delete-5 (its deletion was saved)"}},
    {"a deleted path that is in use again",
     catalogNaming({"p/v1"}),
     {{"artifacts/p/v1.zip", "new"}, {"artifacts/p/v1.zip.delete-3", "old"}},
     {{"artifacts/p/v1.zip", "new"}},
     {"recovery: removed {d}/artifacts/p/v1.zip.delete-3 (its deletion was saved)"}},
    {"temporary files of a save and a copy",
     catalogNaming({"p/v1"}),
     {{"catalog.json.tmp", "{\"policies\""},
      {"artifacts/p/import-0a1b.zip.tmp", "part"},
      {"artifacts/p/v1.zip", "one"}},
     {{"artifacts/p/v1.zip", "one"}},
     {"recovery: removed {d}/catalog.json.tmp (a save that did not complete)",
      "recovery: removed {d}/artifacts/p/import-0a1b.zip.tmp (a copy that did not complete)"}},
    {"unnamed ZIPs move to orphans, under a free name; other files stay",
     catalogNaming({"p/v1"}),
     {{"artifacts/p/v1.zip", "one"},
      {"artifacts/p/v9.zip", "nine"},
      {"artifacts/gone/v1.zip", "gone"},
      {"artifacts/p/notes.txt", "mine"},
      {"artifacts/p/x.delete-soon", "mine"},
      {"orphans/p/v9.zip", "older"}},
     {{"artifacts/p/v1.zip", "one"},
      {"artifacts/p/notes.txt", "mine"},
      {"artifacts/p/x.delete-soon", "mine"},
      {"orphans/gone/v1.zip", "gone"},
      {"orphans/p/v9.zip", "older"},
      {"orphans/p/v9-2.zip", "nine"}},
     {"recovery: moved {d}/artifacts/gone/v1.zip to {d}/orphans/gone/v1.zip (no version names "
      "it)",
      "recovery: moved {d}/artifacts/p/v9.zip to {d}/orphans/p/v9-2.zip (no version names it)"}},
    {"a zero-length catalog costs no backup",
     std::string(),
     {{"artifacts/p/v1.zip", "one"},
      {"artifacts/p/v2.zip.delete-3", "two"},
      {"artifacts/p/import-0a1b.zip.tmp", "part"}},
     {{"artifacts/p/v1.zip", "one"}, {"artifacts/p/v2.zip.delete-3", "two"}},
     {"recovery: removed {d}/artifacts/p/import-0a1b.zip.tmp (a copy that did not complete)",
      kNoVersionLine}},
    {"a missing catalog costs no backup",
     std::nullopt,
     {{"artifacts/p/v1.zip", "one"}, {"artifacts/p.delete-9/v2.zip", "two"}},
     {{"artifacts/p/v1.zip", "one"}, {"artifacts/p.delete-9/v2.zip", "two"}},
     {kNoVersionLine}},
};

// Every regular file below dir with its content, catalog.json aside.
Files filesBelow(const std::string& dir) {
  Files out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Folders are skipped, so an empty one left behind by a repair does not show in the
    // comparison.
    if (!e.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    // The whole relative path is compared, so a leftover catalog.json.tmp still counts as a
    // difference.
    if (rel != "catalog.json") out[rel] = readFile(e.path().string()).value();
  }
  return out;
}

std::vector<std::string> withDir(const std::vector<std::string>& lines, const std::string& dir) {
  std::vector<std::string> out;
  for (std::string line : lines) {
    // The search starts over after each replacement, so a line with two marks takes two passes. A
    // dir that itself contained the mark would loop forever.
    for (std::size_t at; (at = line.find("{d}")) != std::string::npos;) line.replace(at, 3, dir);
    out.push_back(std::move(line));
  }
  return out;
}

TEST_F(StoreTest, OpenRepairsWhatACrashLeft) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    // Files of the layout before would otherwise mix with this one's.
    ASSERT_TRUE(removeAll(dir_));
    for (const auto& [path, content] : layout.before) {
      ASSERT_TRUE(makeDirs(dirName(dir_ + "/" + path), 0700));
      ASSERT_TRUE(writeFileSynced(dir_ + "/" + path, content, 0600));
    }
    // No catalog and an empty one are different cases: the first writes no file, the second a file
    // of zero length.
    if (layout.catalog) {
      ASSERT_TRUE(writeFileSynced(dir_ + "/catalog.json", *layout.catalog, 0600));
    }

    std::vector<std::string> lines;
    // Both calls of Open log through this, so lines must outlive them; each view is copied into a
    // string of its own.
    const OpenOptions options{.log = [&](std::string_view line) { lines.emplace_back(line); }};
    auto s = Store::Open(dir_, options);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(filesBelow(dir_), layout.after);
    EXPECT_EQ(lines, withDir(layout.lines, dir_));
    // Repairs follow the catalog and must leave its bytes as they were.
    if (layout.catalog) {
      EXPECT_EQ(catalogText(), *layout.catalog);
    }
    // This resets the unique_ptr inside the result, so the first store is gone before the
    // directory is opened again.
    s->reset();

    // Nothing is left to repair: a second start only says again what it
    // leaves in place.
    lines.clear();
    ASSERT_TRUE(Store::Open(dir_, options));
    EXPECT_EQ(filesBelow(dir_), layout.after);
    // Passes with no lines at all, as for layouts whose repairs are complete.
    for (const std::string& line : lines) {
      EXPECT_EQ(line, withDir({kNoVersionLine}, dir_).front());
    }
  }
}

// A repair that fails keeps the store from opening, with the failure's text.
TEST_F(StoreTest, FailedRepairFailsOpen) {
  ASSERT_TRUE(makeDirs(dir_ + "/artifacts/p", 0700));
  ASSERT_TRUE(writeFileSynced(dir_ + "/artifacts/p/v9.zip", "nine", 0600));
  // The catalog has to name some version, here one of another policy: with none named, v9.zip
  // would stay in place and the blocked folder would not be reached.
  ASSERT_TRUE(writeFileSynced(dir_ + "/catalog.json", catalogNaming({"q/v1"}), 0600));
  // A file stands where the orphans' folder goes.
  ASSERT_TRUE(writeFileSynced(dir_ + "/orphans", "", 0600));
  const auto s = Store::Open(dir_, {.log = [](std::string_view) {}});
  ASSERT_FALSE(s);
  // The failure comes from looking up the destination, before anything is moved.
  EXPECT_EQ(s.error().message(),
            "recover data directory: stat " + dir_ + "/orphans/p/v9.zip: not a directory");
  // The ZIP is still at its old path, so the failed repair has cost no data.
  EXPECT_TRUE(exists("artifacts/p/v9.zip"));
}

}  // namespace
}  // namespace varnel::store::testing
