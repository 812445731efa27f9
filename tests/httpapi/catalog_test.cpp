// The endpoints that change the catalog and the agents' endpoints, over real
// connections: uploads, profiles, deletions, the signed manifest, artifact
// downloads and client reports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "internal/base/base.hpp"
#include "tests/support/blackbox.hpp"
#include "tests/support/hostile_names.hpp"

namespace varnel::testing {
namespace {

namespace json = boost::json;

// Up to 64 characters, the first a letter or digit. The same text is returned for bad policy,
// version and profile names.
const std::string kNamePattern = "name must match ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$";

// Throws when the key is absent or its value is no string, which fails the test that asked.
std::string str(const json::value& v, std::string_view key) {
  return json::value_to<std::string>(v.at(key));
}

json::value parse(const Response& r) { return json::parse(r.body); }

// Random bytes hardly compress, so an archive built from them stays about as large as n. The size
// tests rely on this.
std::string randomPayload(std::size_t n) { return *randomBytes(n); }

// Uploads zip (with extra form parts) as a new version of policy.
Response upload(const Server& server, std::string_view policy, const std::string& zip,
                std::vector<FormPart> extra = {}) {
  // The bundle is appended last, so parts given in extra reach the server before it.
  extra.push_back({"bundle", zip, "backup.zip"});
  return server.admin(uploadCall(policy, extra));
}

// The version record of a successful upload.
json::value uploaded(const Server& server, std::string_view policy, const std::string& zip) {
  // For uploads that must make a new version: content the policy already holds would come back as
  // 200 and be reported here.
  Response r = upload(server, policy, zip);
  EXPECT_EQ(r.status, 201) << r.body;
  return parse(r).at("version");
}

// The name goes into the path as it is, so a caller that wants a space has to write "bad%20name".
Response putProfile(const Server& server, std::string_view name, std::string_view body) {
  return server.admin(
      Call{"PUT", "/api/v1/admin/profiles/" + std::string(name), {}, std::string(body)});
}

// A profile body with a single policy that follows its newest version instead of naming a fixed
// one.
std::string latestProfile(std::string_view policy) {
  return "{\"policies\":[{\"policy\":\"" + std::string(policy) + "\",\"version\":\"latest\"}]}";
}

// Fetches with the agents' token. Passing X-Varnel-Client or If-None-Match in headers selects the
// rollout side or makes the request conditional.
Response manifest(const Server& server, std::string_view profile,
                  std::vector<std::string> headers = {}) {
  return server.client(
      Call{"GET", "/api/v1/profiles/" + std::string(profile) + "/manifest", headers, {}});
}

// Polls every 10 ms until the directory's emptiness equals the wanted state. The state is tested
// before the deadline, so even a timeout of zero looks once. It is needed because the server
// tidies up on its own time, not necessarily before the client sees the answer.
bool waitForDirState(const std::string& dir, bool empty, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (listDir(dir).empty() == empty) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Writes the request head by hand so that the announced length need not match what is sent; the
// disconnect test announces more than it delivers.
std::string rawUploadHead(std::string_view policy, std::size_t content_length) {
  return "POST /api/v1/admin/policies/" + std::string(policy) +
         "/versions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(kAdminToken) +
         "\r\nContent-Type: " + formContentType() +
         "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

TEST(Upload, NamesThatWindowsWouldAliasAreRefused) {
  Server server;
  TempDir dir;
  for (const HostileNames& c : hostileWindowsNames()) {
    SCOPED_TRACE(c.label);
    // Starts from a complete backup and adds only the hostile names, so that nothing but the names
    // can be the cause of the refusal.
    ZipEntries entries = backupEntries("payload");
    entries.insert(entries.end(), c.files.begin(), c.files.end());
    writeZip(dir.file("alias.zip"), entries);
    Response r = upload(server, "p", readFileText(dir.file("alias.zip")));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(str(parse(r), "error"), c.error);
  }
  EXPECT_EQ(server.admin(Call{"GET", "/api/v1/admin/policies", {}, {}}).body, "[]\n");
}

// Beyond status and message, each refusal must leave no temporary file, and the whole series must
// leave neither a policy nor an artifact.
TEST(Upload, Refusals) {
  Server server;
  TempDir dir;
  const std::string zip = makeBackup(dir, "ok.zip", "payload");
  // A valid archive without a policy payload, to tell "not a ZIP" from "not a backup".
  writeZip(dir.file("plain.zip"), {{"Backup.xml", "<x/>"}, {"docs/readme.txt", "x"}});
  const std::string not_backup = readFileText(dir.file("plain.zip"));
  const std::string path = "/api/v1/admin/policies/p/versions";
  std::string unterminated = formBody({{"bundle", zip, "b.zip"}});
  // Takes the last 8 bytes off a well-formed body, so that the form never comes to its proper end.
  // The Call carries this shortened text as its body.
  unterminated.resize(unterminated.size() - 8);

  struct Case {
    std::string name;
    Call call;
    std::string error;  // exact, or a prefix ending in ": "
  };
  // Messages that end in a detail from the parser are given as a prefix ending in ": ". The note
  // of 4097 bytes is one more than the length that VersionsDuplicatesAndForm sees accepted. The
  // bad name fails although its archive is good.
  const Case cases[] = {
      {"bad name", uploadCall("bad%20name", {{"bundle", zip, "b.zip"}}), kNamePattern},
      {"not multipart", Call{"POST", path, {"Content-Type: application/zip"}, zip},
       "multipart/form-data required: "},
      {"no boundary", Call{"POST", path, {"Content-Type: multipart/form-data"}, zip},
       "multipart/form-data required: "},
      {"only a note", uploadCall("p", {{"note", "n"}}), "multipart field 'bundle' is required"},
      {"two bundles", uploadCall("p", {{"bundle", zip, "a.zip"}, {"bundle", zip, "b.zip"}}),
       "only one bundle is allowed"},
      {"note too long", uploadCall("p", {{"note", std::string(4097, 'n')}, {"bundle", zip, "b"}}),
       "note too long"},
      {"not a ZIP", uploadCall("p", {{"bundle", "not a zip", "b.zip"}}), "invalid ZIP: "},
      {"not a backup", uploadCall("p", {{"bundle", not_backup, "b.zip"}}),
       "no policy payload under DomainSysvol/GPO found"},
      {"unterminated body",
       Call{"POST", path, {"Content-Type: " + formContentType()}, unterminated}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server.admin(c.call);
    EXPECT_EQ(r.status, 400);
    const std::string error = str(parse(r), "error");
    // An empty expectation accepts whatever text comes, as long as there is one: starts_with("")
    // holds for each string, so the second half of the condition does the work.
    if (c.error.empty() || c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && !error.empty()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // Checked inside the loop, so that a leftover is blamed on the row that caused it.
    EXPECT_TRUE(listDir(server.tmpDir()).empty());
  }
  EXPECT_EQ(server.admin(Call{"GET", "/api/v1/admin/policies", {}, {}}).body, "[]\n");
  EXPECT_TRUE(listDir(server.dataDir() + "/artifacts").empty());
}

TEST(Upload, SizeLimitClosesTheConnection) {
  Server server(Server::Options{.args = {"-max-upload", "1048576"}});
  TempDir dir;
  // 1100 * 1024 is 1126400 bytes, 77824 more than the limit of 1048576, and random content keeps
  // compression from bringing the archive back under it.
  const std::string zip = makeBackup(dir, "big.zip", randomPayload(1100 * 1024));
  const std::string body = formBody({{"bundle", zip, "big.zip"}});
  // A raw connection is used because the test has to see the bytes of the answer and the closing
  // itself.
  RawConnection conn(server.port());
  // The server may stop reading once it has refused the body.
  std::thread sender([&] { conn.sendAll(rawUploadHead("p", body.size()) + body); });
  const std::string answer = conn.readUntilClosed(30s);
  // Joined before any check, because the lambda refers to conn and body, which must outlive it.
  sender.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 200);
  EXPECT_NE(answer.find(errorBody("http: request body too large")), std::string::npos);
  EXPECT_TRUE(conn.closed());
  // The connection may be closed before the temporary file is gone, hence a wait and not a single
  // look.
  EXPECT_TRUE(waitForDirState(server.tmpDir(), /*empty=*/true, 5s));
  EXPECT_EQ(server.admin(Call{"GET", "/api/v1/admin/policies", {}, {}}).body, "[]\n");
}

TEST(Upload, ZeroOrNegativeLimitMeansTheDefault) {
  TempDir dir;
  // The payload is larger than 1 MiB, so 201 shows that "0" and "-5" neither refuse everything nor
  // fall back to a small limit.
  const std::string zip = makeBackup(dir, "b.zip", randomPayload(1100 * 1024));
  for (const std::string limit : {"0", "-5"}) {
    Server server(Server::Options{.args = {"-max-upload", limit}});
    EXPECT_EQ(upload(server, "p", zip).status, 201) << limit;
  }
}

TEST(Upload, ClientDisconnectsMidUpload) {
  Server server;
  RawConnection conn(server.port());
  const std::string start = "--" + std::string(kBoundary) +
                            "\r\nContent-Disposition: form-data; name=\"bundle\"; "
                            "filename=\"b.zip\"\r\n\r\n";
  // Announces 10 << 20 = 10485760 bytes but sends little more than 256 KiB, so the server is left
  // waiting for the rest with the upload half written.
  ASSERT_TRUE(conn.sendAll(rawUploadHead("p", 10 << 20) + start + randomPayload(256 * 1024)));
  // The file has to exist before the connection is dropped. Closing earlier would let the later
  // check for an empty directory pass without anything having been cleaned up.
  ASSERT_TRUE(waitForDirState(server.tmpDir(), /*empty=*/false, 10s));
  const std::vector<std::string> names = listDir(server.tmpDir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("varnel-upload-[0-9]+\\.zip"))) << names[0];
  struct stat st {};
  ASSERT_EQ(::stat((server.tmpDir() + "/" + names[0]).c_str(), &st), 0);
  // Only the owner may read or write the half-finished upload.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  conn.close();
  EXPECT_TRUE(waitForDirState(server.tmpDir(), /*empty=*/true, 10s));
  // The broken upload must not have taken the server down with it.
  EXPECT_EQ(server.get("/healthz").status, 200);
}

// A version is identified by its content, not by the archive's bytes. The same payload is
// therefore uploaded in two packings, and then again with various form fields to see which of them
// force a new version.
TEST(Upload, VersionsDuplicatesAndForm) {
  Server server;
  TempDir dir;
  const std::string deflated = makeBackup(dir, "a.zip", "payload-1");
  writeZip(dir.file("stored.zip"), backupEntries("payload-1"), /*deflate=*/false);
  const std::string stored = readFileText(dir.file("stored.zip"));
  // If both packings gave the same bytes, the duplicate check below would prove nothing about
  // content.
  ASSERT_NE(deflated, stored);

  const Time before = Time::Now();
  Response first = upload(server, "base", deflated, {{"note", "  keep me \n"}});
  ASSERT_EQ(first.status, 201) << first.body;
  const json::value answer = parse(first);
  EXPECT_TRUE(first.body.starts_with("{\"created\":true,\"version\":{"));
  const json::value v = answer.at("version");
  const std::string version = str(v, "version");
  EXPECT_TRUE(std::regex_match(version, std::regex("v[0-9]{8}-[0-9]{6}-[0-9a-f]{10}"))) << version;
  // "v", 8 digits, "-", 6 digits and "-" make 17 characters, so substr(17) is the tail of 10 hex
  // digits. It must equal the start of the semantic hash.
  EXPECT_EQ(version.substr(17), str(v, "semantic_sha256").substr(0, 10));
  // The note was sent as "  keep me \n"; white space is trimmed at both ends.
  EXPECT_EQ(str(v, "note"), "keep me");
  EXPECT_EQ(str(v, "artifact_path"), "artifacts/base/" + version + ".zip");
  // This hash covers the archive as uploaded and would differ for the other packing, unlike the
  // semantic hash.
  EXPECT_EQ(str(v, "artifact_sha256"), sha256Hex(deflated));
  EXPECT_EQ(v.at("size").as_int64(), static_cast<std::int64_t>(deflated.size()));
  EXPECT_EQ(v.at("file_count").as_int64(), 2);
  EXPECT_EQ(v.at("policy_file_count").as_int64(), 1);
  const auto created = parseRFC3339(str(v, "created_at"));
  ASSERT_TRUE(created);
  // The lower bound drops the fraction of a second, so that a created_at in whole seconds does not
  // seem to lie before the upload.
  EXPECT_GE(*created, (Time{before.unix_seconds, 0}));
  EXPECT_EQ(readFileText(server.dataDir() + "/" + str(v, "artifact_path")), deflated);

  // The same payload packed differently is the same version.
  Response again = upload(server, "base", stored);
  EXPECT_EQ(again.status, 200);
  // The answer repeats the first record unchanged, so neither the archive hash nor the note is
  // replaced by the second upload.
  EXPECT_EQ(again.body, "{\"created\":false,\"version\":" + json::serialize(v) + "}\n");

  struct Case {
    std::string name;
    std::vector<FormPart> fields;
    bool after_bundle;
    bool created;
  };
  // Only "true" forces, in either case and with white space trimmed; "1" and "yes" do not. The
  // value is read up to 16 bytes: "true", 16 spaces and "x" are cut to "true" and 12 spaces, which
  // still counts. Of two force fields the later one holds, and unknown parts change nothing.
  const Case cases[] = {
      {"force 1", {{"force", "1"}}, false, false},
      {"force yes", {{"force", "yes"}}, false, false},
      {"force empty", {{"force", ""}}, false, false},
      {"force false", {{"force", "false"}}, false, false},
      {"force beyond 16 bytes", {{"force", "true" + std::string(16, ' ') + "x"}}, false, true},
      {"force TRUE in spaces", {{"force", "  TRUE  "}}, false, true},
      {"force after the bundle", {{"force", "true"}}, true, true},
      {"last force counts", {{"force", "true"}, {"force", "no"}}, false, false},
      {"unknown parts are skipped", {{"other", "x"}, {"", "y"}}, false, false},
  };
  std::set<std::string> versions = {version};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FormPart> parts = c.fields;
    auto at = c.after_bundle ? parts.end() : parts.begin();
    parts.insert(at, {"bundle", stored, "b.zip"});
    Response r = server.admin(uploadCall("base", parts));
    EXPECT_EQ(r.status, c.created ? 201 : 200) << r.body;
    EXPECT_EQ(parse(r).at("created").as_bool(), c.created);
    if (c.created) {
      // Forced versions have the same content and so the same hash tail, and several may be made
      // within one second. Their names must differ all the same, which the insertion checks.
      EXPECT_TRUE(versions.insert(str(parse(r).at("version"), "version")).second);
    }
  }

  // A note after the bundle counts; one of exactly 4096 bytes is kept.
  for (const std::string& note : {std::string("after"), std::string(4096, 'n')}) {
    // The payload is already known, so without force the answer would be 200 with the old record
    // and the old note.
    Response r = server.admin(
        uploadCall("base", {{"bundle", stored, "b.zip"}, {"force", "true"}, {"note", note}}));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(str(parse(r).at("version"), "note"), note);
  }
  EXPECT_TRUE(listDir(server.tmpDir()).empty());
  const json::value policy =
      json::parse(server.admin(Call{"GET", "/api/v1/admin/policies/base", {}, {}}).body);
  // The set holds the first version and the three forced in the table; the two uploads with notes
  // were not entered, which makes 4 + 2 = 6.
  EXPECT_EQ(policy.at("versions").as_array().size(), versions.size() + 2);
  // The list runs from oldest to newest, so the first upload stays in front.
  EXPECT_EQ(str(policy.at("versions").as_array()[0], "version"), version);
}

TEST(Profiles, StatusTable) {
  Server server;
  TempDir dir;
  const std::string v1 = str(uploaded(server, "base", makeBackup(dir, "a.zip", "a")), "version");
  struct Case {
    std::string name, profile, body;
    long status;
    std::string error;  // "" for success
  };
  // The body is decoded before the name is looked at: a malformed body under a bad name reports
  // "unexpected EOF", not the name pattern. Likewise an unknown key is reported even though the
  // policy list beside it is empty. An unknown policy or version gives 404 and names what was not
  // found.
  const Case cases[] = {
      {"empty list", "desktops", "{\"policies\":[]}", 400, "profile requires at least one policy"},
      {"null list", "desktops", "{\"policies\":null}", 400, "profile requires at least one policy"},
      {"unknown policy", "desktops", latestProfile("ghost"), 404, "policy \"ghost\": not found"},
      {"unknown version", "desktops", "{\"policies\":[{\"policy\":\"base\",\"version\":\"v0\"}]}",
       404, "policy \"base\" version \"v0\": not found"},
      {"extra top-level key", "desktops", "{\"policies\":[],\"name\":\"x\"}", 400,
       "json: unknown field \"name\""},
      {"policy twice", "desktops",
       "{\"policies\":[{\"policy\":\"base\"},{\"policy\":\"base\",\"version\":\"" + v1 + "\"}]}",
       400, "policy \"base\" occurs more than once"},
      {"bad name, valid body", "bad%20name", latestProfile("base"), 400, kNamePattern},
      {"bad name, malformed body", "bad%20name", "{\"policies\":", 400, "unexpected EOF"},
      {"two values", "desktops", latestProfile("base") + "{}", 400,
       "request body must contain one JSON value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = putProfile(server, c.profile, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, errorBody(c.error));
  }
  // Unknown keys are refused at any depth.
  Response nested =
      putProfile(server, "desktops", "{\"policies\":[{\"policy\":\"base\",\"pinned\":true}]}");
  EXPECT_EQ(nested.status, 400);
  // Searches for the words only, since the full message for a nested key is not fixed here.
  EXPECT_NE(nested.body.find("unknown field"), std::string::npos) << nested.body;
  EXPECT_EQ(server.admin(Call{"GET", "/api/v1/admin/profiles", {}, {}}).body, "[]\n");

  // The version is left out here, and the answer must show it filled in as "latest".
  Response ok = putProfile(server, "desktops", "{\"policies\":[{\"policy\":\"base\"}]}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json::value profile = parse(ok);
  // updated_at comes from the server's clock, so its value is taken from the answer; all the rest
  // is compared literally.
  EXPECT_EQ(ok.body,
            "{\"name\":\"desktops\",\"policies\":[{\"policy\":\"base\",\"version\":"
            "\"latest\"}],\"updated_at\":" +
                json::serialize(profile.at("updated_at")) + "}\n");
  EXPECT_EQ(server.admin(Call{"GET", "/api/v1/admin/profiles", {}, {}}).body,
            "[" + json::serialize(profile) + "]\n");
}

// Walks through deletions that are refused for a bad name, a missing target or a remaining use,
// and then removes the uses until nothing is left.
TEST(Deletions, StatusTable) {
  Server server;
  TempDir dir;
  // Version 1 will be pinned, version 2 is held by nobody, and the third upload is what "latest"
  // stands for. Policy solo has only one version.
  const std::string base1 = str(uploaded(server, "base", makeBackup(dir, "1.zip", "1")), "version");
  const std::string base2 = str(uploaded(server, "base", makeBackup(dir, "2.zip", "2")), "version");
  uploaded(server, "base", makeBackup(dir, "3.zip", "3"));
  const std::string solo = str(uploaded(server, "solo", makeBackup(dir, "s.zip", "s")), "version");
  ASSERT_EQ(putProfile(server, "follows", latestProfile("base")).status, 200);
  ASSERT_EQ(putProfile(server, "pins",
                       "{\"policies\":[{\"policy\":\"base\",\"version\":\"" + base1 + "\"}]}")
                .status,
            200);
  ASSERT_EQ(server
                .client(Call{"POST",
                             "/api/v1/client/report",
                             {},
                             "{\"client_id\":\"pc-1\",\"profile\":\"follows\"}"})
                .status,
            204);
  const std::string policies = "/api/v1/admin/policies/";
  struct Case {
    std::string path;
    long status;
  };
  // The rows share one server, so their order matters. Refusals come first. Then version 2 can go
  // at once, version 1 only after profile pins is gone, and policy base only after follows. Policy
  // solo can be deleted whole although its last version cannot be deleted by itself.
  const Case cases[] = {
      {policies + "bad%20name", 400},
      {policies + "base/versions/bad%20version", 400},
      {policies + "bad%20name/versions/" + base1, 400},
      {policies + "ghost", 404},
      {policies + "base", 409},                   // used by a profile
      {policies + "solo/versions/" + solo, 409},  // the last version
      {policies + "solo/versions/v-none", 409},   // the last version, whatever the name
      {policies + "base/versions/v-none", 404},
      {policies + "base/versions/" + base1, 409},  // pinned
      {"/api/v1/admin/profiles/ghost", 404},
      {"/api/v1/admin/profiles/bad%20name", 400},
      {"/api/v1/admin/clients/" + std::string(129, 'c'), 500},
      {"/api/v1/admin/clients/ghost", 404},
      {policies + "base/versions/" + base2, 204},
      {"/api/v1/admin/profiles/pins", 204},
      {policies + "base/versions/" + base1, 204},
      {"/api/v1/admin/clients/pc-1", 204},
      {"/api/v1/admin/profiles/follows", 204},
      {policies + "base", 204},
      {policies + "solo", 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = server.admin(Call{"DELETE", c.path, {}, {}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
    if (c.status == 400) {
      EXPECT_EQ(r.body, errorBody(kNamePattern));
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, errorBody("not found"));
    }
    // The text before ": conflict" differs with the reason, so only the common ending is checked.
    if (c.status == 409) {
      EXPECT_NE(r.body.find(": conflict\""), std::string::npos) << r.body;
    }
  }
  // The table row saw only the status 500; here the message is checked too. 129 characters is one
  // more than the longest id that a report may carry.
  EXPECT_EQ(
      server.admin(Call{"DELETE", "/api/v1/admin/clients/" + std::string(129, 'c'), {}, {}}).body,
      errorBody("invalid client id"));
  EXPECT_EQ(server.admin(Call{"GET", "/api/v1/admin/policies", {}, {}}).body, "[]\n");
  EXPECT_EQ(server.admin(Call{"GET", "/api/v1/admin/clients", {}, {}}).body, "[]\n");
  // Deleting versions and policies must also remove their archives from the disk, not just their
  // catalog entries.
  EXPECT_TRUE(listDir(server.dataDir() + "/artifacts").empty());
}

TEST(Manifest, SignedBytesAndConditions) {
  Server server;
  TempDir dir;
  const std::string zip = makeBackup(dir, "a.zip", "payload");
  const json::value v = uploaded(server, "base", zip);
  Response set = putProfile(server, "lab", latestProfile("base"));
  ASSERT_EQ(set.status, 200);
  const std::string updated_at = str(parse(set), "updated_at");

  Response r = manifest(server, "lab");
  ASSERT_EQ(r.status, 200) << r.body;
  // The body as the agent must see it, with the generation over the same
  // text carrying an empty generation.
  auto expected = [&](std::string_view generation) {
    return "{\"profile\":\"lab\",\"profile_updated_at\":\"" + updated_at + "\",\"generation\":\"" +
           std::string(generation) + "\",\"policies\":[{\"name\":\"base\",\"version\":\"" +
           str(v, "version") + "\",\"sha256\":\"" + str(v, "artifact_sha256") +
           "\",\"semantic_sha256\":\"" + str(v, "semantic_sha256") +
           "\",\"size\":" + std::to_string(zip.size()) +
           ",\"download_url\":\"/api/v1/artifacts/base/" + str(v, "version") + "\"}]}";
  };
  // A hash cannot cover itself, so the generation is computed with its own field empty and then
  // filled in. A reader can check it by emptying the field and hashing again.
  const std::string generation = sha256Hex(expected(""));
  EXPECT_EQ(r.body, expected(generation));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("ETag"), "\"" + generation + "\"");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The HMAC runs over the body exactly as sent, with the generation already in place.
  EXPECT_EQ(r.header("X-Varnel-Signature"),
            "hmac-sha256=" + hexEncode(hmacSha256(kSigningKey, r.body)));

  const std::string etag = r.header("ETag");
  struct Case {
    std::string if_none_match;
    long status;
  };
  // The manifest compares the header as one string with its ETag. Lists, "*", the weak form and
  // the hash without quotes all miss and bring the full manifest. Artifacts treat the same header
  // differently, as ConditionalAndRangeRequests shows.
  const Case cases[] = {
      {etag, 304}, {generation, 200},           {"W/" + etag, 200},
      {"*", 200},  {etag + ", \"other\"", 200}, {"\"other\", " + etag, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    Response m = manifest(server, "lab", {"If-None-Match: " + c.if_none_match});
    EXPECT_EQ(m.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(m.body, "");
      // A 304 leaves out the headers tied to the manifest, even the ETag; the security headers
      // stay, as X-Frame-Options shows below.
      for (const char* h : {"ETag", "X-Varnel-Signature", "Cache-Control", "Content-Type"}) {
        EXPECT_FALSE(m.has(h)) << h;
      }
      EXPECT_EQ(m.header("X-Frame-Options"), "DENY");
    } else {
      EXPECT_EQ(m.body, r.body);
    }
  }

  // A new version behind "latest" is a new generation.
  uploaded(server, "base", makeBackup(dir, "b.zip", "payload-2"));
  Response next = manifest(server, "lab", {"If-None-Match: " + etag});
  EXPECT_EQ(next.status, 200);
  // The profile itself was not touched. The new version alone must change the manifest and with it
  // the ETag.
  EXPECT_NE(next.header("ETag"), etag);
  EXPECT_EQ(next.header("X-Varnel-Signature"),
            "hmac-sha256=" + hexEncode(hmacSha256(kSigningKey, next.body)));

  EXPECT_EQ(manifest(server, "ghost").body, errorBody("not found"));
  EXPECT_EQ(manifest(server, "bad%20name").status, 404);
}

TEST(Manifest, UnresolvableEntry) {
  // The catalog is written straight into the server's options because the API would not lead here:
  // deleting the last version of a policy is refused with 409.
  Server server(Server::Options{
      .catalog = "{\"policies\":{\"empty\":{\"name\":\"empty\",\"versions\":null}},"
                 "\"profiles\":{\"lab\":{\"name\":\"lab\",\"policies\":[{\"policy\":\"empty\","
                 "\"version\":\"latest\"}],\"updated_at\":\"2024-05-01T10:00:00Z\"}},"
                 "\"clients\":{}}"});
  Response r = manifest(server, "lab");
  // The profile exists but cannot be served, so this is a server error and not the 404 of an
  // unknown profile.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("policy \"empty\" has no versions"));
}

TEST(Artifacts, ConditionalAndRangeRequests) {
  Server server;
  TempDir dir;
  // 4000 random bytes keep the archive well above the ranges requested below.
  const std::string zip = makeBackup(dir, "a.zip", randomPayload(4000));
  const json::value v = uploaded(server, "base", zip);
  const std::string version = str(v, "version");
  const std::string hash = str(v, "artifact_sha256");
  const std::string etag = "\"" + hash + "\"";
  const std::string agent_path = "/api/v1/artifacts/base/" + version;
  const std::string admin_path = "/api/v1/admin/policies/base/versions/" + version + "/artifact";
  const std::string size = std::to_string(zip.size());

  Response full = server.client(Call{"GET", agent_path, {}, {}});
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, zip);
  const std::string last_modified = full.header("Last-Modified");
  const auto modified = parseHTTPDate(last_modified);
  ASSERT_TRUE(modified) << last_modified;
  // HTTP dates count whole seconds, so a minute on either side is clearly before or after the
  // file's time.
  const std::string earlier = formatHTTPDate(Time{modified->unix_seconds - 60, 0});
  const std::string later = formatHTTPDate(Time{modified->unix_seconds + 60, 0});

  // Agents and admins download by different routes but must get the same bytes and the same
  // headers.
  for (const Response& r : {full, server.admin(Call{"GET", admin_path, {}, {}})}) {
    EXPECT_EQ(r.body, zip);
    EXPECT_EQ(r.header("Content-Type"), "application/zip");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"" + version + ".zip\"");
    EXPECT_EQ(r.header("ETag"), etag);
    EXPECT_EQ(r.header("X-Content-SHA256"), hash);
    EXPECT_EQ(r.header("Cache-Control"), "private, max-age=31536000, immutable");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Content-Length"), size);
    EXPECT_EQ(r.header("Last-Modified"), last_modified);
  }

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    long status;
    std::string body;           // exact, unless "-"
    std::string content_range;  // exact, unless empty
  };
  const std::string n = std::to_string(zip.size());
  const Case cases[] = {
      {"If-None-Match matches", {"If-None-Match: " + etag}, 304, "", ""},
      {"If-None-Match weak", {"If-None-Match: W/" + etag}, 304, "", ""},
      {"If-None-Match in a list", {"If-None-Match: \"x\", " + etag}, 304, "", ""},
      {"If-None-Match star", {"If-None-Match: *"}, 304, "", ""},
      {"If-None-Match other", {"If-None-Match: \"x\""}, 200, zip, ""},
      {"If-Match matches", {"If-Match: " + etag}, 200, zip, ""},
      {"If-Match star", {"If-Match: *"}, 200, zip, ""},
      {"If-Match other", {"If-Match: \"x\""}, 412, "-", ""},
      {"If-Match weak", {"If-Match: W/" + etag}, 412, "-", ""},
      {"If-Modified-Since now", {"If-Modified-Since: " + last_modified}, 304, "", ""},
      {"If-Modified-Since earlier", {"If-Modified-Since: " + earlier}, 200, zip, ""},
      {"If-Unmodified-Since earlier", {"If-Unmodified-Since: " + earlier}, 412, "-", ""},
      {"If-Unmodified-Since later", {"If-Unmodified-Since: " + later}, 200, zip, ""},
      // If-Match is decided before If-Unmodified-Since, If-None-Match before
      // If-Modified-Since.
      {"If-Match wins", {"If-Match: " + etag, "If-Unmodified-Since: " + earlier}, 200, zip, ""},
      {"If-None-Match wins", {"If-None-Match: \"x\"", "If-Modified-Since: " + later}, 200, zip, ""},
      {"If-None-Match before IMS",
       {"If-None-Match: " + etag, "If-Modified-Since: " + earlier},
       304,
       "",
       ""},
      {"first bytes", {"Range: bytes=0-99"}, 206, zip.substr(0, 100), "bytes 0-99/" + n},
      {"suffix",
       {"Range: bytes=-10"},
       206,
       zip.substr(zip.size() - 10),
       "bytes " + std::to_string(zip.size() - 10) + "-" + std::to_string(zip.size() - 1) + "/" + n},
      {"open end",
       {"Range: bytes=100-"},
       206,
       zip.substr(100),
       "bytes 100-" + std::to_string(zip.size() - 1) + "/" + n},
      {"past the end", {"Range: bytes=" + n + "-"}, 416, "-", "bytes */" + n},
      {"If-Range matches",
       {"Range: bytes=0-9", "If-Range: " + etag},
       206,
       zip.substr(0, 10),
       "bytes 0-9/" + n},
      {"If-Range other", {"Range: bytes=0-9", "If-Range: \"x\""}, 200, zip, ""},
      {"range and failed If-Match", {"Range: bytes=0-9", "If-Match: \"x\""}, 412, "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server.client(Call{"GET", agent_path, c.headers, {}});
    EXPECT_EQ(r.status, c.status);
    // "-" marks refusals whose text is not fixed here; an empty body is a real expectation, as for
    // 304.
    if (c.body != "-") {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.content_range.empty()) {
      EXPECT_EQ(r.header("Content-Range"), c.content_range);
    }
    if (c.status == 206) {
      // The length counts only the part sent; the full size is the number after the slash in
      // Content-Range.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    }
  }

  // Two ranges come as multipart/byteranges, each part with its range.
  Response multi = server.client(Call{"GET", agent_path, {"Range: bytes=0-1,10-12"}, {}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.header("Content-Type").starts_with("multipart/byteranges; boundary="));
  // The blank line ends the part's headers, so the bytes looked for right after it are the start
  // of the part's content: 2 bytes here and 3 for 10-12.
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/" + n + "\r\n\r\n" + zip.substr(0, 2)),
            std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 10-12/" + n + "\r\n\r\n" + zip.substr(10, 3)),
            std::string::npos);

  Response head = server.client(Call{"HEAD", agent_path, {}, {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), size);

  // Bad names, missing versions, a file gone from the disk.
  EXPECT_EQ(server.client(Call{"GET", "/api/v1/artifacts/bad%20name/v1", {}, {}}).body,
            errorBody(kNamePattern));
  EXPECT_EQ(server.client(Call{"GET", "/api/v1/artifacts/base/bad%20v", {}, {}}).body,
            errorBody(kNamePattern));
  EXPECT_EQ(server.client(Call{"GET", "/api/v1/artifacts/base/v1", {}, {}}).body,
            errorBody("not found"));
  // Only the file goes; the catalog still lists the version. The download therefore has to fail as
  // a server error and not as an unknown version.
  ASSERT_EQ(std::remove((server.dataDir() + "/" + str(v, "artifact_path")).c_str()), 0);
  Response gone = server.client(Call{"GET", agent_path, {}, {}});
  EXPECT_EQ(gone.status, 500);
  EXPECT_NE(gone.body.find("no such file or directory"), std::string::npos) << gone.body;
}

TEST(Reports, Decoding) {
  Server server;
  struct Case {
    std::string body;
    long status;
    std::string error;  // "" for success
  };
  // Keys are matched without regard to case, so "CLIENT_ID" is accepted, and 128 characters is the
  // longest id allowed. The agent may send reported_at, but the check after the loop shows that
  // its value is not used.
  const Case cases[] = {
      {"{\"profile\":\"lab\"}", 400, "client_id is required"},
      {"{\"client_id\":\"" + std::string(129, 'c') + "\"}", 400, "client_id is too long"},
      {"{\"client_id\":\"pc\",\"colour\":\"red\"}", 400, "json: unknown field \"colour\""},
      {"{\"client_id\":\"pc\"} {}", 400, "request body must contain one JSON value"},
      {"", 400, "EOF"},
      {"{\"CLIENT_ID\":\"" + std::string(128, 'c') + "\",\"success\":true}", 204, ""},
      {"{\"client_id\":\"pc-1\",\"hostname\":\"PC1\",\"profile\":\"lab\",\"success\":false,"
       "\"message\":\"boom\",\"reported_at\":\"2001-01-01T00:00:00Z\"}",
       204, ""},
  };
  // Taken before the first report, so that each time set by the server must be equal or later.
  const Time before = Time::Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Response r = server.client(Call{"POST", "/api/v1/client/report", {}, c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.error.empty() ? "" : errorBody(c.error));
  }
  const json::value clients =
      json::parse(server.admin(Call{"GET", "/api/v1/admin/clients", {}, {}}).body);
  // Only the last two rows were accepted; a refused report must not leave a client behind.
  ASSERT_EQ(clients.as_array().size(), 2u);
  for (const json::value& report : clients.as_array()) {
    const auto reported = parseRFC3339(str(report, "reported_at"));
    ASSERT_TRUE(reported);
    EXPECT_GE(*reported, before) << "the server's clock, not the agent's";
    // No report sent applied_at, so the zero time is listed instead of the field being left out.
    EXPECT_EQ(str(report, "applied_at"), "0001-01-01T00:00:00Z");
  }
}

// "compliance" follows "operating_system" in the catalog file and in answers,
// and a report without it keeps the bytes it had before the field existed.
TEST(Reports, ComplianceFollowsTheSystemAndIsLeftOutWhenEmpty) {
  Server server;
  const std::string plain =
      R"({"client_id":"pc-1","profile":"lab","success":true,"message":"policy profile applied",)"
      R"("operating_system":"windows"})";
  const std::string drifted =
      R"({"client_id":"pc-2","profile":"lab","success":false,"message":"drift: 1 policy files )"
      R"(differ from the applied state: Machine/registry.pol","operating_system":"windows",)"
      R"("compliance":"drift"})";
  for (const std::string& body : {plain, drifted}) {
    ASSERT_EQ(server.client(Call{"POST", "/api/v1/client/report", {}, body}).status, 204);
  }
  const json::array clients =
      json::parse(server.admin(Call{"GET", "/api/v1/admin/clients", {}, {}}).body).as_array();
  ASSERT_EQ(clients.size(), 2u);
  // Gives the end that a listed report must have. In the format string "{}" takes the tail and the
  // following "}}" prints the closing brace of the object.
  auto expected = [](const json::value& report, std::string_view tail) {
    return fmt::format(R"("reported_at":"{}","applied_at":"0001-01-01T00:00:00Z",)"
                       R"("operating_system":"windows"{}}})",
                       str(report, "reported_at"), tail);
  };
  for (const json::value& report : clients) {
    const std::string text = json::serialize(report);
    const bool drift = str(report, "client_id") == "pc-2";
    EXPECT_TRUE(text.ends_with(expected(report, drift ? R"(,"compliance":"drift")" : ""))) << text;
  }
  const std::string catalog = readFileText(server.dataDir() + "/catalog.json");
  // The file is written with indentation, unlike the answers. The newline right after "drift"
  // shows that compliance is the last field of the record.
  EXPECT_NE(catalog.find("\"operating_system\": \"windows\",\n      \"compliance\": \"drift\"\n"),
            std::string::npos)
      << catalog;
  // The first and the last occurrence being the same means that the key stands in the file once,
  // for pc-2.
  EXPECT_EQ(catalog.find("\"compliance\""), catalog.rfind("\"compliance\"")) << "pc-1 has none";
}

TEST(Concurrency, UploadsWhileAgentsRead) {
  Server server;
  TempDir dir;
  // The profile needs a version before the readers start; otherwise the manifest could not be
  // resolved until the first upload was done.
  uploaded(server, "conc", makeBackup(dir, "seed.zip", "seed"));
  ASSERT_EQ(putProfile(server, "lab", latestProfile("conc")).status, 200);
  // 4 * 3 = 12 uploads run against 2 * 25 = 50 reads.
  constexpr int kUploaders = 4, kUploadsEach = 3, kReaders = 2, kReads = 25;
  std::vector<std::string> zips;
  for (int i = 0; i < kUploaders * kUploadsEach; ++i) {
    zips.push_back(makeBackup(dir, std::to_string(i) + ".zip", randomPayload(64 * 1024)));
  }

  std::vector<std::thread> threads;
  for (int u = 0; u < kUploaders; ++u) {
    threads.emplace_back([&, u] {
      for (int i = 0; i < kUploadsEach; ++i) {
        // Gives each thread its own stretch of the archives: thread 2 with i = 1 takes number 7.
        // No archive is sent twice, so each upload must get 201.
        Response r = upload(server, "conc", zips[u * kUploadsEach + i]);
        EXPECT_EQ(r.status, 201) << r.body;
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        Response m = manifest(server, "lab");
        // A failed ASSERT returns from this lambda only. It ends one reader, and the other threads
        // go on.
        ASSERT_EQ(m.status, 200) << m.body;
        EXPECT_EQ(m.header("X-Varnel-Signature"),
                  "hmac-sha256=" + hexEncode(hmacSha256(kSigningKey, m.body)));
        const json::value p = json::parse(m.body).at("policies").as_array()[0];
        // Follows the URL that the manifest has just given. A version must not be announced before
        // its archive can be downloaded, and the hashes must agree even while newer versions
        // arrive.
        Response a = server.client(Call{"GET", str(p, "download_url"), {}, {}});
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(sha256Hex(a.body), str(p, "sha256"));
        EXPECT_EQ(a.header("X-Content-SHA256"), str(p, "sha256"));
      }
    });
  }
  for (std::thread& t : threads) t.join();

  const json::value policy =
      json::parse(server.admin(Call{"GET", "/api/v1/admin/policies/conc", {}, {}}).body);
  const json::array& versions = policy.at("versions").as_array();
  // The 12 uploads and the seed make 13. A lost update to the catalog would show as a smaller
  // number.
  EXPECT_EQ(versions.size(), static_cast<std::size_t>(kUploaders * kUploadsEach + 1));
  std::set<std::string> names;
  for (const json::value& v : versions) {
    EXPECT_TRUE(names.insert(str(v, "version")).second) << "listed twice: " << str(v, "version");
    Response a = server.client(Call{"GET", "/api/v1/artifacts/conc/" + str(v, "version"), {}, {}});
    // Each record must still point to its own archive, not to one that a parallel upload wrote.
    EXPECT_EQ(sha256Hex(a.body), str(v, "artifact_sha256"));
  }
  EXPECT_TRUE(listDir(server.tmpDir()).empty());
}

// The body is optional because only PUT sends one here. The suffix is "/finish" for ending a
// rollout and empty otherwise.
Response rollout(const Server& server, std::string method, std::string_view profile,
                 std::optional<std::string> body = {}, std::string_view suffix = "") {
  return server.admin(
      Call{std::move(method),
           "/api/v1/admin/profiles/" + std::string(profile) + "/rollout" + std::string(suffix),
           {},
           std::move(body)});
}

TEST(Rollouts, RoutesAndRefusals) {
  Server server;
  TempDir dir;
  const std::string v1 = str(uploaded(server, "base", makeBackup(dir, "1.zip", "1")), "version");
  ASSERT_EQ(putProfile(server, "lab", latestProfile("base")).status, 200);
  // The generation before any rollout, which the rollout must keep as the stable one.
  const std::string stable = str(parse(manifest(server, "lab")), "generation");
  struct Case {
    std::string method, profile;
    std::optional<std::string> body;
    long status;
    std::string error;
  };
  // Without a rollout, reading, finishing and aborting all give 404. percent may run from 0 to 100
  // and max_failures starts at 1. halted is set by the server, so a client that sends it is
  // refused for an unknown field.
  const Case cases[] = {
      {"GET", "lab", {}, 404, "not found"},
      {"POST", "lab", {}, 404, "not found"},  // finish
      {"DELETE", "lab", {}, 404, "not found"},
      {"PUT", "lab", R"({"percent":101})", 400, "percent must be between 0 and 100"},
      {"PUT", "lab", R"({"percent":-1})", 400, "percent must be between 0 and 100"},
      {"PUT", "lab", R"({"max_failures":0})", 400, "max_failures must be at least 1"},
      {"PUT", "lab", R"({"percent":10,"halted":true})", 400, "json: unknown field \"halted\""},
      {"PUT", "ghost", R"({"percent":10})", 404, "not found"},
      {"PUT", "bad%20name", R"({"percent":10})", 400, kNamePattern},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.profile + " " + c.body.value_or(""));
    Response r = rollout(server, c.method, c.profile, c.body, c.method == "POST" ? "/finish" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, errorBody(c.error));
  }

  Response started = rollout(server, "PUT", "lab", R"({"percent":34})");
  ASSERT_EQ(started.status, 200) << started.body;
  json::value status = parse(started);
  EXPECT_EQ(status.at("percent").as_int64(), 34);
  // The request named only percent; 5 is what max_failures gets when it is not given.
  EXPECT_EQ(status.at("max_failures").as_int64(), 5);
  EXPECT_EQ(str(status, "stable_generation"), stable);
  // No version has been uploaded since the start, so both sides still describe the same manifest.
  EXPECT_EQ(str(status, "candidate_generation"), stable);
  // The profile says "latest", but the stable side records the version that this meant when the
  // rollout began.
  EXPECT_EQ(json::serialize(status.at("stable_policies")),
            "[{\"policy\":\"base\",\"version\":\"" + v1 + "\"}]");
  EXPECT_EQ(json::serialize(status.at("counts")),
            R"({"candidate_success":0,"candidate_failed":0,"stable":0})");
  EXPECT_FALSE(status.as_object().contains("halted_reason"));
  // A PUT changes just the fields it names: max_failures becomes 2 and percent stays at 34.
  Response changed = rollout(server, "PUT", "lab", R"({"max_failures":2})");
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(parse(changed).at("percent").as_int64(), 34);
  EXPECT_EQ(rollout(server, "GET", "lab").body, changed.body);
  // The profile listing shows the rollout after the profile's own fields.
  const std::string profiles = server.admin(Call{"GET", "/api/v1/admin/profiles", {}, {}}).body;
  EXPECT_NE(profiles.find("\"updated_at\":"), std::string::npos);
  EXPECT_LT(profiles.find("\"updated_at\":"), profiles.find("\"rollout\":{\"percent\":34,"));

  // The stable manifest keeps its version, "latest" or not.
  uploaded(server, "base", makeBackup(dir, "2.zip", "2"));
  // "latest" now means the second upload and the profile names no fixed version, so only the
  // stable side of the rollout still holds v1.
  Response pinned =
      server.admin(Call{"DELETE", "/api/v1/admin/policies/base/versions/" + v1, {}, {}});
  EXPECT_EQ(pinned.status, 409);
  EXPECT_EQ(pinned.body, errorBody("policy \"base\" version \"" + v1 +
                                   "\" is pinned by profile \"lab\": conflict"));

  // Finishing gives the profile back without its rollout, and the next GET finds none.
  Response finished = rollout(server, "POST", "lab", {}, "/finish");
  EXPECT_EQ(finished.status, 200);
  EXPECT_FALSE(parse(finished).as_object().contains("rollout"));
  EXPECT_EQ(rollout(server, "GET", "lab").status, 404);
  // Starts another rollout so that there is one to abort; an empty object is enough.
  EXPECT_EQ(rollout(server, "PUT", "lab", "{}").status, 200);
  Response aborted = rollout(server, "DELETE", "lab");
  EXPECT_EQ(aborted.status, 204);
  EXPECT_EQ(aborted.body, "");
  // With the rollout gone nothing pins v1 any more, and the deletion refused above succeeds.
  EXPECT_EQ(
      server.admin(Call{"DELETE", "/api/v1/admin/policies/base/versions/" + v1, {}, {}}).status,
      204);
}

// In profile lab, client pc1 has bucket 7, pc2 bucket 80 and "Dept 7/ü" 54
// (its percent-encoded text would have 56).
TEST(Rollouts, ManifestPerClientAndSelfHalt) {
  Server server;
  TempDir dir;
  uploaded(server, "base", makeBackup(dir, "1.zip", "1"));
  ASSERT_EQ(putProfile(server, "lab", latestProfile("base")).status, 200);
  // The manifest before the rollout is what the stable side must keep returning byte for byte.
  // Without a rollout the answer does not depend on the client, hence no Vary.
  const Response before = manifest(server, "lab", {"X-Varnel-Client: pc1"});
  EXPECT_FALSE(before.has("Vary"));
  // Clients whose bucket is below percent get the candidate: 7 is below 10, so pc1 does, and 80 is
  // not, so pc2 stays on the stable side. A single failure will be enough to halt.
  ASSERT_EQ(rollout(server, "PUT", "lab", R"({"percent":10,"max_failures":1})").status, 200);
  // Uploaded after the rollout began, so that candidate and stable really differ.
  uploaded(server, "base", makeBackup(dir, "2.zip", "2"));

  const Response canary = manifest(server, "lab", {"X-Varnel-Client: pc1"});
  const Response stable = manifest(server, "lab", {"X-Varnel-Client: pc2"});
  // A request that names no client has no bucket and gets the stable manifest.
  const Response anonymous = manifest(server, "lab");
  ASSERT_EQ(canary.status, 200);
  EXPECT_NE(canary.body, before.body);
  EXPECT_EQ(canary.header("X-Varnel-Signature"),
            "hmac-sha256=" + hexEncode(hmacSha256(kSigningKey, canary.body)));
  EXPECT_EQ(stable.body, before.body);
  EXPECT_EQ(stable.header("ETag"), before.header("ETag"));
  EXPECT_EQ(anonymous.body, before.body);
  // During a rollout all answers, the anonymous one too, must tell caches that the content depends
  // on the client header.
  for (const Response* r : {&canary, &stable, &anonymous}) {
    EXPECT_EQ(r->header("Vary"), "X-Varnel-Client");
  }
  // Each client's 304 follows the manifest it gets.
  const Response canary_304 =
      manifest(server, "lab", {"X-Varnel-Client: pc1", "If-None-Match: " + canary.header("ETag")});
  EXPECT_EQ(canary_304.status, 304);
  EXPECT_EQ(canary_304.header("Vary"), "X-Varnel-Client");
  // pc2 shows the candidate's ETag but is served the stable manifest, so it must get the full body
  // and not a 304.
  EXPECT_EQ(
      manifest(server, "lab", {"X-Varnel-Client: pc2", "If-None-Match: " + canary.header("ETag")})
          .status,
      200);
  EXPECT_EQ(
      manifest(server, "lab", {"X-Varnel-Client: pc2", "If-None-Match: " + stable.header("ETag")})
          .status,
      304);
  // The header is decoded before the bucket is taken.
  ASSERT_EQ(rollout(server, "PUT", "lab", R"({"percent":55})").status, 200);
  EXPECT_EQ(manifest(server, "lab", {"X-Varnel-Client: Dept%207%2F%C3%BC"}).body, canary.body);

  // One failed report on the candidate reaches max_failures 1.
  const std::string candidate = str(parse(canary), "generation");
  // The report names the candidate's generation, which is how the failure is counted against the
  // rollout.
  Response reported = server.client(Call{
      "POST",
      "/api/v1/client/report",
      {},
      R"({"client_id":"pc1","profile":"lab","success":false,"generation":")" + candidate + "\"}"});
  ASSERT_EQ(reported.status, 204);
  const json::value halted = parse(rollout(server, "GET", "lab"));
  EXPECT_TRUE(halted.at("halted").as_bool());
  // Halting sets percent to 0. No bucket lies below that, so pc1 gets the stable manifest again,
  // as checked below.
  EXPECT_EQ(halted.at("percent").as_int64(), 0);
  // The reason names the generation by its first 10 characters only.
  EXPECT_EQ(str(halted, "halted_reason"),
            "1 failed reports of generation " + candidate.substr(0, 10));
  EXPECT_EQ(halted.at("counts").at("candidate_failed").as_int64(), 1);
  EXPECT_EQ(manifest(server, "lab", {"X-Varnel-Client: pc1"}).body, before.body);
  // The log line may reach the output after the report has been answered, hence the wait of up to
  // 5 seconds.
  EXPECT_TRUE(server.process().waitForOutput("rollout of profile \"lab\" halted: 1 failed", 5s));
}

}  // namespace
}  // namespace varnel::testing
