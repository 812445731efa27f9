/*
 * Drains a request body through one 4096-byte buffer, appending each piece until a read of zero
 * bytes ends it.
 */
#include "tests/http_server/fixture.hpp"

#include <array>

namespace varnel::http::test {

Task<Result<std::string>> readAll(Request& r) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = co_await r.body().read(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace varnel::http::test
