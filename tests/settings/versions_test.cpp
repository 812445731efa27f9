// Reading a stored archive, the difference of two versions, and the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/model/model.hpp"
#include "internal/settings/settings.hpp"
#include "tests/bundle/zip_fixture.hpp"
#include "tests/settings/writers.hpp"

namespace varnel::settings {
namespace {

namespace zipt = bundle::testing;

// The type is REG_SZ whatever the data holds, so a test that needs another type sets it
// afterwards. Scope and source are fixed, which leaves key, value, data and backup to vary.
Setting reg(std::string key, std::string value, Data data, std::string backup = "B") {
  return Setting{std::move(backup), std::string(kMachine), std::string(kRegistryPol),
                 std::move(key),    std::move(value),      "REG_SZ",
                 std::move(data)};
}

// "backup|scope|source|key|value" of each setting, in order.
std::vector<std::string> identities(const std::vector<Setting>& list) {
  std::vector<std::string> out;
  for (const Setting& s : list) {
    // Type and data are left out, so a comparison of these lines checks only which settings are
    // there and their order.
    out.push_back(fmt::format("{}|{}|{}|{}|{}", s.backup, s.scope, s.source, s.key, s.value));
  }
  return out;
}

// One backup holds all the file kinds and the other a broken registry.pol. The broken file must
// end up in the errors while everything else is still read.
TEST(ReadVersion, BackupSetWithEveryFileAndABrokenOne) {
  // The keys differ only in letter case and the entries stand in the order b, A. A byte comparison
  // would also put b first, as a capital S sorts before a small one, so finding A first shows that
  // the order ignores case.
  const std::string machine_pol =
      testing::polFile({{"Software\\Z", "b", 1, testing::polString("1")},
                        {"software\\z", "A", 4, testing::littleEndian32(2)}});
  const std::string user_pol = testing::polFile({{"Software\\U", "x", 1, testing::polString("u")}});
  const std::string inf =
      testing::infUtf16("[Unicode]\r\nUnicode=yes\r\n[System Access]\r\nLockoutBadCount = 5\r\n");
  const std::string csv =
      testing::auditCsv({{"", "System", "Audit Logon", "{0cce9215-69ae-11d9-bed3-505054503030}",
                          "Success", "", "1"}});
  zipt::TempDir dir;
  // Folder and file names vary in letter case on purpose. They must still be recognized, and the
  // settings carry one fixed spelling of scope and source.
  const std::string zip = dir.writeZip(
      "set.zip",
      {zipt::file("set/{AAA}/Backup.xml", "<x/>"),
       zipt::file("set/{AAA}/DomainSysvol/GPO/Machine/Registry.pol", machine_pol),
       zipt::file("set/{AAA}/DomainSysvol/GPO/USER/registry.pol", user_pol),
       zipt::file("set/{AAA}/DomainSysvol/GPO/Machine/microsoft/windows nt/SecEdit/GptTmpl.inf",
                  inf),
       zipt::file("set/{AAA}/DomainSysvol/GPO/Machine/Microsoft/Windows NT/Audit/audit.csv", csv),
       zipt::file("set/{BBB}/Backup.xml", "<x/>"),
       zipt::file("set/{BBB}/DomainSysvol/GPO/Machine/registry.pol", "PRex"),
       // Not where a policy file belongs: not read.
       zipt::file("set/{BBB}/DomainSysvol/GPO/registry.pol", "junk"),
       zipt::file("{CCC}/DomainSysvol/GPO/Machine/registry.pol.bak", "junk")});
  auto read = ReadVersion(zip);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Settings are ordered by backup, scope, source, key and value. Sources ignore case too:
  // audit.csv comes before GptTmpl.inf, though a capital G is the smaller byte.
  EXPECT_EQ(identities(read->settings),
            (std::vector<std::string>{
                "{AAA}|Machine|audit.csv|Audit Logon|{0cce9215-69ae-11d9-bed3-505054503030}",
                "{AAA}|Machine|GptTmpl.inf|System Access|LockoutBadCount",
                "{AAA}|Machine|registry.pol|software\\z|A",
                "{AAA}|Machine|registry.pol|Software\\Z|b",
                "{AAA}|User|registry.pol|Software\\U|x",
            }));
  // Just the broken file is reported; the two misplaced ones yield neither settings nor errors.
  ASSERT_EQ(read->errors.size(), 1u);
  EXPECT_EQ(read->errors[0].path, "set/{BBB}/DomainSysvol/GPO/Machine/registry.pol");
  EXPECT_EQ(read->errors[0].error, "not a registry.pol file: no PReg signature");
  // Index 2 is the first registry.pol setting in the sorted list. Its REG_DWORD data is written as
  // a bare number.
  EXPECT_EQ(model::toJSON(read->settings[2]),
            R"({"backup":"{AAA}","scope":"Machine","source":"registry.pol","key":"software\\z",)"
            R"("value":"A","type":"REG_DWORD","data":2})");
}

// A file that is no archive fails the whole read, whereas a bad member costs only its own
// settings.
TEST(ReadVersion, DamagedArchiveOversizeAndDamagedFiles) {
  zipt::TempDir dir;
  EXPECT_FALSE(ReadVersion(dir.write("not.zip", "not a zip")).has_value());
  // The 8 header bytes come on top of kMaxFileBytes, which puts the file 8 bytes over the limit.
  const std::string big = "PReg" + testing::littleEndian32(1) + std::string(kMaxFileBytes, '\0');
  const std::string good = testing::polFile({{"K", "V", 1, testing::polString("x")}});
  // The content of Y is a valid policy and only its recorded checksum is wrong, so the error can
  // come from nothing but the archive's own check.
  auto read = ReadVersion(dir.writeZip(
      "big.zip", {zipt::file("X/DomainSysvol/GPO/Machine/registry.pol", big),
                  zipt::with(zipt::file("Y/DomainSysvol/GPO/Machine/registry.pol", good),
                             [](zipt::Entry& e) { e.crc = 1; }),
                  zipt::file("Z/DomainSysvol/GPO/User/registry.pol", good)}));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->errors.size(), 2u);
  EXPECT_EQ(read->errors[0].error, "file larger than 16777216 bytes");
  EXPECT_EQ(read->errors[1].path, "Y/DomainSysvol/GPO/Machine/registry.pol");
  EXPECT_EQ(identities(read->settings), std::vector<std::string>{"Z|User|registry.pol|K|V"});
}

TEST(Diff, Table) {
  const Setting a = reg("K", "a", {std::string("1")});
  const Setting a_upper = reg("k", "A", {std::string("1")}, "Other");
  const Setting a_changed = reg("K", "a", {std::string("2")});
  // Not const, because the type has to be replaced after reg has set REG_SZ.
  Setting a_dword = reg("K", "a", {std::int64_t{1}});
  a_dword.type = "REG_DWORD";
  const Setting b = reg("K", "b", {std::vector<std::string>{"x"}});
  const Setting b_in_c = reg("K", "b", {std::vector<std::string>{"x"}}, "C");
  struct Case {
    std::string name;
    std::vector<Setting> from, to;
    // Only value names are listed, which is enough here because a and b have different ones.
    std::vector<std::string> added, removed, changed;  // values
  };
  // In the backup set row b has the same key, value and data on both sides but moves from backup B
  // to C, so it counts as one removal and one addition. In the repeated row the old side holds a
  // as 1 and then as 2; the 2 counts and equals the new side.
  const Case cases[] = {
      {"same", {a, b}, {a, b}, {}, {}, {}},
      {"added and removed", {a}, {b}, {"b"}, {"a"}, {}},
      {"data changed", {a, b}, {a_changed, b}, {}, {}, {"a"}},
      {"type changed", {a}, {a_dword}, {}, {}, {"a"}},
      // One backup each side: letter case and the backup's folder name do not count.
      {"case and backup name", {a}, {a_upper}, {}, {}, {}},
      // Several backups on one side: the backup is part of the identity.
      {"backup set", {a, b}, {a, b_in_c}, {"b"}, {"b"}, {}},
      // The last of a repeated identity counts.
      {"repeated identity", {a, a_changed}, {a_changed}, {}, {}, {}},
      {"from empty", {}, {a}, {"a"}, {}, {}},
  };
  // Generic because it also runs on the changed list, whose entries hold an old and a new side.
  auto values = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.value);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Difference d = Diff(c.from, c.to);
    EXPECT_EQ(values(d.added), c.added);
    EXPECT_EQ(values(d.removed), c.removed);
    EXPECT_EQ(values(d.changed), c.changed);
  }
  // A change names the setting once and gives type and data for both sides, so a change of type
  // alone stays visible.
  const Difference d = Diff({a}, {a_dword});
  EXPECT_EQ(model::toJSON(d.changed),
            R"([{"backup":"B","scope":"Machine","source":"registry.pol","key":"K","value":"a",)"
            R"("old":{"type":"REG_SZ","data":"1"},"new":{"type":"REG_DWORD","data":1}}])");
}

