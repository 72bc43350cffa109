// Launch failures as located diagnostics: the code and field chosen by the first backend
// error of the cause chain, the top-level message, and the command shown.
#include "burrowkit/runtime/native_diagnostic.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "burrowkit/backend/execution_error.hpp"
#include "burrowkit/linux_backend/error.hpp"

namespace burrowkit::runtime {
namespace {

using backend::SandboxExecutionError;
using linux_backend::LinuxBackendError;

// An error with no backend error in it at all, so its diagnostic takes the native error code,
// names no field and stays at the profile's location.
class PlainError final : public base::Error {
 public:
  std::string message() const override { return "something else failed"; }
};

// Every field of the context is set, so each test can check which values the diagnostic copies:
// profile name, config path, platform, command and location.
config::ProfileSourceContext profile_context() {
  config::ProfileSourceContext context;
  context.profile = "build";
  context.location = config::SourceLocation{3, 1, 20, 16};
  context.path = "/etc/tool/burrowkit.toml";
  context.command = "make all";
  context.platform = permissions::PlatformId::Linux;
  return context;
}

// The unsupported-capability backend error is the only case here whose diagnostic uses the
// unsupported-capability code and names the "capability" field.
LinuxBackendError unsupported() {
  return LinuxBackendError::unsupported_capability(backend::BackendCapability::FilesystemGlobs);
}

TEST(RuntimeFailureDiagnosticTest, CodeAndFieldFollowTheFirstBackendError) {
  // Each case gives the error to report, the code expected from the first backend error found in
  // its chain, and whether the field is "capability" or absent.
  struct Case {
    const char* name;
    std::shared_ptr<const base::Error> error;
    std::string_view code;
    bool names_capability;
  };
  const std::vector<Case> cases = {
      {"refused in preparation",
       std::make_shared<SandboxExecutionError>(
           SandboxExecutionError::wrap(SandboxExecutionError::Kind::Prepare, unsupported())),
       kUnsupportedCapabilityCode, true},
      {"refused at launch",
       std::make_shared<SandboxExecutionError>(
           SandboxExecutionError::wrap(SandboxExecutionError::Kind::Spawn, unsupported())),
       kUnsupportedCapabilityCode, true},
      {"backend error itself", std::make_shared<LinuxBackendError>(unsupported()),
       kUnsupportedCapabilityCode, true},
      {"Bubblewrap could not be spawned",
       std::make_shared<SandboxExecutionError>(SandboxExecutionError::wrap(
           SandboxExecutionError::Kind::Spawn,
           LinuxBackendError::process_spawn_failed(base::OsError(ENOENT)))),
       kNativeErrorCode, false},
      // The gateway failure comes first; the unsupported capability behind it is not
      // looked at.
      {"two backend errors",
       std::make_shared<SandboxExecutionError>(
           SandboxExecutionError::wrap(SandboxExecutionError::Kind::Spawn,
                                       LinuxBackendError::network_gateway_runtime_failed(
                                           std::make_shared<LinuxBackendError>(unsupported())))),
       kNativeErrorCode, false},
      {"no backend error", std::make_shared<PlainError>(), kNativeErrorCode, false},
  };
  // Every case uses the same context and no command, so only code, message and field change from
  // case to case.
  for (const Case& c : cases) {
    const config::ConfigDiagnostic diagnostic =
        config_diagnostic_for_runtime_failure(profile_context(), std::nullopt, *c.error);
    EXPECT_EQ(diagnostic.code, c.code) << c.name;
    // The top-level text, wrapper prefix included.
    EXPECT_EQ(diagnostic.message, c.error->message()) << c.name;
    // The field is expected only where the capability code is chosen, and every other case must
    // leave it empty.
    EXPECT_EQ(diagnostic.field,
              c.names_capability ? std::optional<std::string>("capability") : std::nullopt)
        << c.name;
    // These values come straight from the context, whichever error is reported.
    EXPECT_EQ(diagnostic.profile, "build") << c.name;
    EXPECT_EQ(diagnostic.config_path, "/etc/tool/burrowkit.toml") << c.name;
    EXPECT_EQ(diagnostic.platform, permissions::PlatformId::Linux) << c.name;
  }
}

TEST(RuntimeFailureDiagnosticTest, LocatedAtTheFieldWhenRecorded) {
  const LinuxBackendError error = unsupported();
  config::ProfileSourceContext context = profile_context();
  // With no field locations recorded, the diagnostic is placed at the profile's own location.
  EXPECT_EQ(config_diagnostic_for_runtime_failure(context, std::nullopt, error).location,
            context.location);
  const config::SourceLocation field{7, 3, 90, 10};
  // Once "capability" has a recorded location, a diagnostic naming that field is placed there
  // instead.
  context.field_locations.emplace("capability", field);
  EXPECT_EQ(config_diagnostic_for_runtime_failure(context, std::nullopt, error).location, field);
  // A failure without a field stays at the profile.
  EXPECT_EQ(config_diagnostic_for_runtime_failure(context, std::nullopt, PlainError()).location,
            context.location);
}

TEST(RuntimeFailureDiagnosticTest, GivenCommandReplacesTheProfiles) {
  // A plain error keeps the code and field out of this check, so only the command can differ.
  const PlainError error;
  const config::ProfileSourceContext context = profile_context();
  // A command passed in overrides the context's command in the diagnostic.
  EXPECT_EQ(config_diagnostic_for_runtime_failure(context, "cc -o x x.c", error).command,
            "cc -o x x.c");
  // With no command passed, the diagnostic shows the profile's command.
  EXPECT_EQ(config_diagnostic_for_runtime_failure(context, std::nullopt, error).command,
            "make all");
  // The context keeps its own command after both calls, so the override changes only the
  // diagnostic.
  EXPECT_EQ(context.command, "make all");
}

}  // namespace
}  // namespace burrowkit::runtime
