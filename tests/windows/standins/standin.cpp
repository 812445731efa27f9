// Stand-in for LGPO.exe and gpupdate.exe in the Wine tests: records each call
// as one JSON line {"tool": ..., "args": [...]} with the arguments exactly as
// the command line delivers them, and fails on request.
//
//   VARNEL_STANDIN_LOG   file the line is appended to
//   VARNEL_STANDIN_LIST  when set, the line also holds "files": the files
//                        below the folder after /g, relative to it, with "\\"
//                        between names (read through the \\?\\ form, so deep
//                        trees are listed whole)
//   VARNEL_STANDIN_EXPORT when set, "/b <folder>" also writes an export below
//                        <folder>\{<process id>}\DomainSysvol\GPO: the four
//                        policy files, each holding this text, a blank and
//                        its own path below GPO
//   VARNEL_STANDIN_FAIL  when an argument contains this text, the tool writes
//                        "<tool> failing on request" to standard output,
//                        "details on standard error" to standard error and
//                        exits with status 7
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/base/win32.hpp"

namespace {

using varnel::win32::narrow;

std::wstring environment(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD n = GetEnvironmentVariableW(name, value, 32768);
  return n > 0 && n < 32768 ? std::wstring(value, n) : std::wstring();
}

void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Appends the files below folder (a \\?\ path) to out, named from prefix.
void listFiles(const std::wstring& folder, const std::wstring& prefix,
               std::vector<std::wstring>& out) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      listFiles(folder + L"\\" + name, prefix + name + L"\\", out);
    } else {
      out.push_back(prefix + name);
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

void writeTo(HANDLE handle, std::string_view text) {
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void writeExport(const std::string& folder, const std::string& text) {
  const std::string gpo =
      folder + "\\{" + std::to_string(GetCurrentProcessId()) + "}\\DomainSysvol\\GPO";
  for (const char* file : {"Machine\\registry.pol", "User\\registry.pol",
                           "Machine\\microsoft\\windows nt\\SecEdit\\GptTmpl.inf",
                           "Machine\\microsoft\\windows nt\\Audit\\audit.csv"}) {
    const std::string path = gpo + "\\" + file;
    (void)varnel::makeDirs(path.substr(0, path.rfind('\\')), 0700);
    (void)varnel::writeFileSynced(path, text + " " + file, 0600);
  }
}

}  // namespace

int main() {
  wchar_t module[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring_view tool(module, length);
  tool = tool.substr(tool.find_last_of(L"\\/") + 1);
  tool = tool.substr(0, tool.rfind(L'.'));

  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv + 1, argv + count);
  LocalFree(argv);

  std::string line = "{\"tool\":";
  appendJSONString(line, narrow(tool));
  line += ",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ',';
    appendJSONString(line, narrow(args[i]));
  }
  line += ']';
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (environment(L"VARNEL_STANDIN_LIST").empty() || args[i] != L"/g") continue;
    std::vector<std::wstring> files;
    listFiles(L"\\\\?\\" + args[i + 1], L"", files);
    line += ",\"files\":[";
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (f > 0) line += ',';
      appendJSONString(line, narrow(files[f]));
    }
    line += ']';
  }
  line += "}\n";
  const std::wstring log = environment(L"VARNEL_STANDIN_LOG");
  if (!log.empty()) {
    HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      writeTo(file, line);
      CloseHandle(file);
    }
  }

  const std::wstring exported = environment(L"VARNEL_STANDIN_EXPORT");
  if (!exported.empty() && args.size() > 2 && args[1] == L"/b") {
    writeExport(narrow(args[2]), narrow(exported));
  }

  const std::wstring failing = environment(L"VARNEL_STANDIN_FAIL");
  for (const std::wstring& arg : args) {
    if (failing.empty() || arg.find(failing) == std::wstring::npos) continue;
    std::string message = narrow(tool);
    message.append(" failing on request\n");
    writeTo(GetStdHandle(STD_OUTPUT_HANDLE), "\n");
    writeTo(GetStdHandle(STD_OUTPUT_HANDLE), message);
    writeTo(GetStdHandle(STD_ERROR_HANDLE), "details on standard error\n");
    return 7;
  }
  return 0;
}
