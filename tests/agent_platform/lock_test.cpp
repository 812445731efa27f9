// agent.lock beyond its age rule: the system's lock on the open file, which
// a stale file's live holder keeps, which no child inherits, and a release
// that leaves another run's file alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/agent/agent.hpp"
#include "internal/agent/platform.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::agent {
namespace {

using varnel::testing::TempDir;

constexpr std::int64_t kStale = std::int64_t{2} * 3600 * 1'000'000'000;

void backdate(const std::string& path, int age_s) {
  const std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(path, now - std::chrono::seconds(age_s));
}

TEST(AcquireLock, StaleFileIsTakenOverOnlyFromNoLiveHolder) {
  TempDir tmp;
  const std::string path = tmp.file("agent.lock");
  auto first = acquireLock(path, kStale);
  ASSERT_TRUE(first) << first.error().message();
  backdate(path, 2 * 3600 + 1);
  // Stale by its age, but its holder still runs.
  auto second = acquireLock(path, kStale);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another agent instance is running");
  (*first)();
  EXPECT_FALSE(std::filesystem::exists(path));

  // A stale file left by an agent that is gone is taken over.
  ASSERT_TRUE(writeFileSynced(path, "1\n", 0600));
  backdate(path, 2 * 3600 + 1);
  auto taken = acquireLock(path, kStale);
  ASSERT_TRUE(taken) << taken.error().message();
  // Another open file of it cannot take the system's lock while it is held.
  UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other);
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  (*taken)();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "released with the file";
}

TEST(AcquireLock, ReleaseLeavesAnotherRunsFileAlone) {
  TempDir tmp;
  const std::string path = tmp.file("agent.lock");
  auto mine = acquireLock(path, kStale);
  ASSERT_TRUE(mine) << mine.error().message();
  // Someone replaced the name meanwhile (a takeover after a long run).
  ASSERT_TRUE(writeFileSynced(tmp.file("theirs"), "theirs\n", 0600));
  ASSERT_TRUE(renameFile(tmp.file("theirs"), path));
  (*mine)();
  EXPECT_EQ(readFile(path).value_or(""), "theirs\n");
}

TEST(AcquireLock, ChildProcessesDoNotInheritTheLock) {
  TempDir tmp;
  const std::string path = tmp.file("agent.lock");
  auto lock = acquireLock(path, kStale);
  ASSERT_TRUE(lock) << lock.error().message();
  const ProcessOutcome child = runProcess("/bin/sh", {"-c", "ls -l /proc/$$/fd"}, {});
  ASSERT_FALSE(child.start_error);
  EXPECT_EQ(child.exit_status, 0) << child.output;
  EXPECT_EQ(child.output.find("agent.lock"), std::string::npos) << child.output;
  (*lock)();
}

}  // namespace
}  // namespace varnel::agent
