/*
 * Checks how archives are judged before anything is extracted: cleanArchivePath on single names,
 * semanticHash on a list of digests, and InspectZip on whole ZIP files. Most archives are built by
 * zipBytes from Entry values, starting from the two files of backupWith and changing one detail
 * per case, then written to a temporary directory and inspected by path. Accepted archives are
 * compared by hash and counts, refused ones by their exact error text. Limits are tested on both
 * sides, at the last accepted value and one step beyond it.
 */
#include <gtest/gtest.h>

#include "internal/bundle/bundle.hpp"
#include "tests/bundle/zip_fixture.hpp"
#include "tests/support/hostile_names.hpp"

namespace varnel::bundle {
namespace {

using testing::backupWith;
using testing::Entry;
using testing::file;
using testing::files;
using testing::folder;
using testing::TempDir;
using testing::unixEntry;
using testing::with;
using testing::zipBytes;

// Semantic hash of a payload with one file, x/domainsysvol/gpo/a.txt, holding "abc". A change to
// the hash scheme or to path folding makes several tests here fail.
constexpr char kFixtureHash[] = "f8caf9f0a7fd108d2bd615c7543986f805a3778eaa984d94dc82fd0a30b24855";
// File type bits of a Unix mode, in octal. unixEntry adds the permissions and shifts the result
// into the upper half of the external attributes.
constexpr std::uint32_t kSymlink = 0120000, kCharDevice = 0020000, kBlockDevice = 0060000,
                        kPipe = 0010000, kSocket = 0140000;

// A backup description long enough for deflate levels to tell apart.
std::string backupXml() {
  std::string xml = "<GroupPolicyBackupScheme>";
  // The values run from 0 to 96 in a changing order, so the text is not one repeated line that
  // every level would pack alike.
  for (int i = 0; i < 400; ++i)
    xml += fmt::format("<Setting id=\"{}\" value=\"{}\"/>", i, i * i % 97);
  return xml + "</GroupPolicyBackupScheme>";
}

std::vector<Entry> manyEntries(std::size_t count) {
  std::vector<Entry> entries = backupWith({});
  // Fills up with copies of one folder: 20000 gives the two backup files and 19998 times "d/".
  // Repeating a folder name is accepted. A count below 2 would cut off files that InspectZip
  // requires.
  entries.resize(count, folder("d/"));
  return entries;
}

TEST(CleanArchivePath, NormalisesAndRefuses) {
  // Cleaning works on the text alone: backslashes become slashes, empty and "." parts vanish, and
  // ".." removes the part before it. An empty result stands for the archive root. "..a" is an
  // ordinary name.
  const std::pair<std::string, std::string> accepted[] = {
      {".", ""},
      {"./", ""},
      {"", ""},
      {"a//b/", "a/b"},
      {"a/../b", "b"},
      {"./a/./b", "a/b"},
      {"a\\b\\c", "a/b/c"},
      {"a/b/..", "a"},
      {"a/..", ""},
      {"..a/b", "..a/b"},
  };
  for (const auto& [name, want] : accepted) {
    auto got = cleanArchivePath(name);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(*got, want) << name;
  }
  // What counts is whether the cleaned path leaves the root: "a/../b" stays inside, "a/../.." does
  // not. Absolute names and any colon are refused too. The message quotes the name with its
  // slashes converted but not otherwise cleaned, and with control characters escaped. NUL is
  // checked first, as "../" followed by NUL shows. Those names need an explicit length, since a
  // literal would end at the NUL.
  const std::pair<std::string, std::string> refused[] = {
      {"../evil.txt", "unsafe ZIP path: \"../evil.txt\""},
      {"/etc/x", "unsafe ZIP path: \"/etc/x\""},
      {"/", "unsafe ZIP path: \"/\""},
      {"/..", "unsafe ZIP path: \"/..\""},
      {"C:/x", "unsafe ZIP path: \"C:/x\""},
      {"a/b:c", "unsafe ZIP path: \"a/b:c\""},
      {"a\\..\\..\\x", "unsafe ZIP path: \"a/../../x\""},
      {"\\\\server\\share\\x", "unsafe ZIP path: \"//server/share/x\""},
      {"../", "unsafe ZIP path: \"../\""},
      {"a/../..", "unsafe ZIP path: \"a/../..\""},
      {"a/../../b/..", "unsafe ZIP path: \"a/../../b/..\""},
      {"tab\t/../../x", "unsafe ZIP path: \"tab\\t/../../x\""},
      {std::string("a\0b", 3), "ZIP path contains NUL"},
      {std::string("../\0", 4), "ZIP path contains NUL"},
  };
  for (const auto& [name, want] : refused) {
    auto got = cleanArchivePath(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(SemanticHash, DocumentedFixture) {
  // The digest is passed as raw bytes, hence the decoding of the hex text.
  const std::vector<fileDigest> files = {
      {"x/domainsysvol/gpo/a.txt", 3, *hexDecode(sha256Hex("abc"))}};
  EXPECT_EQ(semanticHash(files), kFixtureHash);

  // Every file contributes its name, size and digest, each length-prefixed.
  Sha256 by_hand;
  writeField(by_hand, "x/domainsysvol/gpo/a.txt");
  // The size 3 as eight bytes, highest first. The explicit length keeps the leading zero bytes.
  writeField(by_hand, std::string("\0\0\0\0\0\0\0\3", 8));
  writeField(by_hand, files[0].hash);
  EXPECT_EQ(by_hand.finishHex(), kFixtureHash);
}

TEST(InspectZip, DocumentedFixtureAndWhatLeavesTheHashAlone) {
  TempDir tmp;
  // base[0] is the payload and base[1] the description. The cases below pick them by index, so
  // their order matters.
  const std::vector<Entry> base = {file("X/DomainSysvol/GPO/a.txt", "abc"),
                                   file("Backup.xml", backupXml())};
  const std::string base_path = tmp.writeZip("base.zip", base);
  auto inspected = InspectZip(base_path);
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_EQ(inspected->semantic_hash, kFixtureHash);
  // Unlike the semantic hash, sha256 and size describe the archive file itself and change when the
  // same content is packed again.
  EXPECT_EQ(inspected->sha256, sha256Hex(*readFile(base_path)));
  EXPECT_EQ(inspected->size, static_cast<std::int64_t>(readFile(base_path)->size()));
  EXPECT_EQ(inspected->file_count, 2);
  EXPECT_EQ(inspected->policy_files, 1);

  // These helpers take the entry by value, so the shared base stays unchanged.
  auto later = [](Entry e) {
    return with(std::move(e), [](Entry& x) { x.dos_date = 0x5821, x.dos_time = 0x6000; });
  };
  auto level = [](Entry e, int l) { return with(std::move(e), [l](Entry& x) { x.level = l; }); };
  auto stored = [](Entry e) { return with(std::move(e), [](Entry& x) { x.method = 0; }); };
  // A file is payload only below a folder GPO that sits directly in a folder DomainSysvol, in any
  // letter case. So GPOx, xDomainSysvol and a file that is itself called GPO stay out of the hash,
  // as do folders. The nested empty archive places a complete end record in the data ahead of the
  // real one.
  const std::vector<std::pair<std::string, std::vector<Entry>>> same_payload = {
      {"reordered", {base[1], base[0]}},
      {"other timestamps", {later(base[0]), later(base[1])}},
      {"fastest deflate", {level(base[0], 1), level(base[1], 1)}},
      {"best deflate", {level(base[0], 9), level(base[1], 9)}},
      {"stored", {stored(base[0]), stored(base[1])}},
      {"extra files outside the payload",
       {base[0], base[1], file("X/gpreport.xml", "<report/>"),
        file("X/DomainSysvol/other.txt", "1"), file("X/DomainSysvol/GPOx/b.txt", "2"),
        file("X/xDomainSysvol/GPO/c.txt", "3"), file("X/DomainSysvol/GPO", "a file named GPO"),
        folder("X/DomainSysvol/GPO/Machine/")}},
      {"stored empty archive inside",
       {base[0], base[1], stored(file("X/nested.zip", zipBytes({})))}},
      {"payload folders in other case", {file("x/domainsysvol/gpo/a.txt", "abc"), base[1]}},
      {"payload folders in upper case", {file("X/DOMAINSYSVOL/Gpo/a.txt", "abc"), base[1]}},
      {"backslash separators", {file("X\\DomainSysvol\\GPO\\a.txt", "abc"), base[1]}},
  };
  for (const auto& [label, entries] : same_payload) {
    auto got = InspectZip(tmp.writeZip(label + ".zip", entries));
    ASSERT_TRUE(got) << label << ": " << got.error().message();
    EXPECT_EQ(got->semantic_hash, kFixtureHash) << label;
    // Proves that the variant really differs in its bytes. Without this check, two identical
    // archives would make the equal semantic hash above meaningless.
    EXPECT_NE(got->sha256, inspected->sha256) << label;
    EXPECT_EQ(got->policy_files, 1) << label;
  }
  // A reader that searches backwards for the end signature meets the one in the comment first and
  // must still find the real record.
  const std::pair<std::string, testing::Trailer> trailers[] = {
      {"ZIP64 end record", {.zip64 = true}},
      {"comment holding a stray end signature",
       {.comment = std::string("PK\x05\x06") + " not a record"}},
  };
  for (const auto& [label, trailer] : trailers) {
    auto got = InspectZip(tmp.write("trailer.zip", zipBytes(base, trailer)));
    ASSERT_TRUE(got) << label << ": " << got.error().message();
    EXPECT_EQ(got->semantic_hash, kFixtureHash) << label;
  }
  // Archives from libzip must give the same hash, so the result does not hang on the layout that
  // zipBytes produces.
  for (int mtime_level : {1, 9}) {
    auto got = InspectZip(
        tmp.writeZipWithLibzip("libzip.zip", base, mtime_level, 1700000000 + mtime_level));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->semantic_hash, kFixtureHash);
  }

  // Name, full path and content each matter. Even the folder above DomainSysvol counts (Y instead
  // of X), and an empty file still changes the hash through its name and size.
  const std::vector<std::pair<std::string, std::vector<Entry>>> other_payload = {
      {"one byte changed", {file("X/DomainSysvol/GPO/a.txt", "abd"), base[1]}},
      {"renamed file", {file("X/DomainSysvol/GPO/b.txt", "abc"), base[1]}},
      {"other folder above", {file("Y/DomainSysvol/GPO/a.txt", "abc"), base[1]}},
      {"second payload file", {base[0], base[1], file("X/DomainSysvol/GPO/b.txt", "")}},
  };
  for (const auto& [label, entries] : other_payload) {
    auto got = InspectZip(tmp.writeZip("other.zip", entries));
    ASSERT_TRUE(got) << label << ": " << got.error().message();
    EXPECT_NE(got->semantic_hash, kFixtureHash) << label;
  }
}

TEST(InspectZip, CountsRegularFilesAndPayload) {
  TempDir tmp;
  auto got = InspectZip(tmp.writeZip(
      "counts.zip",
      {folder("X/"), folder("X/DomainSysvol/GPO/"), file("X/Backup.xml", "b"),
       file("X/bkupInfo.xml", "i"), file("X/DomainSysvol/GPO/Machine/registry.pol", "PReg"),
       file("X/DomainSysvol/GPO/User/Documents & Settings/fdeploy.ini", "f"), file("./", ""),
       // A symbolic link's type bits mean nothing in an archive made on FAT.
       with(unixEntry("X/fat.txt", kSymlink, "x"), [](Entry& e) { e.made_by = 0; }),
       // A folder by its MS-DOS attribute alone.
       with(file("X/NTFS-folder", ""),
            [](Entry& e) { e.made_by = 11, e.external_attributes = 0x10; })}));
  ASSERT_TRUE(got) << got.error().message();
  // Backup.xml, bkupInfo.xml, registry.pol, fdeploy.ini and fat.txt make 5. "./" and NTFS-folder
  // count as folders. The two files below GPO are the payload.
  EXPECT_EQ(got->file_count, 5);
  EXPECT_EQ(got->policy_files, 2);
}

TEST(InspectZip, LimitsAtTheirEdgesPass) {
  TempDir tmp;
  constexpr std::uint32_t kEntryLimit = 512u << 20;
  // Outside the payload nothing is decompressed, so declared sizes are all that counts.
  auto declared = [](std::string name, std::uint32_t size) {
    return with(file(std::move(name), "x"), [size](Entry& e) { e.declared_size = size; });
  };
  // The sum includes the 26 and 3 bytes of the two files from backupWith, so the fourth size is
  // reduced by 29 to land on exactly 2 GiB. The matching case in the next test declares one byte
  // more.
  const std::vector<std::pair<std::string, std::vector<Entry>>> cases = {
      {"20000 entries", manyEntries(20000)},
      {"entry of exactly 512 MiB", backupWith({declared("big", kEntryLimit)})},
      {"2 GiB in all",
       backupWith({declared("a", kEntryLimit), declared("b", kEntryLimit),
                   declared("c", kEntryLimit), declared("d", kEntryLimit - 26 - 3)})},
      {"CRC damage outside the payload",
       backupWith({with(file("X/gpreport.xml", "report"), [](Entry& e) { e.crc = 1; })})},
      {"unsupported method outside the payload",
       backupWith({with(file("X/gpreport.xml", "report"), [](Entry& e) { e.method = 12; })})},
      {"climbing inside the archive",
       {file("X/../Backup.xml", "b"), file("DomainSysvol/GPO/a", "a")}},
  };
  for (const auto& [label, entries] : cases) {
    auto got = InspectZip(tmp.writeZip("edge.zip", entries));
    EXPECT_TRUE(got) << label << ": " << got.error().message();
  }
}

TEST(InspectZip, RefusesHostileAndMalformedArchives) {
  TempDir tmp;
  constexpr std::uint32_t kEntryLimit = 512u << 20;
  const std::string payload = "X/DomainSysvol/GPO/a.txt";
  // The changed file a.txt2 stands beside an intact a.txt. It lies in the payload, so its content
  // is actually read and the fault comes to light; the same damage elsewhere is accepted above.
  auto damaged = [&](auto change) {
    return backupWith({with(file(payload + "2", "payload content"), change)});
  };
  auto declared = [](std::string name, std::uint32_t size) {
    return with(file(std::move(name), "x"), [size](Entry& e) { e.declared_size = size; });
  };
  // The content bytes of a stored entry, changed after the archive was written.
  std::string flipped = zipBytes(
      backupWith({with(file(payload + "2", "payload content"), [](Entry& e) { e.method = 0; })}));
  // Turns the "p" into "q" while the headers keep the old CRC. The entry has to be stored, because
  // deflated text could not be found by its plain content.
  flipped[flipped.find("payload content")] ^= 1;

  // Where several faults meet, the expected text also fixes the order of checks: with neither
  // description nor payload, the missing backup.xml is reported. Entry type errors quote the name
  // as stored, so the backslash in "X\disk" appears escaped, while path errors show slashes. In
  // the size cases the real content is 15 bytes, against a declared 7 or 1000.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"not a ZIP", "just some text, not an archive", "invalid ZIP: zip: not a zip archive"},
      {"empty file", "", "invalid ZIP: zip: not a zip archive"},
      {"no entries", zipBytes({}), "ZIP is empty"},
      {"20001 entries", zipBytes(manyEntries(20001)), "ZIP has too many entries: 20001"},
      // Counts declared by the end record are refused before the ZIP library
      // reads (and allocates) the directory they describe.
      {"30000 entries declared", zipBytes(backupWith({}), {.declared_count = 30000}),
       "ZIP has too many entries: 30000"},
      {"two million entries declared in ZIP64 form",
       zipBytes(backupWith({}), {.zip64 = true, .declared_count = 2000000}),
       "ZIP has too many entries: 2000000"},
      {"directories only", zipBytes({folder("X/"), folder("X/DomainSysvol/GPO/")}),
       "no backup.xml found; expected a Microsoft GPO backup"},
      {"no payload", zipBytes({file("X/Backup.xml", "b"), file("X/DomainSysvol/a.txt", "a")}),
       "no policy payload under DomainSysvol/GPO found"},
      {"neither", zipBytes({file("readme.txt", "r")}),
       "no backup.xml found; expected a Microsoft GPO backup"},
      {"climbing name", zipBytes(backupWith({file("../evil.txt", "e")})),
       "unsafe ZIP path: \"../evil.txt\""},
      {"absolute name", zipBytes(backupWith({file("/etc/x", "e")})), "unsafe ZIP path: \"/etc/x\""},
      {"drive letter", zipBytes(backupWith({file("C:/x", "e")})), "unsafe ZIP path: \"C:/x\""},
      {"backslashes climbing", zipBytes(backupWith({file("a\\..\\..\\x", "e")})),
       "unsafe ZIP path: \"a/../../x\""},
      {"climbing folder", zipBytes(backupWith({folder("../")})), "unsafe ZIP path: \"../\""},
      {"NUL in a name", zipBytes(backupWith({file(std::string("X/a\0b.txt", 9), "n")})),
       "ZIP path contains NUL"},
      {"symbolic link", zipBytes(backupWith({unixEntry("X/link", kSymlink, "/etc/passwd")})),
       "unsupported ZIP entry type: \"X/link\""},
      {"macOS symbolic link",
       zipBytes(backupWith(
           {with(unixEntry("X/link", kSymlink, "/"), [](Entry& e) { e.made_by = 19; })})),
       "unsupported ZIP entry type: \"X/link\""},
      {"character device", zipBytes(backupWith({unixEntry("dev", kCharDevice)})),
       "unsupported ZIP entry type: \"dev\""},
      {"block device", zipBytes(backupWith({unixEntry("X\\disk", kBlockDevice)})),
       "unsupported ZIP entry type: \"X\\\\disk\""},
      {"named pipe", zipBytes(backupWith({unixEntry("fifo", kPipe)})),
       "unsupported ZIP entry type: \"fifo\""},
      {"socket", zipBytes(backupWith({unixEntry("sock", kSocket)})),
       "unsupported ZIP entry type: \"sock\""},
      {"entry over 512 MiB", zipBytes(backupWith({declared("big", kEntryLimit + 1)})),
       "ZIP entry too large: \"big\""},
      {"over 2 GiB in all",
       zipBytes(backupWith({declared("a", kEntryLimit), declared("b", kEntryLimit),
                            declared("c", kEntryLimit), declared("d", kEntryLimit - 26 - 3 + 1)})),
       "expanded ZIP exceeds safety limit"},
      {"payload longer than declared", zipBytes(damaged([](Entry& e) { e.declared_size = 7; })),
       "zip: entry \"X/DomainSysvol/GPO/a.txt2\": content longer than declared size"},
      {"stored payload longer than declared",
       zipBytes(damaged([](Entry& e) { e.declared_size = 7, e.method = 0; })),
       "zip: entry \"X/DomainSysvol/GPO/a.txt2\": content longer than declared size"},
      {"payload shorter than declared", zipBytes(damaged([](Entry& e) { e.declared_size = 1000; })),
       "zip: entry \"X/DomainSysvol/GPO/a.txt2\": content shorter than declared size"},
      {"payload CRC field damaged", zipBytes(damaged([](Entry& e) { e.crc = 0x12345678; })),
       "zip: entry \"X/DomainSysvol/GPO/a.txt2\": CRC error"},
      {"payload content damaged", flipped, "zip: entry \"X/DomainSysvol/GPO/a.txt2\": CRC error"},
      {"payload compressed with another method", zipBytes(damaged([](Entry& e) { e.method = 12; })),
       "zip: entry \"X/DomainSysvol/GPO/a.txt2\": compression method not supported"},
  };
  for (const auto& [label, bytes, want] : cases) {
    auto got = InspectZip(tmp.write("hostile.zip", bytes));
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().message(), want) << label;
  }
}

TEST(InspectZip, RefusesNamesThatWindowsWouldAlias) {
  TempDir tmp;
  for (const auto& c : varnel::testing::hostileWindowsNames()) {
    auto got = InspectZip(tmp.write("alias.zip", zipBytes(backupWith(files(c.files)))));
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().message(), c.error) << c.label;
  }
  // Folders are named by the same rules; the rules of cleanArchivePath come
  // first.
  const std::vector<std::pair<Entry, std::string>> ordered = {
      {folder("X/nul/"), "ZIP entry \"X/nul/\": reserved device name"},
      {folder("x/backup.XML/"),
       "ZIP entry \"x/backup.XML/\": same as \"X/Backup.xml\" ignoring letter case"},
      {file("../CON", "c"), "unsafe ZIP path: \"../CON\""},
      {file("C:CON", "c"), "unsafe ZIP path: \"C:CON\""},
      {file(std::string("CON\0", 4), "c"), "ZIP path contains NUL"},
  };
  for (const auto& [entry, want] : ordered) {
    auto got = InspectZip(tmp.write("alias.zip", zipBytes(backupWith({entry}))));
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message(), want);
  }
  auto got = InspectZip(tmp.write(
      "harmless.zip", zipBytes(backupWith(files(varnel::testing::harmlessWindowsNames())))));
  ASSERT_TRUE(got) << got.error().message();
  // Two of the 11 come from backupWith, so this number must follow any change to the list of
  // harmless names.
  EXPECT_EQ(got->file_count, 11);
}

TEST(InspectZip, FileErrorsComeFirstAndUnchanged) {
  auto got = InspectZip("/nonexistent/upload.zip");
  ASSERT_FALSE(got);
  // The error keeps its kind, so callers can tell a missing file from a bad archive, and it
  // carries no "invalid ZIP" prefix.
  EXPECT_TRUE(is(got.error(), ErrNotExist));
  EXPECT_EQ(got.error().message(), "open /nonexistent/upload.zip: no such file or directory");
}

}  // namespace
}  // namespace varnel::bundle
