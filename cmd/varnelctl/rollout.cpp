// The rollout command: a profile's staged rollout shown, started or changed,
// finished or aborted.
#include "cmd/varnelctl/varnelctl.hpp"
#include "internal/model/model.hpp"

namespace varnel::ctl {

namespace {

// An integer option that may be left out.
class optionalInt : public Options::Value {
 public:
  // The value is assigned only after the parse succeeded, so bad text leaves the earlier state.
  Status set(std::string_view text) override {
    const auto parsed = parseInt64(text);
    if (!parsed) return fail(Error("parse error"));
    value_ = *parsed;
    return {};
  }
  std::string text() const override { return value_ ? std::to_string(*value_) : std::string(); }
  const std::optional<std::int64_t>& value() const { return value_; }

 private:
  // nullopt means the option was not given, which differs from a given 0.
  std::optional<std::int64_t> value_;
};

}  // namespace

Status rollout(Args args) {
  Options set("rollout");
  Common c;
  common(set, c);
  std::string profile;
  optionalInt percent, max_failures;
  bool finish = false, end = false;
  set.addString("profile", &profile, "", "profile name");
  set.addValue("percent", &percent, "share of the profile's machines that get its change (0-100)");
  set.addValue("max-failures", &max_failures, "failed machines that halt the rollout");
  set.addSwitch("finish", &finish, "give every machine the change and end the rollout");
  set.addSwitch("abort", &end, "end the rollout; every machine gets the profile as it stands");
  if (auto st = parseOptions(set, args); !st) return st;
  if (auto st = validateClient(c); !st) return st;
  if (profile.empty()) return fail(Error("-profile is required"));
  if (auto st = validateRepositoryName("-profile", profile); !st) return st;
  // Tests whether the options were given, not their values: -percent 0 is a change too.
  const bool change = percent.value() || max_failures.value();
  // -percent and -max-failures count as one action together, so -percent 50 -max-failures 3 sums
  // to 1 and passes, while -finish -percent 50 sums to 2 and is refused.
  if (int(finish) + int(end) + int(change) > 1) {
    return fail(Error("use one of -finish, -abort, or -percent and -max-failures"));
  }
  const std::string path =
      "/api/v1/admin/profiles/" + httpclient::escapeSegment(profile) + "/rollout";
  // At most one of finish, end and change is true from here on, so the order of these tests
  // doesn't matter. With none of them the command only reads the rollout.
  if (finish) return doAndPrint(c, apiRequest(c, "POST", path + "/finish"));
  if (end) return doAndPrint(c, apiRequest(c, "DELETE", path));
  if (!change) return doAndPrint(c, apiRequest(c, "GET", path));
  httpclient::Request request = apiRequest(c, "PUT", path);
  request.headers.emplace_back("Content-Type", "application/json");
  // An option left out is handed on as nullopt rather than as 0, so that the request doesn't set a
  // number the user never gave.
  request.body = model::toJSON(model::RolloutChange{percent.value(), max_failures.value()});
  return doAndPrint(c, request);
}

}  // namespace varnel::ctl
