// varnelctl: dispatch on the command word, report the command's error, set
// the exit status (0 success, 1 a failed command, 2 no or an unknown command).
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cmd/varnelctl/platform.hpp"
#include "cmd/varnelctl/varnelctl.hpp"
#include "internal/base/version.hpp"

namespace {

using namespace varnel;
using namespace varnel::ctl;

constexpr std::string_view kUsage =
    "Usage:\n"
    "  varnelctl upload -server https://host:8443 -token TOKEN -policy NAME -file BACKUP.zip "
    "[-note TEXT] [-force]\n"
    "  varnelctl profile-set -server URL -token TOKEN -name PROFILE -policy NAME@latest "
    "[-policy NAME@VERSION]\n"
    "  varnelctl policies|profiles|clients -server URL -token TOKEN\n"
    "  varnelctl version\n";

Status printVersion(Args) {
  fmt::print("{}\n", kVersion);
  return {};
}

struct Command {
  std::string_view word;
  std::function<Status(Args)> run;
};

const Command kCommands[] = {
    {"upload", upload},
    {"profile-set", profileSet},
    {"policies", [](Args a) { return getList(a, "/api/v1/admin/policies"); }},
    {"profiles", [](Args a) { return getList(a, "/api/v1/admin/profiles"); }},
    {"clients", [](Args a) { return getList(a, "/api/v1/admin/clients"); }},
    {"version", printVersion},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = programArguments(argc, argv);
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (!args.empty() && args[0] == c.word) command = &c;
  }
  if (command == nullptr) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  if (auto st = command->run(Args(args).subspan(1)); !st) {
    // A server's error body could steer a terminal; a file gets it as sent.
    const std::string& text = st.error().message();
    const std::string line =
        fmt::format("error: {}\n", ctl::stderrIsTerminal() ? escapeControls(text) : text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
