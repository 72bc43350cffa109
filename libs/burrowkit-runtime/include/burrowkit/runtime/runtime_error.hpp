// The one error of the runtime: creating a runtime, asking for its permission request,
// launching, escalating and supervising its processes. Most kinds pass their cause's
// text through unchanged, since hosts already read those texts; the rest have a fixed
// text of their own. A host maps kinds to its own error classes.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>

#include "burrowkit/base/error.hpp"
#include "burrowkit/config/diagnostic.hpp"

namespace burrowkit::config {
class ConfigError;
}

namespace burrowkit::runtime {

class RuntimeError final : public base::Error {
 public:
  enum class Kind {
    // Creation and permission requests.
    EmptyConfiguration,     // fixed text
    Configuration,          // loading or resolving the profile; has a diagnostic
    InvalidWorkspaceRoot,   // text: the root; the path error is the cause
    InvalidRuntimeInputs,   // the path context or the composition refused; cause's text
    MissingNativeResource,  // text: the path of the missing file
    NativeBackend,          // the backend could not be built; cause's text
    InvalidPlan,            // the plan's request could not be built; cause's text
    GrantRequired,          // fixed text
    Authorization,          // the grant does not let the plan launch; cause's text
    GrantAlreadyUsed,       // fixed text
    // Launches.
    NoCommand,                // fixed text
    InvalidCommand,           // the argv is no valid command; cause's text
    UnboundProgram,           // fixed text
    UnboundEscalatedProgram,  // fixed text
    LaunchFailed,             // the backend refused the launch; cause's text, a diagnostic
    // Escalations.
    EscalationDisabled,              // fixed text
    EscalationNotAllowed,            // text: the profile's approval mode
    UnsupportedFilesystemOperation,  // text: the operation
    InvalidCapability,               // cause's text
    Escalation,                      // the escalation plan could not be built; cause's text
    // Processes.
    ProcessClosed,     // fixed text
    ProcessFailed,     // waiting for or killing the child failed; cause's text
    StreamClosed,      // a close gave up on the child while a stream call waited
    StdinNotReadable,  // fixed text
    StreamMissing,     // fixed text
    StdinMissing,      // fixed text
    StreamFailed,      // reading, writing or polling a pipe failed; cause's text
    Interrupted,       // the host's interruption check ended a blocked call; fixed text
  };

  // A kind with a fixed text.
  static RuntimeError of(Kind kind) { return RuntimeError(kind); }
  // A kind whose text is its cause's.
  template <std::derived_from<base::Error> E>
  static RuntimeError wrap(Kind kind, E cause) {
    RuntimeError error(kind);
    error.source_ = std::make_shared<const E>(std::move(cause));
    return error;
  }
  // Configuration, with the configuration error's own diagnostic.
  static RuntimeError configuration(config::ConfigError cause);
  template <std::derived_from<base::Error> E>
  static RuntimeError invalid_workspace_root(std::string root, E cause) {
    RuntimeError error = wrap(Kind::InvalidWorkspaceRoot, std::move(cause));
    error.text_ = std::move(root);
    return error;
  }
  static RuntimeError missing_native_resource(std::string path);
  static RuntimeError unsupported_filesystem_operation(std::string operation);
  static RuntimeError escalation_not_allowed(std::string approval_mode);
  // `diagnostic` locates the failure in the runtime's profile.
  template <std::derived_from<base::Error> E>
  static RuntimeError launch_failed(E cause, config::ConfigDiagnostic diagnostic) {
    RuntimeError error = wrap(Kind::LaunchFailed, std::move(cause));
    error.diagnostic_ = std::move(diagnostic);
    return error;
  }

  Kind kind() const { return kind_; }
  // The payload of InvalidWorkspaceRoot, MissingNativeResource,
  // UnsupportedFilesystemOperation and EscalationNotAllowed; empty otherwise.
  const std::string& text() const { return text_; }
  // The located form of Configuration and LaunchFailed; absent otherwise.
  const std::optional<config::ConfigDiagnostic>& diagnostic() const { return diagnostic_; }

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }

 private:
  explicit RuntimeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::optional<config::ConfigDiagnostic> diagnostic_;
  std::shared_ptr<const base::Error> source_;
};

}  // namespace burrowkit::runtime
