// Helpers shared by plans, authorization and escalation: the operation of a rule's
// access, lookups of capability texts in a set, the entry text of a local IPC endpoint,
// and policy model failures as narrowing failures.
#pragma once

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>

#include "burrowkit/permissions/permission_set.hpp"
#include "burrowkit/policy/access_mode.hpp"
#include "burrowkit/policy/local_ipc.hpp"
#include "burrowkit/policy/policy_error.hpp"
#include "burrowkit/preflight/plan.hpp"
#include "burrowkit/preflight/preflight_error.hpp"

namespace burrowkit::preflight::detail {

inline permissions::FilesystemOperation operation_of(policy::AccessMode access) {
  switch (access) {
    case policy::AccessMode::Read:
      return permissions::FilesystemOperation::Read;
    case policy::AccessMode::Write:
      return permissions::FilesystemOperation::Write;
    case policy::AccessMode::Deny:
      break;
  }
  return permissions::FilesystemOperation::Deny;
}

// Exact operation and exact bytes. Linear: a grant read from the store keeps its lists
// in the order read, so they need not be sorted.
inline bool holds(const permissions::PermissionSet& set, permissions::FilesystemOperation operation,
                  std::string_view path) {
  return std::ranges::any_of(set.filesystem, [&](const permissions::FilesystemCapability& c) {
    return c.operation == operation && c.path == path;
  });
}

inline bool holds(const permissions::PermissionSet& set, std::string_view endpoint) {
  return std::ranges::any_of(
      set.network, [&](const permissions::NetworkCapability& c) { return c.endpoint == endpoint; });
}

// "unix:" and the socket path (see `unix_socket_entry`), or "pipe:" and the pipe text.
inline std::expected<std::string, PreflightError> local_ipc_entry(
    const policy::LocalIpcEndpoint& endpoint) {
  if (endpoint.kind() == policy::LocalIpcEndpoint::Kind::UnixSocket) {
    return unix_socket_entry(endpoint.text());
  }
  return std::string(kNamedPipePrefix) + endpoint.text();
}

// A policy model failure while lowering or widening, kept as the source.
template <class T>
std::expected<T, PreflightError> lowered(std::expected<T, policy::PolicyError> result) {
  if (!result) return std::unexpected(PreflightError::narrowing_failed(std::move(result.error())));
  return std::move(*result);
}

}  // namespace burrowkit::preflight::detail
