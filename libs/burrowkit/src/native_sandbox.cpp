/*
 * Builds native sandbox errors of two kinds and turns each into text. An Unavailable error keeps
 * the target name. An Initialization error wraps the source error and repeats that error's
 * message.
 */
#include "burrowkit/preflight/native_sandbox.hpp"

namespace burrowkit::native {

NativeSandboxError NativeSandboxError::unavailable(std::string_view target) {
  NativeSandboxError error(Kind::Unavailable);
  error.target_ = std::string(target);
  return error;
}

NativeSandboxError NativeSandboxError::initialization(base::ErrorPtr source) {
  NativeSandboxError error(Kind::Initialization);
  error.source_ = std::move(source);
  return error;
}

std::string NativeSandboxError::message() const {
  switch (kind_) {
    case Kind::Unavailable:
      return "no native Burrowkit backend is available for " + target_;
    case Kind::Initialization:
      return "native sandbox initialization failed: " + source_->message();
  }
  // Reached only if kind_ holds a value outside the two enumerators handled above; it yields an
  // empty message.
  return {};
}

}  // namespace burrowkit::native
