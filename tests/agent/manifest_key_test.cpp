// The agent with manifest_public_keys against the fake server: the ECDSA
// signature it requires, the serial that must rise, what state.json keeps and
// how a bad key entry is refused.
#include <regex>

#include "tests/agent/fixture.hpp"
#include "tests/support/p256_keys.hpp"

namespace varnel::agent::testing {
namespace {

using varnel::testing::KeyForm;
using varnel::testing::pathExists;
using varnel::testing::readFileText;
using varnel::testing::writeFileText;

const std::string kGen1(64, '1');
const std::string kGen2(64, '2');

// Starts with key_a_ as the only trusted key. The cases call applyFirst to bring the state to
// kGen1 at serial 1000, then offer a second manifest through serve and run the agent again.
class ManifestKeyTest : public AgentTest {
 protected:
  // The member initialisers have run by now: both paths are set and entry_'s download is routed.
  // The key files themselves exist only from here on, in two different forms.
  ManifestKeyTest() {
    varnel::testing::writeEcKey(key_a_);
    varnel::testing::writeEcKey(key_b_, KeyForm::kSec1);
    // An empty signing_key is accepted only while manifest_public_keys lists a key; the last case
    // of BadKeyEntriesAndTheSigningKeyRule shows the refusal.
    config_["signing_key"] = "";
    config_["manifest_public_keys"] = boost::json::array{publicKey(key_a_)};
  }

  static std::string publicKey(const std::string& key) {
    return varnel::testing::toBase64(varnel::testing::publicKeyDer(key));
  }
  static std::string keyID(const std::string& key) {
    // The ID is the first 16 hex digits, that is 8 bytes, of the SHA-256 over the DER form, not
    // over its base64 text.
    return sha256Hex(varnel::testing::publicKeyDer(key)).substr(0, 16);
  }
  // The header for body at serial, signed with key and naming id.
  static std::string seal(const std::string& key, const std::string& id, std::int64_t serial,
                          std::string_view body) {
    // Four lines without a final newline: the fixed tag, the profile, the serial and the body's
    // hash. As the serial is signed too, changing it in the header alone breaks the signature. key
    // and id are separate parameters so that a case can name one key and sign with another.
    const std::string text = "varnel-manifest-v1\n" + std::string(kProfile) + "\n" +
                             std::to_string(serial) + "\n" + sha256Hex(body);
    return "ecdsa-p256-sha256; key=" + id + "; serial=" + std::to_string(serial) +
           "; sig=" + varnel::testing::toBase64(varnel::testing::signWithKey(key, text));
  }
  // Callers build the same manifest twice, once to serve and once to seal, so equal generations
  // must give equal bytes.
  std::string body(const std::string& generation) {
    return model::toJSON(model::Manifest{.Profile = std::string(kProfile),
                                         .Generation = generation,
                                         .Policies = std::vector{entry_}});
  }
  // Serves body with the given signature headers (a header left empty is
  // not sent).
  void serve(const std::string& text, const std::string& ecdsa, const std::string& hmac = "") {
    boost::json::object headers{{"Content-Type", "application/json"}};
    if (!ecdsa.empty()) headers["X-Varnel-Manifest-Signature"] = ecdsa;
    if (!hmac.empty()) headers["X-Varnel-Signature"] = hmac;
    server_.route("GET " + manifestPath(), {{"status", 200}, {"headers", headers}, {"body", text}});
  }
  boost::json::object lastReport() const {
    // The logged body is a string that holds JSON, hence the second parse. Without a report the
    // result is an empty object, on which the callers' at() throws.
    auto reports = server_.requests("/api/v1/client/report");
    if (reports.empty()) return {};
    return boost::json::parse(std::string(reports.back().at("body").as_string())).as_object();
  }
  // Applies kGen1 at serial 1000 (the applied serial of the cases).
  void applyFirst() {
    (void)removeAll(dir_.file("state"));
    // The state folder is gone at this point, so serial 1000 is accepted even after a case that
    // applied 1001.
    serve(body(kGen1), seal(key_a_, keyID(key_a_), 1000, body(kGen1)));
    const AgentRun run = runAgent();
    ASSERT_EQ(run.status, 0) << run.output;
  }

