// Inside the Windows build only: the descriptor that the access rules
// (access.hpp) set, for the programs that check it.
#pragma once

#include <string>

namespace varnel::agent {

// The DACL that secureStateDir (folder) and secureConfigFile (the file)
// give, in SDDL form, read back from the binary descriptor they set.
std::string privateDaclText(bool folder);

}  // namespace varnel::agent
