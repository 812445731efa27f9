// Modes and owners of the state folder and agent.json on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/access.hpp"

namespace varnel::agent {

Result<std::vector<std::string>> secureStateDir(const std::string& dir) {
  if (auto st = makeDirs(dir, 0700); !st) return fail(st.error());
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return fail(Error(fmt::format("state_dir {}: is a symbolic link", dir)));
    }
    return fail(sysError("open", dir, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", dir, errno));
  // Root takes over a folder that someone else owns, who could otherwise
  // give it back to everybody; any other user cannot and is refused.
  if (st.st_uid != ::geteuid()) {
    if (::geteuid() != 0 || ::fchown(fd.get(), 0, static_cast<gid_t>(-1)) != 0) {
      return fail(Error(
          fmt::format("state_dir {}: owned by user {}, not by the agent's user", dir, st.st_uid)));
    }
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(sysError("chmod", dir, errno));
  }
  return std::vector<std::string>{};
}

Result<std::vector<std::string>> secureConfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail(sysError("stat", path, errno));
  }
  const bool foreign_owner = st.st_uid != 0 && st.st_uid != ::geteuid();
  if (foreign_owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(Error(fmt::format(
        "{}: other users can change this configuration (owner {}, mode {:04o}); make it owned "
        "by root or the agent's user and writable by its owner only (chmod go-w)",
        path, st.st_uid, st.st_mode & 07777)));
  }
  return std::vector<std::string>{};
}

}  // namespace varnel::agent