  const std::string key_a_ = dir_.file("a.pem");
  const std::string key_b_ = dir_.file("b.pem");
  model::ResolvedPolicy entry_ = artifact("Baseline", "payload A");
};

TEST_F(ManifestKeyTest, SignatureAndSerialDecideWhatIsApplied) {
  const std::string gen2 = body(kGen2);
  std::string tampered = gen2;
  // The new text is as long as the old one, so the body differs from the signed one in content but
  // not in size.
  tampered.replace(tampered.find("Baseline"), 8, "Baselin3");
  const std::string id_a = keyID(key_a_), id_b = keyID(key_b_);
  struct Case {
    std::string name, body, ecdsa, hmac;
    std::string error;  // "" when applied
  };
  // The last two cases are correctly signed, so only the comparison with the applied 1000 can
  // refuse them: 999 is lower and 1000 is equal, while 1001 in the first case passes. "header of
  // another form" drops the blank after each semicolon and leaves the signature itself as it was.
  const std::vector<Case> cases = {
      {"good signature", gen2, seal(key_a_, id_a, 1001, gen2), "", ""},
      {"wrong key under the trusted id", gen2, seal(key_b_, id_a, 1001, gen2), "",
       "manifest signature invalid"},
      {"unknown key id", gen2, seal(key_b_, id_b, 1001, gen2), "",
       "manifest signed by unknown key " + id_b},
      {"missing header", gen2, "", "", "manifest has no ECDSA signature"},
      {"HMAC-only manifest", gen2, "", sign(gen2), "manifest has no ECDSA signature"},
      {"tampered body", tampered, seal(key_a_, id_a, 1001, gen2), "", "manifest signature invalid"},
      {"header of another form", gen2,
       std::regex_replace(seal(key_a_, id_a, 1001, gen2), std::regex("; "), ";"), "",
       "manifest signature invalid"},
      {"replayed older serial", gen2, seal(key_a_, id_a, 999, gen2), "",
       "manifest serial 999 is not newer than applied serial 1000"},
      {"equal serial with another generation", gen2, seal(key_a_, id_a, 1000, gen2), "",
       "manifest serial 1000 is not newer than applied serial 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    applyFirst();
    const std::string state = readFileText(stateFile("state.json"));
    const std::size_t calls_before = calls().size();
    // Drops the entries of applyFirst's run, so that lastReport can find only the report of the
    // run below.
    writeFileText(dir_.file("requests.log"), "");
    serve(c.body, c.ecdsa, c.hmac);
    const AgentRun run = runAgent();
    const auto report = lastReport();
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(report.at("generation").as_string(), kGen2);
      // The newline and brace in the search text also require the serial to be the last member.
      EXPECT_NE(readFileText(stateFile("state.json")).find("\"manifest_serial\": 1001\n}"),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.messages(), std::vector<std::string>{c.error}) << run.output;
    EXPECT_EQ(report.at("success").as_bool(), false);
    EXPECT_EQ(report.at("message").as_string(), c.error);
    // A refused run reports the generation still in force, not the one it was offered.
    EXPECT_EQ(report.at("generation").as_string(), kGen1);
    EXPECT_EQ(calls().size(), calls_before) << "nothing applied";
    // Comparing the whole text also catches a serial that was raised although the manifest was
    // refused.
    EXPECT_EQ(readFileText(stateFile("state.json")), state);
  }
}

TEST_F(ManifestKeyTest, SameGenerationIsUpToDateWhateverItsSerial) {
  applyFirst();
  const std::string state = readFileText(stateFile("state.json"));
  // Serial 5 is far below the applied 1000, yet the run succeeds because the generation is the
  // applied one. The unchanged state below shows that the stored serial does not fall to 5.
  serve(body(kGen1), seal(key_a_, keyID(key_a_), 5, body(kGen1)));
  const AgentRun run = runAgent();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.messages(),
            std::vector<std::string>{"profile=Office generation=" + kGen1 + " status=up-to-date"});
  EXPECT_EQ(readFileText(stateFile("state.json")), state);
}

TEST_F(ManifestKeyTest, RotationTrustsEveryListedKey) {
  config_["manifest_public_keys"] = boost::json::array{publicKey(key_a_), publicKey(key_b_)};
  applyFirst();
  // The serial has to go on rising across the change of key: 1000 was signed with key_a_, 1001
  // with key_b_.
  serve(body(kGen2), seal(key_b_, keyID(key_b_), 1001, body(kGen2)));
  const AgentRun run = runAgent();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(lastReport().at("success").as_bool(), true);
}

TEST_F(ManifestKeyTest, StateKeepsTheSerialOnlyWithKeys) {
  applyFirst();
  const std::string with_keys = readFileText(stateFile("state.json"));
  // [^]* also matches newlines, which a dot does not in this regex grammar, so it spans the whole
  // policies array. The pattern fixes the order as well: policies, then the serial, then the
  // closing brace.
  const std::regex serial_last(
      "\n  \"policies\": \\[[^]*\n  \\],\n  \"manifest_serial\": 1000\n\\}");
  EXPECT_TRUE(std::regex_search(with_keys, serial_last)) << with_keys;

  // As configured without keys, state.json is what it always was.
  config_.erase("manifest_public_keys");
  // Without listed keys the HMAC key is required again, and it must be kKey, with which
  // serveManifest signs.
  config_["signing_key"] = std::string(kKey);
  (void)removeAll(dir_.file("state"));
  serveManifest({entry_}, kGen1);
  ASSERT_EQ(runAgent().status, 0);
  const std::string without = readFileText(stateFile("state.json"));
  EXPECT_EQ(without.find("manifest_serial"), std::string::npos);
  // The text ends right after the policies array, so nothing follows it, not even an empty member.
  EXPECT_TRUE(without.ends_with("\n  ]\n}")) << without;
}

TEST_F(ManifestKeyTest, BadKeyEntriesAndTheSigningKeyRule) {
  const std::string p384 = dir_.file("p384.pem");
  varnel::testing::writeEcKey(p384, KeyForm::kPkcs8, "P-384");
  struct Case {
    std::string name;
    boost::json::value keys;
    std::string poll_interval, error;
  };
  const std::string good = publicKey(key_a_);
  // The index in the messages counts from 0, so the bad second entry is [1]. Cutting one character
  // off good leaves a length that is no multiple of four. "interval checked first" has two bad
  // values and expects only the interval's error. An empty list counts as no keys, and signing_key
  // is still empty from the constructor.
  const std::vector<Case> cases = {
      {"not base64", boost::json::array{good, "abc$"}, "15m",
       "manifest_public_keys[1]: not standard base64"},
      {"unpadded", boost::json::array{good.substr(0, good.size() - 1)}, "15m",
       "manifest_public_keys[0]: not standard base64"},
      {"another curve", boost::json::array{publicKey(p384)}, "15m",
       "manifest_public_keys[0]: not a P-256 public key"},
      {"not a key", boost::json::array{varnel::testing::toBase64("hello")}, "15m",
       "manifest_public_keys[0]: not a P-256 public key"},
      {"interval checked first", boost::json::array{"abc$"}, "59s",
       "poll_interval must be at least 1m"},
      {"empty list needs the signing key", boost::json::array{}, "15m",
       "server_url, profile, client_token, signing_key, lgpo_path and state_dir are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // config_ is changed in place, so each case sets both members and nothing is left over from
    // the one before.
    config_["manifest_public_keys"] = c.keys;
    config_["poll_interval"] = c.poll_interval;
    const AgentRun run = runAgent();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.messages(), std::vector<std::string>{c.error}) << run.output;
    // The log is not emptied between cases, so this holds for all the runs so far.
    EXPECT_TRUE(server_.requests().empty());
  }
}

}  // namespace
}  // namespace varnel::agent::testing
