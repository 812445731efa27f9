// runProcess with small shell scripts: exit statuses, the shared output pipe,
// the null device as input, arguments, start failures and the stop request.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/agent/platform.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::agent {
namespace {

using namespace std::chrono_literals;

// The count includes the descriptor that the iteration itself opens. It is there in each call, so
// two counts can still be compared.
int openFdCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// True once pid has ended (gone, or a zombie waiting for its new parent).
bool processEnded(pid_t pid) {
  auto stat = readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  // The state letter follows the command name in parentheses: in "12 (sleep) S 1" the search finds
  // ") " at 9 and the letter is at 11.
  const auto state = stat->find(") ");
  return state != std::string::npos && (stat->at(state + 2) == 'Z' || stat->at(state + 2) == 'X');
}

// Runs each test between two checks for leaks, so a test must close its own descriptors and let
// its runs finish before it returns.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = openFdCount(); }

  // Every run leaves no descriptor open and no child unreaped.
  void TearDown() override {
    EXPECT_EQ(openFdCount(), fds_before_);
    // With WNOHANG a child that still runs would give 0 and a finished one its pid. Only -1 with
    // ECHILD proves that no child is left at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  // The interpreter line and the executable mode let runProcess start the file directly by its
  // path.
  std::string script(std::string_view name, std::string_view body) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(writeFileSynced(path, fmt::format("#!/bin/sh\n{}\n", body), 0700));
    return path;
  }

  testing::TempDir dir_;
  int fds_before_ = 0;
};

// Both output streams share one pipe, so text written to them in turn comes back in the order of
// the writes.
TEST_F(ProcessTest, ExitStatusAndOutputInWriteOrder) {
  struct Case {
    std::string body;
    int status;
    std::string output;
  } cases[] = {
      {"exit 0", 0, ""},
      {"echo out; exit 3", 3, "out\n"},
      {"printf a; printf b >&2; printf c; printf 'd\\n' >&2", 0, "abcd\n"},
      // More than a pipe holds: the output is read while the program runs.
      {"head -c 300000 /dev/zero | tr '\\0' x; echo >&2", 0, std::string(300000, 'x') + "\n"},
      // Killed, but not by us.
      {"echo before; kill -9 $$", 1, "before\n"},
  };
  // The script killed by its own signal reports status 1, yet killed stays false, because that
  // flag tells only of a kill by the run itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProcessOutcome outcome = runProcess(script("run.sh", c.body), {}, {});
    EXPECT_FALSE(outcome.start_error);
    EXPECT_EQ(outcome.exit_status, c.status);
    EXPECT_FALSE(outcome.killed);
    EXPECT_EQ(outcome.output, c.output);
  }
}

// The pipe takes the place of this process's standard input for the length of the run. If the
// child inherited it, the output would be "leaked\nend\n".
TEST_F(ProcessTest, StandardInputIsTheNullDevice) {
  // Our own standard input holds text; a child that inherited it would echo it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The seven bytes fit in the pipe's buffer, so the write does not block without a reader.
  // Closing the write end afterwards gives an inheriting cat an end of file instead of a hang.
  ASSERT_EQ(::write(fds[1], "leaked\n", 7), 7);
  ::close(fds[1]);
  // Kept so that the real input is back before the checks, and TearDown counts the same
  // descriptors as SetUp.
  const int saved_stdin = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);

  ProcessOutcome outcome = runProcess(script("cat.sh", "cat; echo end"), {}, {});

  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.output, "end\n");
}

// Arguments reach the program as separate strings, with no shell to split, unquote or expand them.
TEST_F(ProcessTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "a b",       "\"quoted\"",  "",  "it's",
      "tab\there", "back\\slash", "*", "Varnel pre-apply rollback"};
  // The quoted "$@" keeps each argument whole, and the brackets make an empty one visible as "[]".
  ProcessOutcome outcome =
      runProcess(script("args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done"), args, {});
  std::string expected;
  for (const std::string& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.output, expected);
}

