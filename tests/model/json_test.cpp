#include <gtest/gtest.h>

#include "internal/model/model.hpp"

namespace varnel::model {
namespace {

Time at(const char* text) { return parseRFC3339(text).value(); }

// Two fields whose keys differ only in letter case.
struct TwoNames {
  std::string lower, upper;
};
template <class V>
void describe(V& v, TwoNames& r) {
  v("name", r.lower);
  v("Name", r.upper);
}

PolicyVersion sampleVersion() {
  return PolicyVersion{.Version = "v20240501-100000-3fa91c07d2",
                       .CreatedAt = at("2024-05-01T10:00:00.5Z"),
                       .Note = "",
                       .ArtifactPath = "artifacts/baseline/v20240501-100000-3fa91c07d2.zip",
                       .ArtifactHash = "aa",
                       .SemanticHash = "bb",
                       .Size = 1234,
                       .FileCount = 3,
                       .PolicyFiles = 1};
}

Rollout sampleRollout() {
  return Rollout{.Percent = 10,
                 .MaxFailures = 5,
                 .StablePolicies = std::vector<ProfilePolicy>{{"baseline", "v1"}},
                 .StableGeneration = "ab",
                 .StableUpdatedAt = at("2024-05-01T09:00:00Z"),
                 .CandidateSince = at("2024-05-01T10:00:00Z"),
                 .StartedAt = at("2024-05-01T09:30:00Z"),
                 .UpdatedAt = at("2024-05-01T09:45:00Z")};
}

TEST(JsonWrite, RecordEncodings) {
  PolicyVersion noted = sampleVersion();
  noted.Note = "x";
  PolicyVersion angled = sampleVersion();
  angled.Note = "<b> & \xe2\x80\xa8\xe2\x80\xa9 \xff \"q\"\n";
  ClientReport failed{.ClientID = "pc1",
                      .Profile = "lab",
                      .Success = false,
                      .ReportedAt = at("2024-05-01T10:00:00Z")};
  const std::pair<std::string, std::string> cases[] = {
      {toJSON(sampleVersion()),
       R"({"version":"v20240501-100000-3fa91c07d2","created_at":"2024-05-01T10:00:00.5Z",)"
       R"("artifact_path":"artifacts/baseline/v20240501-100000-3fa91c07d2.zip",)"
       R"("artifact_sha256":"aa","semantic_sha256":"bb","size":1234,"file_count":3,)"
       R"("policy_file_count":1})"},
      {toJSON(noted).substr(0, 89),
       R"({"version":"v20240501-100000-3fa91c07d2","created_at":"2024-05-01T10:00:00.5Z","note":"x")"},
      {toJSON(angled.Note), R"("\u003cb\u003e \u0026 \u2028\u2029 \ufffd \"q\"\n")"},
      {toJSON(Policy{"p", std::nullopt}), R"({"name":"p","versions":null})"},
      {toJSON(Policy{"p", std::vector<PolicyVersion>{}}), R"({"name":"p","versions":[]})"},
      {toJSON(failed),
       R"({"client_id":"pc1","profile":"lab","success":false,)"
       R"("reported_at":"2024-05-01T10:00:00Z","applied_at":"0001-01-01T00:00:00Z"})"},
      {toJSON(ClientReport{.ClientID = "pc1", .OperatingSystem = "windows", .Compliance = "drift"}),
       R"({"client_id":"pc1","profile":"","success":false,"reported_at":"0001-01-01T00:00:00Z",)"
       R"("applied_at":"0001-01-01T00:00:00Z","operating_system":"windows","compliance":"drift"})"},
      {toJSON(Profile{"lab", std::vector<ProfilePolicy>{{"baseline", "latest"}},
                      at("2024-05-01T10:00:00Z")}),
       R"({"name":"lab","policies":[{"policy":"baseline","version":"latest"}],)"
       R"("updated_at":"2024-05-01T10:00:00Z"})"},
      {toJSON(Profile{"lab", std::vector<ProfilePolicy>{}, at("2024-05-01T10:00:00Z"),
                      sampleRollout()}),
       R"({"name":"lab","policies":[],"updated_at":"2024-05-01T10:00:00Z","rollout":{)"
       R"("percent":10,"max_failures":5,"stable_policies":[{"policy":"baseline","version":"v1"}],)"
       R"("stable_generation":"ab","stable_updated_at":"2024-05-01T09:00:00Z",)"
       R"("candidate_since":"2024-05-01T10:00:00Z","halted":false,)"
       R"("started_at":"2024-05-01T09:30:00Z","updated_at":"2024-05-01T09:45:00Z"}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(JsonWrite, MapsInByteOrderAndIndentedCatalog) {
  Catalog c;
  c.Policies["alpha"] = Policy{"alpha", std::nullopt};
  c.Policies["Zeta"] = Policy{"Zeta", std::vector<PolicyVersion>{}};
  EXPECT_EQ(toJSON(c),
            R"({"policies":{"Zeta":{"name":"Zeta","versions":[]},"alpha":{"name":"alpha",)"
            R"("versions":null}},"profiles":{},"clients":{}})");
  EXPECT_EQ(indentJSON(toJSON(c)),
            "{\n  \"policies\": {\n    \"Zeta\": {\n      \"name\": \"Zeta\",\n"
            "      \"versions\": []\n    },\n    \"alpha\": {\n      \"name\": \"alpha\",\n"
            "      \"versions\": null\n    }\n  },\n  \"profiles\": {},\n  \"clients\": {}\n}");
  // Strings holding structural characters are copied as they stand.
  EXPECT_EQ(indentJSON(R"({"a":"x, {y}: \"z\""})"), "{\n  \"a\": \"x, {y}: \\\"z\\\"\"\n}");
}

TEST(JsonIndent, TextFromElsewhereOnlyWhenItIsOneValue) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  struct Case {
    std::string text;
    std::optional<std::string> indented;
  };
  const Case cases[] = {
      {"\n {\"b\": [1.50, 2e-3]}\r\n", "{\n  \"b\": [\n    1.50,\n    2e-3\n  ]\n}\r\n"},
      {"\"\\u003c\\ud83d\\ude00\"", "\"\\u003c\\ud83d\\ude00\""},
      {"\"\xff bytes as they came\"", "\"\xff bytes as they came\""},
      {"12 ", "12 "},
      {"", std::nullopt},
      {" \t", std::nullopt},
      {"01", std::nullopt},
      {"[1] [2]", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"\"tab\tinside\"", std::nullopt},
      {"[1", std::nullopt},
      {too_deep, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(indentJSONValue(c.text), c.indented);
  }
  // Deeper nesting than a parser's usual default still indents.
  EXPECT_TRUE(indentJSONValue(deep).has_value());
}

// The one-pass indented writer gives exactly the re-indented compact text,
// for every shape a catalog holds.
TEST(JsonWrite, IndentedInOnePass) {
  PolicyVersion tricky = sampleVersion();
  tricky.Note = "a, {b}: [c] \"d\" <e>\n";
  Catalog c;
  c.Policies["empty"] = Policy{"empty", std::vector<PolicyVersion>{}};
  c.Policies["null"] = Policy{"null", std::nullopt};
  c.Policies["two"] = Policy{"two", std::vector<PolicyVersion>{sampleVersion(), tricky}};
  c.Profiles["lab"] = Profile{"lab", std::vector<ProfilePolicy>{{"two", "latest"}, {"null", "v"}},
                              at("2024-05-01T10:00:00Z")};
  c.Profiles["none"] = Profile{"none", std::nullopt, Time{}};
  c.Clients["pc1"] = ClientReport{.ClientID = "pc1", .Message = "ok"};
  for (const Catalog& value : {Catalog{}, c}) {
    EXPECT_EQ(toIndentedJSON(value), indentJSON(toJSON(value)));
  }
  EXPECT_EQ(
      toIndentedJSON(std::vector<std::vector<ProfilePolicy>>{{}, {{"p", "v"}}}),
      "[\n  [],\n  [\n    {\n      \"policy\": \"p\",\n      \"version\": \"v\"\n    }\n  ]\n]");
}

TEST(JsonRead, Lenient) {
  ClientReport r;
  ASSERT_TRUE(decode(R"({"CLIENT_ID":"pc1","Success":true,"extra":{"deep":1}})", r));
  EXPECT_EQ(r.ClientID, "pc1");
  EXPECT_TRUE(r.Success);

  // A key maps to the field of exactly its name before a case-blind match.
  TwoNames t;
  ASSERT_TRUE(decode(R"({"Name":"upper","NAME":"folded"})", t));
  EXPECT_EQ(t.upper, "upper");
  EXPECT_EQ(t.lower, "folded");

  // Null leaves scalars unchanged and empties lists.
  Policy p{"keep", std::vector<PolicyVersion>{sampleVersion()}};
  ASSERT_TRUE(decode(R"({"name":null,"versions":null})", p));
  EXPECT_EQ(p.Name, "keep");
  EXPECT_FALSE(p.Versions);

  // An offset keeps the instant.
  Profile prof;
  ASSERT_TRUE(decode(R"({"updated_at":"2024-05-01T12:00:00.25+02:00"})", prof));
  EXPECT_EQ(formatRFC3339(prof.UpdatedAt), "2024-05-01T10:00:00.25Z");

  // Invalid UTF-8 inside a string reads as U+FFFD, in map keys too, so that a
  // catalog reads the same before and after it was written once.
  ProfilePolicy e;
  ASSERT_TRUE(decode("{\"policy\":\"a\xff\"}", e));
  EXPECT_EQ(e.Policy, "a\xef\xbf\xbd");
  Catalog c;
  ASSERT_TRUE(decode("{\"clients\":{\"pc\xff\":{\"client_id\":\"pc\xff\"}}}", c));
  ASSERT_EQ(c.Clients.size(), 1u);
  EXPECT_EQ(c.Clients.begin()->first, "pc\xef\xbf\xbd");
  EXPECT_EQ(c.Clients.begin()->second.ClientID, "pc\xef\xbf\xbd");
}

TEST(JsonRead, Refusals) {
  struct Case {
    std::string text;
    bool strict;
    std::string want;  // expected message prefix
  };
  const Case cases[] = {
      {"", false, "EOF"},
      {"  \n", false, "EOF"},
      {R"({"client_id":)", false, "unexpected EOF"},
      {R"({"client_id":"a"} {})", false, "request body must contain one JSON value"},
      {R"({"client_id":"a"}x)", false, "request body must contain one JSON value"},
      {R"({"client_id":"a","bogus":1})", true, "json: unknown field \"bogus\""},
      {R"({"success":"yes"})", false, "json: cannot unmarshal string into field success"},
      {R"({"reported_at":"yesterday"})", false, "parsing time"},
      {R"({"reported_at":5})", false, "json: cannot unmarshal number into field reported_at"},
      {R"([1])", false, "json: cannot unmarshal array"},
      {R"({"client_id":"a",})", false, "invalid JSON"},
  };
  for (const Case& c : cases) {
    ClientReport r;
    const auto st = decode(c.text, r, c.strict);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message().substr(0, c.want.size()), c.want) << c.text;
  }
  // Strict mode refuses unknown keys at any depth.
  Catalog cat;
  const auto deep =
      decode(R"({"policies":{"p":{"name":"p","versions":[{"bogus":1}]}}})", cat, true);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "json: unknown field \"bogus\"");
  EXPECT_TRUE(decode(R"({"policies":{"p":{"name":"p","versions":[{"bogus":1}]}}})", cat, false));
  // Fractional and oversized numbers are not integers.
  ResolvedPolicy rp;
  EXPECT_FALSE(decode(R"({"size":1.5})", rp));
  EXPECT_FALSE(decode(R"({"size":18446744073709551615})", rp));
  ASSERT_TRUE(decode(R"({"size":-5})", rp));
  EXPECT_EQ(rp.Size, -5);
}

TEST(JsonRead, FirstValueAndItsEnd) {
  ClientReport r;
  const std::string text = R"(  {"client_id":"a"}   {"client_id":"b"})";
  const auto used = decodeFirst(text, r);
  ASSERT_TRUE(used);
  EXPECT_EQ(r.ClientID, "a");
  EXPECT_EQ(trimSpace(text.substr(*used)), R"({"client_id":"b"})");
}

TEST(JsonRoundTrip, CatalogSurvives) {
  Catalog c;
  c.Policies["baseline"] = Policy{"baseline", std::vector<PolicyVersion>{sampleVersion()}};
  c.Profiles["lab"] = Profile{"lab", std::vector<ProfilePolicy>{{"baseline", "latest"}},
                              at("2024-05-01T10:00:00.000000001Z")};
  Rollout halted = sampleRollout();
  halted.Halted = true;
  halted.HaltedReason = "5 failed reports of generation 0123456789";
  c.Profiles["canary"] = Profile{"canary", std::vector<ProfilePolicy>{{"baseline", "latest"}},
                                 at("2024-05-01T10:00:00Z"), halted};
  c.Clients["pc1"] =
      ClientReport{.ClientID = "pc1", .Success = true, .AppliedAt = at("2024-05-01T10:00:01Z")};
  const std::string text = indentJSON(toJSON(c));
  Catalog back;
  ASSERT_TRUE(decode(text, back, true));
  EXPECT_EQ(indentJSON(toJSON(back)), text);
  EXPECT_FALSE(back.Profiles["lab"].Rollout);
  ASSERT_TRUE(back.Profiles["canary"].Rollout);
  EXPECT_EQ(back.Profiles["canary"].Rollout->HaltedReason, halted.HaltedReason);
}

}  // namespace
}  // namespace varnel::model
