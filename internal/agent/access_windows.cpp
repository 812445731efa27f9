// Protected DACLs for the state folder and agent.json on Windows.
#include "internal/agent/access_windows.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "internal/agent/access.hpp"
#include "internal/agent/files.hpp"
#include "internal/base/win32.hpp"

namespace varnel::agent {

namespace {

using win32::longPath;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

// The running user's SID as SDDL text, or "" when it is SYSTEM or a member
// of BUILTIN\Administrators (who are granted access anyway).
std::string extraUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  alignas(TOKEN_USER) char buffer[256];
  DWORD size = 0;
  const bool read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  if (!read) return "";
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  if (IsWellKnownSid(user, WinLocalSystemSid)) return "";
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  BOOL member = FALSE;
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size) &&
      CheckTokenMembership(nullptr, admins, &member) && member) {
    return "";
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user, &text)) return "";
  LocalPtr owned(text);
  return win32::narrow(text);
}

// The protected DACL as a security descriptor: full control for SYSTEM and
// Administrators (and a running user who is neither), inherited by files and
// folders inside when folder is set.
Result<LocalPtr> privateDescriptor(bool folder) {
  const std::string flags = folder ? "OICI" : "";
  std::string sddl = fmt::format("D:P(A;{0};FA;;;SY)(A;{0};FA;;;BA)", flags);
  if (const std::string user = extraUser(); !user.empty()) {
    sddl += fmt::format("(A;{};FA;;;{})", flags, user);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          win32::widen(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail(
        Error(fmt::format("security descriptor {}: {}", sddl, win32::errorText(GetLastError()))));
  }
  return LocalPtr(descriptor);
}

PACL daclOf(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) {
    return nullptr;
  }
  return dacl;
}

// Whether the item's DACL is protected and holds exactly the entries of want.
bool hasDacl(HANDLE item, PACL want) {
  PSECURITY_DESCRIPTOR current = nullptr;
  PACL dacl = nullptr;
  if (GetSecurityInfo(item, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &current) != ERROR_SUCCESS) {
    return false;
  }
  LocalPtr owned(current);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(current, &control, &revision) ||
      !(control & SE_DACL_PROTECTED) || dacl == nullptr || dacl->AceCount != want->AceCount) {
    return false;
  }
  for (WORD i = 0; i < want->AceCount; ++i) {
    void* have_ace = nullptr;
    void* want_ace = nullptr;
    if (!GetAce(dacl, i, &have_ace) || !GetAce(want, i, &want_ace)) return false;
    const auto* have = static_cast<ACCESS_ALLOWED_ACE*>(have_ace);
    const auto* wanted = static_cast<ACCESS_ALLOWED_ACE*>(want_ace);
    if (have->Header.AceType != wanted->Header.AceType ||
        have->Header.AceFlags != wanted->Header.AceFlags || have->Mask != wanted->Mask ||
        !EqualSid(const_cast<DWORD*>(&have->SidStart), const_cast<DWORD*>(&wanted->SidStart))) {
      return false;
    }
  }
  return true;
}

// Gives path the protected DACL unless it has it; true when it changed it.
// The item is opened as itself: a link or junction is refused, not followed.
Result<bool> restrictAccess(const std::string& path, bool folder) {
  auto descriptor = privateDescriptor(folder);
  if (!descriptor) return fail(descriptor.error());
  PACL want = daclOf(descriptor->get());
  const std::wstring wide = longPath(path);
  HANDLE item = CreateFileW(wide.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (item == INVALID_HANDLE_VALUE) return fail(win32::lastError("open", path));
  FILE_BASIC_INFO info{};
  const bool known = GetFileInformationByHandleEx(item, FileBasicInfo, &info, sizeof info);
  Result<bool> result = false;
  if (!known) {
    result = fail(win32::lastError("stat", path));
  } else if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    result = fail(Error(fmt::format("{}: is a symbolic link or junction", path)));
  } else if (!hasDacl(item, want)) {
    // Set by name, which also passes the inheritable entries on to what the
    // folder already holds; the open handle, unshared for deletion, keeps
    // the checked item from being renamed or replaced meanwhile.
    std::wstring name = win32::widen(path);
    const DWORD code =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, want, nullptr);
    result = code == ERROR_SUCCESS
                 ? Result<bool>(true)
                 : fail(Error(fmt::format("set access of {}: {}", path, win32::errorText(code))));
  }
  CloseHandle(item);
  return result;
}

}  // namespace

std::string privateDaclText(bool folder) {
  auto descriptor = privateDescriptor(folder);
  if (!descriptor) return descriptor.error().message();
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor->get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return win32::errorText(GetLastError());
  }
  LocalPtr owned(text);
  return win32::narrow(text);
}

Result<std::vector<std::string>> secureStateDir(const std::string& dir) {
  if (auto st = makeDirs(dir, 0700); !st) return fail(st.error());
  auto changed = restrictAccess(dir, /*folder=*/true);
  if (!changed) return fail(changed.error());
  return *changed ? std::vector<std::string>{dir} : std::vector<std::string>{};
}

Result<std::vector<std::string>> secureConfigFile(const std::string& path) {
  if (auto st = statPath(path); !st) {
    if (is(st.error(), ErrNotExist)) return std::vector<std::string>{};
  }
  auto folder = absolutePath(path);
  if (!folder) return fail(folder.error());
  const std::string parent = folder->substr(0, folder->rfind('\\'));
  std::vector<std::string> changed;
  for (const auto& [item, is_folder] : {std::pair{parent, true}, std::pair{path, false}}) {
    auto done = restrictAccess(item, is_folder);
    if (!done) {
      return fail(wrapf(done.error(),
                        "cannot restrict access to {}; run the agent as SYSTEM or an "
                        "administrator, or remove other users' write access to it (icacls)",
                        item));
    }
    if (*done) changed.push_back(item);
  }
  return changed;
}

}  // namespace varnel::agent
