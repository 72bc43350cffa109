// Grants: a trusted host component's answer to a permission request, issued only by
// GrantAuthority, which never approves more than was asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/permissions/permission_error.hpp"
#include "burrowkit/permissions/permission_set.hpp"
#include "burrowkit/permissions/request.hpp"

namespace burrowkit::permissions {

// Whole seconds since the Unix epoch, fractions dropped; 0 for a time before the epoch.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);
// `unix_seconds` of the system wall clock now.
std::uint64_t current_unix_seconds();

// One act of approval. Two approvals of one request may agree in every field (issued in
// the same second), yet each is a grant of its own; every copy of a grant shares its
// issue. The issue is not part of the grant's value: it is neither stored nor compared.
class GrantIssue {
 public:
  // True for the first caller only, whichever copy of the grant it holds: a launch-scoped
  // grant serves one launch.
  bool take_launch() const noexcept { return !launched_.exchange(true); }

 private:
  mutable std::atomic<bool> launched_{false};
};

struct PermissionGrant {
  // 64 lower-case hexadecimal digits of the answered request's digest.
  std::string request_digest;
  PermissionSet approved;
  PermissionScope scope = PermissionScope::Launch;
  // Unix seconds; absent means the grant does not expire. Never 0 when issued here.
  std::optional<std::uint64_t> expires_at;
  std::uint64_t issued_at = 0;
  // Set by GrantAuthority; absent in a grant read back from a store or built by hand.
  std::shared_ptr<const GrantIssue> issue = nullptr;

  // True when the grant answers exactly this request and approves nothing beyond it.
  // Scope and expiry are for the grant's holders to check.
  bool matches(const PermissionRequest& request) const;

  // Field by field, without the issue: a grant read back from a store equals the one put.
  friend bool operator==(const PermissionGrant& a, const PermissionGrant& b);
};

// Stateless; any number may exist and they are interchangeable.
class GrantAuthority {
 public:
  // Refuses an expiry of 0, then an approved set that is not within the request's
  // capabilities. An expiry in the past and an empty approved set are accepted.
  std::expected<PermissionGrant, PermissionError> approve_with(
      const PermissionRequest& request, PermissionSet approved, PermissionScope scope,
      std::optional<std::uint64_t> expires_at) const;

  // `approved` must lie within the escalation's additional capabilities (checked before
  // the expiry); the grant is for the combined request and approves every base
  // capability plus the approved new ones.
  std::expected<PermissionGrant, PermissionError> approve_escalation(
      const PermissionEscalationRequest& escalation, PermissionSet approved, PermissionScope scope,
      std::optional<std::uint64_t> expires_at) const;
};

}  // namespace burrowkit::permissions
