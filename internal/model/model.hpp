// Package model: the records that server, agent and admin tool exchange as
// JSON and that the server keeps in its catalog file, with their JSON writer
// and reader.
//
// Writing: keys in declaration order; "<", ">", "&", U+2028 and U+2029 escaped;
// invalid UTF-8 written as \ufffd; fields marked omitEmpty left out when they
// are the empty string (or the number 0); any other std::nullopt value left
// out; a list that is std::nullopt is written as null, an
// empty one as []; map keys in ascending byte order; times as RFC 3339 UTC.
//
// Reading: keys matched without regard to ASCII case, an exact match
// preferred; unknown keys ignored, or refused at any depth in strict mode; a
// null leaves strings, numbers, booleans and times unchanged and empties lists
// and maps; times must be RFC 3339 text.
//
// Records are plain values; every function here is thread-safe.
// Other packages describe their own records with a describe() overload found
// by argument-dependent lookup and use the same toJSON/decode templates.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/base.hpp"

namespace varnel::model {

struct PolicyVersion {
  std::string Version;
  Time CreatedAt;
  std::string Note;
  std::string ArtifactPath;
  std::string ArtifactHash;
  std::string SemanticHash;
  std::int64_t Size = 0;
  std::int64_t FileCount = 0;
  std::int64_t PolicyFiles = 0;
};

struct Policy {
  std::string Name;
  std::optional<std::vector<PolicyVersion>> Versions;  // nullopt: written as null
};

struct ProfilePolicy {
  std::string Policy;
  std::string Version;
};

// A staged rollout of a profile's changes: agents whose bucket lies below
// Percent get the live resolution (the candidate), the others the manifest
// made from StablePolicies, StableGeneration and StableUpdatedAt.
struct Rollout {
  std::int64_t Percent = 0;
  std::int64_t MaxFailures = 0;
  std::optional<std::vector<ProfilePolicy>> StablePolicies;  // concrete versions
  std::string StableGeneration;
  Time StableUpdatedAt;  // the profile's UpdatedAt the stable manifest was made from
  Time CandidateSince;   // when the current candidate became current
  bool Halted = false;
  std::string HaltedReason;
  Time StartedAt;
  Time UpdatedAt;
};

// A change of a profile's rollout as the admin API takes it: what is absent
// stays as it is.
struct RolloutChange {
  std::optional<std::int64_t> Percent;
  std::optional<std::int64_t> MaxFailures;
};

struct Profile {
  std::string Name;
  std::optional<std::vector<ProfilePolicy>> Policies;
  Time UpdatedAt;
  std::optional<model::Rollout> Rollout;  // left out of the JSON when absent
};

struct ResolvedPolicy {
  std::string Name;
  std::string Version;
  std::string SHA256;
  std::string SemanticHash;
  std::int64_t Size = 0;
  std::string DownloadURL;
};

struct Manifest {
  std::string Profile;
  Time ProfileUpdated;
  std::string Generation;
  std::optional<std::vector<ResolvedPolicy>> Policies;
};

struct ClientReport {
  std::string ClientID;
  std::string Hostname;
  std::string Profile;
  std::string Generation;
  bool Success = false;
  std::string Message;
  std::string AgentVersion;
  Time ReportedAt;
  Time AppliedAt;
  std::string OperatingSystem;
  // "drift" or "corrected" after a drift check; empty otherwise.
  std::string Compliance;
};

struct Catalog {
  std::map<std::string, Policy> Policies;
  std::map<std::string, Profile> Profiles;
  std::map<std::string, ClientReport> Clients;
};

// The rule for policy, profile and version names: a letter or digit, then up
// to 63 letters, digits, ".", "_" or "-" (ASCII).
inline constexpr std::string_view kNamePattern = "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$";
// Whether name matches kNamePattern.
bool ValidName(std::string_view name);

// The ECDSA signature of a manifest answer, as the header
// "X-Varnel-Manifest-Signature" carries it:
// "ecdsa-p256-sha256; key=<keyid>; serial=<serial>; sig=<base64 DER>".
inline constexpr std::string_view kManifestSignatureHeader = "X-Varnel-Manifest-Signature";
struct ManifestSignature {
  std::string KeyID;        // 16 lower-case hexadecimal digits
  std::int64_t Serial = 0;  // positive
  std::string Signature;    // DER bytes
};
std::string formatManifestSignature(const ManifestSignature& sig);
// nullopt unless the text has exactly the form above.
std::optional<ManifestSignature> parseManifestSignature(std::string_view header);
// The bytes that the signature signs: "varnel-manifest-v1\n", the profile,
// "\n", the serial, "\n" and the hex SHA-256 of the body.
std::string manifestSigningInput(std::string_view profile, std::int64_t serial,
                                 std::string_view body);
// The key id of a DER public key: the first 16 hex digits of its SHA-256.
std::string manifestKeyID(std::string_view spki_der);

// The elements of a list that may be null.
template <class T>
const std::vector<T>& items(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}

enum FieldFlags : unsigned { kPlain = 0, kOmitEmpty = 1 };

template <class V>
void describe(V& v, PolicyVersion& r) {
  v("version", r.Version);
  v("created_at", r.CreatedAt);
  v("note", r.Note, kOmitEmpty);
  v("artifact_path", r.ArtifactPath);
  v("artifact_sha256", r.ArtifactHash);
  v("semantic_sha256", r.SemanticHash);
  v("size", r.Size);
  v("file_count", r.FileCount);
  v("policy_file_count", r.PolicyFiles);
}
template <class V>
void describe(V& v, Policy& r) {
  v("name", r.Name);
  v("versions", r.Versions);
}
template <class V>
void describe(V& v, ProfilePolicy& r) {
  v("policy", r.Policy);
  v("version", r.Version);
}
template <class V>
void describe(V& v, Rollout& r) {
  v("percent", r.Percent);
  v("max_failures", r.MaxFailures);
  v("stable_policies", r.StablePolicies);
  v("stable_generation", r.StableGeneration);
  v("stable_updated_at", r.StableUpdatedAt);
  v("candidate_since", r.CandidateSince);
  v("halted", r.Halted);
  v("halted_reason", r.HaltedReason, kOmitEmpty);
  v("started_at", r.StartedAt);
  v("updated_at", r.UpdatedAt);
}
template <class V>
void describe(V& v, RolloutChange& r) {
  v("percent", r.Percent);
  v("max_failures", r.MaxFailures);
}
template <class V>
void describe(V& v, Profile& r) {
  v("name", r.Name);
  v("policies", r.Policies);
  v("updated_at", r.UpdatedAt);
  v("rollout", r.Rollout);
}
template <class V>
void describe(V& v, ResolvedPolicy& r) {
  v("name", r.Name);
  v("version", r.Version);
  v("sha256", r.SHA256);
  v("semantic_sha256", r.SemanticHash);
  v("size", r.Size);
  v("download_url", r.DownloadURL);
}
template <class V>
void describe(V& v, Manifest& r) {
  v("profile", r.Profile);
  v("profile_updated_at", r.ProfileUpdated);
  v("generation", r.Generation);
  v("policies", r.Policies);
}
template <class V>
void describe(V& v, ClientReport& r) {
  v("client_id", r.ClientID);
  v("hostname", r.Hostname, kOmitEmpty);
  v("profile", r.Profile);
  v("generation", r.Generation, kOmitEmpty);
  v("success", r.Success);
  v("message", r.Message, kOmitEmpty);
  v("agent_version", r.AgentVersion, kOmitEmpty);
  v("reported_at", r.ReportedAt);
  // Marked omit-when-empty, which never applies to a time: always written.
  v("applied_at", r.AppliedAt);
  v("operating_system", r.OperatingSystem, kOmitEmpty);
  v("compliance", r.Compliance, kOmitEmpty);
}
template <class V>
void describe(V& v, Catalog& r) {
  v("policies", r.Policies);
  v("profiles", r.Profiles);
  v("clients", r.Clients);
}

// ---------------------------------------------------------------------------
// Writer

// A JSON text builder with the escaping rules above: compact, or indented in
// the catalog file's form (two spaces per level, one member or element per
// line, ": " after keys, "{}" and "[]" for empty containers).
class JsonWriter {
 public:
  JsonWriter() = default;
  // Indented, the first value standing at nesting depth depth (its inner
  // lines one level deeper), so the text can be placed inside a larger one.
  static JsonWriter Indented(int depth) {
    JsonWriter w;
    w.indent_ = depth;
    return w;
  }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(std::int64_t n);
  void boolean(bool b);
  void time(const Time& t);
  void null();
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  void newline(std::size_t depth);
  void close(char bracket);
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  int indent_ = -1;  // depth of the first value; -1 for compact text
};

// Any visitor; used only to ask whether a type has a describe() overload.
struct AnyVisitor {
  template <class... A>
  void operator()(A&&...);
};
template <class T>
concept Described = requires(T& t, AnyVisitor& v) {
  describe(v, t);
};

void writeValue(JsonWriter& w, std::string_view s);
void writeValue(JsonWriter& w, std::int64_t n);
void writeValue(JsonWriter& w, bool b);
void writeValue(JsonWriter& w, const Time& t);

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t>) void writeValue(JsonWriter& w,
                                                                                   T n) {
  w.integer(static_cast<std::int64_t>(n));
}
template <class T>
void writeValue(JsonWriter& w, const std::vector<T>& list);
template <class T>
void writeValue(JsonWriter& w, const std::optional<std::vector<T>>& list);
template <class T>
void writeValue(JsonWriter& w, const std::optional<T>& value);
template <class T>
void writeValue(JsonWriter& w, const std::map<std::string, T>& map);
template <Described T>
void writeValue(JsonWriter& w, const T& record);

