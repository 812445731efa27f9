// A version's settings and the difference of two versions, through the real
// server: the answers' shape, the refusals, and that a parsed version is
// answered from the cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "tests/settings/writers.hpp"
#include "tests/support/blackbox.hpp"

namespace varnel::testing {
namespace {

namespace json = boost::json;
namespace st = settings::testing;

// Uploads small policy backups to a running server and checks what it reads out of them. backupZip
// builds an archive from registry entries and security template lines, uploadVersion stores it as
// a version of the policy "desk", and versionOf takes the identifier that the request paths need.
// One test compares the settings of two versions and their difference, the other goes through
// requests that must be refused.
const std::string kRoot = "{6AC1786C-016F-11D2-945F-00C04FB984F9}";

// A backup whose Machine registry.pol holds entries and whose security
// template holds inf_lines.
std::string backupZip(const TempDir& dir, std::string_view name,
                      const std::vector<st::PolEntry>& entries, std::string_view inf_lines) {
  const std::string path = dir.file(name);
  // The User file is deliberately no registry file, so each version has one error to report while
  // its other files are still read.
  writeZip(path, {{kRoot + "/Backup.xml", "<GroupPolicyBackupScheme/>"},
                  {kRoot + "/DomainSysvol/GPO/Machine/registry.pol", st::polFile(entries)},
                  {kRoot + "/DomainSysvol/GPO/Machine/microsoft/windows nt/SecEdit/GptTmpl.inf",
                   st::infUtf16("[Unicode]\r\nUnicode=yes\r\n" + std::string(inf_lines))},
                  {kRoot + "/DomainSysvol/GPO/User/registry.pol", "not a registry file"}});
  // Returns the bytes of the archive, not its path, because the upload call puts them into a form.
  return readFileText(path);
}

json::value uploadVersion(const Server& server, const std::string& zip) {
  Response r = server.admin(uploadCall("desk", {{"bundle", zip, "b.zip"}}));
  // A failure here does not stop the test, but at("version") below throws when the answer has no
  // such member.
  EXPECT_EQ(r.status, 201) << r.body;
  return json::parse(r.body).at("version");
}

std::string versionOf(const json::value& v) { return json::value_to<std::string>(v.at("version")); }

TEST(Settings, VersionSettingsAndDifference) {
  Server server;
  TempDir dir;
  // The third field is the registry type: 1 is REG_SZ and 4 is REG_DWORD, whose data is four bytes
  // with the lowest first.
  const st::PolEntry proxy{"Software\\Policies\\Net", "Proxy", 1, st::polString("p:80")};
  const st::PolEntry level{"Software\\Policies\\Net", "Level", 4, st::littleEndian32(1)};
  const st::PolEntry level2{"Software\\Policies\\Net", "Level", 4, st::littleEndian32(2)};
  // The "**del." prefix marks a deletion in registry.pol; the server must report it as an entry
  // under its full name.
  const st::PolEntry del{"Software\\Policies\\Net", "**del.Old", 1, st::polString(" ")};
  // The two versions are chosen so that each list of the difference gets one entry: Proxy is only
  // in the first, "**del.Old" only in the second, and Level goes from 1 to 2. LockoutBadCount is
  // equal in both and must not appear.
  const json::value v1 = uploadVersion(
      server,
      backupZip(dir, "1.zip", {proxy, level}, "[System Access]\r\nLockoutBadCount = 5\r\n"));
  const json::value v2 = uploadVersion(
      server, backupZip(dir, "2.zip", {level2, del}, "[System Access]\r\nLockoutBadCount = 5\r\n"));
  const std::string first = versionOf(v1), second = versionOf(v2);
  const std::string base = "/api/v1/admin/policies/desk";

  Response r = server.admin({"GET", base + "/versions/" + first + "/settings"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The start that both registry settings share in the expected text.
  const std::string setting = R"({"backup":")" + kRoot +
                              R"(","scope":"Machine","source":"registry.pol",)"
                              R"("key":"Software\\Policies\\Net",)";
  // The whole body is compared, so the order counts too: the template setting comes first, and
  // Level stands before Proxy although the archive has them the other way round. The unreadable
  // file is listed under errors and does not turn the answer into a failure.
  EXPECT_EQ(r.body,
            R"({"policy":"desk","version":")" + first + R"(","settings":[{"backup":")" + kRoot +
                R"(","scope":"Machine","source":"GptTmpl.inf","key":"System Access",)"
                R"("value":"LockoutBadCount","type":"inf","data":"5"},)" +
                setting + R"("value":"Level","type":"REG_DWORD","data":1},)" + setting +
                R"("value":"Proxy","type":"REG_SZ","data":"p:80"}],"errors":[{"path":")" + kRoot +
                R"(/DomainSysvol/GPO/User/registry.pol",)"
                R"("error":"not a registry.pol file: no PReg signature"}]})"
                "\n");

  r = server.admin({"GET", base + "/diff?from=" + first + "&to=" + second});
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value diff = json::parse(r.body);
  EXPECT_EQ(diff.at("from"), json::value(first));
  EXPECT_EQ(diff.at("to"), json::value(second));
  ASSERT_EQ(diff.at("added").as_array().size(), 1u);
  EXPECT_EQ(diff.at("added").at(0).at("value"), "**del.Old");
  ASSERT_EQ(diff.at("removed").as_array().size(), 1u);
  EXPECT_EQ(diff.at("removed").at(0).at("value"), "Proxy");
  ASSERT_EQ(diff.at("changed").as_array().size(), 1u);
  // A changed setting carries both values with their type; the entry pairs the two Level records
  // by name.
  EXPECT_EQ(json::serialize(diff.at("changed").at(0).at("old")),
            R"({"type":"REG_DWORD","data":1})");
  EXPECT_EQ(json::serialize(diff.at("changed").at(0).at("new")),
            R"({"type":"REG_DWORD","data":2})");
  // The unreadable User file of each version, named with its version.
  ASSERT_EQ(diff.at("errors").as_array().size(), 2u);
  // Errors of the from version come first, so index 1 belongs to the second version.
  EXPECT_EQ(diff.at("errors").at(1).at("version"), json::value(second));

  // A version compared with itself is a valid request with three empty lists, not a refusal.
  r = server.admin({"GET", base + "/diff?from=" + first + "&to=" + first});
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* list : {"added", "removed", "changed"}) {
    EXPECT_TRUE(json::parse(r.body).at(list).as_array().empty()) << list;
  }

  // Parsed once: with the stored archive gone the answer still comes.
  ASSERT_EQ(
      ::unlink(
          (server.dataDir() + "/" + json::value_to<std::string>(v1.at("artifact_path"))).c_str()),
      0);
  // Version 1 was parsed for the first request, so this answer cannot depend on the file that was
  // just removed.
  r = server.admin({"GET", base + "/versions/" + first + "/settings"});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST(Settings, Refusals) {
  Server server;
  TempDir dir;
  // One valid version, so that each path below is wrong in a single part and the status can be put
  // down to it.
  const std::string version =
      versionOf(uploadVersion(server, backupZip(dir, "1.zip", {}, "[System Access]\r\n")));
  const std::string base = "/api/v1/admin/policies/";
  struct Case {
    std::string path;
    long status;
    std::string message;  // "" for the store's own
  };
  // An unknown policy or version gives 404 on either side of a difference, a policy name with a
  // space gives 400, and so does a difference with one end missing.
  const Case cases[] = {
      {base + "nope/versions/" + version + "/settings", 404, ""},
      {base + "desk/versions/nope/settings", 404, ""},
      {base + "bad%20name/versions/" + version + "/settings", 400, ""},
      {base + "desk/diff?from=" + version, 400, "from and to are required"},
      {base + "desk/diff?to=" + version, 400, "from and to are required"},
      {base + "desk/diff?from=" + version + "&to=nope", 404, ""},
      {base + "desk/diff?from=nope&to=" + version, 404, ""},
      {base + "nope/diff?from=" + version + "&to=" + version, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = server.admin({"GET", c.path});
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty message skips the body check, so for those cases only the status is fixed.
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, errorBody(c.message));
    }
  }
  // Without the admin token.
  EXPECT_EQ(server.get(base + "desk/versions/" + version + "/settings").status, 401);
}

}  // namespace
}  // namespace varnel::testing
