#include "internal/pg/conninfo.hpp"

#include "internal/base/base.hpp"
#include "internal/pg/pg.hpp"

namespace varnel::pg {

namespace detail {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// %XX sequences decoded; anything else as it is.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      if (auto byte = hexDecode(text.substr(i + 1, 2))) {
        out += *byte;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void addPassword(SplitConninfo& out, std::string_view written, std::string decoded) {
  if (!written.empty()) out.passwords.emplace_back(written);
  if (!decoded.empty() && decoded != written) out.passwords.push_back(std::move(decoded));
}

// postgres://user:password@host/db?password=...: the password of the user
// part and every password parameter go.
SplitConninfo splitUrl(std::string_view s, std::size_t scheme_end) {
  SplitConninfo out;
  std::string& text = out.without_password;
  text = s.substr(0, scheme_end);
  std::size_t authority_end = s.find_first_of("/?", scheme_end);
  if (authority_end == std::string_view::npos) authority_end = s.size();
  const std::string_view authority = s.substr(scheme_end, authority_end - scheme_end);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    const std::size_t colon = user.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view password = user.substr(colon + 1);
      addPassword(out, password, percentDecode(password));
    }
    text += user.substr(0, colon);
    text += authority.substr(at);
  } else {
    text += authority;
  }
  const std::string_view rest = s.substr(authority_end);
  const std::size_t question = rest.find('?');
  text += rest.substr(0, question);
  if (question == std::string_view::npos) return out;
  std::string kept;
  std::string_view query = rest.substr(question + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const std::size_t eq = param.find('=');
    if (param.substr(0, eq) == "password") {
      const std::string_view value = eq == std::string_view::npos ? "" : param.substr(eq + 1);
      addPassword(out, value, percentDecode(value));
    } else if (!param.empty()) {
      if (!kept.empty()) kept += '&';
      kept += param;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) text += "?" + kept;
  return out;
}

// key=value pairs, values bare or in single quotes with backslash escapes;
// the password pair goes. A malformed rest is left out whole, since it may
// hold a password that cannot be told apart.
SplitConninfo splitKeyValues(std::string_view s) {
  SplitConninfo out;
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && isSpace(s[i])) ++i;
  };
  for (;;) {
    skipSpace();
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && !isSpace(s[i]) && s[i] != '=') ++i;
    const std::string_view key = s.substr(start, i - start);
    skipSpace();
    if (i >= s.size() || s[i] != '=') break;
    ++i;
    skipSpace();
    const std::size_t value_start = i;
    std::string value;
    const bool quoted = i < s.size() && s[i] == '\'';
    if (quoted) ++i;
    while (i < s.size() && (quoted ? s[i] != '\'' : !isSpace(s[i]))) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      value += s[i++];
    }
    if (quoted && i < s.size()) ++i;  // the closing quote
    if (key == "password") {
      addPassword(out, s.substr(value_start, i - value_start), std::move(value));
      continue;
    }
    if (!out.without_password.empty()) out.without_password += ' ';
    out.without_password += s.substr(start, i - start);
  }
  return out;
}

}  // namespace

SplitConninfo splitPasswords(std::string_view conninfo) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (conninfo.starts_with(scheme)) return splitUrl(conninfo, scheme.size());
  }
  return splitKeyValues(conninfo);
}

std::string scrub(std::string text, const std::vector<std::string>& passwords) {
  for (const std::string& password : passwords) {
    for (std::size_t at = text.find(password); at != std::string::npos;
         at = text.find(password, at + 5)) {
      text.replace(at, password.size(), "xxxxx");
    }
  }
  return text;
}

}  // namespace detail

std::string redact(std::string_view conninfo) {
  return detail::splitPasswords(conninfo).without_password;
}

}  // namespace varnel::pg