// An optional value other than a list: its key is left out when it is absent.
template <class T>
struct IsOptionalValue : std::false_type {};
template <class T>
struct IsOptionalValue<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptionalValue<std::optional<std::vector<T>>> : std::false_type {};

struct FieldWriter {
  JsonWriter& w;
  template <class F>
  void operator()(const char* key, F& value, unsigned flags = kPlain) {
    if constexpr (std::is_same_v<F, std::string>) {
      if ((flags & kOmitEmpty) && value.empty()) return;
    }
    if constexpr (std::is_same_v<F, std::int64_t>) {
      if ((flags & kOmitEmpty) && value == 0) return;
    }
    if constexpr (IsOptionalValue<F>::value) {
      if (!value) return;
      w.key(key);
      writeValue(w, *value);
    } else {
      w.key(key);
      writeValue(w, value);
    }
  }
};

template <class T>
void writeValue(JsonWriter& w, const std::vector<T>& list) {
  w.beginArray();
  for (const auto& item : list) writeValue(w, item);
  w.endArray();
}
template <class T>
void writeValue(JsonWriter& w, const std::optional<std::vector<T>>& list) {
  if (!list) return w.null();
  writeValue(w, *list);
}
template <class T>
void writeValue(JsonWriter& w, const std::optional<T>& value) {
  if (!value) return w.null();
  writeValue(w, *value);
}
template <class T>
void writeValue(JsonWriter& w, const std::map<std::string, T>& map) {
  // std::map orders std::string keys by byte value already.
  w.beginObject();
  for (const auto& [k, v] : map) {
    w.key(k);
    writeValue(w, v);
  }
  w.endObject();
}
template <Described T>
void writeValue(JsonWriter& w, const T& record) {
  w.beginObject();
  FieldWriter fw{w};
  // describe() takes a mutable record so one description serves reading and
  // writing; the writer only reads the fields.
  describe(fw, const_cast<T&>(record));
  w.endObject();
}

