/*
 * Small helpers around requests and responses: the spelling of methods in errors, the escaping of
 * path segments and the lookup of a response field.
 */
#include "internal/httpclient/httpclient.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "internal/httpclient/exchange.hpp"

namespace varnel::httpclient {

const Error ErrTimeout = Error::Sentinel("timeout exceeded");

std::string methodWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string word = lowerAscii(method);
  // Puts the first letter back as it was given: "DELETE" becomes "Delete".
  word[0] = method[0];
  return word;
}

std::string escapeSegment(std::string_view text) {
  static constexpr boost::urls::grammar::lut_chars kKept(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~:@&=+$");
  // "%" is not kept either, so text that is already escaped gets escaped again: "a%2Fb" becomes
  // "a%252Fb".
  return boost::urls::encode(text, kKept);
}

std::string Response::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (boost::urls::grammar::ci_is_equal(field, name)) return value;
  }
  return "";
}

}  // namespace varnel::httpclient
