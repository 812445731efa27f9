// Command-line options in the syntax that all three programs share:
//
// - "-name value" and "-name=value", with one or two leading dashes;
// - switches are given as "-name" or "-name=true" / "-name=false" and never
//   take the next argument;
// - parsing stops at the first argument that is not an option (a lone "-"
//   counts as such) and after "--", which is consumed; what follows is handed
//   back untouched;
// - "-h" and "-help" ask for the usage text unless a program defines them.
//
// A program with one option set parses with ParseOrExit; a program with
// commands gives each command a named option set of its own and parses with
// ParseOrReport.
//
// An Options object is built and used by one thread, at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/base.hpp"

namespace varnel {

// What ParseOrReport fails with on -h or -help ("flag: help requested").
extern const Error ErrHelp;

// A decimal integer as options take it (an optional "+" or "-" sign), or
// nullopt.
std::optional<std::int64_t> parseInt64(std::string_view text);

class Options {
 public:
  // An option whose text the caller interprets, such as a repeatable one. The
  // usage text calls its kind "value".
  class Value {
   public:
    virtual ~Value() = default;
    // Takes one occurrence of the option; an error refuses its text.
    virtual Status set(std::string_view text) = 0;
    // The current value as text; at definition, the default that the usage
    // text shows (none when empty).
    virtual std::string text() const = 0;
  };

  // name: the program's or the command's name, which the usage text shows.
  explicit Options(std::string name) : name_(std::move(name)) {}

  // Each definition stores its default in *target at once; Parse overwrites
  // the targets of the options that the command line gives. A secret option's
  // value (default included) never appears in the usage text.
  void addString(std::string name, std::string* target, std::string def, std::string usage,
                 bool secret = false);
  void addInt64(std::string name, std::int64_t* target, std::int64_t def, std::string usage);
  void addSwitch(std::string name, bool* target, std::string usage);
  // *value must outlive the parse; Parse calls its set once per occurrence.
  void addValue(std::string name, Value* value, std::string usage);

  struct Failure {
    bool help = false;    // -h or -help was given; message is empty
    std::string message;  // what is wrong with the command line
  };
  // The arguments after the options, or why parsing stopped.
  std::expected<std::vector<std::string>, Failure> Parse(std::span<const std::string> args);

  // "Usage of <name>:" and one entry per option in name order.
  std::string Usage() const;

  // Parse for one command of a program: on a bad command line writes the
  // message and the usage text to standard error and fails with the message;
  // on -h/-help writes the usage text there and fails with ErrHelp.
  Result<std::vector<std::string>> ParseOrReport(std::span<const std::string> args);

  // Parse for a program's main: on -h/-help writes the usage text to standard
  // error and exits with status 0; on a bad command line writes the message
  // and the usage text there and exits with status 2.
  std::vector<std::string> ParseOrExit(int argc, char** argv);

 private:
  enum class Kind { String, Int64, Switch, Value };
  struct Option {
    std::string name;
    Kind kind;
    void* target;
    std::string def;  // default as text, "" for no default worth showing
    std::string usage;
    bool secret;
  };
  const Option* find(std::string_view name) const;
  // Stores text into the option's target, or says why it cannot.
  static Status assign(const Option& option, std::string_view text);
  // Writes the failure's message (none for a help request) and the usage
  // text to standard error.
  void report(const Failure& failure) const;

  std::string name_;
  std::vector<Option> options_;
};

}  // namespace varnel
