// varnel-agent: applies the machine's policy profile once (-once) or at every
// poll interval until the system asks it to stop.
#include <cstdio>
#include <stop_token>
#include <string>

#include "internal/agent/access.hpp"
#include "internal/agent/agent.hpp"
#include "internal/agent/platform.hpp"
#include "internal/base/base.hpp"
#include "internal/base/options.hpp"
#include "internal/base/version.hpp"

namespace {

using namespace varnel;

struct Settings {
  std::string config;
  bool once = false;
  bool version = false;
};

Settings parseSettings(int argc, char** argv) {
  Settings s;
  Options options("varnel-agent");
  options.addString("config", &s.config, agent::defaultConfigPath(), "agent configuration JSON");
  options.addSwitch("once", &s.once, "synchronize once and exit");
  options.addSwitch("version", &s.version, "print version");
  options.ParseOrExit(argc, argv);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parseSettings(argc, argv);
  if (settings.version) {
    (void)writeAll(fileno(stdout), std::string(kVersion) + "\n", "standard output");
    return 0;
  }
  Logger logger("varnel-agent ", fileno(stdout));
  // Nothing in agent.json is trusted before it is the agent's own.
  auto repaired = agent::secureConfigFile(settings.config);
  if (!repaired) logger.fatal(repaired.error().message());
  agent::logRestricted(logger, *repaired);
  auto cfg = agent::LoadConfig(settings.config);
  if (!cfg) logger.fatal(cfg.error().message());
  auto runner = agent::Runner::New(kVersion, &logger, std::move(*cfg));
  if (!runner) logger.fatal(runner.error().message());

  std::stop_source stop;
  auto result = [&] {
    agent::StopSignals signals(stop);
    return (*runner)->Run(stop.get_token(), settings.once);
  }();
  // Only the plain cancellation of a stopped loop is a clean end; an error
  // that wraps it (an interrupted once-run) is a failure.
  if (!result &&
      !(is(result.error(), ErrCanceled) && result.error().message() == ErrCanceled.message())) {
    logger.fatal(result.error().message());
  }
  return 0;
}
