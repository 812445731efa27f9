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
// Field text is packed into blocks without a terminator: a comparison that
// differs in case must read no byte past a name that ends a block (the
// sanitizer build catches a read one past the end).
TEST(Headers, NamesEndingABlockMatchInAnyCase) {
  for (std::size_t fill = 1000; fill <= 1030; ++fill) {
    SCOPED_TRACE(fill);
    Headers h;
    h.add("N", std::string(fill, 'v'));
    h.add("X-Y", "");
    h.add("Expect", "100-CONTINUE");
    EXPECT_TRUE(h.has("x-y"));
    EXPECT_EQ(h.values("x-Y").size(), 1u);
    EXPECT_EQ(h.get("EXPECT"), "100-CONTINUE");
    EXPECT_FALSE(h.has("x-z"));
  }
}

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

// Prepared fields read like added ones; the block counts as unchanged only
// while every one of its fields stands where it was added.
TEST(Headers, PreparedFieldsStayABlockUntilOneChanges) {
  static const PreparedFields prepared({{"X-One", "1"}, {"X-Two", "2"}});
  Headers h;
  h.add("Etag", "e");
  h.addPrepared(prepared);
  EXPECT_EQ(h.preparedAt(1), &prepared);
  EXPECT_EQ(h.preparedAt(0), nullptr);
  EXPECT_EQ(h.get("x-two"), "2");
  EXPECT_EQ(h.fields(), (Fields{{"Etag", "e"}, {"X-One", "1"}, {"X-Two", "2"}}));

  Headers replaced = h;  // a copy owns its fields: no block
  EXPECT_EQ(replaced.preparedAt(1), nullptr);
  h.set("X-Two", "3");
  EXPECT_EQ(h.preparedAt(1), nullptr);
  EXPECT_EQ(h.fields(), (Fields{{"Etag", "e"}, {"X-One", "1"}, {"X-Two", "3"}}));

  Headers shifted;
  shifted.add("Etag", "e");
  shifted.addPrepared(prepared);
  shifted.remove("Etag");
  EXPECT_EQ(shifted.preparedAt(0), nullptr);
  EXPECT_EQ(shifted.preparedAt(1), nullptr);
}

TEST(Headers, PreparedFieldsRefuseFramingFieldsAndLineBreaks) {
  using Prepared = std::vector<std::pair<std::string, std::string>>;
  EXPECT_DEATH(PreparedFields(Prepared{{"Content-Length", "1"}}), "invalid prepared field");
  EXPECT_DEATH(PreparedFields(Prepared{{"Bad Name", "1"}}), "invalid prepared field");
  EXPECT_DEATH(PreparedFields(Prepared{{"X-A", "1\r\nX-B: 2"}}), "invalid prepared field");
}

}  // namespace
}  // namespace varnel::http
