// Permission requests, named by the SHA-256 digest of their canonical JSON, and
// escalation requests that ask for more than a base request for a new sandbox.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/permissions/grant_id.hpp"
#include "burrowkit/permissions/json_text.hpp"
#include "burrowkit/permissions/permission_error.hpp"
#include "burrowkit/permissions/permission_set.hpp"

namespace burrowkit::permissions {

// The text rule of identity fields; the identity-field error names `field_name`.
std::expected<std::string, PermissionError> validate_identity(std::string text,
                                                              std::string_view field_name);
// Exactly 64 characters of 0-9 and a-f (upper case refused, nothing trimmed).
std::expected<std::string, PermissionError> validate_digest(std::string text,
                                                            std::string_view field_name);

class PermissionRequest {
 public:
  // Checks tool id, tool version, manifest digest, config digest and architecture in
  // that order and reports the first failure. The capabilities are taken as they are:
  // their order enters the digest, so callers build them with the PermissionSet
  // operations that keep the canonical order.
  static std::expected<PermissionRequest, PermissionError> create(
      std::string tool_id, std::string tool_version, std::string manifest_digest,
      std::string config_digest, PlatformId platform, std::string architecture,
      PermissionSet capabilities);

  const std::string& tool_id() const { return tool_id_; }
  const std::string& tool_version() const { return tool_version_; }
  const std::string& manifest_digest() const { return manifest_digest_; }
  const std::string& config_digest() const { return config_digest_; }
  PlatformId platform() const { return platform_; }
  const std::string& architecture() const { return architecture_; }
  const PermissionSet& capabilities() const { return capabilities_; }

  // The canonical digest as 64 lower-case hexadecimal digits; computed on every call.
  std::string digest() const;
  // The same digest as the id the request's grant is stored under.
  GrantId grant_id() const;
  // The canonical compact JSON; its SHA-256 is `digest()`.
  std::expected<std::string, JsonWriteError> serialize() const;

  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;

 private:
  PermissionRequest() = default;

  std::string tool_id_;
  std::string tool_version_;
  std::string manifest_digest_;
  std::string config_digest_;
  PlatformId platform_ = PlatformId::Linux;
  std::string architecture_;
  PermissionSet capabilities_;
};

void write_json(CompactJsonWriter& writer, const PermissionRequest& request);

class PermissionEscalationRequest {
 public:
  // `requested` may repeat capabilities of the base; only the new ones count, and at
  // least one is required. The combined request carries the base's identity.
  static std::expected<PermissionEscalationRequest, PermissionError> create(
      PermissionRequest base, const PermissionSet& requested, std::string reason);

  const PermissionRequest& base() const { return base_; }
  // The base identity with the base capabilities plus the additional ones, sorted.
  const PermissionRequest& request() const { return request_; }
  // The requested capabilities the base lacks; never empty.
  const PermissionSet& additional() const { return additional_; }
  const std::string& reason() const { return reason_; }

  // {"base":...,"request":...,"additional":...,"reason":...}
  std::expected<std::string, JsonWriteError> serialize() const;

  friend bool operator==(const PermissionEscalationRequest&,
                         const PermissionEscalationRequest&) = default;

 private:
  PermissionEscalationRequest(PermissionRequest base, PermissionRequest request,
                              PermissionSet additional, std::string reason)
      : base_(std::move(base)),
        request_(std::move(request)),
        additional_(std::move(additional)),
        reason_(std::move(reason)) {}

  PermissionRequest base_;
  PermissionRequest request_;
  PermissionSet additional_;
  std::string reason_;
};

void write_json(CompactJsonWriter& writer, const PermissionEscalationRequest& escalation);

}  // namespace burrowkit::permissions
