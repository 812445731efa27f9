// access_check FOLDER FILE: applies the agent's access rules to FOLDER (as a
// state folder) and to FILE (as agent.json, which also covers its folder),
// twice each, and prints for each call the paths it changed, then the
// descriptors the rules set and the DACLs of FOLDER and FILE as read back
// from the system, in SDDL form. Exit status
// 0, or 1 with the error on standard error.
#include <aclapi.h>
#include <fmt/ranges.h>
#include <sddl.h>

#include <cstdio>

#include "internal/agent/access.hpp"
#include "internal/agent/access_windows.hpp"
#include "internal/base/win32.hpp"

namespace {

using namespace varnel;

std::string daclText(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = win32::widen(path);
  if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "unreadable";
  }
  wchar_t* text = nullptr;
  std::string out = "unconvertible";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = win32::narrow(text);
    LocalFree(text);
  }
  LocalFree(descriptor);
  return out;
}

void print(const std::string& line) {
  (void)writeAll(fileno(stdout), line + "\n", "standard output");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = programArguments(argc, argv);
  if (args.size() != 2) {
    print("usage: access_check FOLDER FILE");
    return 2;
  }
  for (int round = 1; round <= 2; ++round) {
    auto folder = agent::secureStateDir(args[0]);
    auto file = agent::secureConfigFile(args[1]);
    if (!folder || !file) {
      const Error& err = !folder ? folder.error() : file.error();
      (void)writeAll(fileno(stderr), err.message() + "\n", "standard error");
      return 1;
    }
    print(fmt::format("round {} state changed: {}", round, fmt::join(*folder, "|")));
    print(fmt::format("round {} config changed: {}", round, fmt::join(*file, "|")));
  }
  print("folder descriptor: " + agent::privateDaclText(true));
  print("file descriptor: " + agent::privateDaclText(false));
  print("state dacl: " + daclText(args[0]));
  print("config dacl: " + daclText(args[1]));
  return 0;
}
