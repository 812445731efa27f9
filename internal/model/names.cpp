#include "internal/model/model.hpp"

namespace varnel::model {

namespace {
bool letterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64 || !letterOrDigit(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letterOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace varnel::model
