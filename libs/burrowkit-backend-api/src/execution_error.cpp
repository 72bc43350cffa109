// Messages of `SandboxExecutionError`: the stage's prefix and the backend's message,
// so a top-level failure carries the whole chain.
#include "burrowkit/backend/execution_error.hpp"

#include "burrowkit/base/quote.hpp"

namespace burrowkit::backend {

// Names each execution stage for debug(). An out-of-range kind falls back to "Prepare".
std::string_view debug_name(SandboxExecutionError::Kind kind) {
  using K = SandboxExecutionError::Kind;
  switch (kind) {
    case K::Prepare:
      return "Prepare";
    case K::Spawn:
      return "Spawn";
    case K::TryWait:
      return "TryWait";
    case K::Wait:
      return "Wait";
    case K::Kill:
      return "Kill";
  }
  return "Prepare";
}

namespace {

// Every prefix ends in ": " so message() can append the backend's message directly.
std::string_view prefix(SandboxExecutionError::Kind kind) {
  using K = SandboxExecutionError::Kind;
  switch (kind) {
    case K::Prepare:
      return "sandbox preparation failed: ";
    case K::Spawn:
      return "sandbox launch failed: ";
    case K::TryWait:
      return "sandbox status check failed: ";
    case K::Wait:
      return "sandbox wait failed: ";
    case K::Kill:
      return "sandbox termination failed: ";
  }
  return "sandbox preparation failed: ";
}

}  // namespace

// Without a source the result is the bare prefix, trailing space included, e.g. "sandbox wait
// failed: ".
std::string SandboxExecutionError::message() const {
  std::string out(prefix(kind_));
  if (source_) out += source_->message();
  return out;
}

// Shows the source's message, not its debug form, inside quotes. A missing source prints an empty
// quoted string.
std::string SandboxExecutionError::debug() const {
  return std::string(debug_name(kind_)) +
         " { source: " + base::quoted(source_ ? source_->message() : std::string()) + " }";
}

}  // namespace burrowkit::backend
