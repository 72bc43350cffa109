// Selection of the native sandbox backend: the platform's backend built from its
// configuration and handed back behind the type-erased interface the runtime launches
// through.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/backend/sandbox.hpp"
#include "burrowkit/base/error.hpp"
#include "burrowkit/linux_backend/backend.hpp"
#include "burrowkit/proxy/gateway_config.hpp"
#include "burrowkit/runtime/runtime_error.hpp"

namespace burrowkit::runtime {

class NativeSandboxError final : public base::Error {
 public:
  enum class Kind {
    Unavailable,     // a platform without a native backend; never on Linux
    Initialization,  // the backend could not be built; its error is the source
  };

  static NativeSandboxError unavailable(std::string_view target);
  // `source` must not be null.
  static NativeSandboxError initialization(base::ErrorPtr source);

  Kind kind() const { return kind_; }
  // The platform target (Unavailable); empty otherwise.
  const std::string& target() const { return target_; }

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }

 private:
  explicit NativeSandboxError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string target_;
  std::shared_ptr<const base::Error> source_;
};

// Builds the Linux backend (Bubblewrap discovered, probed and sealed, the helper sealed)
// and hands it over whole; dropping the object releases the backend. Every construction
// failure is Initialization with the backend's error as its source.
std::expected<std::unique_ptr<backend::DynSandbox>, NativeSandboxError> native_sandbox_with(
    linux_backend::LinuxBackendConfig config);

class NativeResources;

// The runtime's backend: the Linux backend of the resource directory `native` (its
// hardening helper, Bubblewrap found on the system first, then the bundled one, both
// bundled files checked against the digests this build fixed) with the profile's
// gateway settings. A Bubblewrap on PATH inside `writable_directories` is never run.
// Failures are NativeBackend with the NativeSandboxError as cause.
std::expected<std::unique_ptr<backend::DynSandbox>, RuntimeError> native_backend(
    const NativeResources& native, const proxy::GatewayConfig& gateway,
    std::vector<std::string> writable_directories);

}  // namespace burrowkit::runtime
