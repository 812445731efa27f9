/*
 * Gives errors an identity that is separate from their text. Each sentinel draws its own number,
 * and wrap and withIdentity carry that number over to a new message.
 */
#include <cerrno>
#include <cstring>

#include "internal/base/base.hpp"

namespace varnel {

Error Error::Sentinel(std::string message) {
  // A local static is set up on first use, so sentinels defined in other units can be built in any
  // order at startup.
  static std::atomic<std::uint64_t> next{1};
  return Error(std::move(message), next.fetch_add(1));
}

Error wrap(const Error& err, std::string_view context) {
  return Error(fmt::format("{}: {}", context, err.message()), err.kind());
}

Error withIdentity(std::string message, const Error& sentinel) {
  return Error(std::move(message), sentinel.kind());
}

const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");
const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrCanceled = Error::Sentinel("context canceled");

std::string errnoText(int errnum) { return libraryMessage(std::strerror(errnum)); }

Error sysError(std::string_view op, std::string_view path, int errnum) {
  std::string message = fmt::format("{} {}: {}", op, path, errnoText(errnum));
  // These two codes keep a sentinel's identity, so callers needn't compare message text.
  if (errnum == ENOENT) return withIdentity(std::move(message), ErrNotExist);
  if (errnum == EEXIST) return withIdentity(std::move(message), ErrExist);
  return Error(std::move(message));
}

}  // namespace varnel
