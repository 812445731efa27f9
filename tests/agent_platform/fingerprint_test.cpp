// The fingerprint of an LGPO export and the comparison of two fingerprints.
#include <gtest/gtest.h>

#include "internal/agent/agent.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::agent {
namespace {

using varnel::testing::TempDir;

// Writes files (paths relative to dir, "/"-separated) with their content.
void writeTree(const TempDir& dir, const std::map<std::string, std::string>& files) {
  // The assertions below return from this helper alone, so a failed write marks the test as failed
  // but the calling test still goes on.
  for (const auto& [path, content] : files) {
    const std::string full = dir.file(path);
    // The entry's folders are made first, so a case can list a path several levels deep without
    // listing its folders.
    ASSERT_TRUE(makeDirs(dirName(full), 0700));
    ASSERT_TRUE(writeFileSynced(full, content, 0600));
  }
}

// Keys start below DomainSysvol/GPO, so the export's own folder name drops out:
// "{1A}/DomainSysvol/GPO/User/registry.pol" is keyed as "User/registry.pol". Two exports of the
// same policy can then be compared although their folder names differ.
TEST(FingerprintTest, PolicyFilesBelowTheGpoFolderKeyedWithoutTheExportsName) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    // Compared only when error is empty.
    Fingerprint want;
    std::string error;  // "" when hashing succeeds
  };
  // The folder and file names match in any letter case, while the key keeps the spelling found on
  // disk ("Machine/Registry.POL"). A GPO folder without policy files gives an empty fingerprint,
  // but a missing GPO folder is an error.
  const std::vector<Case> cases = {
      {"the four files, other files left out",
       {{"{1A}/Backup.xml", "x"},
        {"{1A}/DomainSysvol/GPO/Machine/registry.pol", "m"},
        {"{1A}/DomainSysvol/GPO/User/registry.pol", "u"},
        {"{1A}/DomainSysvol/GPO/Machine/microsoft/windows nt/SecEdit/GptTmpl.inf", "s"},
        {"{1A}/DomainSysvol/GPO/Machine/microsoft/windows nt/Audit/audit.csv", "a"},
        {"{1A}/DomainSysvol/GPO/Machine/comment.cmtx", "c"},
        {"{1A}/registry.pol", "outside the GPO folder"}},
       {{"Machine/microsoft/windows nt/Audit/audit.csv", sha256Hex("a")},
        {"Machine/microsoft/windows nt/SecEdit/GptTmpl.inf", sha256Hex("s")},
        {"Machine/registry.pol", sha256Hex("m")},
        {"User/registry.pol", sha256Hex("u")}},
       ""},
      {"another made-up name, other letter case",
       {{"{9Z}/domainsysvol/gpo/Machine/Registry.POL", "m"}},
       {{"Machine/Registry.POL", sha256Hex("m")}},
       ""},
      {"an empty local policy", {{"{1A}/DomainSysvol/GPO/Machine/.keep", ""}}, {}, ""},
      {"no GPO folder", {{"{1A}/Backup.xml", "x"}}, {}, "no DomainSysvol/GPO folder"},
      {"two exports",
       {{"{1A}/DomainSysvol/GPO/User/registry.pol", "u"},
        {"{2B}/DomainSysvol/GPO/User/registry.pol", "u"}},
       {},
       "the export holds \"User/registry.pol\" twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, since a leftover export would make the next case fail as a
    // duplicate.
    TempDir dir;
    writeTree(dir, c.files);
    auto got = hashPolicyFiles(dir.path());
    // Only a part of the message is compared, so it may carry more context around the expected
    // text.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A path is reported once, whatever way it differs, and the result is in path order.
TEST(FingerprintTest, DifferingPathsFindChangedMissingAndAddedFiles) {
  const Fingerprint applied = {{"A", "1"}, {"B", "2"}, {"D", "4"}};
  EXPECT_EQ(differingPaths(applied, applied), std::vector<std::string>{});
  // B has another hash, C exists only on the right and D only on the left; A is equal and stays
  // out.
  EXPECT_EQ(differingPaths(applied, {{"A", "1"}, {"B", "x"}, {"C", "3"}}),
            (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_EQ(differingPaths({}, {{"A", "1"}}), std::vector<std::string>{"A"});
  EXPECT_EQ(differingPaths(applied, {}), (std::vector<std::string>{"A", "B", "D"}));
}

}  // namespace
}  // namespace varnel::agent
