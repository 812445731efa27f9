// Who may reach what the agent keeps. The agent runs with the machine's
// highest rights where ordinary users log on, so its state folder and its
// configuration (client token, signing key) must be its own: nobody else may
// create, change or plant anything there. Platform units: access_posix.cpp
// (modes and owners) and access_windows.cpp (protected DACLs).
//
// Every folder the agent makes below the state folder is made with
// makeDirsBelow (which refuses links and junctions) or makeTempDir, and
// everything it removes goes through removeAll (which never follows one);
// what is created inside the state folder inherits its access on Windows and
// is created with mode 0700 (folders) or 0600 (files) on POSIX.
#pragma once

#include <string>
#include <vector>

#include "internal/base/base.hpp"

namespace varnel::agent {

// Makes dir (with missing parents) when it does not exist and gives it to the
// agent alone: on POSIX mode 0700 and owned by the running user; on Windows a
// protected DACL (no inheritance from the parent) granting full control to
// SYSTEM and BUILTIN\Administrators, inherited by everything inside, plus the
// running user when it is neither. A dir that is a symbolic link or junction
// is refused. Returns the paths whose access it changed (always empty on
// POSIX, where the repair is silent).
Result<std::vector<std::string>> secureStateDir(const std::string& dir);

// agent.json (a missing file is left to the reading's error). On POSIX a file
// that its group or others may write, or whose owner is neither root nor the
// running user, is refused. On Windows the file and its folder get the
// protected DACL of secureStateDir; that failing is the refusal. Returns the
// paths whose access it changed.
Result<std::vector<std::string>> secureConfigFile(const std::string& path);

// Logs, in one line, the paths whose access was just restricted; nothing when
// there are none.
void logRestricted(Logger& logger, const std::vector<std::string>& paths);

}  // namespace varnel::agent
