// Package settings: what a stored GPO backup sets, read from its policy
// files, and the difference of two versions setting by setting.
//
// - Parsers of the three files that carry settings: registry.pol (the "PReg"
//   binary form), GptTmpl.inf (security template) and audit.csv (advanced
//   audit policy). Each turns the bytes of one file into Settings with key,
//   value, type and data filled in, or fails with a message; a file above
//   kMaxFileBytes or with more than kMaxEntries entries fails before any
//   entry is kept, and malformed input always ends in an error.
// - ReadVersion: the settings of every backup in a stored archive, sorted;
//   a file that does not parse becomes a FileError and the rest is kept.
// - Diff: added, removed and changed settings between two versions.
// - Cache: parsed versions kept by their semantic hash, bounded by the
//   number of settings held.
//
// Thread-safety: the functions are pure or read only the given archive;
// Cache serialises its bookkeeping and may be shared by any number of
// threads. The package links no server library.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/model/model.hpp"

namespace varnel::settings {

inline constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxEntries = 200000;

inline constexpr std::string_view kMachine = "Machine";
inline constexpr std::string_view kUser = "User";
inline constexpr std::string_view kRegistryPol = "registry.pol";
inline constexpr std::string_view kGptTmpl = "GptTmpl.inf";
inline constexpr std::string_view kAuditCsv = "audit.csv";

// A setting's data: text, a list of strings (REG_MULTI_SZ) or a number (the
// DWORD types). Compared exactly.
struct Data {
  std::variant<std::string, std::vector<std::string>, std::int64_t> value;
  friend bool operator==(const Data&, const Data&) = default;
};

struct Setting {
  std::string backup;  // the folder that holds the backup's Backup.xml
  std::string scope;   // kMachine or kUser
  std::string source;  // kRegistryPol, kGptTmpl or kAuditCsv
  std::string key;
  std::string value;
  std::string type;
  Data data;
};

// A policy file that did not parse.
struct FileError {
  std::string version;  // set only where two versions are reported together
  std::string path;     // the entry's cleaned path in the archive
  std::string error;
};

struct VersionSettings {
  std::vector<Setting> settings;  // in sortSettings order
  std::vector<FileError> errors;
};

// Parsers of one file's bytes. Key, value, type and data are filled in; the
// caller places them (backup, scope, source).
Result<std::vector<Setting>> parseRegistryPol(std::string_view bytes);
Result<std::vector<Setting>> parseGptTmpl(std::string_view bytes);
Result<std::vector<Setting>> parseAuditCsv(std::string_view bytes);

// Sorts by backup, scope, source, key and value with ASCII letters folded;
// equal ones keep their order.
void sortSettings(std::vector<Setting>& list);

// The settings of every backup in the archive at zip_path; fails only when
// the archive itself cannot be read.
Result<VersionSettings> ReadVersion(const std::string& zip_path);

struct TypedData {
  std::string type;
  Data data;
};

struct Change {
  std::string backup;  // as the newer version has it
  std::string scope;
  std::string source;
  std::string key;
  std::string value;
  TypedData old_data;
  TypedData new_data;
};

struct Difference {
  std::vector<Setting> added;
  std::vector<Setting> removed;
  std::vector<Change> changed;
};

// A setting's identity is (scope, source, key, value) with ASCII letters
// folded, and its backup too when either side holds more than one backup.
// Where one side repeats an identity, its last occurrence counts, as it
// would when applied. Every list comes in sortSettings order.
Difference Diff(const std::vector<Setting>& from, const std::vector<Setting>& to);

// Parsed versions by key (the semantic hash), least recently used dropped
// first once more than max_settings settings are held. A version being
// parsed is parsed once: other callers for the same key wait for it. A
// failed load is handed to the callers that waited and not kept.
class Cache {
 public:
  using Value = std::shared_ptr<const VersionSettings>;
  using Loader = std::function<Result<VersionSettings>()>;

  explicit Cache(std::size_t max_settings) : max_settings_(max_settings) {}
  Result<Value> get(const std::string& key, const Loader& load);

 private:
  struct Slot {
    std::shared_future<Result<Value>> result;
    std::size_t weight = 0;  // 0 while loading
    std::list<std::string>::iterator use;
  };
  void evict();

  const std::size_t max_settings_;
  std::mutex mu_;
  std::map<std::string, Slot, std::less<>> slots_;
  std::list<std::string> recent_;  // most recently used first
  std::size_t held_ = 0;
};

// JSON forms: data as a string, a list of strings or a number.
void writeValue(model::JsonWriter& w, const Data& data);
Status readValue(const model::JsonNode& n, Data& out, const model::ReadContext& ctx);

template <class V>
void describe(V& v, Setting& s) {
  v("backup", s.backup);
  v("scope", s.scope);
  v("source", s.source);
  v("key", s.key);
  v("value", s.value);
  v("type", s.type);
  v("data", s.data);
}

template <class V>
void describe(V& v, FileError& e) {
  v("version", e.version, model::kOmitEmpty);
  v("path", e.path);
  v("error", e.error);
}

template <class V>
void describe(V& v, TypedData& d) {
  v("type", d.type);
  v("data", d.data);
}

template <class V>
void describe(V& v, Change& c) {
  v("backup", c.backup);
  v("scope", c.scope);
  v("source", c.source);
  v("key", c.key);
  v("value", c.value);
  v("old", c.old_data);
  v("new", c.new_data);
}

}  // namespace varnel::settings