// The compact JSON form.
template <class T>
std::string toJSON(const T& value) {
  JsonWriter w;
  writeValue(w, value);
  return w.take();
}

// The indented form, written in one pass: the same text as
// indentJSON(toJSON(value)).
template <class T>
std::string toIndentedJSON(const T& value) {
  JsonWriter w = JsonWriter::Indented(0);
  writeValue(w, value);
  return w.take();
}

// Re-indents compact or spaced JSON text: no prefix, two spaces per level, one
// member per line, "{}" and "[]" for empty containers, no final newline.
std::string indentJSON(std::string_view json);

// indentJSON for text from elsewhere: nullopt unless text holds exactly one
// JSON value. Tokens are copied as they stand (numbers, escapes, key order);
// white space before the value goes, white space after it stays.
std::optional<std::string> indentJSONValue(std::string_view text);

// ---------------------------------------------------------------------------
// Reader

// A read-only view of one node of a parsed JSON document.
class JsonNode {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  explicit JsonNode(const void* value) : v_(value) {}
  Kind kind() const;
  // "null", "bool", "number", "string", "array", "object".
  const char* kindName() const;
  bool boolean() const;
  // The integer value, or nullopt when the number is fractional or out of range.
  std::optional<std::int64_t> integer() const;
  // String contents with invalid UTF-8 replaced by U+FFFD.
  std::string string() const;
  // The number as written (for messages).
  std::string numberText() const;
  std::vector<JsonNode> elements() const;
  // Keys, like string values, with invalid UTF-8 replaced by U+FFFD.
  std::vector<std::pair<std::string, JsonNode>> members() const;

 private:
  const void* v_;
};

// A parsed document that owns its nodes.
class JsonDocument {
 public:
  JsonDocument();
  ~JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  JsonNode root() const;

