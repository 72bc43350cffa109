/*
 * Checks a directory of native resources, builds the Linux sandbox backend from it, and describes
 * the errors met on the way. NativeResources::at accepts a directory only when each listed name is
 * a regular file there. native_backend then configures a Linux backend with the hardening helper
 * from that directory, the profile's gateway and the writable places it is given. It hides the
 * backend's type behind DynSandbox and wraps any creation failure as a NativeBackend runtime
 * error.
 */
#include "burrowkit/runtime/native_sandbox.hpp"

#include <sys/stat.h>

#include "burrowkit/linux_backend/child.hpp"
#include "burrowkit/runtime/profile_file.hpp"
#include "burrowkit/runtime/runtime.hpp"

namespace burrowkit::runtime {
namespace {

// The files of a native resource directory, in the order they are checked.
constexpr const char* kNativeResources[] = {"burrowkit-linux-helper", "bwrap", "bwrap.sha256",
                                            "bubblewrap-COPYING"};
// The helper is the first name checked, so any directory that `at` accepts holds it.
constexpr std::string_view kHardeningHelper = kNativeResources[0];

std::string join(const std::string& directory, std::string_view name) {
  std::string path = directory;
  // A slash is added only when one is missing, so "/opt/x" and "/opt/x/" both join "bwrap" as
  // "/opt/x/bwrap".
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

}  // namespace

std::expected<NativeResources, RuntimeError> NativeResources::at(std::string directory) {
  for (const char* name : kNativeResources) {
    std::string path = join(directory, name);
    struct stat info {};
    // stat follows links, so a link to a regular file passes. A missing name, a directory or a
    // special file stops the check at the first such name in list order, and the error reports its
    // full path.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::unexpected(RuntimeError::missing_native_resource(std::move(path)));
    }
  }
  return NativeResources(std::move(directory));
}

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
      // Only `initialization` makes this kind, and it always sets source_, so the source is there
      // to read.
      return "native sandbox initialization failed: " + source_->message();
  }
  return {};
}

std::expected<std::unique_ptr<backend::DynSandbox>, NativeSandboxError> native_sandbox_with(
    linux_backend::LinuxBackendConfig config) {
  auto created = linux_backend::LinuxBackend::create(std::move(config));
  if (!created) {
    // The backend's error is moved into a shared const error so that it can stand as the source in
    // the chain.
    return std::unexpected(NativeSandboxError::initialization(
        std::make_shared<const linux_backend::LinuxBackendError>(std::move(created.error()))));
  }
  return std::make_unique<backend::ErasedSandbox<linux_backend::LinuxBackend>>(std::move(*created));
}

std::expected<std::unique_ptr<backend::DynSandbox>, RuntimeError> native_backend(
    const NativeResources& native, const proxy::GatewayConfig& gateway,
    std::vector<std::string> writable_directories) {
  // The backend's own default command timeout applies.
  linux_backend::LinuxBackendConfig config(native.directory(),
                                           join(native.directory(), kHardeningHelper));
  config = std::move(config).with_system_then_bundled_bubblewrap();
  config.gateway = gateway;
  config.trusted_files = host_trusted_files;
  config.sandbox_writable_places = sandbox_writable_directories_so_far;
  // config.resource_digests stays this build's own.
  config.sandbox_writable_directories = std::move(writable_directories);
  auto backend = native_sandbox_with(std::move(config));
  if (!backend)
    return std::unexpected(RuntimeError::wrap(RuntimeError::Kind::NativeBackend, backend.error()));
  return std::move(*backend);
}

}  // namespace burrowkit::runtime
