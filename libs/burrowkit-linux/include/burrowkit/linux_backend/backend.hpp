// The Linux sandbox backend: its settings, its construction (Bubblewrap and the
// hardening helper found, checked, pinned and sealed), the capabilities it offers, the
// preparation of a request against an effective sandbox and the host environment a
// launch starts from. The launch itself (`spawn`) lives with the launch code.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "burrowkit/backend/capability.hpp"
#include "burrowkit/backend/identity.hpp"
#include "burrowkit/backend/request.hpp"
#include "burrowkit/backend/sandbox_backend.hpp"
#include "burrowkit/base/error.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/command/command.hpp"
#include "burrowkit/command/environment.hpp"
#include "burrowkit/linux_backend/bwrap.hpp"
#include "burrowkit/linux_backend/error.hpp"
#include "burrowkit/linux_backend/host_trusted_file.hpp"
#include "burrowkit/proxy/gateway_config.hpp"

namespace burrowkit::linux_backend {

class LinuxChild;

// Where Bubblewrap comes from: the first usable "bwrap" on PATH, else the copy in the
// resource directory.
enum class BubblewrapSource { SystemThenResource };

class LinuxBackendConfigError final : public base::Error {
 public:
  std::string message() const override {
    return "default command timeout must be greater than zero";
  }
};

struct LinuxBackendConfig {
  // The caller sets both paths; the helper is normally the resource directory joined
  // with "burrowkit-linux-helper".
  LinuxBackendConfig(std::string resource_directory, std::string hardening_helper)
      : resource_directory(std::move(resource_directory)),
        hardening_helper(std::move(hardening_helper)) {}

  std::string resource_directory;
  BubblewrapSource bubblewrap = BubblewrapSource::SystemThenResource;
  std::string hardening_helper;
  command::Duration default_timeout{300, 0};
  proxy::GatewayConfig gateway;
  // The files the host trusts, asked for at each launch, so that one it comes to trust
  // after the backend exists counts too. None: no file.
  std::function<std::vector<HostTrustedFile>()> trusted_files;
  // Where the sandboxes of the host's runtimes may write, asked for at each launch: a
  // command may have left a link there for another sandbox to follow. None: no place.
  std::function<std::vector<std::string>()> sandbox_writable_places;
  // What the resource directory's Bubblewrap and helper must hash to: this build's own
  // (tests that stage other executables give theirs).
  bwrap::ResourceDigests resource_digests = bwrap::built_resource_digests();
  // Where the sandboxes of this backend, and those of the host's other runtimes, may
  // write: discovery never runs a Bubblewrap found on PATH there.
  std::vector<std::string> sandbox_writable_directories;

  LinuxBackendConfig with_system_then_bundled_bubblewrap() && {
    bubblewrap = BubblewrapSource::SystemThenResource;
    return std::move(*this);
  }
  // Zero is refused.
  std::expected<LinuxBackendConfig, LinuxBackendConfigError> with_default_timeout(
      command::Duration timeout) &&;
};

// A descriptor shared by the backend and whoever needs it for the backend's lifetime;
// closed when the last holder lets go.
using SharedFd = std::shared_ptr<const base::UniqueFd>;

class LinuxBackend final : public backend::SandboxBackend {
 public:
  using Error = LinuxBackendError;
  using PreparedRequest = backend::PreparedBackendRequest;
  using Child = LinuxChild;

  // Resource directory, Bubblewrap discovered and probed on the process's PATH, pinned,
  // sealed and probed again, the helper sealed and checked against its digest, process
  // descriptors tested. The first
  // failure is returned and nothing stays open. Both rounds of probes are skipped for a
  // Bubblewrap file this process already probed and that has not changed since (see
  // `bwrap::ProbeCache`); every other step runs each time.
  static std::expected<LinuxBackend, LinuxBackendError> create(LinuxBackendConfig config);
  // The same with an explicit PATH search (tests); the configured writable directories
  // are added to the search's.
  static std::expected<LinuxBackend, LinuxBackendError> create(LinuxBackendConfig config,
                                                               const bwrap::PathSearch& search);

  backend::BackendIdentity identity() const override { return identity_; }
  backend::BackendCapabilities capabilities() const override;

  // The prepared request borrows `request` and `sandbox` (the launch lowers the
  // sandbox's filesystem from it), so both must outlive it; temporaries are refused at
  // compile time. `runtime` is copied.
  std::expected<backend::PreparedBackendRequest, LinuxBackendError> prepare(
      const command::CommandRequest& request, const compose::EffectiveSandbox& sandbox,
      const policy::PathResolutionContext& runtime) const;
  template <class R, class S>
  requires(std::is_rvalue_reference_v<R&&> || std::is_rvalue_reference_v<S&&>)
      std::expected<backend::PreparedBackendRequest, LinuxBackendError> prepare(
          R&&, S&&, const policy::PathResolutionContext&)
  const = delete;
  // Defined with the launch.
  std::expected<LinuxChild, LinuxBackendError> spawn(
      backend::PreparedBackendRequest prepared) const;

  // The host environment for a base: every variable (All), the eleven core names
  // (Core), or none.
  std::expected<command::EnvironmentInput, LinuxBackendError> environment_input(
      command::EnvironmentBase base) const;

  const std::string& bubblewrap_path() const { return bubblewrap_path_; }
  const std::string& helper_path() const { return helper_path_; }
  const LinuxBackendConfig& config() const { return config_; }
  const SharedFd& bubblewrap_snapshot() const { return bubblewrap_snapshot_; }
  const SharedFd& helper_snapshot() const { return helper_snapshot_; }
  bool pidfd_timeouts() const { return pidfd_timeouts_; }

 private:
  // One start of Bubblewrap; `view_changed` is set when a mount made from inside the
  // sandbox found its place changed since the launch looked at it.
  std::expected<LinuxChild, LinuxBackendError> spawn_once(
      const backend::PreparedBackendRequest& prepared, bool& view_changed) const;

  LinuxBackend(std::string bubblewrap_path, std::string helper_path, LinuxBackendConfig config,
               SharedFd bubblewrap_snapshot, SharedFd helper_snapshot, bool pidfd_timeouts)
      : bubblewrap_path_(std::move(bubblewrap_path)),
        helper_path_(std::move(helper_path)),
        config_(std::move(config)),
        bubblewrap_snapshot_(std::move(bubblewrap_snapshot)),
        helper_snapshot_(std::move(helper_snapshot)),
        identity_(backend::BackendIdentity::create()),
        pidfd_timeouts_(pidfd_timeouts) {}

  std::string bubblewrap_path_;
  std::string helper_path_;
  LinuxBackendConfig config_;
  SharedFd bubblewrap_snapshot_;
  SharedFd helper_snapshot_;
  backend::BackendIdentity identity_;
  bool pidfd_timeouts_;
};

// The host variables of `base`, from a list of (name, value) pairs in process order:
// all of them, only the eleven core names (exact, case-sensitive, valid UTF-8), or
// none; collected as the environment model collects them.
std::expected<command::EnvironmentInput, LinuxBackendError> environment_input_from(
    command::EnvironmentBase base, std::vector<std::pair<std::string, std::string>> host);

}  // namespace burrowkit::linux_backend
