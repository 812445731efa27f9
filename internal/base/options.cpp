/*
 * Parses command lines against a table of typed options and writes the results straight into the
 * callers' variables. The add methods record a target pointer together with its kind; Parse looks
 * up a name, picks its value and hands both to assign, which casts the pointer back by kind.
 * ParseOrReport and ParseOrExit wrap Parse and differ in what follows a failure: one returns an
 * error, the other ends the process. Options must be defined before parsing, and their targets
 * must still be alive then.
 */
#include "internal/base/options.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "internal/base/base.hpp"

namespace varnel {

const Error ErrHelp = Error::Sentinel("flag: help requested");

namespace {

// Takes the same spellings as Go's strconv.ParseBool; other text, such as "yes" or "tRUE", gives
// nullopt.
std::optional<bool> parseSwitch(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parseInt64(std::string_view text) {
  // from_chars reads a minus sign but no plus sign, so a plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Without the check on ptr, "12x" would pass as 12. A number too large for 64 bits shows up in
  // ec.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

void Options::addString(std::string name, std::string* target, std::string def, std::string usage,
                        bool secret) {
  *target = def;
  std::string shown = def.empty() ? "" : quote(def);
  options_.push_back(
      {std::move(name), Kind::String, target, std::move(shown), std::move(usage), secret});
}

void Options::addInt64(std::string name, std::int64_t* target, std::int64_t def,
                       std::string usage) {
  *target = def;
  // A default of 0 is recorded as "", which Usage takes to mean that there is nothing to show.
  options_.push_back({std::move(name), Kind::Int64, target, def == 0 ? "" : std::to_string(def),
                      std::move(usage), false});
}

void Options::addSwitch(std::string name, bool* target, std::string usage) {
  *target = false;
  options_.push_back({std::move(name), Kind::Switch, target, "", std::move(usage), false});
}

void Options::addValue(std::string name, Value* value, std::string usage) {
  // text() is read once, here, so the usage text keeps the default after set has changed the
  // value. The target is stored as a Value*, the very type that assign casts back to; storing a
  // pointer to a derived class instead could break that cast.
  options_.push_back({std::move(name), Kind::Value, value, value->text(), std::move(usage), false});
}

const Options::Option* Options::find(std::string_view name) const {
  // If a name is defined twice, the first definition wins.
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The casts rely on kind matching the target's real type, a pair that the add methods set
// together. Text that does not parse as an integer or a switch leaves the target as it was.
Status Options::assign(const Option& option, std::string_view text) {
  switch (option.kind) {
    case Kind::String:
      *static_cast<std::string*>(option.target) = std::string(text);
      return {};
    case Kind::Int64:
      if (auto value = parseInt64(text)) {
        *static_cast<std::int64_t*>(option.target) = *value;
        return {};
      }
      break;
    case Kind::Switch:
      if (auto value = parseSwitch(text)) {
        *static_cast<bool*>(option.target) = *value;
        return {};
      }
      break;
    case Kind::Value:
      return static_cast<Value*>(option.target)->set(text);
  }
  return fail(Error("parse error"));
}

std::expected<std::vector<std::string>, Options::Failure> Options::Parse(
    std::span<const std::string> args) {
  auto failure = [](std::string message) {
    return std::unexpected(Failure{false, std::move(message)});
  };
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // An empty argument ends the options too, and the size test keeps arg[1] below in range.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string_view body = arg.substr(dashes);
    // Refuses forms such as "---x" and "-=x", which leave no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failure(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const Option* option = find(name);
    if (option == nullptr) {
      // Tested only after find has failed, so that a program can define its own "h" or "help".
      if (name == "h" || name == "help") return std::unexpected(Failure{true, ""});
      return failure(fmt::format("flag provided but not defined: -{}", name));
    }
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (option->kind == Kind::Switch) {
      value = "true";
    } else if (i < args.size()) {
      // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args[i++];
    } else {
      return failure(fmt::format("flag needs an argument: -{}", name));
    }
    // Options assigned before a failure keep their new values; nothing is rolled back.
    if (auto assigned = assign(*option, value); !assigned) {
      return failure(
          fmt::format("invalid value {} for flag -{}: {}", quote(value), name, assigned.error()));
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string Options::Usage() const {
  // Sorts pointers, so options_ itself stays in definition order.
  std::vector<const Option*> sorted;
  for (const Option& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Option* option : sorted) {
    const char* type = option->kind == Kind::String  ? " string"
                       : option->kind == Kind::Int64 ? " int"
                       : option->kind == Kind::Value ? " value"
                                                     : "";
    out += fmt::format("  -{}{}\n    \t{}", option->name, type, option->usage);
    if (!option->secret && !option->def.empty()) out += fmt::format(" (default {})", option->def);
    out += '\n';
  }
  return out;
}

void Options::report(const Failure& failure) const {
  std::string text = failure.help ? Usage() : failure.message + "\n" + Usage();
  (void)writeAll(STDERR_FILENO, text, "standard error");
}

Result<std::vector<std::string>> Options::ParseOrReport(std::span<const std::string> args) {
  auto rest = Parse(args);
  if (rest) return *rest;
  report(rest.error());
  return fail(rest.error().help ? ErrHelp : Error(rest.error().message));
}

std::vector<std::string> Options::ParseOrExit(int argc, char** argv) {
  auto rest = Parse(programArguments(argc, argv));
  if (rest) return *rest;
  report(rest.error());
  std::exit(rest.error().help ? 0 : 2);
}

}  // namespace varnel