  // Parses the first JSON value of text. Returns the number of bytes it used
  // (white space before it included). Errors: ErrEOF when text holds nothing
  // but white space, ErrUnexpectedEOF when the value is cut short, otherwise
  // the syntax error.
  static Result<std::pair<JsonDocument, std::size_t>> ParseFirst(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ReadContext {
  bool strict = false;
  std::string where;  // key path for messages, e.g. "policies.versions"
};

Error typeError(const JsonNode& node, const ReadContext& ctx, std::string_view type);

Status readValue(const JsonNode& n, std::string& out, const ReadContext& ctx);
Status readValue(const JsonNode& n, std::int64_t& out, const ReadContext& ctx);
Status readValue(const JsonNode& n, bool& out, const ReadContext& ctx);
Status readValue(const JsonNode& n, Time& out, const ReadContext& ctx);
template <class T>
Status readValue(const JsonNode& n, std::vector<T>& out, const ReadContext& ctx);
template <class T>
Status readValue(const JsonNode& n, std::optional<std::vector<T>>& out, const ReadContext& ctx);
template <class T>
Status readValue(const JsonNode& n, std::optional<T>& out, const ReadContext& ctx);
template <class T>
Status readValue(const JsonNode& n, std::map<std::string, T>& out, const ReadContext& ctx);
template <Described T>
Status readValue(const JsonNode& n, T& out, const ReadContext& ctx);

// Finds the field for one object key: exact match first, then ASCII-case-blind.
struct FieldMatcher {
  std::string_view key;
  int exact = -1, folded = -1, index = 0;
  void operator()(const char* name, auto&, unsigned = kPlain);
};

// Reads into the field with a given index of a record's description.
struct FieldReader {
  const JsonNode& node;
  const ReadContext& ctx;
  int target, index = 0;
  Status status{};
  template <class F>
  void operator()(const char* name, F& value, unsigned = kPlain) {
    if (index++ != target) return;
    ReadContext inner{ctx.strict, ctx.where.empty() ? name : ctx.where + "." + name};
    status = readValue(node, value, inner);
  }
};

inline void FieldMatcher::operator()(const char* name, auto&, unsigned) {
  if (exact < 0 && key == name) exact = index;
  if (folded < 0 && asciiEqualFold(key, name)) folded = index;
  ++index;
}

template <class T>
Status readValue(const JsonNode& n, std::vector<T>& out, const ReadContext& ctx) {
  if (n.kind() == JsonNode::Kind::Null) {
    out.clear();
    return {};
  }
  if (n.kind() != JsonNode::Kind::Array) return fail(typeError(n, ctx, "list"));
  std::vector<T> result;
  for (const JsonNode& e : n.elements()) {
    T item{};
    if (auto st = readValue(e, item, ctx); !st) return st;
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return {};
}
template <class T>
Status readValue(const JsonNode& n, std::optional<std::vector<T>>& out, const ReadContext& ctx) {
  if (n.kind() == JsonNode::Kind::Null) {
    out.reset();
    return {};
  }
  std::vector<T> list;
  if (auto st = readValue(n, list, ctx); !st) return st;
  out = std::move(list);
  return {};
}
// An optional value other than a list: null leaves it empty.
template <class T>
Status readValue(const JsonNode& n, std::optional<T>& out, const ReadContext& ctx) {
  if (n.kind() == JsonNode::Kind::Null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto st = readValue(n, value, ctx); !st) return st;
  out = std::move(value);
  return {};
}
template <class T>
Status readValue(const JsonNode& n, std::map<std::string, T>& out, const ReadContext& ctx) {
  if (n.kind() == JsonNode::Kind::Null) {
    out.clear();
    return {};
  }
  if (n.kind() != JsonNode::Kind::Object) return fail(typeError(n, ctx, "map"));
  for (const auto& [k, v] : n.members()) {
    T& slot = out[k];
    if (auto st = readValue(v, slot, ctx); !st) return st;
  }
  return {};
}
template <Described T>
Status readValue(const JsonNode& n, T& out, const ReadContext& ctx) {
  if (n.kind() == JsonNode::Kind::Null) return {};
  if (n.kind() != JsonNode::Kind::Object) return fail(typeError(n, ctx, "object"));
  for (const auto& [k, v] : n.members()) {
    FieldMatcher m{k};
    describe(m, out);
    const int field = m.exact >= 0 ? m.exact : m.folded;
    if (field < 0) {
      if (ctx.strict) return fail(errorf("json: unknown field {}", quote(k)));
      continue;
    }
    FieldReader r{v, ctx, field};
    describe(r, out);
    if (!r.status) return r.status;
  }
  return {};
}

// Decodes the first JSON value of text into out and returns the number of
// bytes it used; see JsonDocument::ParseFirst for the parse errors.
template <class T>
Result<std::size_t> decodeFirst(std::string_view text, T& out, bool strict = false) {
  auto parsed = JsonDocument::ParseFirst(text);
  if (!parsed) return fail(parsed.error());
  if (auto st = readValue(parsed->first.root(), out, ReadContext{strict, ""}); !st) {
    return fail(st.error());
  }
  return parsed->second;
}

// Decodes text that holds exactly one JSON value, white space around it
// allowed.
Error trailingDataError();
bool onlyWhiteSpace(std::string_view text);
template <class T>
Status decode(std::string_view text, T& out, bool strict = false) {
  auto used = decodeFirst(text, out, strict);
  if (!used) return fail(used.error());
  if (!onlyWhiteSpace(text.substr(*used))) return fail(trailingDataError());
  return {};
}

}  // namespace varnel::model
