// The API object of the fuzz targets that go through it: an empty catalog in
// a folder of its own, known secrets, request lines logged to nowhere.
#pragma once

#include <fcntl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/files.hpp"
#include "internal/base/version.hpp"
#include "internal/httpapi/httpapi.hpp"
#include "internal/store/store.hpp"

namespace varnel::fuzz {

// The value of a set-up step that cannot fail in a working environment.
template <class T>
T must(Result<T> result) {
  if (!result) std::abort();
  return std::move(*result);
}

inline constexpr std::string_view kAdminToken = "fuzz-admin-token";
inline constexpr std::string_view kClientToken = "fuzz-client-token";

struct Api {
  Api()
      : null_log(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        logger("", null_log.get()),
        store(must(store::Store::Open(folder.path() + "/data"))),
        server(must(httpapi::Server::New(*store, httpapi::Config{
                                                     .AdminToken = std::string(kAdminToken),
                                                     .ClientToken = std::string(kClientToken),
                                                     .SigningKey = "fuzz-signing-key",
                                                     .ServerVersion = std::string(kVersion),
                                                     .Logger = &logger,
                                                 }))) {}

  TempFolder folder;
  UniqueFd null_log;
  Logger logger;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<httpapi::Server> server;
};

}  // namespace varnel::fuzz