// The copies are identical, since the cache tests look only at how many settings a version has.
VersionSettings withSettings(std::size_t n) {
  return VersionSettings{std::vector<Setting>(n, reg("K", "v", {std::string()})), {}};
}

TEST(Cache, LoadsOnceWhileHeldAndEvictsTheLeastRecent) {
  // Two versions of 4 settings make 8 and fit the bound of 10; a third makes 12 and pushes one
  // out.
  Cache cache(10);
  int loads = 0;
  auto loader = [&](std::size_t n) {
    // The count is captured by reference so that all loaders share it, but n by value, because it
    // is a parameter that is gone once the outer call returns.
    return [&loads, n] {
      ++loads;
      return Result<VersionSettings>(withSettings(n));
    };
  };
  ASSERT_TRUE(cache.get("a", loader(4)).has_value());
  ASSERT_EQ((*cache.get("a", loader(4)))->settings.size(), 4u);
  EXPECT_EQ(loads, 1);
  ASSERT_TRUE(cache.get("b", loader(4)).has_value());
  ASSERT_TRUE(cache.get("a", loader(4)).has_value());  // a is now the most recent
  ASSERT_TRUE(cache.get("c", loader(4)).has_value());  // over 10: b goes
  EXPECT_EQ(loads, 3);
  ASSERT_TRUE(cache.get("a", loader(4)).has_value());
  EXPECT_EQ(loads, 3);
  // The version evicted above has to be loaded again, which takes the count from 3 to 4.
  ASSERT_TRUE(cache.get("b", loader(4)).has_value());
  EXPECT_EQ(loads, 4);

  // A failure reaches its caller and is not kept.
  auto failing = [&] {
    ++loads;
    return Result<VersionSettings>(fail(Error("broken")));
  };
  // Two failing calls in a row both run the loader, raising the count from 4 to 6.
  EXPECT_EQ(cache.get("d", failing).error().message(), "broken");
  EXPECT_FALSE(cache.get("d", failing).has_value());
  EXPECT_EQ(loads, 6);
}

TEST(Cache, ConcurrentCallersShareOneLoad) {
  Cache cache(1000);
  // Atomic because the loader runs on whichever thread gets there first.
  std::atomic<int> loads = 0;
  std::vector<std::thread> threads;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto got = cache.get("same", [&] {
        ++loads;
        // Keeps the load running long enough for the other threads to ask for the same key
        // meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Result<VersionSettings>(withSettings(3));
      });
      if (got && (*got)->settings.size() == 3) ++answered;
    });
  }
  // The threads use the cache and counters of this function by reference, so they must end before
  // the counts are read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(answered, 8);
}

}  // namespace
}  // namespace varnel::settings
