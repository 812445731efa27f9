// StopSignals, the host name and the platform's paths.
#include "internal/agent/platform.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <optional>

namespace varnel::agent {
namespace {

using namespace std::chrono_literals;

// The signal must travel from the handler to the caller's stop_source, which the callback
// registered on its token makes visible.
TEST(StopSignalsTest, InterruptAndTerminationRequestTheStop) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::stop_source source;
    std::promise<void> stopped;
    // The callback runs at most once for a source, so the promise is never set twice. Each round
    // builds its own source and promise for the same reason.
    std::stop_callback on_stop(source.get_token(), [&] { stopped.set_value(); });
    // Must exist before the signal is raised, because the default action of both signals would end
    // the test process.
    StopSignals signals(source);
    ASSERT_EQ(::raise(sig), 0);
    // The wait is bounded, so a stop that never arrives fails the test instead of hanging it.
    EXPECT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  }
}

// Once the object is gone, the signal must end the process again rather than be swallowed.
TEST(StopSignalsDeathTest, DefaultHandlingReturnsOnDestruction) {
  // The threadsafe style runs the statement in a freshly executed test binary, so threads of the
  // parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM}) {
    // The exit with 0 is reached only if the signal did not kill the child, and that does not
    // satisfy KilledBySignal.
    EXPECT_EXIT(
        {
          { StopSignals signals{std::stop_source()}; }
          ::raise(sig);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
}

// The kernel's file ends in a newline, hence the trim.
TEST(HostNameTest, IsTheKernelsHostName) {
  auto name = readFile("/proc/sys/kernel/hostname");
  ASSERT_TRUE(name);
  EXPECT_EQ(hostName(), trimSpace(*name));
}

// An empty side adds no slash, so joining with "" gives the other side as it is.
TEST(PathsTest, JoinUsesOneSlash) {
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("/state/", "rollback"), "/state/rollback");
  EXPECT_EQ(joinPath("", "System32"), "System32");
  EXPECT_EQ(joinPath("a", ""), "a");
}

// Sets or unsets one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied at once, because a later setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    // An empty string sets the variable to "", which differs from nullopt: that removes it.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the cases pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, FromTheEnvironment) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    // A function rather than a finished path, so that it runs after ScopedEnv has changed the
    // variable.
    std::string (*path)();
    std::string expected;
  } cases[] = {
      {"SystemRoot", "/win", gpupdatePath, "/win/System32/gpupdate.exe"},
      {"SystemRoot", "/win/", gpupdatePath, "/win/System32/gpupdate.exe"},
      {"SystemRoot", std::nullopt, gpupdatePath, "System32/gpupdate.exe"},
      {"SystemRoot", "", gpupdatePath, "System32/gpupdate.exe"},
      {"ProgramData", "/data", defaultConfigPath, "/data/Varnel/agent.json"},
      {"ProgramData", std::nullopt, defaultConfigPath, "Varnel/agent.json"},
  };
  // With SystemRoot unset or empty the result is a relative path, and a trailing slash in the
  // value is not doubled.
  for (const Case& c : cases) {
    ScopedEnv env(c.variable, c.value);
    EXPECT_EQ(c.path(), c.expected) << c.variable << "=" << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace varnel::agent
