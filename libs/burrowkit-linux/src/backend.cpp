// Construction, capabilities, preparation and the host environment of the Linux
// backend.
#include "burrowkit/linux_backend/backend.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "burrowkit/base/utf8.hpp"
#include "burrowkit/linux_backend/kernel_features.hpp"
#include "burrowkit/linux_backend/launch_plan.hpp"
#include "burrowkit/linux_backend/process_spawn.hpp"
#include "burrowkit/linux_backend/watchdog.hpp"

// Lets `environment_input` walk the process's own variables directly, including entries that are
// not well-formed.
extern char** environ;

namespace burrowkit::linux_backend {

std::expected<LinuxBackendConfig, LinuxBackendConfigError> LinuxBackendConfig::with_default_timeout(
    command::Duration timeout) && {
  // A zero duration is refused. The builder is rvalue-qualified, so it consumes the config and
  // hands it back moved only when the timeout is accepted.
  if (timeout.seconds == 0 && timeout.nanoseconds == 0) {
    return std::unexpected(LinuxBackendConfigError());
  }
  default_timeout = timeout;
  return std::move(*this);
}

std::expected<LinuxBackend, LinuxBackendError> LinuxBackend::create(LinuxBackendConfig config) {
  // Searches the process's own PATH and working directory for a host Bubblewrap.
  return create(std::move(config), bwrap::PathSearch::from_process());
}

std::expected<LinuxBackend, LinuxBackendError> LinuxBackend::create(
    LinuxBackendConfig config, const bwrap::PathSearch& search) {
  // The thread that makes a backend sets the host up; its launches may come from workers.
  start_spawner();
  char* resolved = ::realpath(config.resource_directory.c_str(), nullptr);
  if (resolved == nullptr) {
    // errno is read straight after realpath, before any other call can overwrite it. A missing
    // directory is reported plainly, and any other failure carries the path and the OS error.
    if (errno == ENOENT) {
      return std::unexpected(
          LinuxBackendError(LinuxBackendError::Kind::ResourceDirectoryUnavailable));
    }
    return std::unexpected(LinuxBackendError::resource_directory_canonicalize_failed(
        config.resource_directory, base::OsError::last()));
  }
  std::string resource_directory(resolved);
  ::free(resolved);
  struct stat status;
  // stat follows the canonical path, so a directory that vanished or was replaced by a file after
  // resolving counts as unavailable.
  if (::stat(resource_directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::unexpected(
        LinuxBackendError(LinuxBackendError::Kind::ResourceDirectoryUnavailable));
  }

  // The sandbox-writable directories are added to the search's own list. `find_on_path` then skips
  // any Bubblewrap lying in them, since a sandbox could change that file between launches.
  bwrap::PathSearch excluding_writable = search;
  excluding_writable.writable_directories.insert(excluding_writable.writable_directories.end(),
                                                 config.sandbox_writable_directories.begin(),
                                                 config.sandbox_writable_directories.end());
  auto pinned = bwrap::pin_bubblewrap(resource_directory, config.resource_digests.bubblewrap,
                                      excluding_writable, bwrap::ProbeCache::process());
  if (!pinned) return std::unexpected(pinned.error());
  // Held behind a shared pointer to a const descriptor, so every holder shares the one sealed copy
  // and none can replace or close it.
  auto bubblewrap_snapshot = std::make_shared<const base::UniqueFd>(std::move(pinned->snapshot));

  auto helper = bwrap::discover_hardening_helper(config.hardening_helper,
                                                 config.resource_digests.hardening_helper);
  if (!helper) return std::unexpected(helper.error());
  auto helper_snapshot = std::make_shared<const base::UniqueFd>(std::move(helper->snapshot));

  // Checked once here. `capabilities` and `prepare` read only this stored result.
  bool pidfd_timeouts = TimeoutWatchdog::is_supported();
  return LinuxBackend(std::move(pinned->path), std::move(helper->path), std::move(config),
                      std::move(bubblewrap_snapshot), std::move(helper_snapshot), pidfd_timeouts);
}

backend::BackendCapabilities LinuxBackend::capabilities() const {
  using C = backend::BackendCapability;
  // Never: FilesystemExternal, FilesystemExecutableMapping, NetworkExternal,
  // NetworkWindowsNamedPipeRules. The timeouts need process descriptors.
  static constexpr std::array kAlways = {
      C::CommandExecution,
      C::WorkingDirectory,
      C::StdioInherit,
      C::StdioNull,
      C::StdioPipe,
      C::TimeoutDisabled,
      C::FilesystemRestricted,
      C::FilesystemUnrestricted,
      C::FilesystemScopes,
      C::FilesystemAbsoluteScopes,
      C::FilesystemWorkspaceScopes,
      C::FilesystemRootScopes,
      C::FilesystemMinimalScopes,
      C::FilesystemTmpdirScopes,
      C::FilesystemConventionalTemporaryScopes,
      C::FilesystemGlobs,
      C::FilesystemGlobScanDepth,
      C::FilesystemReadOnlySubpaths,
      C::FilesystemMissingPathBehavior,
      C::FilesystemProtectedPaths,
      C::NetworkDisabled,
      C::NetworkEnabled,
      C::NetworkDomainRules,
      C::NetworkLocalAddressRestrictions,
      C::NetworkResolvedTargets,
      C::NetworkLocalIpcIsolation,
      C::NetworkLocalIpcRules,
      C::NetworkLocalIpcDenyRules,
      C::EnvironmentAll,
      C::EnvironmentCore,
      C::EnvironmentNone,
      C::EnvironmentFilters,
      C::EnvironmentOverrides,
  };
  backend::BackendCapabilities set;
  // Without process descriptors the set holds the 33 listed capabilities. With them, the
  // default-timeout and limit capabilities make 35.
  for (C capability : kAlways) set = set.with(capability);
  if (pidfd_timeouts_) {
    set = set.with(C::TimeoutBackendDefault).with(C::TimeoutLimit);
  }
  return set;
}

std::expected<backend::PreparedBackendRequest, LinuxBackendError> LinuxBackend::prepare(
    const command::CommandRequest& request, const compose::EffectiveSandbox& sandbox,
    const policy::PathResolutionContext& runtime) const {
  // Without timeouts the capability check would refuse a timed request for want of the
  // capability alone; the host is told which call it lacks instead.
  if (!pidfd_timeouts_ && request.timeout().kind() != command::TimeoutPolicy::Kind::Disabled) {
    // When the host lacks the calls, its specific error is returned. If the check passes anyway,
    // preparation goes on and the capability check decides.
    if (auto calls = check_timeout_calls(); !calls) return std::unexpected(calls.error());
  }
  auto prepared = backend::BackendRequest::create(request, sandbox).prepare_for(*this, runtime);
  // Any refusal from the generic preparation comes back as a contract error.
  if (!prepared) return std::unexpected(LinuxBackendError::contract(std::move(prepared.error())));
  // A read of the prepared request checks that it belongs to this very backend and that
  // the capabilities are the ones it was prepared with: once after preparing, and once
  // more right before the network test reads the sandbox.
  auto checked = prepared->sandbox(*this);
  if (!checked) return std::unexpected(LinuxBackendError::contract(std::move(checked.error())));
  // Only the second read is used. The first exists just so the check runs twice, and its value is
  // dropped.
  auto effective = prepared->sandbox(*this);
  if (!effective) return std::unexpected(LinuxBackendError::contract(std::move(effective.error())));

  // What no launch could run is refused here already, by the rule the launch applies.
  if (auto mode = helper_network_mode(effective->get().network().requirements()); !mode) {
    return std::unexpected(std::move(mode.error()));
  }
  return std::move(*prepared);
}

std::expected<command::EnvironmentInput, LinuxBackendError> environment_input_from(
    command::EnvironmentBase base, std::vector<std::pair<std::string, std::string>> host) {
  // The only names the Core base keeps. For example, PATH and LC_ALL pass, while EDITOR is
  // dropped.
  static constexpr std::array<std::string_view, 11> kCore = {
      "PATH",   "TEMP",   "HOME",    "LANG",     "USER", "SHELL",
      "TMPDIR", "LC_ALL", "LOGNAME", "LC_CTYPE", "TMP"};
  command::EnvironmentInput input;
  input.base = base;
  // None ignores the host entirely and yields no variables.
  if (base == command::EnvironmentBase::None) return input;
  if (base == command::EnvironmentBase::Core) {
    // A name that is not valid UTF-8 is dropped along with any name outside the list.
    std::erase_if(host, [](const auto& pair) {
      return !base::is_valid_utf8(pair.first) ||
             std::find(kCore.begin(), kCore.end(), pair.first) == kCore.end();
    });
  }
  // For All, every parsed host entry reaches the collector, and any failure it reports is wrapped
  // with the preparation error.
  auto variables = command::collect_environment(std::move(host));
  if (!variables) {
    return std::unexpected(LinuxBackendError::environment_preparation_failed(variables.error()));
  }
  input.variables = std::move(*variables);
  return input;
}

std::expected<command::EnvironmentInput, LinuxBackendError> LinuxBackend::environment_input(
    command::EnvironmentBase base) const {
  std::vector<std::pair<std::string, std::string>> host;
  if (base != command::EnvironmentBase::None) {
    // environ may itself be null in a process whose environment was cleared, so both the array and
    // each entry are checked.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      // As the process holds them; an entry without "=" after its first byte is no
      // variable.
      std::size_t equals = text.size() > 1 ? text.find('=', 1) : std::string_view::npos;
      if (equals == std::string_view::npos) continue;
      host.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  // The host pairs go through the same filtering as any caller's would, so this method differs
  // only in where the pairs come from.
  return environment_input_from(base, std::move(host));
}

}  // namespace burrowkit::linux_backend
