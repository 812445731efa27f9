/*
 * Builds ZIP archives in memory, many of them deliberately malformed, and checks what ExtractZip
 * writes or refuses. Each archive is stored in a temporary directory and unpacked into a
 * destination below it, so both the error text and the files left behind can be examined. The
 * tests cover the limits, the normalizing of names, file modes, and the point at which a bad
 * archive is stopped: the entry count before anything is written, other faults while entries are
 * processed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/bundle/bundle.hpp"
#include "tests/bundle/zip_fixture.hpp"
#include "tests/support/hostile_names.hpp"

namespace varnel::bundle {
namespace {

using testing::Entry;
using testing::file;
using testing::files;
using testing::folder;
using testing::TempDir;
using testing::unixEntry;
using testing::with;
using testing::zipBytes;

// lstat does not follow a link, so the mode is that of the entry itself. The mask keeps the set-id
// and sticky bits too, so an unexpected one fails the comparison.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The same name each time: the archive reaches the wanted entry count while only one directory is
// created on disk.
std::vector<Entry> folders(std::size_t count) { return std::vector<Entry>(count, folder("d/")); }

// Each field is replaced on its own, so a caller can set one limit and leave the others at zero.
TEST(ExtractLimits, ZeroOrNegativeMeansDefault) {
  const ExtractLimits defaults = ExtractLimits{}.withDefaults();
  EXPECT_EQ(defaults.entries, 20000);
  EXPECT_EQ(defaults.total_bytes, 2147483648);
  EXPECT_EQ(defaults.bytes_per_entry, 536870912);
  const ExtractLimits mixed =
      ExtractLimits{.entries = 5, .total_bytes = -1, .bytes_per_entry = 7}.withDefaults();
  EXPECT_EQ(mixed.entries, 5);
  EXPECT_EQ(mixed.total_bytes, 2147483648);
  EXPECT_EQ(mixed.bytes_per_entry, 7);
}

TEST(ExtractZip, WritesTheTreeWithPrivateModes) {
  TempDir tmp;
  // Mixes folder entries, names with "./" and backslashes, compressed and stored content, and one
  // name twice. The first dup.txt is the longer one, so leftover bytes would show if the second
  // were written over it without truncating.
  const std::string zip = tmp.writeZip(
      "good.zip",
      {folder("./"), folder("Export/"), file("Export/{1}/Backup.xml", "<b/>"),
       file("./a/./b", "nested"), file("win\\style.txt", "backslashes"),
       with(file("Export/{1}/DomainSysvol/GPO/Machine/registry.pol", std::string(200000, 'r')),
            [](Entry& e) { e.level = 9; }),
       with(file("stored.bin", std::string("\0\1\2", 3)), [](Entry& e) { e.method = 0; }),
       file("dup.txt", "first version, longer"), file("dup.txt", "second")});
  const std::string dest = tmp.file("staging/one");  // parents are created too
  auto st = ExtractZip(zip, dest, {});
  ASSERT_TRUE(st) << st.error().message();

  // "./" parts vanish and backslashes become slashes, so "./a/./b" lands at a/b and
  // "win\style.txt" at win/style.txt.
  const std::pair<std::string, std::string> files[] = {
      {"Export/{1}/Backup.xml", "<b/>"},
      {"a/b", "nested"},
      {"win/style.txt", "backslashes"},
      {"Export/{1}/DomainSysvol/GPO/Machine/registry.pol", std::string(200000, 'r')},
      {"stored.bin", std::string("\0\1\2", 3)},
      {"dup.txt", "second"},
  };
  for (const auto& [name, content] : files) {
    // The placeholder lets a missing file show up as a readable difference instead of ending the
    // test on an absent value.
    EXPECT_EQ(readFile(dest + "/" + name).value_or("<missing>"), content) << name;
    EXPECT_EQ(modeOf(dest + "/" + name), 0600u) << name;
  }
  // Includes the destination itself and folders such as a, which have no entry of their own and
  // are created for the files in them.
  for (const char* dir : {"", "/Export", "/Export/{1}/DomainSysvol/GPO", "/a"}) {
    EXPECT_EQ(modeOf(dest + dir), 0700u) << dir;
  }
}

TEST(ExtractZip, EntryCountIsCheckedBeforeAnythingIsWritten) {
  TempDir tmp;
  // Exactly the default limit, which is still allowed.
  ASSERT_TRUE(ExtractZip(tmp.writeZip("max.zip", folders(20000)), tmp.file("max"), {}));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.file("max/d")));

  auto st = ExtractZip(tmp.writeZip("over.zip", folders(20001)), tmp.file("over"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ZIP has too many entries: 20001");
  // The refusal comes before even the destination is created.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("over")));

  st = ExtractZip(tmp.writeZip("three.zip", folders(3)), tmp.file("three"), {.entries = 2});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ZIP has too many entries: 3");

  // A declared count is refused before the ZIP library reads the directory.
  st = ExtractZip(tmp.write("declared.zip",
                            zipBytes({folder("d/")}, {.zip64 = true, .declared_count = 2000000})),
                  tmp.file("declared"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ZIP has too many entries: 2000000");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("declared")));
}

TEST(ExtractZip, RefusesHostileAndMalformedArchives) {
  TempDir tmp;
  // 512 times 2^20 is 536870912, the default limit for one entry, and it fits in the 32-bit size
  // field.
  constexpr std::uint32_t kEntryLimit = 512u << 20;
  // Makes an entry whose header states a size that its content does not have, so a huge entry can
  // be claimed without storing it.
  auto declared = [](std::string name, std::uint32_t size, std::string content = "x") {
    return with(file(std::move(name), std::move(content)),
                [size](Entry& e) { e.declared_size = size; });
  };
  // Zero leaves the entry count at its default; the small sizes let a few bytes reach the other
  // two limits.
  const ExtractLimits small{.entries = 0, .total_bytes = 10, .bytes_per_entry = 6};
  // Each case has a label, the archive's bytes, the limits and the whole expected message. In
  // "over the total" the first two files use 6 + 4 = 10 bytes, which is just allowed, and the
  // single byte of c goes over. Names in the messages have their backslashes already turned into
  // slashes, so climbing and drive letters are found in either spelling.
  const std::vector<std::tuple<std::string, std::string, ExtractLimits, std::string>> cases = {
      {"not a ZIP", "plain text", {}, "zip: not a zip archive"},
      {"climbing name",
       zipBytes({file("ok.txt", "1"), file("../evil.txt", "e")}),
       {},
       "unsafe ZIP path: \"../evil.txt\""},
      {"root name", zipBytes({folder("/")}), {}, "unsafe ZIP path: \"/\""},
      {"absolute name", zipBytes({file("/tmp/evil", "e")}), {}, "unsafe ZIP path: \"/tmp/evil\""},
      {"drive letter",
       zipBytes({file("C:\\Windows\\evil", "e")}),
       {},
       "unsafe ZIP path: \"C:/Windows/evil\""},
      {"backslashes climbing",
       zipBytes({file("a\\..\\..\\x", "e")}),
       {},
       "unsafe ZIP path: \"a/../../x\""},
      {"NUL in a name",
       zipBytes({file(std::string("a\0/../../x", 10), "n")}),
       {},
       "ZIP path contains NUL"},
      {"symbolic link",
       zipBytes({unixEntry("Export/link", 0120000, "/etc")}),
       {},
       "unsupported ZIP entry type: \"Export/link\""},
      {"character device",
       zipBytes({unixEntry("tty", 0020000)}),
       {},
       "unsupported ZIP entry type: \"tty\""},
      {"named pipe",
       zipBytes({unixEntry("fifo", 0010000)}),
       {},
       "unsupported ZIP entry type: \"fifo\""},
      {"socket",
       zipBytes({unixEntry("sock", 0140000)}),
       {},
       "unsupported ZIP entry type: \"sock\""},
      {"entry over 512 MiB",
       zipBytes({declared("big", kEntryLimit + 1)}),
       {},
       "ZIP entry too large: \"big\""},
      // At the limit the size test passes and the content is read, which then falls short.
      {"entry of exactly 512 MiB",
       zipBytes({declared("big", kEntryLimit)}),
       {},
       "zip: entry \"big\": content shorter than declared size"},
      {"folder over the entry limit",
       zipBytes({with(folder("d/"), [](Entry& e) { e.declared_size = 7; })}), small,
       "ZIP entry too large: \"d/\""},
      {"over the total", zipBytes({file("a", "123456"), file("b", "1234"), file("c", "1")}), small,
       "expanded ZIP exceeds safety limit"},
      {"longer than declared, below the limit",
       zipBytes({declared("a", 3, "longer content")}),
       {},
       "zip: entry \"a\": content longer than declared size"},
      {"stored, longer than declared",
       zipBytes({with(declared("a", 3, "longer content"), [](Entry& e) { e.method = 0; })}),
       {},
       "zip: entry \"a\": content longer than declared size"},
      {"shorter than declared",
       zipBytes({declared("a", 300, "short")}),
       {},
       "zip: entry \"a\": content shorter than declared size"},
      {"CRC damaged",
       zipBytes({with(file("a", "content"), [](Entry& e) { e.crc = 7; })}),
       {},
       "zip: entry \"a\": CRC error"},
      {"another method",
       zipBytes({with(file("a", "content"), [](Entry& e) { e.method = 14; })}),
       {},
       "zip: entry \"a\": compression method not supported"},
      {"file over a folder",
       zipBytes({folder("x/"), file("x", "f")}),
       {},
       "open <dest>/x: is a directory"},
      {"folder over a file",
       zipBytes({file("x", "f"), folder("x/")}),
       {},
       "mkdir <dest>/x: not a directory"},
      {"file below a file",
       zipBytes({file("x", "f"), file("x/y", "g")}),
       {},
       "mkdir <dest>/x: not a directory"},
  };
  int n = 0;
  for (const auto& [label, bytes, limits, want] : cases) {
    // A destination for each case, so that files left by one refused archive cannot collide with
    // the next.
    const std::string dest = tmp.file("dest" + std::to_string(n++));
    auto st = ExtractZip(tmp.write("hostile.zip", bytes), dest, limits);
    ASSERT_FALSE(st) << label;
    std::string expected = want;
    // System errors name the full path, which is known only now; the placeholder is six characters
    // long.
    if (auto at = expected.find("<dest>"); at != std::string::npos) expected.replace(at, 6, dest);
    EXPECT_EQ(st.error().message(), expected) << label;
  }
  // The climbing entry was not written above its destination.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("evil.txt")));
}

// Names that differ on Linux can mean the same file on Windows, so such archives are refused here
// on any platform.
TEST(ExtractZip, RefusesNamesThatWindowsWouldAlias) {
  TempDir tmp;
  int n = 0;
  for (const auto& c : varnel::testing::hostileWindowsNames()) {
    const std::string dest = tmp.file("alias" + std::to_string(n++));
    auto st = ExtractZip(tmp.write("alias.zip", zipBytes(files(c.files))), dest, {});
    ASSERT_FALSE(st) << c.label;
    EXPECT_EQ(st.error().message(), c.error) << c.label;
  }
  // The counterpart guards against refusing too much: similar names that do not collide must still
  // unpack with their own content.
  const std::string dest = tmp.file("harmless");
  auto st = ExtractZip(
      tmp.write("harmless.zip", zipBytes(files(varnel::testing::harmlessWindowsNames()))), dest,
      {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(dest + "/X/dup.txt").value_or(""), "8");
  EXPECT_EQ(readFile(dest + "/X/machine/b").value_or(""), "5");
}

// Extraction does not undo its work. Entries are written in archive order, so after an error the
// destination can hold a partial tree, and a caller must not take its existence as success.
TEST(ExtractZip, EarlierEntriesStayWhenALaterOneFails) {
  TempDir tmp;
  const std::string dest = tmp.file("dest");
  auto st = ExtractZip(
      tmp.writeZip("partly.zip", {file("first.txt", "1"), file("../second.txt", "2")}), dest, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(readFile(dest + "/first.txt").value_or(""), "1");
}

}  // namespace
}  // namespace varnel::bundle
