// Child processes on Windows: CreateProcessW with the usual argument quoting,
// standard output and standard error on one pipe, and a job object that holds
// the child and everything it starts, so that a stop kills them all.
#include <atomic>
#include <utility>
#include <vector>

#include "internal/agent/platform.hpp"
#include "internal/base/win32.hpp"

namespace varnel::agent {

namespace {

// The exit code of processes killed on a stop.
constexpr UINT kKilledStatus = 1;

// A handle closed on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// One argument as the C runtime's command-line parser reads it back: as it is
// when it holds no blank, tab or double quote; else in double quotes, with
// each quote escaped and the backslashes in front of a quote (or of the
// closing quote) doubled.
void appendArgument(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

ProcessOutcome notStarted(Error why) {
  ProcessOutcome outcome;
  outcome.start_error = std::move(why);
  return outcome;
}

// A job whose processes all die when it is terminated or its last handle is
// closed (so also when the agent itself dies).
Handle killingJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// The attribute list that limits what a child inherits to the given
// handles; any other inheritable handle of the agent (a descriptor a library
// opened, a handle of another thread's child) stays out.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      list_ = list;
      if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
        DeleteProcThreadAttributeList(list_);
        list_ = nullptr;
      }
    }
  }
  ~InheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  // nullptr when the list could not be made (see GetLastError).
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

void collectOutput(HANDLE pipe, std::string& out) {
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) return;
    out.append(buffer, n);
  }
}

}  // namespace

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args,
                          std::stop_token stop) {
  if (stop.stop_requested()) return notStarted(ErrCanceled);
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    return notStarted(win32::lastError("pipe", program));
  }
  Handle output(read_end);
  Handle child_output(write_end);
  // Only the child's ends are inherited.
  SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  Handle job = killingJob();
  if (!null_input || !job) return notStarted(win32::lastError("fork/exec", program));

  const std::wstring application = win32::widen(program);
  std::wstring line;
  appendArgument(line, application);
  for (const std::string& arg : args) appendArgument(line, win32::widen(arg));

  InheritOnly inherited({null_input.get(), child_output.get()});
  if (inherited.get() == nullptr) return notStarted(win32::lastError("fork/exec", program));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = child_output.get();
  startup.StartupInfo.hStdError = child_output.get();
  startup.lpAttributeList = inherited.get();
  PROCESS_INFORMATION started{};
  // The program is a path, run as given; no search along PATH. It starts
  // suspended, so that it is in the job before it can start anything; it
  // inherits its pipe handles and nothing else.
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                          EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &startup.StartupInfo, &started)) {
    return notStarted(win32::lastError("fork/exec", program));
  }
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  // Only the child may hold the write end now, so the end of its output is
  // seen when it (and whatever it started) has closed it.
  child_output = Handle();

  ProcessOutcome outcome;
  std::atomic<bool> stop_kill{false};
  {
    // Runs on the thread that requests the stop, or here at once when the
    // request came after the check above. Killing the job closes every
    // writer of the pipe, which ends the reading below.
    std::stop_callback on_stop(stop, [&] {
      stop_kill = true;
      TerminateJobObject(job.get(), kKilledStatus);
    });
    collectOutput(output.get(), outcome.output);
    WaitForSingleObject(process.get(), INFINITE);
  }
  DWORD status = 0;
  GetExitCodeProcess(process.get(), &status);
  outcome.killed = stop_kill;
  outcome.exit_status = outcome.killed ? 1 : static_cast<int>(status);
  return outcome;
}

}  // namespace varnel::agent
