// GptTmpl.inf: "[Section]" lines and "key = value" lines below them; blank
// lines and lines starting with ";" are skipped. [Unicode] and [Version]
// describe the file itself and hold no settings.
#include "internal/settings/settings.hpp"
#include "internal/settings/text.hpp"

namespace varnel::settings {
namespace {

bool isMetadata(std::string_view section) {
  return asciiEqualFold(section, "Unicode") || asciiEqualFold(section, "Version");
}

}  // namespace

Result<std::vector<Setting>> parseGptTmpl(std::string_view bytes) {
  auto text = decodeText(bytes);
  if (!text) return fail(text.error());
  std::vector<Setting> settings;
  std::string section;
  bool in_section = false;
  Lines lines(*text);
  for (std::string_view raw; lines.next(raw);) {
    const std::string_view line = trimBlank(raw);
    if (line.empty() || line.starts_with(';')) continue;
    if (line.starts_with('[')) {
      if (!line.ends_with(']'))
        return fail(lineError(lines.number(), "section name without \"]\""));
      section = trimBlank(line.substr(1, line.size() - 2));
      in_section = true;
      continue;
    }
    if (!in_section) return fail(lineError(lines.number(), "setting before the first section"));
    if (isMetadata(section)) continue;
    // A line without "=" (a file or registry ACL, say) is a key without value.
    if (auto st = checkRoomFor(settings.size()); !st) return fail(st.error());
    const std::size_t eq = line.find('=');
    Setting s;
    s.key = section;
    s.value = trimBlank(line.substr(0, eq));
    s.type = "inf";
    s.data = Data{std::string(eq == std::string_view::npos ? "" : trimBlank(line.substr(eq + 1)))};
    settings.push_back(std::move(s));
  }
  return settings;
}

}  // namespace varnel::settings
