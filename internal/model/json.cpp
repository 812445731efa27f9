/*
 * Writes, reformats and reads JSON. JsonWriter appends to one output string and tracks open
 * containers on a stack, so calls must nest properly and each key must be followed by its value.
 * indentJSONValue checks the syntax first and then lets indentJSON rearrange the text without
 * decoding it. For reading, JsonDocument::ParseFirst builds a Boost.JSON tree, JsonNode gives
 * views into that tree, and the readValue overloads turn a node into a C++ value or an error that
 * the caller passes on.
 */
#include <array>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "internal/model/model.hpp"

namespace varnel::model {

namespace json = boost::json;

// ---------------------------------------------------------------------------
// Writer

void JsonWriter::newline(std::size_t depth) {
  out_ += '\n';
  // Two spaces per level, with indent_ as the base level: indent_ 1 and depth 2 give six spaces.
  out_.append((static_cast<std::size_t>(indent_) + depth) * 2, ' ');
}

// Runs before every value and key. first_ has one flag per open container, true until its first
// element is written, which decides whether a comma is due. A value right after a key gets neither
// comma nor line break, and at top level the stack is empty and nothing is written.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (indent_ >= 0) newline(first_.size());
  }
}

// Needs an open container, because it reads the top of first_. The flag is still true when nothing
// was written, so an empty container stays "{}" or "[]" even when indenting.
void JsonWriter::close(char bracket) {
  // An indented container with elements closes on a line of its own.
  if (indent_ >= 0 && !first_.back()) newline(first_.size() - 1);
  out_ += bracket;
  first_.pop_back();
}

void JsonWriter::beginObject() {
  // Must come before the push: the comma belongs to the enclosing container, not to the one being
  // opened.
  separate();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::endObject() { close('}'); }

void JsonWriter::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view k) {
  // string() calls separate(), which puts the comma before the key. after_key_ may only be set
  // afterwards, or the key itself would use it up.
  string(k);
  out_ += indent_ >= 0 ? ": " : ":";
  after_key_ = true;
}

namespace {

// Bytes written as they stand inside a JSON string; everything else (controls,
// quote, backslash, < > &, and every byte of a multi-byte sequence, which
// needs validating) takes the slow path.
constexpr auto kVerbatim = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

}  // namespace

void JsonWriter::string(std::string_view s) {
  separate();
  static constexpr char kHex[] = "0123456789abcdef";
  out_.reserve(out_.size() + s.size() + 2);
  out_ += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escape in one go.
    std::size_t run = i;
    while (run < s.size() && kVerbatim[static_cast<unsigned char>(s[run])]) ++run;
    out_.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 15];
      }
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (!r.valid) {
      out_ += "\\ufffd";
    } else if (r.code == 0x2028 || r.code == 0x2029) {
      // U+2028 and U+2029 are valid in JSON, but older JavaScript treats them as line ends inside
      // string literals, so they are written as escapes.
      out_ += r.code == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out_ += '"';
}

void JsonWriter::integer(std::int64_t n) {
  separate();
  out_ += std::to_string(n);
}

void JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void JsonWriter::time(const Time& t) { string(formatRFC3339(t)); }

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void writeValue(JsonWriter& w, std::string_view s) { w.string(s); }
void writeValue(JsonWriter& w, std::int64_t n) { w.integer(n); }
void writeValue(JsonWriter& w, bool b) { w.boolean(b); }
void writeValue(JsonWriter& w, const Time& t) { w.time(t); }

