// Entry names that Windows would not store as written (device names, names
// it trims, characters it refuses, two names of one file), with the refusal
// both the agent's extraction and the server's upload give. Each case is a
// list of file entries (name, content) to add to a valid backup.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace varnel::testing {

struct HostileNames {
  std::string label;
  std::vector<std::pair<std::string, std::string>> files;
  std::string error;
};

inline const std::vector<HostileNames>& hostileWindowsNames() {
  static const std::vector<HostileNames> cases = {
      {"device", {{"X/CON", "c"}}, "ZIP entry \"X/CON\": reserved device name"},
      {"device with an extension",
       {{"X/nul.txt", "n"}},
       "ZIP entry \"X/nul.txt\": reserved device name"},
      {"device folder, other case",
       {{"X/Aux/a.txt", "a"}},
       "ZIP entry \"X/Aux/a.txt\": reserved device name"},
      {"numbered device", {{"lpt9.log", "l"}}, "ZIP entry \"lpt9.log\": reserved device name"},
      {"device with a superscript digit",
       {{"COM\xC2\xB9", "c"}},
       "ZIP entry \"COM\xC2\xB9\": reserved device name"},
      {"console buffer", {{"X\\conout$", "c"}}, "ZIP entry \"X\\\\conout$\": reserved device name"},
      {"device before blanks and an extension",
       {{"PRN .xml", "p"}},
       "ZIP entry \"PRN .xml\": reserved device name"},
      {"trailing blank",
       {{"X/Backup.xml ", "b"}},
       "ZIP entry \"X/Backup.xml \": ends in a dot or blank"},
      {"trailing dot", {{"Report.xml.", "r"}}, "ZIP entry \"Report.xml.\": ends in a dot or blank"},
      {"payload folder with a dot",
       {{"X/DomainSysvol./GPO/a.txt", "p"}},
       "ZIP entry \"X/DomainSysvol./GPO/a.txt\": ends in a dot or blank"},
      {"wildcard", {{"X/what?.txt", "w"}}, "ZIP entry \"X/what?.txt\": invalid character"},
      {"angle bracket", {{"a<b", "a"}}, "ZIP entry \"a<b\": invalid character"},
      {"pipe", {{"a|b", "a"}}, "ZIP entry \"a|b\": invalid character"},
      {"control character", {{"X/a\x01", "a"}}, "ZIP entry \"X/a\\x01\": invalid character"},
      {"same path but for case",
       {{"X/Report.xml", "1"}, {"x/report.XML", "2"}},
       "ZIP entry \"x/report.XML\": same as \"X/Report.xml\" ignoring letter case"},
  };
  return cases;
}

// Names that look close to the cases above and that Windows stores as
// written, so both sides accept them.
inline const std::vector<std::pair<std::string, std::string>>& harmlessWindowsNames() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"X/CONSOLE.txt", "1"}, {"X/com10", "2"},     {"X/nullable.txt", "3"},
      {"X/Machine/a", "4"},   {"X/machine/b", "5"}, {"X/.hidden", "6"},
      {"X/dup.txt", "7"},     {"X/dup.txt", "8"},   {"X/a.b.c", "9"},
  };
  return files;
}

}  // namespace varnel::testing
