// The settings of a stored archive: the policy files of each backup found by
// their place below DomainSysvol/GPO, letter case ignored.
#include <algorithm>
#include <array>

#include "internal/bundle/bundle.hpp"
#include "internal/settings/settings.hpp"
#include "internal/settings/text.hpp"

namespace varnel::settings {
namespace {

struct PolicyFile {
  std::string_view suffix;  // after the backup folder, in lower case
  std::string_view scope;
  std::string_view source;
  Result<std::vector<Setting>> (*parse)(std::string_view);
};

constexpr std::array<PolicyFile, 4> kPolicyFiles = {{
    {"/domainsysvol/gpo/machine/registry.pol", kMachine, kRegistryPol, parseRegistryPol},
    {"/domainsysvol/gpo/user/registry.pol", kUser, kRegistryPol, parseRegistryPol},
    {"/domainsysvol/gpo/machine/microsoft/windows nt/secedit/gpttmpl.inf", kMachine, kGptTmpl,
     parseGptTmpl},
    {"/domainsysvol/gpo/machine/microsoft/windows nt/audit/audit.csv", kMachine, kAuditCsv,
     parseAuditCsv},
}};

// Whether "/" + name ends with suffix (which starts with "/").
bool endsWithFolded(std::string_view name, std::string_view suffix) {
  const std::string_view rest = suffix.substr(1);
  if (name.size() < rest.size()) return false;
  const std::size_t start = name.size() - rest.size();
  return (start == 0 || name[start - 1] == '/') && asciiEqualFold(name.substr(start), rest);
}

// The policy file that name is, or nullptr.
const PolicyFile* policyFile(std::string_view name) {
  for (const PolicyFile& f : kPolicyFiles) {
    if (endsWithFolded(name, f.suffix)) return &f;
  }
  return nullptr;
}

// The name of the folder that holds DomainSysvol (and Backup.xml beside it);
// "" for a backup at the archive's root.
std::string backupName(std::string_view name, const PolicyFile& f) {
  std::string_view folder = name.substr(0, name.size() + 1 - f.suffix.size());
  if (folder.ends_with('/')) folder.remove_suffix(1);
  const std::size_t slash = folder.rfind('/');
  return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

}  // namespace

void sortSettings(std::vector<Setting>& list) {
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Setting& s = list[i];
    order.emplace_back(foldedKey({s.backup, s.scope, s.source, s.key, s.value}), i);
  }
  std::sort(order.begin(), order.end());
  std::vector<Setting> sorted;
  sorted.reserve(list.size());
  for (const auto& [key, i] : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

Result<VersionSettings> ReadVersion(const std::string& zip_path) {
  VersionSettings out;
  // One file's content at a time is held while it is parsed.
  auto collect = [&out](bundle::ArchiveFile file) {
    const PolicyFile& kind = *policyFile(file.name);
    auto parsed = file.content ? kind.parse(*file.content) : fail(file.content.error());
    if (!parsed) {
      out.errors.push_back({.path = file.name, .error = parsed.error().message()});
      return;
    }
    const std::string backup = backupName(file.name, kind);
    for (Setting& s : *parsed) {
      s.backup = backup;
      s.scope = kind.scope;
      s.source = kind.source;
      out.settings.push_back(std::move(s));
    }
  };
  const Status read = bundle::ReadFiles(
      zip_path, [](std::string_view name) { return policyFile(name) != nullptr; }, kMaxFileBytes,
      collect);
  if (!read) return fail(read.error());
  sortSettings(out.settings);
  return out;
}

}  // namespace varnel::settings