// Expects valid JSON: brackets only raise or lower depth and are not matched against each other.
// White space outside strings is dropped and laid out anew, so [1,{}] becomes "[", "  1,", "  {}"
// and "]" on four lines.
std::string indentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        // Copy the string as it stands, escapes included.
        const std::size_t start = i++;
        while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
        // The scan above steps over a backslash together with the byte after it, so an escaped
        // quote does not end the string. i now stands on the closing quote, which the + 1
        // includes.
        out.append(in.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[': {
        std::size_t j = i + 1;
        while (j < in.size() && (in[j] == ' ' || in[j] == '\t' || in[j] == '\n' || in[j] == '\r'))
          ++j;
        // An empty container is written on one line, and moving i to its closing bracket keeps
        // that bracket from lowering depth.
        if (j < in.size() && (in[j] == '}' || in[j] == ']')) {
          out += c;
          out += in[j];
          i = j;
          break;
        }
        out += c;
        newline(++depth);
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += ',';
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// The events of a parse that only checks the syntax.
struct SyntaxOnly {
  // The parser requires these limits from its handler; the largest size_t means no limit in
  // practice. Each event returns true, which tells the parser to go on.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Whether text is one JSON value with nothing but white space around it.
bool oneJSONValue(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // the text is copied, never decoded
  json::basic_parser<SyntaxOnly> parser(opt);
  json::error_code ec;
  // false says that no more input follows, so a text cut off in the middle is reported as an error
  // instead of a pause.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser may stop after the first value without an error, so the rest is checked here: "1 2"
  // is refused, "1 " is accepted.
  return !ec && parser.done() && onlyWhiteSpace(text.substr(used));
}

}  // namespace

std::optional<std::string> indentJSONValue(std::string_view text) {
  if (!oneJSONValue(text)) return std::nullopt;
  // Trailing white space is cut off here and appended unchanged below, because indentJSON would
  // drop it. Leading white space is lost.
  const std::size_t end = text.find_last_not_of(" \t\r\n") + 1;
  std::string out = indentJSON(text.substr(0, end));
  out.append(text.substr(end));
  return out;
}

// ---------------------------------------------------------------------------
// Reader

namespace {
// JsonNode holds its value as an untyped pointer, which must point to a live json::value.
const json::value& val(const void* v) { return *static_cast<const json::value*>(v); }
}  // namespace

JsonNode::Kind JsonNode::kind() const {
  switch (val(v_).kind()) {
    case json::kind::null:
      return Kind::Null;
    case json::kind::bool_:
      return Kind::Bool;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return Kind::Number;
    case json::kind::string:
      return Kind::String;
    case json::kind::array:
      return Kind::Array;
    case json::kind::object:
      return Kind::Object;
  }
  return Kind::Null;
}

const char* JsonNode::kindName() const {
  static constexpr const char* kNames[] = {"null", "bool", "number", "string", "array", "object"};
  // The kind's number is the index, so kNames must keep the order of the Kind enumerators.
  return kNames[static_cast<int>(kind())];
}

bool JsonNode::boolean() const { return val(v_).as_bool(); }

// Gives nullopt for whatever does not fit exactly: 9223372036854775808 is one above INT64_MAX, and
// 1.0 or 1e3 are held as doubles and are not converted.
std::optional<std::int64_t> JsonNode::integer() const {
  const json::value& v = val(v_);
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.as_uint64());
  }
  return std::nullopt;
}

namespace {

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid) {
      out.append(s.data() + i, r.size);
    } else {
      appendRune(out, 0xFFFD);
    }
    i += r.size;
  }
  return out;
}

}  // namespace

std::string JsonNode::string() const {
  const json::string& s = val(v_).as_string();
  return validUtf8(std::string_view(s.data(), s.size()));
}

// Formats the parsed number again, so the spelling can differ from the input: 1.5 comes out as
// 1.5E0.
std::string JsonNode::numberText() const { return json::serialize(val(v_)); }

std::vector<JsonNode> JsonNode::elements() const {
  std::vector<JsonNode> out;
  // The nodes point into the array itself and copy nothing, so they are usable only while the
  // document lives.
  for (const json::value& e : val(v_).as_array()) out.emplace_back(&e);
  return out;
}

