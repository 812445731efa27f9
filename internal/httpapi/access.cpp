// Named administrators: the tokens file, the directory of the set in force,
// and the table of what each changing admin route needs.
#include <algorithm>

#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

// Raw text of one entry as decoded; nothing here is checked until checkEntry turns it into a
// NamedAdmin.
struct TokenEntry {
  std::string name, role, token_sha256;
};

template <class V>
void describe(V& v, TokenEntry& e) {
  v("name", e.name);
  v("role", e.role);
  v("token_sha256", e.token_sha256);
}

struct TokensFile {
  std::vector<TokenEntry> admins;
};

template <class V>
void describe(V& v, TokensFile& f) {
  v("admins", f.admins);
}

// accessOf compares the whole pattern text, so a row must match the route's method, path and
// placeholder names exactly, or the lookup yields nullptr.
constexpr RouteAccess kRouteAccess[] = {
    {"POST /api/v1/admin/policies/{name}/versions", "upload", Role::Operator},
    {"PUT /api/v1/admin/profiles/{name}", "profile_set", Role::Operator},
    {"DELETE /api/v1/admin/clients/{id}", "client_delete", Role::Operator},
    {"PUT /api/v1/admin/profiles/{name}/rollout", "rollout_set", Role::Operator},
    {"POST /api/v1/admin/profiles/{name}/rollout/finish", "rollout_finish", Role::Operator},
    {"DELETE /api/v1/admin/profiles/{name}/rollout", "rollout_abort", Role::Operator},
    {"DELETE /api/v1/admin/profiles/{name}", "profile_delete", Role::Admin},
    {"DELETE /api/v1/admin/policies/{name}", "policy_delete", Role::Admin},
    {"DELETE /api/v1/admin/policies/{name}/versions/{version}", "version_delete", Role::Admin},
};

// Inverts roleName instead of keeping a second list of names. The match is exact: "operator" is
// found, "Operator" gives nullopt.
std::optional<Role> roleOfName(std::string_view name) {
  for (Role role : {Role::Viewer, Role::Operator, Role::Admin}) {
    if (roleName(role) == name) return role;
  }
  return std::nullopt;
}

Result<NamedAdmin> checkEntry(const TokenEntry& e) {
  if (!model::ValidName(e.name)) {
    return fail(errorf("name {} does not match {}", quote(e.name), model::kNamePattern));
  }
  if (e.name == kBuiltinAdmin) {
    return fail(Error("the name \"admin\" is the built-in administrator's"));
  }
  const auto role = roleOfName(e.role);
  if (!role) return fail(errorf("role {} is not viewer, operator or admin", quote(e.role)));
  // A SHA-256 digest is 32 bytes, hence 64 digits; the decoded bytes are dropped, since only the
  // text form is kept.
  if (e.token_sha256.size() != 64 || !hexDecode(e.token_sha256)) {
    return fail(Error("token_sha256 is not 64 hexadecimal digits"));
  }
  std::string hash = e.token_sha256;
  // With one letter case, the plain comparison in parseAdminTokens recognises the same hash
  // written as "AB..." and "ab...". The unsigned char parameter matters because std::tolower is
  // undefined for negative values.
  std::transform(hash.begin(), hash.end(), hash.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return NamedAdmin{e.name, *role, std::move(hash)};
}

}  // namespace

std::string_view roleName(Role role) {
  switch (role) {
    case Role::Viewer:
      return "viewer";
    case Role::Operator:
      return "operator";
    case Role::Admin:
      break;
  }
  return "admin";
}

// All or nothing: the first bad entry fails the whole set, so a caller never gets part of a file.
Result<std::vector<NamedAdmin>> parseAdminTokens(std::string_view json) {
  TokensFile file;
  if (auto decoded = model::decode(json, file, /*strict=*/true); !decoded) {
    return fail(decoded.error());
  }
  std::vector<NamedAdmin> admins;
  for (const TokenEntry& entry : file.admins) {
    auto admin = checkEntry(entry);
    // Every earlier entry was accepted and pushed, so size() + 1 is the entry's position counted
    // from 1: with two accepted, the failing one is "admin 3".
    if (!admin) return fail(wrapf(admin.error(), "admin {}", admins.size() + 1));
    for (const NamedAdmin& earlier : admins) {
      if (earlier.name == admin->name) {
        return fail(
            errorf("admin {}: name {} appears twice", admins.size() + 1, quote(admin->name)));
      }
      // A token must lead to one administrator: byToken could return only one of two names sharing
      // a hash.
      if (earlier.token_sha256 == admin->token_sha256) {
        return fail(
            errorf("admin {}: the token of {} again", admins.size() + 1, quote(earlier.name)));
      }
    }
    admins.push_back(std::move(*admin));
  }
  return admins;
}

// Only reads and checks; the set in force changes when the result is passed to
// AdminDirectory::replace.
Result<std::vector<NamedAdmin>> loadAdminTokens(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(wrap(text.error(), "admin tokens"));
  auto admins = parseAdminTokens(*text);
  if (!admins) return fail(wrapf(admins.error(), "admin tokens {}", path));
  return admins;
}

// The new set is built before the lock is taken, and the old one is swapped out whole, never
// edited, so no reader sees a mix of both.
void AdminDirectory::replace(std::vector<NamedAdmin> admins) {
  auto next = std::make_shared<const std::vector<NamedAdmin>>(std::move(admins));
  std::lock_guard lock(mu_);
  admins_ = std::move(next);
}

// Hands out shared ownership: a caller that keeps the pointer keeps that set, even after a later
// replace.
std::shared_ptr<const std::vector<NamedAdmin>> AdminDirectory::current() const {
  std::lock_guard lock(mu_);
  return admins_;
}

std::optional<Identity> AdminDirectory::byToken(std::string_view token) const {
  const std::string hash = sha256Hex(token);
  std::optional<Identity> found;
  // Every entry is compared, so the time taken tells nothing about which one matched.
  for (const NamedAdmin& admin : *current()) {
    if (constantTimeEqual(hash, admin.token_sha256)) found = Identity{admin.name, admin.role};
  }
  return found;
}

// The first match is enough, as parseAdminTokens refuses a name that appears twice.
std::optional<Identity> AdminDirectory::byName(std::string_view name) const {
  for (const NamedAdmin& admin : *current()) {
    if (admin.name == name) return Identity{admin.name, admin.role};
  }
  return std::nullopt;
}

// The pointer leads into the constant table, so it stays valid and must not be freed.
const RouteAccess* accessOf(std::string_view route) {
  for (const RouteAccess& access : kRouteAccess) {
    if (access.route == route) return &access;
  }
  return nullptr;
}

// Joins the values of the route's placeholders with slashes, in pattern order: {name} = vpn and
// {version} = 1.2 give "vpn/1.2". A route without placeholders gives an empty target. Each opening
// brace in the pattern needs its closing one.
std::string accessTarget(std::string_view route, const http::Request& r) {
  std::string target;
  for (std::size_t open = route.find('{'); open != std::string_view::npos;
       open = route.find('{', open + 1)) {
    const std::size_t close = route.find('}', open);
    if (!target.empty()) target += '/';
    target += r.pathValue(route.substr(open + 1, close - open - 1));
  }
  return target;
}

}  // namespace varnel::httpapi
