// The paths of the platform seam that follow from the environment and the
// platform's path joining alone.
#include "internal/agent/platform.hpp"

namespace varnel::agent {

std::string gpupdatePath() {
  return joinPath(joinPath(environmentValue("SystemRoot"), "System32"), "gpupdate.exe");
}

std::string defaultConfigPath() {
  return joinPath(joinPath(environmentValue("ProgramData"), "Varnel"), "agent.json");
}

}  // namespace varnel::agent
