// The server's ECDSA manifest signature: the header and its signature checked
// with OpenSSL, serials that rise across every kind of change, the key's
// start-up checks and the public key it prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "tests/support/blackbox.hpp"
#include "tests/support/p256_keys.hpp"

namespace varnel::testing {
namespace {

const std::regex kHeader(
    "ecdsa-p256-sha256; key=([0-9a-f]{16}); serial=([1-9][0-9]*); sig=([A-Za-z0-9+/]+=*)");

struct Sealed {
  std::string key_id;
  std::int64_t serial = 0;
  std::string signature;  // DER
};

// The ECDSA header of a 200 answer, taken apart.
Sealed sealOf(const Response& r) {
  std::smatch m;
  const std::string header = r.header("X-Varnel-Manifest-Signature");
  EXPECT_TRUE(std::regex_match(header, m, kHeader)) << "header: " << header;
  if (m.empty()) return {};
  return {m[1].str(), std::stoll(m[2].str()), fromBase64(m[3].str())};
}

std::string signedText(std::string_view profile, std::int64_t serial, std::string_view body) {
  return "varnel-manifest-v1\n" + std::string(profile) + "\n" + std::to_string(serial) + "\n" +
         sha256Of(body);
}

std::string profileOf(std::string_view policy, std::string_view version = "latest") {
  return R"({"policies":[{"policy":")" + std::string(policy) + R"(","version":")" +
         std::string(version) + R"("}]})";
}

class ManifestKeyTest : public ::testing::Test {
 protected:
  ManifestKeyTest() { writeEcKey(key_); }

  std::unique_ptr<Server> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-data", data_, "-manifest-key", key_};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Server>(Server::Options{.args = args});
  }
  static void upload(const Server& server, const std::string& policy, std::string_view payload) {
    TempDir zip_dir;
    const std::string zip = makeBackup(zip_dir, "b.zip", payload);
    ASSERT_EQ(server.admin(uploadCall(policy, {{"bundle", zip, "b.zip"}})).status, 201);
  }
  static void setProfile(const Server& server, const std::string& body) {
    ASSERT_EQ(server.admin(Call{"PUT", "/api/v1/admin/profiles/p", {}, body}).status, 200);
  }
  static Response manifest(const Server& server) {
    Response r = server.client(Call{"GET", "/api/v1/profiles/p/manifest"});
    EXPECT_EQ(r.status, 200) << r.body;
    return r;
  }
  // The serial of the current manifest, which must be signed correctly.
  std::int64_t checkedSerial(const Server& server) {
    const Response r = manifest(server);
    const Sealed s = sealOf(r);
    EXPECT_TRUE(verifyWithKey(publicKeyDer(key_), signedText("p", s.serial, r.body), s.signature));
    return s.serial;
  }

  TempDir dir_;
  const std::string key_ = dir_.file("manifest.pem");
  const std::string data_ = dir_.file("data");
};

TEST_F(ManifestKeyTest, HeaderSignsProfileSerialAndBodyOncePerManifest) {
  auto server = start();
  upload(*server, "base", "payload");
  setProfile(*server, profileOf("base"));

  const Response r = manifest(*server);
  const Sealed s = sealOf(r);
  const std::string pub = publicKeyDer(key_);
  EXPECT_EQ(s.key_id, sha256Of(pub).substr(0, 16));
  EXPECT_TRUE(verifyWithKey(pub, signedText("p", s.serial, r.body), s.signature));
  std::string tampered = r.body;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(verifyWithKey(pub, signedText("p", s.serial, tampered), s.signature));
  EXPECT_FALSE(verifyWithKey(pub, signedText("p", s.serial + 1, r.body), s.signature));
  EXPECT_FALSE(verifyWithKey(pub, signedText("q", s.serial, r.body), s.signature));
  // The shared-key signature stays as it was.
  EXPECT_TRUE(r.header("X-Varnel-Signature").starts_with("hmac-sha256="))
      << r.header("X-Varnel-Signature");

  // Signed once per prepared manifest: the next answer carries the same text.
  EXPECT_EQ(manifest(*server).header("X-Varnel-Manifest-Signature"),
            r.header("X-Varnel-Manifest-Signature"));
  const Response not_modified = server->client(
      Call{"GET", "/api/v1/profiles/p/manifest", {"If-None-Match: " + r.header("ETag")}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_FALSE(not_modified.has("X-Varnel-Manifest-Signature"));

  EXPECT_EQ(readFileText(data_ + "/manifest-serials.json"),
            "{\n  \"p\": " + std::to_string(s.serial) + "\n}");
}

TEST_F(ManifestKeyTest, SerialRisesAcrossEveryChange) {
  std::vector<std::int64_t> serials;
  std::string first_catalog;
  {
    auto server = start();
    upload(*server, "base", "payload");
    upload(*server, "other", "payload 2");
    setProfile(*server, profileOf("base"));
    serials.push_back(checkedSerial(*server));
    first_catalog = readFileText(data_ + "/catalog.json");
    // A change of another profile leaves this manifest and its serial alone.
    ASSERT_EQ(server->admin(Call{"PUT", "/api/v1/admin/profiles/q", {}, profileOf("other")}).status,
              200);
    EXPECT_EQ(checkedSerial(*server), serials.back());

    SCOPED_TRACE("profile change");
    setProfile(*server, profileOf("other"));
    serials.push_back(checkedSerial(*server));
    SCOPED_TRACE("new version taken as latest");
    upload(*server, "other", "payload 3");
    serials.push_back(checkedSerial(*server));
  }
  {
    SCOPED_TRACE("restart");
    auto server = start();
    serials.push_back(checkedSerial(*server));
  }
  {
    SCOPED_TRACE("older catalog.json restored");
    writeFileText(data_ + "/catalog.json", first_catalog);
    auto server = start();
    serials.push_back(checkedSerial(*server));
    SCOPED_TRACE("profile deleted and created again");
    ASSERT_EQ(server->admin(Call{"DELETE", "/api/v1/admin/profiles/p"}).status, 204);
    setProfile(*server, profileOf("base"));
    serials.push_back(checkedSerial(*server));
  }
  for (std::size_t i = 1; i < serials.size(); ++i) {
    EXPECT_GT(serials[i], serials[i - 1]) << "serial " << i;
  }
  {
    SCOPED_TRACE("manifest-serials.json lost, raised by -manifest-serial-min");
    std::filesystem::remove(data_ + "/manifest-serials.json");
    const std::int64_t floor = serials.back() + 1'000'000'000'000;
    auto server = start({"-manifest-serial-min", std::to_string(floor)});
    EXPECT_EQ(checkedSerial(*server), floor);
  }
}

TEST(ManifestKeyOff, NoHeaderAndNothingNewInTheDataDirectory) {
  Server server;
  TempDir zip_dir;
  ASSERT_EQ(
      server.admin(uploadCall("base", {{"bundle", makeBackup(zip_dir, "b.zip", "x"), "b.zip"}}))
          .status,
      201);
  ASSERT_EQ(server.admin(Call{"PUT", "/api/v1/admin/profiles/p", {}, profileOf("base")}).status,
            200);
  const Response r = server.client(Call{"GET", "/api/v1/profiles/p/manifest"});
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("X-Varnel-Manifest-Signature"));
  std::vector<std::string> entries = listDir(server.dataDir());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"artifacts", "catalog.json"}));
}

