#include "internal/base/options.hpp"

#include <gtest/gtest.h>

namespace varnel {
namespace {

struct Parsed {
  std::string listen;
  std::string token;
  std::int64_t size = 0;
  bool version = false;
  std::vector<std::string> rest;
  std::optional<Options::Failure> failure;
};

Options define(Parsed& p) {
  Options options("prog");
  options.addString("listen", &p.listen, ":8443", "listen address");
  options.addString("token", &p.token, "hidden-default", "a secret", /*secret=*/true);
  options.addInt64("max-upload", &p.size, 42, "maximum upload size in bytes");
  options.addSwitch("version", &p.version, "print version");
  return options;
}

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  Options options = define(p);
  auto rest = options.Parse(args);
  if (rest) {
    p.rest = *rest;
  } else {
    p.failure = rest.error();
  }
  return p;
}

TEST(Options, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    std::int64_t size;
    bool version;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, ":8443", 42, false, {}},
      {{"-listen", ":9443"}, ":9443", 42, false, {}},
      {{"--listen=:9443"}, ":9443", 42, false, {}},
      {{"-listen="}, "", 42, false, {}},
      {{"-max-upload", "-5"}, ":8443", -5, false, {}},
      {{"--max-upload=1048576", "-version"}, ":8443", 1048576, true, {}},
      {{"-version=false"}, ":8443", 42, false, {}},
      // A switch never takes the next argument, which then ends the options.
      {{"-version", "false", "-listen", "x"}, ":8443", 42, true, {"false", "-listen", "x"}},
      {{"-listen", "a", "rest", "-max-upload", "1"}, "a", 42, false, {"rest", "-max-upload", "1"}},
      {{"--", "-listen", "a"}, ":8443", 42, false, {"-listen", "a"}},
      {{"-", "-listen", "a"}, ":8443", 42, false, {"-", "-listen", "a"}},
      {{"-listen", "-version"}, "-version", 42, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    ASSERT_FALSE(p.failure) << p.failure->message;
    EXPECT_EQ(p.listen, c.listen);
    EXPECT_EQ(p.size, c.size);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(Options, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "" for a help request
  };
  const Case cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-max-upload", "12x"}, "invalid value \"12x\" for flag -max-upload: parse error"},
      {{"-max-upload", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-upload: parse error"},
      {{"-version=maybe"}, "invalid value \"maybe\" for flag -version: parse error"},
      {{"---listen", "x"}, "bad flag syntax: ---listen"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.failure);
    EXPECT_EQ(p.failure->help, c.message.empty());
    EXPECT_EQ(p.failure->message, c.message);
  }
}

// A repeatable option that refuses empty values.
class Collect : public Options::Value {
 public:
  explicit Collect(std::vector<std::string> values = {}) : values_(std::move(values)) {}
  Status set(std::string_view text) override {
    if (text.empty()) return fail(Error("empty"));
    values_.emplace_back(text);
    return {};
  }
  std::string text() const override { return values_.empty() ? "" : values_.front(); }
  std::vector<std::string> values_;
};

TEST(Options, ValuesOfTheCallersKind) {
  Collect tags;
  Options options("cmd");
  options.addValue("tag", &tags, "a tag; repeatable");
  auto rest = options.Parse(std::vector<std::string>{"-tag", "a", "--tag=b", "-tag", "a", "x"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::vector<std::string>{"x"});
  EXPECT_EQ(tags.values_, (std::vector<std::string>{"a", "b", "a"}));

  auto refused = options.Parse(std::vector<std::string>{"-tag="});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid value \"\" for flag -tag: empty");

  Collect preset({"first"});
  Options shown("cmd");
  shown.addValue("tag", &preset, "a tag");
  EXPECT_EQ(options.Usage(), "Usage of cmd:\n  -tag value\n    \ta tag; repeatable\n");
  EXPECT_EQ(shown.Usage(), "Usage of cmd:\n  -tag value\n    \ta tag (default first)\n");
}

TEST(Options, UsageListsOptionsButNoSecretValues) {
  Parsed p;
  const std::string usage = define(p).Usage();
  EXPECT_EQ(usage,
            "Usage of prog:\n"
            "  -listen string\n"
            "    \tlisten address (default \":8443\")\n"
            "  -max-upload int\n"
            "    \tmaximum upload size in bytes (default 42)\n"
            "  -token string\n"
            "    \ta secret\n"
            "  -version\n"
            "    \tprint version\n");
}

}  // namespace
}  // namespace varnel
