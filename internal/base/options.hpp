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
// An Options object is built and used by one thread, at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace varnel {

class Options {
 public:
  // program: the name that the usage text shows.
  explicit Options(std::string program) : program_(std::move(program)) {}

  // Each definition stores its default in *target at once; Parse overwrites
  // the targets of the options that the command line gives. A secret option's
  // value (default included) never appears in the usage text.
  void addString(std::string name, std::string* target, std::string def, std::string usage,
                 bool secret = false);
  void addInt64(std::string name, std::int64_t* target, std::int64_t def, std::string usage);
  void addSwitch(std::string name, bool* target, std::string usage);

  struct Failure {
    bool help = false;    // -h or -help was given; message is empty
    std::string message;  // what is wrong with the command line
  };
  // The arguments after the options, or why parsing stopped.
  std::expected<std::vector<std::string>, Failure> Parse(std::span<const std::string> args);

  // "Usage of <program>:" and one entry per option in name order.
  std::string Usage() const;

  // Parse for a program's main: on -h/-help writes the usage text to standard
  // error and exits with status 0; on a bad command line writes the message
  // and the usage text there and exits with status 2.
  std::vector<std::string> ParseOrExit(int argc, char** argv);

 private:
  enum class Kind { String, Int64, Switch };
  struct Option {
    std::string name;
    Kind kind;
    void* target;
    std::string def;  // default as text, "" for no default worth showing
    std::string usage;
    bool secret;
  };
  const Option* find(std::string_view name) const;
  // Stores text into the option's target; false when it does not parse.
  static bool assign(const Option& option, std::string_view text);

  std::string program_;
  std::vector<Option> options_;
};

}  // namespace varnel
