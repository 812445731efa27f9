// Header fields: case-insensitive names, order and repeated fields kept.
#include <gtest/gtest.h>

#include "internal/http/http.hpp"

namespace varnel::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(Headers, KeepOrderAndRepeatsAndMatchNamesInAnyCase) {
  Headers h;
  h.add("Accept", "a");
  h.add("X-Two", "1");
  h.add("accept", "b");
  EXPECT_EQ(h.get("ACCEPT"), "a");
  EXPECT_EQ(h.values("Accept"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(h.has("x-two"));
  EXPECT_EQ(h.get("Missing"), "");

  // set replaces every field of the name where the first one stood
  h.set("ACCEPT", "c");
  EXPECT_EQ(h.fields(), (Fields{{"Accept", "c"}, {"X-Two", "1"}}));
  h.set("New", "n");
  h.remove("x-TWO");
  EXPECT_EQ(h.fields(), (Fields{{"Accept", "c"}, {"New", "n"}}));
}

}  // namespace
}  // namespace varnel::http
