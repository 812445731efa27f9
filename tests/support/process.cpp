/*
 * Starts child processes with their output in files and polls them with time limits. The
 * constructor builds the environment and spawns; wait reaps the child and stores its status, which
 * the destructor consults to decide whether there is still something to kill. Output is never
 * piped: it is read back from the file, so a child cannot block on a full pipe.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace varnel::testing {

void throwErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

namespace {

// The pointers refer to the strings' own buffers, so texts must outlive the result and stay
// unchanged. The null at the end marks the end of the list for exec.
std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env,
            const std::string& output_path, const std::string& error_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!output_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), kFlags, 0600);
    // File actions run in the order added: descriptor 1 must already be the file when 2 is made a
    // copy of it. Sharing one open file also keeps the two streams from overwriting each other.
    if (error_path.empty()) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!error_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, error_path.c_str(), kFlags, 0600);
  }
  std::vector<std::string> args = argv;
  auto c_args = cStrings(args);
  auto c_env = cStrings(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno, which throwErrno reads.
    errno = rc;
    throwErrno("spawn " + argv[0]);
  }
  return pid;
}

std::vector<std::string> childEnvironment(
    const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    // Inherited server settings are dropped before env is applied, so a test can still set such a
    // variable itself. The split is at the first '=': "A=b=c" gives A the value "b=c".
    if (eq == std::string_view::npos || entry.starts_with("VARNEL_SERVER_")) continue;
    merged[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives -1 for a timeout as well as for death by signal; after a timeout the destructor kills the
// child.
int runCommand(const std::vector<std::string>& argv) {
  Process child(argv, {}, "/dev/null");
  auto status = child.wait(120s);
  return status.value_or(-1);
}

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env,
                 const std::string& output_path, const std::string& error_path)
    : output_path_(output_path) {
  pid_ = spawn(argv, childEnvironment(env), output_path, error_path);
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it is left alone. Otherwise the
  // blocking waitpid after the kill prevents a zombie.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

// A child can be reaped only once, so the stored status answers later calls. The check comes
// before the deadline test, so even a timeout of 0 looks once, which running() relies on.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

// Rereads the whole file each time, so text written before the call counts too. The child's exit
// is not watched: without the text, the full timeout passes.
bool Process::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace varnel::testing
