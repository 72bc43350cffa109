/*
 * Issues grants that tie an approved capability set, a scope and an optional expiry to a request's
 * digest, stamped with the current Unix time. A grant matches a request only when the digests are
 * equal and its approved set lies within the request's capabilities.
 */
#include "burrowkit/permissions/grant.hpp"

namespace burrowkit::permissions {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  auto since_epoch = time.time_since_epoch();
  // Times at or before the epoch give 0; later ones are cut down to whole seconds.
  if (since_epoch.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::uint64_t current_unix_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

bool PermissionGrant::matches(const PermissionRequest& request) const {
  return request_digest == request.digest() && approved.is_subset_of(request.capabilities());
}

bool operator==(const PermissionGrant& a, const PermissionGrant& b) {
  // The shared issue object is left out of the comparison.
  return a.request_digest == b.request_digest && a.approved == b.approved && a.scope == b.scope &&
         a.expires_at == b.expires_at && a.issued_at == b.issued_at;
}

std::expected<PermissionGrant, PermissionError> GrantAuthority::approve_with(
    const PermissionRequest& request, PermissionSet approved, PermissionScope scope,
    std::optional<std::uint64_t> expires_at) const {
  if (expires_at && *expires_at == 0) return std::unexpected(PermissionError::zero_expiry());
  if (!approved.is_subset_of(request.capabilities())) {
    return std::unexpected(PermissionError::grant_exceeds_request());
  }
  return PermissionGrant{
      request.digest(), std::move(approved),    scope,
      expires_at,       current_unix_seconds(), std::make_shared<const GrantIssue>()};
}

std::expected<PermissionGrant, PermissionError> GrantAuthority::approve_escalation(
    const PermissionEscalationRequest& escalation, PermissionSet approved, PermissionScope scope,
    std::optional<std::uint64_t> expires_at) const {
  // The bound here is the extra capabilities alone. The combined base-plus-approved set then
  // passes approve_with, because a request built by PermissionEscalationRequest::create holds the
  // base plus all additional capabilities.
  if (!approved.is_subset_of(escalation.additional())) {
    return std::unexpected(PermissionError::grant_exceeds_request());
  }
  PermissionSet combined = escalation.base().capabilities();
  combined.extend_from(approved);
  return approve_with(escalation.request(), std::move(combined), scope, expires_at);
}

}  // namespace burrowkit::permissions
