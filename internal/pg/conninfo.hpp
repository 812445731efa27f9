// The password parts of a connection string, for redact() and for keeping
// libpq's messages about a string free of its password.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::pg::detail {

struct SplitConninfo {
  std::string without_password;        // the string with every password removed
  std::vector<std::string> passwords;  // each password as written and decoded
};

SplitConninfo splitPasswords(std::string_view conninfo);

// text with every occurrence of a password replaced by "xxxxx".
std::string scrub(std::string text, const std::vector<std::string>& passwords);

}  // namespace varnel::pg::detail
