// The paths of the platform seam that follow from the environment and the
// platform's path joining alone.
#include "internal/agent/platform.hpp"

namespace varnel::agent {

std::string gpupdatePath() {
  return pathJoin(pathJoin(environmentValue("SystemRoot"), "System32"), "gpupdate.exe");
}

std::string defaultConfigPath() {
  return pathJoin(pathJoin(environmentValue("ProgramData"), "Varnel"), "agent.json");
}

}  // namespace varnel::agent
