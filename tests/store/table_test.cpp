/*
 * Drives the table and a std::map through the same random run of puts and erases, and expects
 * matching return values, size, key order and contents. A copy taken midway is compared at the end
 * with a map copied at the same step. Both keysOf overloads produce plain key lists, so one
 * comparison covers membership and order together.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "internal/store/catalog.hpp"

namespace varnel::store::detail {
namespace {

using Reports = Table<model::ClientReport>;

std::vector<std::string> keysOf(const Reports& table) {
  std::vector<std::string> keys;
  table.forEach([&](const EntryPtr<model::ClientReport>& e) { keys.push_back(e->key); });
  return keys;
}

std::vector<std::string> keysOf(const std::map<std::string, std::string>& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  return keys;
}

// Random puts and erases across many chunks agree with std::map, and a copy
// taken midway keeps what it held while the original goes on changing.
TEST(Table, AgreesWithAMapAndCopiesStayAsTheyWere) {
  std::mt19937 random(7);
  Reports table;
  std::map<std::string, std::string> want;
  std::optional<Reports> copy;
  std::map<std::string, std::string> want_copy;
  for (int step = 0; step < 20000; ++step) {
    // Drawing 6000 possible keys over 20000 steps makes repeats common, so puts both insert and
    // replace, and erases both hit and miss.
    const std::string key = fmt::format("pc{:05}", random() % 6000);
    if (random() % 4 == 0) {
      const bool present = want.erase(key) > 0;
      EXPECT_EQ(table.erase(key) != nullptr, present) << key;
    } else {
      const std::string message = fmt::format("m{}", step);
      // Must be read before the assignment below, which makes the key present either way.
      const bool present = want.count(key) > 0;
      want[key] = message;
      EXPECT_EQ(table.put(makeEntry(
                    key, model::ClientReport{.ClientID = key, .Message = message})) != nullptr,
                present)
          << key;
    }
    if (step == 10000) {
      copy.emplace(table);
      want_copy = want;
    }
  }
  EXPECT_EQ(table.size(), want.size());
  EXPECT_EQ(keysOf(table), keysOf(want));
  for (const auto& [key, message] : want) {
    const auto entry = table.find(key);
    ASSERT_TRUE(entry) << key;
    EXPECT_EQ(entry->record.Message, message);
  }
  // Keys run from pc00000 to pc05999, so neither of these was ever put.
  EXPECT_FALSE(table.find("pc99999"));
  EXPECT_FALSE(table.find(""));
  ASSERT_TRUE(copy);
  EXPECT_EQ(keysOf(*copy), keysOf(want_copy));
  for (const auto& [key, message] : want_copy) EXPECT_EQ(copy->find(key)->record.Message, message);
}

}  // namespace
}  // namespace varnel::store::detail
