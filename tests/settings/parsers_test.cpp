// The three parsers on fixtures made by the writers: every registry type and
// special value name, both text encodings, and malformed inputs, each of which
// must end in an error.
#include <gtest/gtest.h>

#include "internal/model/model.hpp"
#include "internal/settings/settings.hpp"
#include "tests/settings/writers.hpp"

namespace varnel::settings {
namespace {

using testing::PolEntry;
using testing::polFile;

using List = std::vector<std::string>;

// Wraps the entry in a version 1 file and hands back its only setting, so callers pass just
// entries that parse. The checks are EXPECT because an ASSERT can only be used in a function
// returning void.
Setting parsedOne(const PolEntry& entry) {
  auto parsed = parseRegistryPol(polFile({entry}));
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->size(), 1u);
  return parsed->front();
}

// Each row takes the whole way: raw data goes into an entry, the parser turns it into a Setting,
// and writeValue prints that as JSON. A row therefore checks the decoding and the JSON form
// together.
TEST(RegistryPol, EachTypeInItsJsonForm) {
  struct Case {
    std::uint32_t type;
    std::string data;
    std::string type_name;
    std::string json;  // of the data
  };
  // Byte strings with a NUL inside are given an explicit length, as a plain literal would end at
  // the first NUL. The big-endian row reads 00 00 01 02 as 1 * 256 + 2 = 258. In the first
  // REG_MULTI_SZ row the empty string in the middle must survive, so the list may not end at the
  // first empty string, while a lone NUL gives an empty list.
  const Case cases[] = {
      {0, "", "REG_NONE", R"("")"},
      {1, testing::polString("C:\\Temp äß"), "REG_SZ", R"("C:\\Temp äß")"},
      {2, testing::polString("%SystemRoot%\\x"), "REG_EXPAND_SZ", R"("%SystemRoot%\\x")"},
      {3, std::string("\x00\xAB\x10", 3), "REG_BINARY", R"("00ab10")"},
      {4, testing::littleEndian32(4294967295u), "REG_DWORD", "4294967295"},
      {5, std::string("\x00\x00\x01\x02", 4), "REG_DWORD_BIG_ENDIAN", "258"},
      {6, testing::polString("\\Registry\\Machine\\x"), "REG_LINK", R"("\\Registry\\Machine\\x")"},
      {7, testing::polMulti({"a", "", "b"}), "REG_MULTI_SZ", R"(["a","","b"])"},
      {7, testing::polString(""), "REG_MULTI_SZ", "[]"},
      // Above 2^53: the exact decimal digits, as text.
      {11, testing::littleEndian64(18446744073709551615ull), "REG_QWORD",
       R"("18446744073709551615")"},
      // A number of the wrong size is shown as its bytes.
      {4, "\x01\x02", "REG_DWORD", R"("0102")"},
      // String data without its NUL, and an emoji in a surrogate pair.
      {1, testing::utf16("x\U0001F600"), "REG_SZ", "\"x\U0001F600\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_name + " " + c.json);
    const Setting s = parsedOne({"Software\\Policies\\Test", "Name", c.type, c.data});
    EXPECT_EQ(s.key, "Software\\Policies\\Test");
    EXPECT_EQ(s.value, "Name");
    EXPECT_EQ(s.type, c.type_name);
    // The data is compared as JSON text, which also shows whether a value came out as a number, a
    // string or a list.
    model::JsonWriter w;
    writeValue(w, s.data);
    EXPECT_EQ(w.text(), c.json);
  }
}

// The parser only reports these names and carries out none of them: each entry becomes one
// ordinary setting with its own type and data.
TEST(RegistryPol, SpecialValueNamesKeptAsTheyStand) {
  const std::vector<PolEntry> entries = {
      {"Software\\P", "**del.Proxy", 1, testing::polString(" ")},
      {"Software\\P", "**delvals.", 1, testing::polString(" ")},
      {"Software\\P", "**DeleteValues", 1, testing::polString("a;b")},
      {"Software\\P", "**DeleteKeys", 1, testing::polString("Sub1;Sub2")},
      {"Software\\P", "**SecureKey", 4, testing::littleEndian32(1)},
      {"Software\\P", "**soft.Home", 1, testing::polString("https://intranet")},
  };
  auto parsed = parseRegistryPol(polFile(entries));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // This must stop the test on a mismatch, because the loop below indexes the parsed list by the
  // position in entries.
  ASSERT_EQ(parsed->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((*parsed)[i].value, entries[i].value);
    EXPECT_EQ((*parsed)[i].type, entries[i].type == 4 ? "REG_DWORD" : "REG_SZ");
  }
  // The semicolon in this data is also the separator between an entry's fields, so the data has to
  // be taken by its declared size. The list is kept as one string and not split.
  EXPECT_EQ(std::get<std::string>((*parsed)[2].data.value), "a;b");
  EXPECT_EQ(std::get<std::int64_t>((*parsed)[4].data.value), 1);
}

// Cuts the file at each length from 0 to one byte short of the whole. Only a cut that falls
// between entries may still parse.
TEST(RegistryPol, EveryCutOfAValidFileFails) {
  const std::string file = polFile(
      {{"K", "V", 1, testing::polString("data")}, {"K", "W", 4, testing::littleEndian32(7)}});
  ASSERT_TRUE(parseRegistryPol(file).has_value());
  // The header takes 8 bytes, 4 of signature and 4 of version. The first entry takes 38, so the
  // second valid cut is at byte 46.
  const std::size_t first_entry_end =
      8 + testing::polEntry({"K", "V", 1, testing::polString("data")}).size();
  for (std::size_t n = 0; n < file.size(); ++n) {
    if (n == 8 || n == first_entry_end) continue;  // whole entries: a valid shorter file
    EXPECT_FALSE(parseRegistryPol(file.substr(0, n)).has_value()) << "cut at " << n;
  }
}

TEST(RegistryPol, MalformedInputs) {
  const std::string good = testing::polEntry({"K", "V", 1, testing::polString("x")});
  PolEntry huge_size{"K", "V", 3, ""};
  // The entry has no data, so its last 8 bytes are the 4-byte size, the separator and the closing
  // bracket, 2 bytes each. That puts the size field 8 bytes before the end.
  std::string lying = testing::polEntry(huge_size);
  // The declared size says 4 GiB - 1 where the file has nothing.
  lying.replace(lying.size() - 8, 4, testing::littleEndian32(0xFFFFFFFF));
  std::string many = "PReg" + testing::littleEndian32(1);
  // An entry with all fields empty still takes 24 bytes. 200001 of them come to about 4.8 million
  // bytes, well under the file size limit, so the entry limit is what fails.
  const std::string tiny = testing::polEntry({"", "", 0, ""});
  // The loop includes kMaxEntries itself and so adds one entry more than is allowed.
  for (std::size_t i = 0; i <= kMaxEntries; ++i) many += tiny;
  struct Case {
    std::string name;
    std::string bytes;
    // A part of the expected message, enough to tell that the input failed for the intended reason
    // and not for another.
    std::string message;
  };
  // Entries are counted from 1 in messages, so a stray byte after one whole entry is reported as
  // entry 2. Dropping the 2-byte bracket from the good entry leaves its key at byte 8, right
  // behind the header. The bytes 00 D8 are the unit 0xD800, the first half of a surrogate pair
  // with no second half.
  const Case cases[] = {
      {"wrong signature", "PRex" + testing::littleEndian32(1) + good, "no PReg signature"},
      {"empty", "", "no PReg signature"},
      {"version 2", polFile({}, 2), "unsupported registry.pol version 2"},
      {"no version", "PReg\x01", "cut short"},
      {"odd byte count in a string", polFile({{"K", "V", 1, "abc"}}), "entry 1: odd byte count 3"},
      {"unpaired surrogate", polFile({{"K", "V", 1, std::string("\x00\xD8", 2)}}),
       "unpaired surrogate"},
      {"unknown type", polFile({{"K", "V", 9, ""}}), "entry 1: unknown registry type 9"},
      {"size past the end", "PReg" + testing::littleEndian32(1) + lying, "run past the end"},
      {"no opening bracket", "PReg" + testing::littleEndian32(1) + good.substr(2),
       "expected \"[\" at byte 8"},
      {"second entry broken", polFile({{"K", "V", 1, ""}}) + "x", "entry 2:"},
      {"too large", "PReg" + testing::littleEndian32(1) + std::string(kMaxFileBytes, 'x'),
       "file larger than 16777216 bytes"},
      {"too many entries", many, "more than 200000 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseRegistryPol(c.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message().find(c.message), std::string::npos)
        << parsed.error().message();
  }
}

// Mixes what the parser has to skip or trim: a comment, an empty line, spaces around names and
// values, and a line in File Security that has no equals sign.
const char kTemplate[] =
    "[Unicode]\r\n"
    "Unicode=yes\r\n"
    "; a comment\r\n"
    "[System Access]\r\n"
    "MinimumPasswordAge = 1\r\n"
    "  PasswordComplexity=1  \r\n"
    "\r\n"
    "[Privilege Rights]\r\n"
    "SeBackupPrivilege = *S-1-5-32-544,*S-1-5-32-551\r\n"
    "[File Security]\r\n"
    "\"%SystemRoot%\\x\",2,\"D:PAR\"\r\n"
    "[Version]\r\n"
    "signature=\"$CHICAGO$\"\r\n"
    "Revision=1\r\n";

TEST(GptTmpl, BothEncodingsSectionsAndLines) {
  // The same text as UTF-16LE with its byte-order mark, as UTF-8 without one and as UTF-8 with
  // one. All three must give the same settings.
  const std::vector<std::string> encodings = {testing::infUtf16(kTemplate), kTemplate,
                                              std::string("\xEF\xBB\xBF") + kTemplate};
  for (const std::string& bytes : encodings) {
    auto parsed = parseGptTmpl(bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    std::vector<std::array<std::string, 3>> got;
    for (const Setting& s : *parsed) {
      EXPECT_EQ(s.type, "inf");
      got.push_back({s.key, s.value, std::get<std::string>(s.data.value)});
    }
    // The Unicode and Version sections describe the file itself and yield no settings. The line
    // without an equals sign becomes the value name as a whole, quotes included, with empty data.
    const std::vector<std::array<std::string, 3>> want = {
        {"System Access", "MinimumPasswordAge", "1"},
        {"System Access", "PasswordComplexity", "1"},
        {"Privilege Rights", "SeBackupPrivilege", "*S-1-5-32-544,*S-1-5-32-551"},
        {"File Security", "\"%SystemRoot%\\x\",2,\"D:PAR\"", ""},
    };
    EXPECT_EQ(got, want);
  }
}

TEST(TextFiles, MalformedInputs) {
  // Each ASCII character becomes two bytes, the second of them NUL. Without a mark the text is not
  // taken for UTF-16, and those NUL bytes give it away.
  const std::string utf16_no_bom = testing::utf16("[System Access]\r\nA = 1\r\n");
  struct Case {
    std::string name;
    // A pointer to the parser lets one table cover both text formats.
    Result<std::vector<Setting>> (*parse)(std::string_view);
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"UTF-16 without a byte-order mark", parseGptTmpl, utf16_no_bom, "NUL bytes"},
      {"odd byte count", parseGptTmpl, testing::infUtf16("[A]\r\nb=1") + "x", "odd byte count"},
      {"invalid UTF-8", parseGptTmpl, "[A]\r\nb=\xFF\r\n", "invalid UTF-8 at byte 7"},
      {"setting before a section", parseGptTmpl, "a=1\r\n", "line 1: setting before"},
      {"unclosed section", parseGptTmpl, "[A]\r\n[B\r\n", "line 2: section name"},
      {"too large", parseGptTmpl, std::string(kMaxFileBytes + 1, ';'), "file larger"},
      {"csv without header", parseAuditCsv, "", "no header line"},
      {"csv wrong header", parseAuditCsv, "a,b,c,d,e,f,g\r\n", "line 1: column 1"},
      {"csv short row", parseAuditCsv, testing::auditCsv({{"a", "b", "c"}}), "line 2: 3 fields"},
      {"csv unclosed quote", parseAuditCsv, testing::auditCsv({{"\"a", "", "", "", "", "", ""}}),
       "line 2: quoted field"},
      {"csv UTF-16 without a byte-order mark", parseAuditCsv, testing::utf16(testing::auditCsv({})),
       "NUL bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = c.parse(c.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message().find(c.message), std::string::npos)
        << parsed.error().message();
  }
}

TEST(AuditCsv, RowsWithQuotedFields) {
  // auditCsv does not quote anything, so a field that needs quotes brings its own, with inner
  // quotes doubled.
  const std::string csv = testing::auditCsv({
      {"", "System", "Audit Logon", "{0cce9215-69ae-11d9-bed3-505054503030}", "Success and Failure",
       "", "3"},
      {"", "System", "\"Audit \"\"Special\"\", Logon\"", "{0cce921b-69ae-11d9-bed3-505054503030}",
       "Success", "", "1"},
      {"", "", "Option:CrashOnAuditFail", "", "Enabled", "", "1"},
  });
  for (const std::string& bytes : {csv, testing::infUtf16(csv)}) {
    auto parsed = parseAuditCsv(bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)[0].key, "Audit Logon");
    // The key comes from the Subcategory column, the value from the GUID column and the data from
    // the last column, as text. The words in the Inclusion Setting column are not used for the
    // data.
    EXPECT_EQ((*parsed)[0].value, "{0cce9215-69ae-11d9-bed3-505054503030}");
    EXPECT_EQ((*parsed)[0].type, "audit");
    EXPECT_EQ(std::get<std::string>((*parsed)[0].data.value), "3");
    // The outer quotes are gone, each doubled quote is one, and the comma inside did not split the
    // field.
    EXPECT_EQ((*parsed)[1].key, "Audit \"Special\", Logon");
    EXPECT_EQ((*parsed)[2].key, "Option:CrashOnAuditFail");
  }
}

}  // namespace
}  // namespace varnel::settings