std::vector<std::pair<std::string, JsonNode>> JsonNode::members() const {
  std::vector<std::pair<std::string, JsonNode>> out;
  for (const json::key_value_pair& kv : val(v_).as_object()) {
    // Keys are repaired after parsing, so two keys that differ only in invalid bytes can come out
    // under the same name.
    out.emplace_back(validUtf8(std::string_view(kv.key().data(), kv.key().size())),
                     JsonNode(&kv.value()));
  }
  return out;
}

// Sits on the heap behind impl_, so moving a JsonDocument leaves the tree at its address and
// existing nodes keep pointing to it.
struct JsonDocument::Impl {
  json::value value;
};

JsonDocument::JsonDocument() : impl_(std::make_unique<Impl>()) {}
JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
// Must not be called on a document that was moved from, as its impl_ is null.
JsonNode JsonDocument::root() const { return JsonNode(&impl_->value); }

bool onlyWhiteSpace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Error trailingDataError() { return Error("request body must contain one JSON value"); }

// Parses the first value in text and returns it with the number of bytes consumed. What follows is
// not judged here; a caller that wants a single value has to check the rest itself. Text that is
// empty or only white space gives ErrEOF, which tells "nothing sent" apart from "cut off".
Result<std::pair<JsonDocument, std::size_t>> JsonDocument::ParseFirst(std::string_view text) {
  if (onlyWhiteSpace(text)) return fail(ErrEOF);
  json::parse_options opt;
  opt.max_depth = 1000;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD when read, as a lenient reader does
  json::stream_parser p(json::storage_ptr(), opt);
  boost::system::error_code ec;
  const std::size_t used = p.write_some(text.data(), text.size(), ec);
  // A number at the very end, such as "12", could still go on, so the parser is not done until
  // finish() says that the input has ended. For a text like "[1," the same call reports it as
  // incomplete.
  if (!ec && !p.done()) p.finish(ec);
  if (ec == json::error::incomplete || ec == json::error::exponent_overflow) {
    return fail(ErrUnexpectedEOF);
  }
  if (ec) {
    return fail(errorf("invalid JSON at offset {}: {}", used, ec.message()));
  }
  JsonDocument doc;
  doc.impl_->value = p.release();
  return std::pair<JsonDocument, std::size_t>(std::move(doc), used);
}

Error typeError(const JsonNode& node, const ReadContext& ctx, std::string_view type) {
  return errorf("json: cannot unmarshal {} into field {} of type {}", node.kindName(),
                ctx.where.empty() ? "(root)" : ctx.where, type);
}

// In all readValue overloads null succeeds and leaves out untouched, so a value set beforehand
// survives. On an error out is not written either.
Status readValue(const JsonNode& n, std::string& out, const ReadContext& ctx) {
  if (n.kind() == JsonNode::Kind::Null) return {};
  if (n.kind() != JsonNode::Kind::String) return fail(typeError(n, ctx, "string"));
  out = n.string();
  return {};
}

Status readValue(const JsonNode& n, std::int64_t& out, const ReadContext& ctx) {
  if (n.kind() == JsonNode::Kind::Null) return {};
  if (n.kind() != JsonNode::Kind::Number) return fail(typeError(n, ctx, "int64"));
  const auto v = n.integer();
  // The node is a number, but a fraction or one outside the int64 range, so the message quotes the
  // number instead of only naming its kind.
  if (!v) {
    return fail(errorf("json: cannot unmarshal number {} into field {} of type int64",
                       n.numberText(), ctx.where));
  }
  out = *v;
  return {};
}

Status readValue(const JsonNode& n, bool& out, const ReadContext& ctx) {
  if (n.kind() == JsonNode::Kind::Null) return {};
  if (n.kind() != JsonNode::Kind::Bool) return fail(typeError(n, ctx, "bool"));
  out = n.boolean();
  return {};
}

Status readValue(const JsonNode& n, Time& out, const ReadContext& ctx) {
  if (n.kind() == JsonNode::Kind::Null) return {};
  if (n.kind() != JsonNode::Kind::String) return fail(typeError(n, ctx, "time"));
  auto t = parseRFC3339(n.string());
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

}  // namespace varnel::model
