/*
 * Checks the store's catalog operations: opening, importing, resolving manifests, deleting and
 * recording client reports. BothStoresTest cases run on the data directory and on PostgreSQL,
 * while StoreTest cases look at catalog.json itself or provoke failures through the file system.
 * Version names are predictable because tests pass the time and semantic hash they are built from.
 * The later tests block a save by putting a directory or a FIFO in the place of its temporary
 * file, and check that memory and disk agree with what callers were told.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tests/store/store_fixture.hpp"

namespace varnel::store::testing {
namespace {

// The exact file for no content: indented by two blanks, with all three maps present and no
// newline at the end.
const char kEmptyCatalog[] = "{\n  \"policies\": {},\n  \"profiles\": {},\n  \"clients\": {}\n}";

TEST(ValidateName, Rule) {
  for (const char* ok : {"a", "A.B_c-1", "0lead"}) EXPECT_TRUE(ValidateName(ok)) << ok;
  EXPECT_TRUE(ValidateName(std::string(64, 'x')));
  // These cover the empty name, 65 characters, a leading dot, underscore or hyphen, blanks, both
  // slashes and a non-ASCII letter. The trailing newline is there because in many regex dialects $
  // also matches before a final newline, which would let "ok\n" through.
  for (const std::string& bad :
       {std::string(), std::string(65, 'x'), std::string(".a"), std::string("_a"),
        std::string("-a"), std::string("a b"), std::string("a/b"), std::string("a\\b"),
        std::string("ok\n"), std::string("caf\xc3\xa9")}) {
    const auto st = ValidateName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "name must match ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  }
}

TEST_F(StoreTest, OpenCreatesAndReadsCatalog) {
  EXPECT_FALSE(Store::Open(""));
  EXPECT_EQ(Store::Open("").error().message(), "data directory is required");
  // The store is closed again at the end of this statement; the files it created remain for the
  // checks below.
  ASSERT_TRUE(open());
  EXPECT_EQ(catalogText(), kEmptyCatalog);
  EXPECT_TRUE(exists("artifacts"));

  // A zero-length catalog opens empty and is left alone.
  ASSERT_TRUE(writeFileSynced(dir_ + "/catalog.json", "", 0600));
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ListPolicies()->empty());
  // Opening only reads here. The file is still empty, unlike the first open, which wrote a catalog
  // because there was none.
  EXPECT_EQ(catalogText(), "");

  // Null or missing maps open as empty ones.
  ASSERT_TRUE(writeFileSynced(dir_ + "/catalog.json", R"({"policies":{},"clients":null})", 0600));
  s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ListClientReports()->empty());
  // Storing into the map that was null in the file shows that it was replaced by a usable one, not
  // merely read as empty.
  ASSERT_TRUE(s->PutClientReport(model::ClientReport{.ClientID = "pc"}));

  // A malformed catalog refuses to open and is not touched.
  ASSERT_TRUE(writeFileSynced(dir_ + "/catalog.json", "{nope", 0600));
  const auto bad = Store::Open(dir_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("read catalog: ")) << bad.error().message();
  // Keeping the damaged text matters because overwriting it with an empty catalog would lose what
  // could still be recovered by hand.
  EXPECT_EQ(catalogText(), "{nope");
}

TEST_P(BothStoresTest, ImportNamesVersionsAndRecognisesDuplicates) {
  auto s = open();
  // The fraction is given down to the nanosecond because forced imports take their suffix from it.
  const Time t1 = at("2024-05-01T10:00:00.123456789Z");
  auto first = s->ImportPolicy("baseline", "  keep me  ", source("zip-1", kHashA), false, t1);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  // The name is the time to the second followed by the first ten digits of the semantic hash, here
  // those of kHashA. The artifact path is built from the same name.
  EXPECT_EQ(first->version.Version, "v20240501-100000-3fa91c07d2");
  EXPECT_EQ(first->version.ArtifactPath, "artifacts/baseline/v20240501-100000-3fa91c07d2.zip");
  EXPECT_EQ(first->version.Note, "keep me");
  EXPECT_EQ(artifactText(*s, "baseline", first->version.Version), "zip-1");
  EXPECT_NE(persisted().find("v20240501-100000-3fa91c07d2"), std::string::npos);

  // Same payload, other packing, no force: the first version comes back untouched.
  const std::string before = persisted();
  // Duplicates are recognised by the semantic hash, not by the bytes of the zip: "zip-2" differs
  // from "zip-1", but both carry kHashA. The new note and time are dropped.
  auto dup = s->ImportPolicy("baseline", "other", source("zip-2", kHashA), false,
                             at("2024-06-01T00:00:00Z"));
  ASSERT_TRUE(dup);
  EXPECT_FALSE(dup->created);
  EXPECT_EQ(dup->version.Note, "keep me");
  EXPECT_EQ(dup->version.CreatedAt, t1);
  EXPECT_EQ(persisted(), before);
  // This is the name the second upload would have been given, so its file was not left behind.
  EXPECT_FALSE(exists("artifacts/baseline/v20240601-000000-3fa91c07d2.zip"));

  // Forced within the same second: the nanosecond remainder, then the next free one.
  auto forced = s->ImportPolicy("baseline", " \t", source("zip-3", kHashA), true, t1);
  ASSERT_TRUE(forced);
  // The plain name is taken, so the last five digits of .123456789 are added. The next forced
  // import at the same time finds 56789 taken as well and gets 56790.
  EXPECT_EQ(forced->version.Version, "v20240501-100000-3fa91c07d2-56789");
  EXPECT_EQ(forced->version.Note, "");
  auto again = s->ImportPolicy("baseline", "", source("zip-4", kHashA), true, t1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version.Version, "v20240501-100000-3fa91c07d2-56790");
  // Generated names must pass the same rule as given ones, suffix included.
  EXPECT_TRUE(ValidateName(again->version.Version));
  EXPECT_EQ(artifactText(*s, "baseline", forced->version.Version), "zip-3");
  EXPECT_EQ(artifactText(*s, "baseline", again->version.Version), "zip-4");

  const auto policy = s->GetPolicy("baseline");
  ASSERT_TRUE(policy);
  // The first import and the two forced ones; the duplicate added none. New versions go to the end
  // of the list, which is where "latest" is taken from.
  ASSERT_EQ(model::items(policy->Versions).size(), 3u);
  EXPECT_EQ(policy->Versions->back().Version, again->version.Version);
  // Two spellings are searched because catalog.json has a blank after the colon and the PostgreSQL
  // listing has none.
  EXPECT_EQ(persisted().find("\"note\": \"\""), std::string::npos);  // empty note omitted
  EXPECT_EQ(persisted().find("\"note\":\"\""), std::string::npos);

  EXPECT_FALSE(s->ImportPolicy("bad name", "", source("x", kHashA), false, t1));
}

TEST_P(BothStoresTest, ReadsAreCopiesSortedAndExact) {
  auto s = open();
  for (const char* name : {"alpha", "Zeta", "mid"}) {
    ASSERT_TRUE(s->ImportPolicy(name, "", source(name, kHashA), false, at("2024-05-01T10:00:00Z")));
  }
  auto list = s->ListPolicies();
  ASSERT_EQ(list->size(), 3u);
  // Names are ordered by byte value, so the capital Z comes before the small a.
  EXPECT_EQ((*list)[0].Name, "Zeta");
  EXPECT_EQ((*list)[1].Name, "alpha");
  (*list)[0].Versions->clear();
  // The list returned above was emptied by the caller, yet the store still has the version:
  // results share no data with it.
  EXPECT_EQ(model::items(s->GetPolicy("Zeta")->Versions).size(), 1u);

  // Lookups report an invalid name as not found, whereas an import refuses it with the naming
  // rule.
  EXPECT_TRUE(is(s->GetPolicy("bad name").error(), ErrNotFound));
  // "latest" has a meaning only inside a profile; an artifact is opened by its concrete version.
  EXPECT_TRUE(is(s->OpenArtifact("alpha", "latest").error(), ErrNotFound));
  const auto art = s->OpenArtifact("alpha", "v20240501-100000-3fa91c07d2");
  ASSERT_TRUE(art);
  EXPECT_EQ(art->version.ArtifactPath, "artifacts/alpha/v20240501-100000-3fa91c07d2.zip");
  EXPECT_EQ(art->file.size, art->version.Size);
  // The size recorded in the catalog is compared with the file behind the open descriptor, not
  // only with the size returned next to it.
  EXPECT_EQ(fileSize(art->file.fd.get(), "artifact").value(), art->version.Size);

  ASSERT_TRUE(s->PutClientReport({.ClientID = "old", .ReportedAt = at("2024-01-01T00:00:00Z")}));
  ASSERT_TRUE(s->PutClientReport({.ClientID = "new", .ReportedAt = at("2024-02-01T00:00:00Z")}));
  const auto clients = s->ListClientReports();
  ASSERT_EQ(clients->size(), 2u);
  EXPECT_EQ((*clients)[0].ClientID, "new");
}

TEST_F(StoreTest, GenerationWorkedExample) {
  // The catalog is written by hand before any store is opened, so the folder has to be created
  // here.
  ASSERT_TRUE(makeDirs(dir_, 0700));
  ASSERT_TRUE(writeFileSynced(dir_ + "/catalog.json", R"({
  "policies": {"baseline": {"name": "baseline", "versions": [{
    "version": "v20240501-100000-3fa91c07d2", "created_at": "2024-05-01T10:00:00Z",
    "artifact_path": "artifacts/baseline/v20240501-100000-3fa91c07d2.zip",
    "artifact_sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    "semantic_sha256": "f8caf9f0a7fd108d2bd615c7543986f805a3778eaa984d94dc82fd0a30b24855",
    "size": 1234, "file_count": 2, "policy_file_count": 1}]}},
  "profiles": {"lab": {"name": "lab", "policies": [{"policy": "baseline", "version": "latest"}],
    "updated_at": "2024-05-01T10:00:00Z"}},
  "clients": {}})",
                              0600));
  // The zip named in the catalog does not exist on disk. Opening the store and resolving the
  // manifest work without it.
  auto s = open();
  const auto m = s->ResolveManifest("lab");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(model::items(m->Policies).size(), 1u);
  EXPECT_EQ(m->Policies->front().DownloadURL,
            "/api/v1/artifacts/baseline/v20240501-100000-3fa91c07d2");
  // The generation cannot cover itself, so the reference encoding has that field empty. The fixed
  // length and hash catch any change to the encoding, which would give agents a new generation
  // without a change of content.
  model::Manifest blank = *m;
  blank.Generation.clear();
  EXPECT_EQ(model::toJSON(blank).size(), 395u);
  EXPECT_EQ(m->Generation, "e09392b99d986c18e4f30a6f65705f0f7eb6cd090e8fcb2c0e72956f3485fc1f");
  // The manifest passed here has its generation filled in and still gives the same hash, so the
  // field's content has no influence.
  EXPECT_EQ(generationHash(*m).value(), m->Generation);
  // The spliced text is exactly the encoding of the resolved manifest.
  const auto prepared = s->PreparedManifestOf("lab");
  ASSERT_TRUE(prepared);
  EXPECT_EQ((*prepared)->json, model::toJSON(*m));
  // An HTTP entity tag includes its double quotes, so they are part of the stored value.
  EXPECT_EQ((*prepared)->etag, "\"" + m->Generation + "\"");
  // Signed once per change; the signer sees exactly the bytes sent.
  EXPECT_EQ((*prepared)->signature, "");
  // Setting a signer takes effect on the manifest already prepared, with no change of the profile.
  // The pointer obtained earlier keeps the unsigned one, whose JSON is used for the comparison.
  s->SignManifestsWith([](std::string_view json) { return "sig:" + sha256Hex(json); });
  EXPECT_EQ((*s->PreparedManifestOf("lab"))->signature, "sig:" + sha256Hex((*prepared)->json));
  EXPECT_TRUE(is(s->ResolveManifest("bad name").error(), ErrNotFound));
}

TEST_P(BothStoresTest, SetProfileChecksEntries) {
  auto s = open();
  ASSERT_TRUE(
      s->ImportPolicy("baseline", "", source("b", kHashA), false, at("2024-05-01T10:00:00Z")));
  ASSERT_TRUE(
      s->ImportPolicy("hardening", "", source("h", kHashA), false, at("2024-05-01T10:00:00Z")));
  const std::string pinned = "v20240501-100000-3fa91c07d2";
  struct Case {
    std::string name;
    std::vector<model::ProfilePolicy> entries;
    std::string message;
    // Tells a missing policy or version from an entry that is malformed, since callers treat the
    // two kinds of error differently through is().
    bool not_found;
  };
  // The duplicate case names two different versions, so the policy alone must be unique within a
  // profile. "LATEST" is looked up as an ordinary version, because the keyword is case-sensitive.
  const Case cases[] = {
      {"bad name", {{"baseline", ""}}, "name must match ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$", false},
      {"lab", {}, "profile requires at least one policy", false},
      {"lab",
       {{"a b", ""}},
       "policy \"a b\": name must match ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$",
       false},
      {"lab",
       {{"baseline", "latest"}, {"baseline", pinned}},
       "policy \"baseline\" occurs more than once",
       false},
      {"lab", {{"ghost", ""}}, "policy \"ghost\": not found", true},
      {"lab", {{"baseline", "LATEST"}}, "policy \"baseline\" version \"LATEST\": not found", true},
  };
  for (const Case& c : cases) {
    const auto r = s->SetProfile(c.name, c.entries, at("2024-05-01T10:00:00Z"));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(is(r.error(), ErrNotFound), c.not_found) << c.message;
  }
  // Refused calls must store nothing, not even the profile's name.
  EXPECT_TRUE(s->ListProfiles()->empty());

  const auto stored =
      s->SetProfile("lab", {{"baseline", ""}, {"hardening", pinned}}, at("2024-05-01T10:00:00Z"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Policies->size(), 2u);
  // An empty version is stored as "latest", so later readers meet only one spelling.
  EXPECT_EQ((*stored->Policies)[0].Version, "latest");
  EXPECT_EQ((*stored->Policies)[1].Version, pinned);

  // Storing the same list again gives a new time and generation; a new import
  // moves "latest" and the generation with it.
  const auto g1 = s->ResolveManifest("lab")->Generation;
  ASSERT_TRUE(
      s->SetProfile("lab", {{"baseline", ""}, {"hardening", pinned}}, at("2024-05-01T10:00:01Z")));
  // Only the update time moved, by one second, and that is enough for a new generation.
  const auto g2 = s->ResolveManifest("lab")->Generation;
  EXPECT_NE(g1, g2);
  ASSERT_TRUE(
      s->ImportPolicy("baseline", "", source("b2", kHashB), false, at("2024-05-02T10:00:00Z")));
  const auto m = s->ResolveManifest("lab");
  // The profile was not stored again; its "latest" entry follows the import by itself.
  EXPECT_EQ(m->Policies->front().Version, "v20240502-100000-b0b0b0b0b0");
  EXPECT_NE(m->Generation, g2);
}

TEST_P(BothStoresTest, DeletionsKeepProfilesIntact) {
  auto s = open();
  const Time t = at("2024-05-01T10:00:00Z");
  // The three imports share one time, so the order of import alone makes the third version the
  // newest.
  ASSERT_TRUE(s->ImportPolicy("p", "", source("1", kHashA), false, t));
  ASSERT_TRUE(s->ImportPolicy("p", "", source("2", kHashB), false, t));
  ASSERT_TRUE(s->ImportPolicy("p", "", source("3", "c0c0c0c0c0" + std::string(54, 'c')), false, t));
  const std::string v1 = "v20240501-100000-3fa91c07d2", v2 = "v20240501-100000-b0b0b0b0b0",
                    v3 = "v20240501-100000-c0c0c0c0c0";
  ASSERT_TRUE(s->SetProfile("pin", {{"p", v1}}, t));
  ASSERT_TRUE(s->SetProfile("follow", {{"p", "latest"}}, t));

  auto err = s->DeletePolicy("p");
  ASSERT_FALSE(err);
  EXPECT_TRUE(is(err.error(), ErrConflict));
  // Both profiles use the policy, and the check leaves open which of them the message names.
  EXPECT_TRUE(err.error().message().starts_with("policy \"p\" is used by profile "));

  // Only "pin" is named: "follow" also uses the policy, but through "latest", which does not hold
  // on to a particular version.
  err = s->DeletePolicyVersion("p", v1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "policy \"p\" version \"" + v1 + "\" is pinned by profile \"pin\": conflict");
  EXPECT_TRUE(is(s->DeletePolicyVersion("p", "nope").error(), ErrNotFound));

  // The newest version goes; "latest" falls back to the one before it.
  const auto before = s->ResolveManifest("follow");
  ASSERT_TRUE(s->DeletePolicyVersion("p", v3));
  EXPECT_FALSE(exists("artifacts/p/" + v3 + ".zip"));
  EXPECT_TRUE(is(s->OpenArtifact("p", v3).error(), ErrNotFound));
  const auto after = s->ResolveManifest("follow");
  EXPECT_EQ(after->Policies->front().Version, v2);
  EXPECT_NE(after->Generation, before->Generation);

  ASSERT_TRUE(s->DeleteProfile("pin"));
  ASSERT_TRUE(s->DeletePolicyVersion("p", v1));
  // Only v2 is left by now. The rule about the last version is checked before the name is looked
  // up, so even an unknown version gets this conflict instead of not found.
  const auto last = s->DeletePolicyVersion("p", "whatever");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(),
            "cannot delete the last version of policy \"p\"; delete the policy instead: conflict");

  ASSERT_TRUE(s->DeleteProfile("follow"));
  EXPECT_TRUE(is(s->DeleteProfile("follow").error(), ErrNotFound));
  ASSERT_TRUE(s->DeletePolicy("p"));
  EXPECT_FALSE(exists("artifacts/p"));
  EXPECT_TRUE(is(s->DeletePolicy("p").error(), ErrNotFound));

  // A policy whose folder is gone is still deleted.
  ASSERT_TRUE(s->ImportPolicy("q", "", source("q", kHashA), false, t));
  // The folder is removed behind the store's back. Deletion must accept that, or the catalog entry
  // could never be removed.
  ASSERT_TRUE(removeAll(dir_ + "/artifacts/q"));
  ASSERT_TRUE(s->DeletePolicy("q"));
  if (dataDir()) {
    EXPECT_EQ(catalogText(), kEmptyCatalog);
  }
  EXPECT_EQ(persisted().find("\"q\""), std::string::npos);
}

TEST_P(BothStoresTest, ClientReports) {
  auto s = open();
  EXPECT_EQ(s->PutClientReport({}).error().message(), "client_id is required");
  // 128 characters is the longest id accepted; one more is refused.
  EXPECT_TRUE(s->PutClientReport({.ClientID = std::string(128, 'c')}));
  EXPECT_EQ(s->PutClientReport({.ClientID = std::string(129, 'c')}).error().message(),
            "client_id is too long");
  // The blanks around the id are kept, which makes " pc " and "pc" two different clients, as the
  // deletions below confirm.
  ASSERT_TRUE(s->PutClientReport({.ClientID = " pc ", .Hostname = "h1", .Success = true}));
  ASSERT_TRUE(s->PutClientReport({.ClientID = " pc ", .Message = "m2"}));
  const auto reports = s->ListClientReports();
  const auto it = std::find_if(reports->begin(), reports->end(),
                               [](const auto& r) { return r.ClientID == " pc "; });
  ASSERT_NE(it, reports->end());
  // The second report carried neither a host name nor success, and nothing from the first one is
  // merged in.
  EXPECT_EQ(it->Hostname, "");  // replaced in every field
  EXPECT_FALSE(it->Success);

  EXPECT_TRUE(is(s->DeleteClientReport("pc").error(), ErrNotFound));
  ASSERT_TRUE(s->DeleteClientReport(" pc "));
  // An id made only of blanks is accepted in a report, while deletion rejects it as invalid.
  ASSERT_TRUE(s->PutClientReport({.ClientID = "   "}));
  EXPECT_EQ(s->DeleteClientReport("   ").error().message(), "invalid client id");
  EXPECT_EQ(s->DeleteClientReport(std::string(129, 'c')).error().message(), "invalid client id");
}

TEST_F(StoreTest, CatalogFileBytesAndRestart) {
  auto s = open();
  ASSERT_TRUE(s->ImportPolicy("baseline", "<n>", source("zip", kHashA), false,
                              at("2024-05-01T10:00:00.5Z")));
  ASSERT_TRUE(s->SetProfile("lab", {{"baseline", ""}}, at("2024-05-01T10:00:01Z")));
  ASSERT_TRUE(s->PutClientReport({.ClientID = "pc1",
                                  .Profile = "lab",
                                  .Success = false,
                                  .ReportedAt = at("2024-05-01T10:00:02Z")}));
  // The text fixes details that a parser would not notice: the angle brackets of the note are
  // escaped, trailing zeros of the time's fraction are dropped, and empty strings such as the host
  // name are left out. A false success and the zero applied_at are still written. Size 3 is the
  // length of "zip"; the file counts 2 and 1 come from source().
  const std::string want = std::string(R"({
  "policies": {
    "baseline": {
      "name": "baseline",
      "versions": [
        {
          "version": "v20240501-100000-3fa91c07d2",
          "created_at": "2024-05-01T10:00:00.5Z",
          "note": "\u003cn\u003e",
          "artifact_path": "artifacts/baseline/v20240501-100000-3fa91c07d2.zip",
          "artifact_sha256": ")") +
                           sha256Hex("zip") + R"(",
          "semantic_sha256": ")" +
                           kHashA + R"(",
          "size": 3,
          "file_count": 2,
          "policy_file_count": 1
        }
      ]
    }
  },
  "profiles": {
    "lab": {
      "name": "lab",
      "policies": [
        {
          "policy": "baseline",
          "version": "latest"
        }
      ],
      "updated_at": "2024-05-01T10:00:01Z"
    }
  },
  "clients": {
    "pc1": {
      "client_id": "pc1",
      "profile": "lab",
      "success": false,
      "reported_at": "2024-05-01T10:00:02Z",
      "applied_at": "0001-01-01T00:00:00Z"
    }
  }
})";
  EXPECT_EQ(catalogText(), want);
  const auto generation = s->ResolveManifest("lab")->Generation;
  s.reset();
  auto reopened = open();
  // The generation is computed anew from the text read back, so it agrees only if nothing was lost
  // or rounded on the way, times included.
  EXPECT_EQ(reopened->ResolveManifest("lab")->Generation, generation);
  EXPECT_EQ(reopened->GetPolicy("baseline")->Versions->front().Note, "<n>");
}

// Every changing operation restores memory and disk as documented when the
// catalog cannot be saved.
TEST_F(StoreTest, FailedSavesAreUndone) {
  auto s = open();
  const Time t = at("2024-05-01T10:00:00Z");
  ASSERT_TRUE(s->ImportPolicy("p", "", source("1", kHashA), false, t));
  ASSERT_TRUE(s->ImportPolicy("p", "", source("2", kHashB), false, t));
  ASSERT_TRUE(s->SetProfile("lab", {{"p", "latest"}}, t));
  ASSERT_TRUE(s->PutClientReport({.ClientID = "pc"}));
  // The reference for the failures below, taken while saves still work.
  const std::string disk = catalogText();
  const std::string v1 = "v20240501-100000-3fa91c07d2", v2 = "v20240501-100000-b0b0b0b0b0";
  breakSaves();

  // Import: no file, no version; a policy the import created is gone again.
  EXPECT_FALSE(s->ImportPolicy("p", "", source("3", std::string(64, 'd')), false, t));
  EXPECT_FALSE(exists("artifacts/p/v20240501-100000-dddddddddd.zip"));
  // The import used a new hash on purpose; a duplicate would have returned the existing version
  // without needing a save.
  EXPECT_EQ(s->GetPolicy("p")->Versions->size(), 2u);
  EXPECT_FALSE(s->ImportPolicy("fresh", "", source("4", kHashA), false, t));
  EXPECT_TRUE(is(s->GetPolicy("fresh").error(), ErrNotFound));
  EXPECT_FALSE(exists("artifacts/fresh/" + v1 + ".zip"));

  // Version deletion: list and file back in place.
  EXPECT_FALSE(s->DeletePolicyVersion("p", v1));
  // The version must return to its old place, not to the end, since the order of the list decides
  // what "latest" means.
  EXPECT_EQ(s->GetPolicy("p")->Versions->front().Version, v1);
  EXPECT_TRUE(exists("artifacts/p/" + v1 + ".zip"));

  // Profile deletion and client deletion: records back.
  EXPECT_FALSE(s->DeleteProfile("lab"));
  EXPECT_TRUE(s->ResolveManifest("lab"));
  EXPECT_FALSE(s->DeleteClientReport("pc"));
  // The failed deletion has put the client back; it is one of the three counted at the end.
  EXPECT_EQ(s->ListClientReports()->size(), 1u);

  // None of the failed operations so far has touched the saved file.
  EXPECT_EQ(catalogText(), disk);
  repairSaves();

  // Policy deletion: the folder stays under its usual name.
  ASSERT_TRUE(s->DeleteProfile("lab"));
  // The profile was deleted while saves still worked. Otherwise the policy would be refused as in
  // use and the failing save never be reached.
  breakSaves();
  EXPECT_FALSE(s->DeletePolicy("p"));
  EXPECT_TRUE(s->GetPolicy("p"));
  EXPECT_TRUE(exists("artifacts/p/" + v2 + ".zip"));
  repairSaves();

  // A refused SetProfile is never served, also after a later save; a report
  // whose save failed stays in memory and goes out with the next save.
  ASSERT_TRUE(s->SetProfile("lab", {{"p", ""}}, t));
  const auto generation = s->ResolveManifest("lab")->Generation;
  breakSaves();
  EXPECT_FALSE(s->SetProfile("kept", {{"p", ""}}, t));
  // v2 is what "latest" resolves to already, but the later time would give a new generation, so
  // serving this change by mistake would show.
  EXPECT_FALSE(s->SetProfile("lab", {{"p", v2}}, at("2024-05-02T10:00:00Z")));
  EXPECT_FALSE(s->PutClientReport({.ClientID = "mem"}));
  EXPECT_EQ(catalogText().find("kept"), std::string::npos);
  repairSaves();
  // This save writes the whole catalog, so it would also carry any leftover of the refused
  // profiles. It does carry "mem", whose own save failed.
  ASSERT_TRUE(s->PutClientReport({.ClientID = "next"}));
  EXPECT_TRUE(is(s->ResolveManifest("kept").error(), ErrNotFound));
  EXPECT_EQ(s->ResolveManifest("lab")->Generation, generation);
  EXPECT_EQ(catalogText().find("kept"), std::string::npos);
  EXPECT_NE(catalogText().find("\"mem\""), std::string::npos);
  // The three are "pc", "mem" and "next".
  EXPECT_EQ(s->ListClientReports()->size(), 3u);
}

// Whether the copy cannot start, breaks off or cannot be renamed into place,
// the import fails and leaves no file in the policy's folder.
TEST_F(StoreTest, FailedCopyLeavesNothing) {
  auto s = open();
  const Time t = at("2024-05-01T10:00:00Z");
  const std::string version = "v20240501-100000-3fa91c07d2";
  // A directory as the source can be opened but not read, so this copy breaks off after it has
  // started.
  ASSERT_TRUE(makeDirs(tmp_ + "/folder", 0700));
  // A directory that is not empty stands where the finished zip should go, and a file cannot be
  // renamed over it.
  ASSERT_TRUE(makeDirs(dir_ + "/artifacts/taken/" + version + ".zip/inside", 0700));
  struct Case {
    std::string policy;
    ImportSource src;
    std::vector<std::string> left;  // what the policy's folder holds afterwards
  };
  const Case cases[] = {
      {"missing", {tmp_ + "/missing", sha256Hex("x"), kHashA, 1, 2, 1}, {}},
      {"unreadable", {tmp_ + "/folder", sha256Hex("x"), kHashA, 1, 2, 1}, {}},
      {"taken", source("zip", kHashA), {version + ".zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    const auto r = s->ImportPolicy(c.policy, "", c.src, false, t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(s->GetPolicy(c.policy).error(), ErrNotFound));
    // For "taken" the blocking folder itself is what remains; a leftover temporary file would
    // appear as a second name. A policy folder that does not exist counts as empty.
    EXPECT_EQ(names(dir_ + "/artifacts/" + c.policy), c.left);
  }
  EXPECT_EQ(catalogText(), kEmptyCatalog);
}

// The copy of an upload holds no lock: while it waits for its source, reads
// answer, a report is saved and another import completes.
TEST_F(StoreTest, ChangesGoOnWhileAnImportCopies) {
  auto s = open();
  const std::string fifo = tmp_ + "/fifo";
  // A FIFO without a writer supplies neither data nor an end of file, so the import waits for
  // exactly as long as the test wants.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ImportSource slow{fifo, sha256Hex("late"), kHashA, 4, 2, 1};
  auto importing = std::async(std::launch::async, [&] {
    return s->ImportPolicy("slow", "", slow, false, at("2024-05-01T10:00:00Z"));
  });
  // The copy has begun once its temporary file is in the policy's folder.
  bool copying = false;
  // Polls for at least five seconds in steps of a millisecond, as the temporary file is the only
  // sign from outside that the copy has begun.
  for (int i = 0; i < 5000 && !copying; ++i) {
    const auto in_folder = names(dir_ + "/artifacts/slow");
    copying = in_folder.size() == 1 && in_folder[0].ends_with(".zip.tmp");
    if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(copying);

  // The policy of the waiting import is not visible before its copy is complete.
  EXPECT_TRUE(s->ListPolicies()->empty());
  ASSERT_TRUE(s->PutClientReport({.ClientID = "pc"}));
  EXPECT_NE(catalogText().find("\"pc\""), std::string::npos);
  ASSERT_TRUE(s->ImportPolicy("quick", "", source("q", kHashB), false, at("2024-05-01T10:00:00Z")));
  // The import is still waiting here, so the calls above cannot have depended on its end.
  EXPECT_EQ(importing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    // The block closes the writing end, which gives the copy its end of file. The four bytes match
    // the size and hash announced in the source.
    UniqueFd w(::open(fifo.c_str(), O_WRONLY));
    ASSERT_TRUE(w);
    EXPECT_TRUE(writeAll(w.get(), "late", fifo));
  }
  const auto done = importing.get();
  ASSERT_TRUE(done) << done.error().message();
  // One name, without .tmp: the temporary file was renamed, not copied.
  EXPECT_EQ(names(dir_ + "/artifacts/slow"),
            std::vector<std::string>{done->version.Version + ".zip"});
  EXPECT_EQ(readFile(dir_ + "/" + done->version.ArtifactPath).value(), "late");
  EXPECT_EQ(s->ListPolicies()->size(), 2u);

  // A duplicate found again after the copy leaves no file either.
  const auto dup = s->ImportPolicy("slow", "", source("other packing", kHashA), false,
                                   at("2024-05-02T10:00:00Z"));
  ASSERT_TRUE(dup);
  // The payload has the hash of the slow import, so that version is returned and the new copy
  // discarded.
  EXPECT_FALSE(dup->created);
  EXPECT_EQ(names(dir_ + "/artifacts/slow").size(), 1u);
}

// The outcome of every report of a test, written by the store's callbacks.
struct Outcomes {
  // Guards the fields below, which the callbacks fill in while the test waits.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> failed;                    // their errors
  std::map<std::string, std::string> file_at_answer;  // id -> catalog.json when answered
  int answered = 0;

  // True once n reports have been answered (waits at most 10 s).
  bool waitFor(int n) {
    // The condition is tested under the lock before waiting, so answers given before this call are
    // not missed.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return answered >= n; });
  }
};

// A save stalled in the middle of writing (catalog.json.tmp is a FIFO that is
// not read) holds back no reader; the profile change it carries is not served;
// the reports that arrive meanwhile wait and go out together with the next
// save; the failed change is never served.
TEST_F(StoreTest, StalledSaveHoldsBackNoReader) {
  auto s = open();
  const Time t = at("2024-05-01T10:00:00Z");
  ASSERT_TRUE(s->ImportPolicy("p", "", source("1", kHashA), false, t));
  ASSERT_TRUE(s->SetProfile("lab", {{"p", "latest"}}, t));
  // More text than a pipe holds, so the stalled save waits inside its write.
  ASSERT_TRUE(s->PutClientReport({.ClientID = "big", .Message = std::string(256 << 10, 'm')}));
  const std::string generation = s->ResolveManifest("lab")->Generation;

  const std::string tmp = dir_ + "/catalog.json.tmp";
  // The store opens this path to write its next catalog, and so writes into the FIFO. Its first
  // bytes show that the save has begun, and a full pipe then holds it there.
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer that does not exist yet. Having a reader
  // in place also lets the store's own open succeed.
  UniqueFd reader(::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto setting = std::async(std::launch::async, [&] {
    return s->SetProfile("lab", {{"p", "latest"}}, at("2024-05-02T10:00:00Z"));
  });
  // The save is under way once its first bytes are in the pipe.
  pollfd ready{reader.get(), POLLIN, 0};
  // Waits up to ten seconds and reads nothing, as taking bytes out would let the save move on.
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);

  // Both reads return while the save is stuck, and both still show the state before the change.
  EXPECT_EQ(s->ResolveManifest("lab")->Generation, generation);
  EXPECT_EQ(s->ListProfiles()->front().UpdatedAt, t);
  Outcomes outcomes;
  constexpr int kReports = 50;
  for (int i = 0; i < kReports; ++i) {
    const std::string id = fmt::format("pc{}", i);
    // This form returns without waiting for the save, which lets one thread queue all 50 reports.
    // The id is copied into the callback because the loop variable is gone by the time it runs.
    s->PutClientReport({.ClientID = id}, [&, id](Status st) {
      std::lock_guard lock(outcomes.mu);
      if (st) {
        // Reading the file inside the callback records what was on disk at the moment of the
        // answer, so a success reported before the save would be noticed.
        outcomes.file_at_answer[id] = catalogText();
      } else {
        outcomes.failed.push_back(st.error().message());
      }
      ++outcomes.answered;
      outcomes.changed.notify_all();
    });
  }
  // A deletion of a waiting report's client waits for that report's save.
  auto deleting = std::async(std::launch::async, [&] { return s->DeleteClientReport("pc0"); });
  // The profile change is still stuck, so none of the reports can have been saved yet.
  EXPECT_EQ(setting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(outcomes.answered, 0);

  // The stalled save runs to its end and fails: a FIFO cannot be flushed.
  ASSERT_EQ(::unlink(tmp.c_str()), 0);
  // Clears O_NONBLOCK, so that read() waits for more data instead of failing when the pipe is
  // briefly empty. The loop then ends at the end of file, once the store has closed its side.
  ASSERT_EQ(::fcntl(reader.get(), F_SETFL, 0), 0);
  char buf[1 << 16];
  while (::read(reader.get(), buf, sizeof buf) > 0) {
  }
  const auto set = setting.get();
  ASSERT_FALSE(set);
  // The write itself succeeded; it is the flush to disk that a FIFO refuses, and its error reaches
  // the caller of SetProfile.
  EXPECT_TRUE(set.error().message().starts_with("sync " + tmp)) << set.error().message();

  ASSERT_TRUE(outcomes.waitFor(kReports));
  EXPECT_TRUE(outcomes.failed.empty()) << outcomes.failed.front();
  // One save carried every report that had waited.
  for (const auto& [id, text] : outcomes.file_at_answer) {
    // Any of the texts must contain all 50 ids. Separate saves would leave the later ids missing
    // from the earlier texts.
    for (int i = 0; i < kReports; ++i) {
      EXPECT_NE(text.find(fmt::format("\"pc{}\"", i)), std::string::npos) << id;
    }
  }
  EXPECT_TRUE(deleting.get());
  // The deletion came after the save that carried pc0, so the client is gone for good and not
  // written back by it.
  EXPECT_EQ(catalogText().find("\"pc0\""), std::string::npos);
  // Successful saves have followed the failed one, and none of them brought the refused profile
  // change into service.
  EXPECT_EQ(s->ResolveManifest("lab")->Generation, generation);
}

// The behaviour tests of every file of this program, on both stores.
INSTANTIATE_TEST_SUITE_P(Stores, BothStoresTest, ::testing::Values(Kind::kDataDir, Kind::kPostgres),
                         kindName);

}  // namespace
}  // namespace varnel::store::testing
