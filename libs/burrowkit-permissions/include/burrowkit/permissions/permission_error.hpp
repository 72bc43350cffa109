// The error of the capability vocabulary, of requests and of grants, and the error for
// a host platform the system does not run on.
#pragma once

#include <string>
#include <string_view>

#include "burrowkit/base/error.hpp"

namespace burrowkit::permissions {

class PermissionError final : public base::Error {
 public:
  // In this order; callers (the Python module among them) tell failures apart by kind.
  enum class Kind {
    Capability,     // detail text
    IdentityField,  // field name
    DigestField,    // field name
    GrantId,
    Scope,  // the refused text
    GrantExceedsRequest,
    ZeroExpiry,
    ZeroApprovalTimeout,
    EscalationReason,
    NoNewCapability,
  };

  static PermissionError capability(std::string detail) {
    return PermissionError(Kind::Capability, std::move(detail));
  }
  static PermissionError identity_field(std::string_view field_name) {
    return PermissionError(Kind::IdentityField, std::string(field_name));
  }
  static PermissionError digest_field(std::string_view field_name) {
    return PermissionError(Kind::DigestField, std::string(field_name));
  }
  static PermissionError grant_id() { return PermissionError(Kind::GrantId, {}); }
  static PermissionError scope(std::string refused_text) {
    return PermissionError(Kind::Scope, std::move(refused_text));
  }
  static PermissionError grant_exceeds_request() {
    return PermissionError(Kind::GrantExceedsRequest, {});
  }
  static PermissionError zero_expiry() { return PermissionError(Kind::ZeroExpiry, {}); }
  static PermissionError zero_approval_timeout() {
    return PermissionError(Kind::ZeroApprovalTimeout, {});
  }
  static PermissionError escalation_reason() { return PermissionError(Kind::EscalationReason, {}); }
  static PermissionError no_new_capability() { return PermissionError(Kind::NoNewCapability, {}); }

  Kind kind() const { return kind_; }
  // The capability detail, the field name or the refused scope text; empty otherwise.
  const std::string& text() const { return text_; }
  std::string message() const override;

 private:
  PermissionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

class PlatformError final : public base::Error {
 public:
  std::string message() const override { return "unsupported host platform"; }
};

}  // namespace burrowkit::permissions
