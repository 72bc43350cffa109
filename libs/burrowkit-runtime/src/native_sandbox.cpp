#include "burrowkit/runtime/native_sandbox.hpp"

#include "burrowkit/linux_backend/child.hpp"

namespace burrowkit::runtime {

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
  return {};
}

std::expected<std::unique_ptr<backend::DynSandbox>, NativeSandboxError> native_sandbox_with(
    linux_backend::LinuxBackendConfig config) {
  auto created = linux_backend::LinuxBackend::create(std::move(config));
  if (!created) {
    return std::unexpected(NativeSandboxError::initialization(
        std::make_shared<const linux_backend::LinuxBackendError>(std::move(created.error()))));
  }
  return std::make_unique<backend::ErasedSandbox<linux_backend::LinuxBackend>>(std::move(*created));
}

}  // namespace burrowkit::runtime
