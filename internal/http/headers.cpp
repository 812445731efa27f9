/*
 * Stores header fields as pairs of string views over text that lives elsewhere. Text passed to add
 * and set is copied by keep into heap blocks, while addPrepared inserts views straight into a
 * PreparedFields object, which has checked and serialized its fields once. Lookups scan the field
 * list in order, ignoring ASCII case. preparedAt tells by comparing pointers whether the prepared
 * run still stands untouched, so that its ready-made text can stand for it.
 */
#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/http/http.hpp"
#include "internal/http/syntax.hpp"

namespace varnel::http {

namespace {

// Room for the fields of a typical request or response in one block.
constexpr std::size_t kBlockSize = 1024;
constexpr std::size_t kTypicalFields = 16;

}  // namespace

PreparedFields::PreparedFields(std::vector<std::pair<std::string, std::string>> fields)
    : owned_(std::move(fields)) {
  for (const auto& [name, value] : owned_) {
    const bool framing = asciiEqualFold(name, "Connection") ||
                         asciiEqualFold(name, "Content-Length") || asciiEqualFold(name, "Date") ||
                         asciiEqualFold(name, "Transfer-Encoding");
    // The explicit length 3 keeps the NUL in the search set; as a plain C string the set would end
    // before it.
    if (!isToken(name) || framing || value.find_first_of({"\r\n\0", 3}) != std::string::npos) {
      std::fprintf(stderr, "http: invalid prepared field %s\n", quote(name).c_str());
      std::abort();
    }
    views_.emplace_back(name, value);
    http1_ += name;
    http1_ += ": ";
    http1_ += value;
    http1_ += "\r\n";
  }
}

Headers::Headers(const Headers& other) {
  // Prepared text is copied as well and prepared_ stays null, so the copy doesn't depend on the
  // PreparedFields and its preparedAt returns null.
  for (const auto& [name, value] : other.fields_) add(name, value);
}

Headers& Headers::operator=(const Headers& other) {
  if (this != &other) *this = Headers(other);
  return *this;
}

std::string_view Headers::keep(std::string_view text) {
  if (text.empty()) return {};
  // With 1000 of 1024 bytes used, a 30-byte text retires the block and starts a new one; a
  // 3000-byte text gets a block of exactly 3000.
  if (block_size_ - block_used_ < text.size()) {
    if (block_) full_blocks_.push_back(std::move(block_));
    block_size_ = std::max(kBlockSize, text.size());
    block_ = std::make_unique_for_overwrite<char[]>(block_size_);
    block_used_ = 0;
  }
  char* at = block_.get() + block_used_;
  std::copy(text.begin(), text.end(), at);
  block_used_ += text.size();
  return {at, text.size()};
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (asciiEqualFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (asciiEqualFold(n, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [name](const auto& field) { return asciiEqualFold(field.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  auto same = [name](const auto& field) { return asciiEqualFold(field.first, name); };
  auto first = std::find_if(fields_.begin(), fields_.end(), same);
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  // The first match keeps its position and name spelling; the replaced text stays in its block, so
  // views handed out earlier remain readable.
  first->second = keep(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), same), fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  const std::string_view kept_name = keep(name);
  fields_.emplace_back(kept_name, keep(value));
}

void Headers::addPrepared(const PreparedFields& prepared) {
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  // Only the latest run is remembered; an earlier one stays in fields_ but is no longer recognized
  // by preparedAt.
  prepared_ = &prepared;
  prepared_at_ = fields_.size();
  fields_.insert(fields_.end(), prepared.fields().begin(), prepared.fields().end());
}

const PreparedFields* Headers::preparedAt(std::size_t at) const {
  if (!prepared_ || at != prepared_at_) return nullptr;
  const auto& own = prepared_->fields();
  if (fields_.size() - at < own.size()) return nullptr;
  // Unchanged: the same views in the same places (a replaced value views the
  // blocks, a removed field shifts the rest).
  for (std::size_t i = 0; i < own.size(); ++i) {
    // Pointers suffice because keep returns either block memory or, for empty text, a null view.
    const Field& f = fields_[at + i];
    if (f.first.data() != own[i].first.data() || f.second.data() != own[i].second.data()) {
      return nullptr;
    }
  }
  return prepared_;
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [name](const auto& field) { return asciiEqualFold(field.first, name); });
}

}  // namespace varnel::http
