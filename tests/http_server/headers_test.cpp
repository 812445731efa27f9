// Header fields: case-insensitive names, order and repeated fields kept.
#include <gtest/gtest.h>

#include "internal/http/http.hpp"

namespace varnel::http {
namespace {

using Fields = std::vector<Headers::Field>;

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

// Views handed out stay valid while fields are added past the first block,
// replaced and removed, and after the Headers moves; a copy owns its text.
TEST(Headers, ViewsOutliveLaterChangesAndMoves) {
  Headers h;
  h.add("Etag", "\"first\"");
  const std::string_view etag = h.get("ETag");
  const std::string long_value(5000, 'v');
  for (int i = 0; i < 50; ++i) h.add("X-Field-" + std::to_string(i), long_value);
  h.set("ETag", "\"second\"");
  h.remove("X-Field-3");
  EXPECT_EQ(etag, "\"first\"");
  EXPECT_EQ(h.get("etag"), "\"second\"");
  EXPECT_EQ(h.get("X-Field-49"), long_value);
  EXPECT_FALSE(h.has("X-Field-3"));

  Headers moved = std::move(h);
  EXPECT_EQ(etag, "\"first\"");
  EXPECT_EQ(moved.get("X-Field-0"), long_value);
  EXPECT_EQ(moved.fields().size(), 50u);

  Headers copy;
  {
    const Headers source = moved;
    copy = source;
  }
  EXPECT_EQ(copy.fields(), moved.fields());
  EXPECT_NE(copy.get("ETag").data(), moved.get("ETag").data());
}

}  // namespace
}  // namespace varnel::http
