// settings and diff: what a version sets and what changed between two
// versions, as the server's JSON or with -text one line a setting.
#include "cmd/varnelctl/varnelctl.hpp"
#include "internal/model/model.hpp"

namespace varnel::ctl {

namespace {

using model::JsonNode;

// The member key of an object node; nullopt when there is none.
std::optional<JsonNode> member(const JsonNode& node, std::string_view key) {
  // Callers may pass a node of another kind, such as the null node changeLine uses for an absent
  // side; it simply has no members.
  if (node.kind() != JsonNode::Kind::Object) return std::nullopt;
  // The first match wins should a key occur twice.
  for (auto& [name, value] : node.members()) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// A missing member and one that isn't a string both give "", so the line builders need no checks
// of their own.
std::string text(const JsonNode& node, std::string_view key) {
  auto value = member(node, key);
  return value && value->kind() == JsonNode::Kind::String ? value->string() : "";
}

// Likewise empty for a missing member or another kind, so printText's loops print nothing for it.
std::vector<JsonNode> list(const JsonNode& node, std::string_view key) {
  auto value = member(node, key);
  return value && value->kind() == JsonNode::Kind::Array ? value->elements()
                                                         : std::vector<JsonNode>{};
}

// Text as it stands, a number as written, a list of strings as JSON.
std::string dataText(const JsonNode& holder) {
  auto data = member(holder, "data");
  if (!data) return "";
  switch (data->kind()) {
    case JsonNode::Kind::String:
      return data->string();
    case JsonNode::Kind::Number:
      return data->numberText();
    default: {
      // Written as JSON so that the quotes keep the elements apart even when one contains a comma
      // or a space.
      model::JsonWriter w;
      w.beginArray();
      for (const JsonNode& e : data->elements()) w.string(e.string());
      w.endArray();
      return w.take();
    }
  }
}

// An absent part leaves its place empty but keeps the backslashes: scope "s" and value "v" without
// a key give "s\\v".
std::string settingName(const JsonNode& s) {
  return fmt::format("{}\\{}\\{}", text(s, "scope"), text(s, "key"), text(s, "value"));
}

// Scope "s", key "k", value "v", data 1 and type "t" give "s\k\v = 1 [t]".
std::string settingLine(const JsonNode& s) {
  return fmt::format("{} = {} [{}]", settingName(s), dataText(s), text(s, "type"));
}

// The name is read from the change itself, data and type from its "old" and "new" members.
std::string changeLine(const JsonNode& c) {
  // Stands in for a side that is absent; text and dataText turn it into empty strings.
  const JsonNode none(nullptr);
  const JsonNode old_side = member(c, "old").value_or(none);
  const JsonNode new_side = member(c, "new").value_or(none);
  const std::string old_type = text(old_side, "type"), new_type = text(new_side, "type");
  // A type both sides share is shown once; otherwise types "a" and "b" give "[a -> b]".
  const std::string type = old_type == new_type ? new_type : old_type + " -> " + new_type;
  return fmt::format("{} = {} -> {} [{}]", settingName(c), dataText(old_side), dataText(new_side),
                     type);
}

// The lines of a settings or diff answer; files that did not parse go to
// standard error.
Status printText(const Answer& answer, bool diff) {
  // print builds the error for such a status, so an error body is never parsed as settings.
  if (answer.status < 200 || answer.status > 299) return print(answer);
  auto parsed = model::JsonDocument::ParseFirst(answer.body);
  if (!parsed) return fail(wrap(parsed.error(), "read the answer"));
  const JsonNode root = parsed->first.root();
  // Collected first and written in one go at the end, after the errors have gone to standard
  // error.
  std::string out;
  if (diff) {
    for (const JsonNode& s : list(root, "added")) out += "+ " + settingLine(s) + "\n";
    for (const JsonNode& s : list(root, "removed")) out += "- " + settingLine(s) + "\n";
    for (const JsonNode& c : list(root, "changed")) out += "~ " + changeLine(c) + "\n";
  } else {
    for (const JsonNode& s : list(root, "settings")) out += settingLine(s) + "\n";
  }
  // These don't fail the command: the settings that could be read are still printed and the status
  // is writeOut's. Version "2", path "p" and error "e" give "2 p: e"; without a version the line
  // is "p: e".
  for (const JsonNode& e : list(root, "errors")) {
    const std::string version = text(e, "version");
    fmt::print(stderr, "{}{}: {}\n", version.empty() ? "" : version + " ", text(e, "path"),
               text(e, "error"));
  }
  return writeOut(out);
}

// Checks the policy and the versions, then sends the GET and prints.
Status query(const Common& c, bool as_text, bool diff, std::string_view policy,
             std::initializer_list<std::pair<std::string_view, std::string_view>> versions,
             const std::string& path) {
  if (auto st = validateRepositoryName("-policy", policy); !st) return st;
  // Must stay ahead of send, because showDiff has already put its versions into the path
  // unescaped. The labels are the option names, so the message tells which one is wrong.
  for (const auto& [label, version] : versions) {
    if (auto st = validateRepositoryName(label, version); !st) return st;
  }
  auto answer = send(c, apiRequest(c, "GET", path));
  if (!answer) return fail(answer.error());
  // diff matters only for the text form; the JSON form prints either answer the same way.
  return as_text ? printText(*answer, diff) : print(*answer);
}

}  // namespace

Status showSettings(Args args) {
  Options set("settings");
  Common c;
  common(set, c);
  std::string policy, version;
  bool as_text = false;
  set.addString("policy", &policy, "", "policy name");
  set.addString("version", &version, "", "version");
  set.addSwitch("text", &as_text, "one line a setting instead of JSON");
  if (auto st = parseOptions(set, args); !st) return st;
  if (auto st = validateClient(c); !st) return st;
  // Checked ahead of query so that a forgotten option is reported as missing, not as an invalid
  // name.
  if (policy.empty() || version.empty()) return fail(Error("-policy and -version are required"));
  return query(c, as_text, /*diff=*/false, policy, {{"-version", version}},
               fmt::format("/api/v1/admin/policies/{}/versions/{}/settings",
                           httpclient::escapeSegment(policy), httpclient::escapeSegment(version)));
}

Status showDiff(Args args) {
  Options set("diff");
  Common c;
  common(set, c);
  std::string policy, from, to;
  bool as_text = false;
  set.addString("policy", &policy, "", "policy name");
  set.addString("from", &from, "", "older version");
  set.addString("to", &to, "", "newer version");
  set.addSwitch("text", &as_text, "one line a change instead of JSON");
  if (auto st = parseOptions(set, args); !st) return st;
  if (auto st = validateClient(c); !st) return st;
  if (policy.empty() || from.empty() || to.empty()) {
    return fail(Error("-policy, -from and -to are required"));
  }
  // Valid names need no escaping in the query.
  return query(c, as_text, /*diff=*/true, policy, {{"-from", from}, {"-to", to}},
               fmt::format("/api/v1/admin/policies/{}/diff?from={}&to={}",
                           httpclient::escapeSegment(policy), from, to));
}

}  // namespace varnel::ctl