TEST_F(ProcessTest, StartFailuresCarryTheSystemError) {
  const std::string missing = dir_.file("missing");
  const std::string not_executable = dir_.file("data.txt");
  ASSERT_TRUE(writeFileSynced(not_executable, "echo hi\n", 0600));
  struct Case {
    std::string program;
    std::string message;
  } cases[] = {
      {missing, "fork/exec " + missing + ": no such file or directory"},
      {not_executable, "fork/exec " + not_executable + ": permission denied"},
  };
  // A program that cannot be executed is told apart from one that ran and failed: start_error is
  // set and there is no output.
  for (const Case& c : cases) {
    ProcessOutcome outcome = runProcess(c.program, {"x"}, {});
    ASSERT_TRUE(outcome.start_error) << c.program;
    EXPECT_EQ(outcome.start_error->message(), c.message);
    EXPECT_EQ(outcome.output, "");
  }
  // The cause stays recognizable behind the message, so callers need not compare texts.
  EXPECT_TRUE(is(*runProcess(missing, {}, {}).start_error, ErrNotExist));
}

// A token that is already stopped yields a start error instead of a killed run; the missing marker
// shows that the script never ran.
TEST_F(ProcessTest, StopBeforeTheStartStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  const std::string marker = dir_.file("marker");
  ProcessOutcome outcome =
      runProcess(script("touch.sh", "touch \"$1\""), {marker}, stop.get_token());
  ASSERT_TRUE(outcome.start_error);
  EXPECT_TRUE(is(*outcome.start_error, ErrCanceled));
  EXPECT_EQ(outcome.start_error->message(), "context canceled");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The program's background sleep shares its process group and is killed with
// it; the second one left the group but holds the output open, which must not
// keep the run waiting.
TEST_F(ProcessTest, StopKillsTheProgramAndWhatItStarted) {
  const std::string pid_file = dir_.file("pids");
  // The pids are written to a temporary name and then renamed, so whoever sees the final file
  // finds both numbers in it.
  const std::string program = script("sleep.sh",
                                     "echo started\n"
                                     "sleep 30 &\n"
                                     "in_group=$!\n"
                                     "setsid sleep 30 &\n"
                                     "echo $in_group $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"
                                     "sleep 30\n"
                                     "echo not reached");
  std::stop_source stop;
  // runProcess blocks until the program ends, so it needs a thread of its own while this one
  // requests the stop.
  auto run = std::async(std::launch::async,
                        [&] { return runProcess(program, {pid_file}, stop.get_token()); });
  // Waits up to 1000 times 10 ms, that is 10 seconds, for the script to have started both sleeps.
  for (int i = 0; i < 1000 && !std::filesystem::exists(pid_file); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  pid_t in_group = 0;
  pid_t escaped = 0;
  auto pids = readFile(pid_file);
  ASSERT_TRUE(pids) << "the script did not start its background sleeps";
  ASSERT_EQ(std::sscanf(pids->c_str(), "%d %d", &in_group, &escaped), 2);
  stop.request_stop();

  // The result is stored and the escaped sleep killed before the assertion. An early return would
  // leave that sleep running, and the future's destructor would wait for a run that may hang on
  // its output.
  const bool ready = run.wait_for(10s) == std::future_status::ready;
  ::kill(escaped, SIGKILL);
  ASSERT_TRUE(ready);
  // Output written before the kill is kept, and a killed run reports status 1.
  ProcessOutcome outcome = run.get();
  EXPECT_FALSE(outcome.start_error);
  EXPECT_TRUE(outcome.killed);
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.output, "started\n");

  // The sleep is a child of the script, not of this process, so it cannot be waited for here. Its
  // end is polled for up to 5 seconds instead.
  bool ended = processEnded(in_group);
  for (int i = 0; i < 500 && !ended; ++i) {
    std::this_thread::sleep_for(10ms);
    ended = processEnded(in_group);
  }
  EXPECT_TRUE(ended) << "background sleep " << in_group << " still runs";
}

}  // namespace
}  // namespace varnel::agent
