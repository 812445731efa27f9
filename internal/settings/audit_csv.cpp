// audit.csv: a header line naming the seven columns, then one row per audit
// subcategory or option; fields are separated by commas and may be quoted
// with double quotes ("" inside stands for one).
#include <array>

#include "internal/settings/settings.hpp"
#include "internal/settings/text.hpp"

namespace varnel::settings {
namespace {

constexpr std::array<std::string_view, 7> kColumns = {
    "Machine Name",      "Policy Target",     "Subcategory",  "Subcategory GUID",
    "Inclusion Setting", "Exclusion Setting", "Setting Value"};
constexpr std::size_t kSubcategory = 2, kGuid = 3, kValue = 6;

Result<std::vector<std::string>> splitFields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      if (fields.size() == kColumns.size()) return fail(Error("more than 7 fields"));
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (quoted) return fail(Error("quoted field without its closing quote"));
  if (fields.size() != kColumns.size()) {
    return fail(errorf("{} fields where 7 are expected", fields.size()));
  }
  return fields;
}

Status checkHeader(const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (!asciiEqualFold(trimBlank(fields[i]), kColumns[i])) {
      return fail(
          errorf("column {} is {}, expected {}", i + 1, quote(fields[i]), quote(kColumns[i])));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<Setting>> parseAuditCsv(std::string_view bytes) {
  auto text = decodeText(bytes);
  if (!text) return fail(text.error());
  std::vector<Setting> settings;
  bool header = false;
  Lines lines(*text);
  for (std::string_view line; lines.next(line);) {
    if (trimBlank(line).empty()) continue;
    auto fields = splitFields(line);
    if (!fields) return fail(lineError(lines.number(), fields.error().message()));
    if (!header) {
      if (auto st = checkHeader(*fields); !st)
        return fail(lineError(lines.number(), st.error().message()));
      header = true;
      continue;
    }
    if (auto st = checkRoomFor(settings.size()); !st) return fail(st.error());
    Setting s;
    s.key = trimBlank((*fields)[kSubcategory]);
    s.value = trimBlank((*fields)[kGuid]);
    s.type = "audit";
    s.data = Data{std::string(trimBlank((*fields)[kValue]))};
    settings.push_back(std::move(s));
  }
  if (!header) return fail(Error("no header line"));
  return settings;
}

}  // namespace varnel::settings
