/*
 * Builds and describes the runtime's errors. Each factory sets one Kind and keeps either a free
 * text (a path, an operation or an approval mode) or, through wrap, an underlying cause. message()
 * gives each Kind with its own wording a fixed sentence, quoting the stored text where it is
 * shown. Kinds without their own wording fall back to the cause's message, or to an empty string
 * when there is no cause.
 */
#include "burrowkit/runtime/runtime_error.hpp"

#include "burrowkit/base/quote.hpp"
#include "burrowkit/config/config_error.hpp"

namespace burrowkit::runtime {

RuntimeError RuntimeError::configuration(config::ConfigError cause) {
  // The diagnostic is taken before the cause is moved into wrap, so it is never read from a
  // moved-from object.
  config::ConfigDiagnostic diagnostic = cause.diagnostic();
  RuntimeError error = wrap(Kind::Configuration, std::move(cause));
  error.diagnostic_ = std::move(diagnostic);
  return error;
}

RuntimeError RuntimeError::missing_native_resource(std::string path) {
  RuntimeError error(Kind::MissingNativeResource);
  error.text_ = std::move(path);
  return error;
}

RuntimeError RuntimeError::unsupported_filesystem_operation(std::string operation) {
  RuntimeError error(Kind::UnsupportedFilesystemOperation);
  error.text_ = std::move(operation);
  return error;
}

RuntimeError RuntimeError::escalation_not_allowed(std::string approval_mode) {
  RuntimeError error(Kind::EscalationNotAllowed);
  error.text_ = std::move(approval_mode);
  return error;
}

std::string RuntimeError::message() const {
  switch (kind_) {
    case Kind::EmptyConfiguration:
      return "TOML must not be empty";
    case Kind::InvalidWorkspaceRoot:
      // This kind expects a cause to be set when the error is built, because source_ is
      // dereferenced here without a check.
      return "invalid workspace root " + base::quoted(text_) + ": " + source_->message();
    case Kind::MissingNativeResource:
      return "missing Burrowkit native resource: " + text_;
    case Kind::GrantRequired:
      return "preflight approval is required; call permission_request and pass its trusted "
             "grant";
    case Kind::GrantAlreadyUsed:
      return "permission grant is scoped to one launch and has already been used";
    case Kind::NoCommand:
      return "profile has no command; pass a non-empty argv";
    case Kind::UnboundProgram:
      return "preflight grant is bound to the profile command; prepare and authorize the "
             "requested argv first";
    case Kind::UnboundEscalatedProgram:
      return "escalation grants are bound to the profile command";
    case Kind::EscalationDisabled:
      return "dynamic escalation is disabled for this runtime";
    case Kind::EscalationNotAllowed:
      return "profile approval mode " + base::quoted(text_) + " does not allow escalation";
    case Kind::UnsupportedFilesystemOperation:
      return "unsupported filesystem operation " + base::quoted(text_);
    case Kind::ProcessClosed:
    // Both kinds give the same sentence, so a caller cannot tell a closed process from a closed
    // stream by the message alone.
    case Kind::StreamClosed:
      return "sandbox process is closed";
    case Kind::StdinNotReadable:
      return "stdin is not readable";
    case Kind::StreamMissing:
      return "stream is not piped or is closed";
    case Kind::StdinMissing:
      return "stdin is not piped or is closed";
    case Kind::Interrupted:
      return "interrupted while waiting for the sandbox process";
    // Kinds that wrap a cause have no wording of their own; they leave the switch and report the
    // cause's message below.
    case Kind::Configuration:
    case Kind::InvalidRuntimeInputs:
    case Kind::NativeBackend:
    case Kind::InvalidPlan:
    case Kind::Authorization:
    case Kind::InvalidCommand:
    case Kind::LaunchFailed:
    case Kind::InvalidCapability:
    case Kind::Escalation:
    case Kind::ProcessFailed:
    case Kind::StreamFailed:
      break;
  }
  // An error with no cause and a kind not handled above yields an empty message.
  return source_ ? source_->message() : std::string();
}

}  // namespace burrowkit::runtime