struct ProgramRun {
  std::optional<int> status;
  std::string out, err;
};

ProgramRun runProgram(const TempDir& dir, std::vector<std::string> args,
                      const std::map<std::string, std::optional<std::string>>& env) {
  args.insert(args.begin(), serverBinary());
  Process p(args, env, dir.file("out"), dir.file("err"));
  ProgramRun run{p.wait(20s)};
  run.out = readFileText(dir.file("out"));
  run.err = readFileText(dir.file("err"));
  return run;
}

TEST(ManifestKeyStart, RefusesKeysThatAreMissingExposedOrNotP256) {
  TempDir dir;
  const std::string data = dir.file("data");
  auto key = [&](const std::string& name, mode_t mode, KeyForm form = KeyForm::kPkcs8,
                 const std::string& curve = "P-256") {
    const std::string path = dir.file(name);
    writeEcKey(path, form, curve);
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string garbage = dir.file("garbage.pem");
  writeFileText(garbage, "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  ::chmod(garbage.c_str(), 0600);
  const std::map<std::string, std::optional<std::string>> secrets = {
      {"VARNEL_SERVER_ADMIN_TOKEN", std::string(kAdminToken)},
      {"VARNEL_SERVER_CLIENT_TOKEN", std::string(kClientToken)},
      {"VARNEL_SERVER_SIGNING_KEY", std::string(kSigningKey)},
  };
  struct Case {
    std::string name, path, line;  // line: the end of the one line logged
  };
  const std::string missing = dir.file("missing.pem");
  const Case cases[] = {
      {"missing", missing, "manifest key: open " + missing + ": no such file or directory"},
      {"readable by others", key("others-read.pem", 0644),
       "manifest key: " + dir.file("others-read.pem") +
           ": mode 0644 lets others read or write it (use 0600 or 0640)"},
      {"writable by group", key("group-write.pem", 0660),
       "manifest key: " + dir.file("group-write.pem") +
           ": mode 0660 lets others read or write it (use 0600 or 0640)"},
      {"writable by others", key("others-write.pem", 0602),
       "manifest key: " + dir.file("others-write.pem") +
           ": mode 0602 lets others read or write it (use 0600 or 0640)"},
      {"another curve", key("p384.pem", 0600, KeyForm::kPkcs8, "P-384"),
       "manifest key: " + dir.file("p384.pem") + ": not a key on the curve P-256"},
      {"not a key", garbage, "manifest key: " + garbage + ": not a PEM private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool by_env : {false, true}) {
      auto env = secrets;
      std::vector<std::string> args = {"-data", data, "-listen", "127.0.0.1:0"};
      if (by_env) {
        env["VARNEL_SERVER_MANIFEST_KEY"] = c.path;
      } else {
        args.insert(args.end(), {"-manifest-key", c.path});
      }
      const ProgramRun run = runProgram(dir, args, env);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
      EXPECT_TRUE(run.out.ends_with(c.line + "\n")) << run.out;
      EXPECT_FALSE(pathExists(data));
    }
  }
  // Readable by the group (a service manager's credential) and SEC1 are fine.
  for (const std::string& path :
       {key("group-read.pem", 0440, KeyForm::kSec1), key("owner.pem", 0640)}) {
    const ProgramRun run =
        runProgram(dir, {"-print-manifest-public-key", "-manifest-key", path}, {});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, toBase64(publicKeyDer(path)) + "\n");
  }
}

TEST(ManifestKeyStart, PrintsThePublicKeyAsOpensslDoes) {
  TempDir dir;
  const std::string key = dir.file("k.pem");
  writeEcKey(key, KeyForm::kSec1);
  const ProgramRun run = runProgram(
      dir, {"-print-manifest-public-key", "-manifest-key", key, "-data", dir.file("data")}, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  FILE* pipe =
      ::popen(("openssl pkey -in " + key + " -pubout -outform DER | base64 -w0").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string expected;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) expected.append(buf, n);
  ::pclose(pipe);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(run.out, expected + "\n");
  EXPECT_FALSE(pathExists(dir.file("data"))) << "needs no data directory";
}

}  // namespace
}  // namespace varnel::testing
