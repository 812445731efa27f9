// The access rules of the state folder and agent.json, and the link rules of
// the folder calls they rely on, on POSIX.
#include "internal/agent/access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace varnel::agent {
namespace {

using varnel::testing::TempDir;

// lstat looks at the entry itself, so a link would show its own mode. The mask keeps the
// permission bits with setuid, setgid and sticky, and drops the file type.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The mode is set by chmod after writing, because the umask does not affect chmod and the test
// needs exact bits such as 0666.
void writeText(const std::string& path, const std::string& text, unsigned mode) {
  ASSERT_TRUE(writeFileSynced(path, text, 0600));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Goes through a missing folder, an open one, a foreign one and a link. The returned value is a
// text that stays empty when there is nothing to tell.
TEST(SecureStateDir, MakesOrRepairsAPrivateFolderSilently) {
  TempDir tmp;
  const std::string fresh = tmp.file("a/b/state");
  auto made = secureStateDir(fresh);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->empty());
  EXPECT_EQ(modeOf(fresh), 0700u);

  const std::string open = tmp.file("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // mkdir applies the umask, so with 022 the folder would get 0755. chmod makes sure it is really
  // open to all.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  auto repaired = secureStateDir(open);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_TRUE(repaired->empty()) << "the repair is silent here";
  EXPECT_EQ(modeOf(open), 0700u);

  // Root takes over a state folder that another user owns.
  if (::geteuid() == 0) {
    // Only root may change an owner, hence the check above. A group of -1 leaves the group as it
    // is.
    ASSERT_EQ(::chown(open.c_str(), 12345, static_cast<gid_t>(-1)), 0);
    ASSERT_TRUE(secureStateDir(open));
    struct stat st {};
    ASSERT_EQ(::stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }

  const std::string link = tmp.file("link");
  ASSERT_EQ(::symlink(open.c_str(), link.c_str()), 0);
  // Any mode but 0700 works here: had the call followed the link, it would have changed 0755 to
  // 0700.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  auto refused = secureStateDir(link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "state_dir " + link + ": is a symbolic link");
  EXPECT_EQ(modeOf(open), 0755u) << "the link's target is left alone";
}

TEST(SecureConfigFile, RefusesWhatOthersMayWrite) {
  TempDir tmp;
  const std::string path = tmp.file("agent.json");
  // What decides is the write bit for group (0020) or others (0002). 0644 lets others read and
  // passes, while 0620 and 0602 have one of these bits and 0666 has both.
  const std::pair<unsigned, bool> cases[] = {
      {0600, true}, {0644, true}, {0400, true}, {0620, false}, {0602, false}, {0666, false},
  };
  for (const auto& [mode, accepted] : cases) {
    // The trace prints the mode in decimal, so 0600 shows as 384.
    SCOPED_TRACE(mode);
    writeText(path, "{}", mode);
    auto got = secureConfigFile(path);
    EXPECT_EQ(static_cast<bool>(got), accepted);
    if (got) {
      EXPECT_TRUE(got->empty());
      continue;
    }
    EXPECT_EQ(got.error().message(),
              fmt::format("{}: other users can change this configuration (owner {}, mode {:04o}); "
                          "make it owned by root or the agent's user and writable by its owner "
                          "only (chmod go-w)",
                          path, ::geteuid(), mode));
  }
  // Only root can give the file away; then another owner is refused too.
  if (::geteuid() == 0) {
    writeText(path, "{}", 0600);
    ASSERT_EQ(::chown(path.c_str(), 12345, static_cast<gid_t>(-1)), 0);
    auto got = secureConfigFile(path);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("(owner 12345, mode 0600)"), std::string::npos);
  }
  // A missing file is left to the reading, which names it.
  EXPECT_TRUE(secureConfigFile(tmp.file("missing.json")));
}

// Folders are made step by step below a root, and each existing step must be a real folder.
// Otherwise a link such as root/cache would lead writes to another place.
TEST(MakeDirsBelow, RefusesLinksBelowTheRoot) {
  TempDir tmp;
  const std::string root = tmp.file("root");
  const std::string outside = tmp.file("outside");
  ASSERT_TRUE(makeDirs(root, 0700));
  ASSERT_TRUE(makeDirs(outside, 0700));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/cache").c_str()), 0);
  ASSERT_TRUE(writeFileSynced(root + "/file", "f", 0600));

  ASSERT_TRUE(makeDirsBelow(root, root + "/a/b/c", 0700));
  EXPECT_EQ(modeOf(root + "/a/b/c"), 0700u);
  EXPECT_TRUE(makeDirsBelow(root, root + "/a/b", 0700)) << "existing folders are fine";
  EXPECT_TRUE(makeDirsBelow(root, root, 0700));

  // The error names the first step that is in the way, not the full path asked for, so
  // root/cache/x/y gives the same text as root/cache.
  const std::pair<std::string, std::string> refused[] = {
      {root + "/cache", "mkdir " + root + "/cache: is a symbolic link"},
      {root + "/cache/x/y", "mkdir " + root + "/cache: is a symbolic link"},
      {root + "/file/x", "mkdir " + root + "/file: not a directory"},
  };
  for (const auto& [path, want] : refused) {
    auto st = makeDirsBelow(root, path, 0700);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().message(), want);
  }
  // Nothing may have been made through the link before the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// The tree holds a link to a folder and one to a file, both leading outside. Deleting must unlink
// them and not go through them.
TEST(RemoveAll, RemovesLinksThemselvesNeverTheirTargets) {
  TempDir tmp;
  const std::string outside = tmp.file("outside");
  ASSERT_TRUE(makeDirs(outside + "/keep", 0700));
  ASSERT_TRUE(writeFileSynced(outside + "/keep/file", "k", 0600));
  const std::string tree = tmp.file("tree");
  ASSERT_TRUE(makeDirs(tree + "/a/b", 0700));
  ASSERT_TRUE(writeFileSynced(tree + "/a/b/file", "x", 0600));
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep/file").c_str(), (tree + "/to-file").c_str()), 0);

  ASSERT_TRUE(removeAll(tree));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
  EXPECT_EQ(readFile(outside + "/keep/file").value_or(""), "k");
  EXPECT_TRUE(removeAll(tree)) << "a missing path is no error";

  // A link given itself goes, its target stays.
  const std::string link = tmp.file("link");
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_TRUE(removeAll(link));
  // symlink_status does not follow the link. A plain exists(link) would report on the target,
  // which is still there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep/file"));
}

}  // namespace
}  // namespace varnel::agent
