/*
 * Lays out small folder trees in temporary directories and checks which folder FindImportRoot
 * returns as the root of a GPO backup set, or which error it reports. The trees are lists of
 * relative names that makeTree turns into files and folders, with a fresh directory per case.
 * Error texts are compared word for word, so rewording one in the implementation breaks a test
 * here. The last test feeds the output of ExtractZip into the search, the order in which the two
 * are meant to work together.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/bundle/bundle.hpp"
#include "tests/bundle/zip_fixture.hpp"

namespace varnel::bundle {
namespace {

using testing::TempDir;

// Creates the items in tmp: names ending in "/" are folders, others files.
void makeTree(const TempDir& tmp, const std::vector<std::string>& items) {
  // tmp.write creates missing parent folders, so a list can name a deep file without listing the
  // folders above it.
  for (const std::string& item : items) {
    if (item.ends_with('/')) {
      std::filesystem::create_directories(tmp.file(item));
    } else {
      tmp.write(item, "x");
    }
  }
}

TEST(FindImportRoot, Layouts) {
  struct Case {
    std::string label;
    std::vector<std::string> tree;
    std::string want;  // root relative to the search folder, or the error
  };
  // A backup.xml makes the parent of its own folder the root: Export/{id}/Backup.xml gives Export.
  // If it lies in the search folder itself, that folder is the answer. Five name parts are still
  // searched (a/b/c/d/Backup.xml), six are not. A manifest marks its own folder, but with no
  // backup below it the error is "no usable ...", not "no ... found".
  const std::vector<Case> cases = {
      {"backup set with manifest",
       {"manifest.xml", "{id}/Backup.xml", "{id}/DomainSysvol/GPO/x"},
       "."},
      {"single backup in a folder", {"Export/{id}/Backup.xml"}, "Export"},
      {"backup.xml directly in the root", {"Backup.xml", "DomainSysvol/GPO/x"}, "."},
      {"backup folder in the root", {"{id}/bkupInfo.xml", "{id}/backup.xml"}, "."},
      {"letter case ignored", {"Set/MANIFEST.XML", "Set/{a}/BACKUP.Xml"}, "Set"},
      {"deepest file still seen", {"a/b/c/d/Backup.xml"}, "a/b/c"},
      {"backup at depth 6",
       {"a/b/c/d/e/Backup.xml", "a/b/c/d/e/f/manifest.xml"},
       "no GPO backup root found after extraction"},
      {"no descriptions at all",
       {"readme.txt", "DomainSysvol/GPO/x"},
       "no GPO backup root found after extraction"},
      {"empty tree", {}, "no GPO backup root found after extraction"},
      {"a folder named backup.xml is no file",
       {"a/backup.xml/"},
       "no GPO backup root found after extraction"},
      {"manifest without backups",
       {"a/b/manifest.xml", "a/b/c/d/other.xml"},
       "no usable GPO backup root found"},
      {"two sets of equal depth",
       {"A/manifest.xml", "A/g/Backup.xml", "B/manifest.xml", "B/g/Backup.xml"},
       "A"},
      {"first set unusable", {"A/manifest.xml", "B/manifest.xml", "B/g/Backup.xml"}, "B"},
      {"shallower wins over byte order", {"b/Backup.xml", "a/x/y/Backup.xml"}, "."},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    makeTree(tmp, c.tree);
    auto got = FindImportRoot(tmp.path());
    // A want that begins with "no " is taken as an error text, so an expected folder must not
    // begin that way.
    if (c.want.starts_with("no ")) {
      ASSERT_FALSE(got) << c.label << ": " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.label;
    } else {
      ASSERT_TRUE(got) << c.label << ": " << got.error().message();
      EXPECT_EQ(*got, c.want == "." ? tmp.path() : tmp.file(c.want)) << c.label;
    }
  }
}

TEST(FindImportRoot, RelativeFolderGivesAbsoluteRoot) {
  TempDir tmp;
  makeTree(tmp, {"stage/Export/{id}/Backup.xml"});
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto got = FindImportRoot("./stage/../stage/");
  // The working directory belongs to the whole process. It is restored before the assertions
  // because a failing ASSERT returns at once, which would leave later tests in the temporary
  // folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp.file("stage/Export"));
}

TEST(FindImportRoot, WalkErrorIsReturned) {
  auto got = FindImportRoot("/nonexistent/staging");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lstat /nonexistent/staging: no such file or directory");
}

TEST(HasBackupAtOrBelow, LooksOneLevelDownIgnoringCase) {
  // The whole name has to match, and an empty or missing folder gives plain false, not an error.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"Backup.xml"}, true},
      {{"sub/BACKUP.XML"}, true},
      {{"backup.xml/"}, true},  // a folder of that name counts
      {{"sub/deeper/backup.xml"}, false},
      {{"backup.xml.bak", "sub/xbackup.xml"}, false},
      {{}, false},
  };
  for (const auto& [tree, want] : cases) {
    TempDir tmp;
    makeTree(tmp, tree);
    EXPECT_EQ(hasBackupAtOrBelow(tmp.path()), want) << (tree.empty() ? "(empty)" : tree[0]);
  }
  EXPECT_FALSE(hasBackupAtOrBelow("/nonexistent/folder"));
}

TEST(ExtractThenFind, DownloadedBackupSet) {
  TempDir tmp;
  const std::string zip = tmp.writeZip(
      "set.zip",
      {testing::file("manifest.xml", "<Backups/>"), testing::file("{A1}/Backup.xml", "<b/>"),
       testing::file("{A1}/DomainSysvol/GPO/Machine/registry.pol", "PReg")});
  ASSERT_TRUE(ExtractZip(zip, tmp.file("staging"), {}));
  auto got = FindImportRoot(tmp.file("staging"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp.file("staging"));
}

}  // namespace
}  // namespace varnel::bundle
