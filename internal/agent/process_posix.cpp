// Child processes on POSIX: posix_spawn into a process group of their own,
// standard output and standard error on one pipe, the group killed when the
// stop request arrives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/agent/platform.hpp"

extern char** environ;

namespace varnel::agent {

namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", errnoText(errno)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The attributes and file actions of one spawn, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A new process group led by the child; an empty signal mask and default
  // handling of the signals the agent may block or ignore; standard input from
  // the null device, both output streams onto output_fd, every other
  // descriptor closed.
  int prepare(int output_fd) {
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    int err = posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (err == 0) err = posix_spawnattr_setpgroup(&attr_, 0);
    if (err == 0) err = posix_spawnattr_setsigmask(&attr_, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (err == 0) {
      err = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions_, output_fd, STDERR_FILENO);
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    return err;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    int output_fd) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int err = setup.prepare(output_fd); err != 0) {
    return fail(errorf("posix_spawn setup: {}", errnoText(err)));
  }
  pid_t pid = -1;
  // The program is a path, run as given; no search along PATH.
  int err =
      ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (err != 0) return fail(sysError("fork/exec", program, err));
  return pid;
}

// Appends what the non-blocking fd holds now; false once it reached its end
// (or failed).
bool drain(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
}

// Reads the output until every writer has closed it, or until wake becomes
// readable; then takes what the pipe still holds.
void collectOutput(int output_fd, int wake_fd, std::string& out) {
  pollfd fds[2] = {{.fd = output_fd, .events = POLLIN}, {.fd = wake_fd, .events = POLLIN}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) {
      drain(output_fd, out);
      return;
    }
    if (fds[0].revents != 0 && !drain(output_fd, out)) return;
  }
}

// Waits until pid has ended without reaping it, so that its process group
// cannot be reused while a stop may still signal it.
void awaitEnd(pid_t pid) {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

ProcessOutcome notStarted(Error why) {
  ProcessOutcome outcome;
  outcome.start_error = std::move(why);
  return outcome;
}

}  // namespace

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args,
                          std::stop_token stop) {
  if (stop.stop_requested()) return notStarted(ErrCanceled);
  auto output = makePipe();
  if (!output) return notStarted(output.error());
  // Written by the stop request, so that the reading below ends even when a
  // process outside the killed group still holds the output open.
  auto wake = makePipe();
  if (!wake) return notStarted(wake.error());
  // Only our end reads without blocking; the child's end stays blocking.
  ::fcntl(output->read_end.get(), F_SETFL, O_NONBLOCK);
  auto pid = spawn(program, args, output->write_end.get());
  if (!pid) return notStarted(pid.error());
  // Only the child may hold the write end now, so the end of its output is
  // seen when it (and whatever it started) has closed it.
  output->write_end = UniqueFd();

  ProcessOutcome outcome;
  std::atomic<bool> stop_kill{false};
  {
    // Runs on the thread that requests the stop, or here at once when the
    // request came after the check above.
    std::stop_callback on_stop(stop, [&] {
      stop_kill = true;
      ::kill(-*pid, SIGKILL);
      char byte = 1;
      (void)!::write(wake->write_end.get(), &byte, 1);
    });
    collectOutput(output->read_end.get(), wake->read_end.get(), outcome.output);
    awaitEnd(*pid);
  }
  const int status = reap(*pid);
  if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  } else {
    outcome.exit_status = 1;
    outcome.killed = stop_kill && WIFSIGNALED(status);
  }
  return outcome;
}

}  // namespace varnel::agent
