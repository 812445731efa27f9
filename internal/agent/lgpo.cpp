// The local policy changes through LGPO.exe and gpupdate.exe only: a backup
// before anything changes, the imports followed by a policy refresh, and the
// restore of that backup when an import fails; and the export that drift
// checks hash.
#include <fmt/ranges.h>

#include "internal/agent/agent.hpp"
#include "internal/agent/files.hpp"
#include "internal/agent/platform.hpp"

namespace varnel::agent {

namespace {

Status refreshPolicy(std::stop_token stop) {
  return runCommand(stop, gpupdatePath(), {"/force", "/wait:600"});
}

}  // namespace

Status runCommand(std::stop_token stop, const std::string& program,
                  const std::vector<std::string>& args) {
  ProcessOutcome outcome = runProcess(program, args, stop);
  if (!outcome.start_error && outcome.exit_status == 0 && !outcome.killed) return {};
  const Error why = outcome.start_error
                        ? *outcome.start_error
                        : errorf("exit status {}", outcome.killed ? 1 : outcome.exit_status);
  // The failure keeps its identity (a start refused by the stop request stays
  // recognisable as a cancellation).
  return fail(withIdentity(fmt::format("{} {} failed: {}: {}", program, fmt::join(args, " "),
                                       why.message(), trimSpace(outcome.output)),
                           why));
}

Status backupLocalPolicy(std::stop_token stop, const std::string& lgpo,
                         const std::string& rollback_dir) {
  if (auto st = statPath(lgpo); !st) return fail(wrap(st.error(), "LGPO.exe not found"));
  return runCommand(stop, lgpo, {"/q", "/b", rollback_dir, "/n", "Varnel pre-apply rollback"});
}

Status applyPolicyDirectories(std::stop_token stop, const std::string& lgpo,
                              const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (auto st = runCommand(stop, lgpo, {"/q", "/g", root}); !st) return st;
  }
  return refreshPolicy(stop);
}

Status exportLocalPolicy(std::stop_token stop, const std::string& lgpo,
                         const std::string& export_dir) {
  return runCommand(stop, lgpo, {"/q", "/b", export_dir, "/n", "Varnel drift check"});
}

Status restoreLocalPolicy(std::stop_token stop, const std::string& lgpo,
                          const std::string& rollback_dir) {
  if (auto st = runCommand(stop, lgpo, {"/q", "/g", rollback_dir}); !st) return st;
  return refreshPolicy(stop);
}

}  // namespace varnel::agent
