/*
 * Builds validated permission requests and escalation requests and writes them as compact JSON
 * with a fixed key order. A request's hex digest and its grant id both come from canonical_digest
 * of the request. An escalation keeps four things: the base request, a rebuilt request holding the
 * base's capabilities plus the new ones, the new ones alone, and a reason.
 */
#include "burrowkit/permissions/request.hpp"

#include <algorithm>

namespace burrowkit::permissions {

std::expected<std::string, PermissionError> validate_identity(std::string text,
                                                              std::string_view field_name) {
  if (!satisfies_text_rule(text)) {
    return std::unexpected(PermissionError::identity_field(field_name));
  }
  return text;
}

std::expected<std::string, PermissionError> validate_digest(std::string text,
                                                            std::string_view field_name) {
  // Only exactly 64 lowercase hexadecimal characters pass; uppercase letters are refused.
  bool lower_hex = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char ch) {
                     return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                   });
  if (!lower_hex) return std::unexpected(PermissionError::digest_field(field_name));
  return text;
}

std::expected<PermissionRequest, PermissionError> PermissionRequest::create(
    std::string tool_id, std::string tool_version, std::string manifest_digest,
    std::string config_digest, PlatformId platform, std::string architecture,
    PermissionSet capabilities) {
  // The order of the checks decides which failure is reported.
  auto checked_tool_id = validate_identity(std::move(tool_id), "tool id");
  if (!checked_tool_id) return std::unexpected(checked_tool_id.error());
  auto checked_tool_version = validate_identity(std::move(tool_version), "tool version");
  if (!checked_tool_version) return std::unexpected(checked_tool_version.error());
  auto checked_manifest = validate_digest(std::move(manifest_digest), "manifest digest");
  if (!checked_manifest) return std::unexpected(checked_manifest.error());
  auto checked_config = validate_digest(std::move(config_digest), "config digest");
  if (!checked_config) return std::unexpected(checked_config.error());
  auto checked_architecture = validate_identity(std::move(architecture), "architecture");
  if (!checked_architecture) return std::unexpected(checked_architecture.error());

  // Fields are filled only after every check has passed, so a failure never yields a partly set
  // request.
  PermissionRequest request;
  request.tool_id_ = std::move(*checked_tool_id);
  request.tool_version_ = std::move(*checked_tool_version);
  request.manifest_digest_ = std::move(*checked_manifest);
  request.config_digest_ = std::move(*checked_config);
  request.platform_ = platform;
  request.architecture_ = std::move(*checked_architecture);
  request.capabilities_ = std::move(capabilities);
  return request;
}

// digest() and grant_id() both come from canonical_digest, one as hex text and one as raw bytes.
std::string PermissionRequest::digest() const { return base::to_hex(canonical_digest(*this)); }

GrantId PermissionRequest::grant_id() const { return GrantId(canonical_digest(*this)); }

std::expected<std::string, JsonWriteError> PermissionRequest::serialize() const {
  return to_compact_json(*this);
}

void write_json(CompactJsonWriter& writer, const PermissionRequest& request) {
  // The keys are written in one fixed order, so equal requests yield equal bytes.
  writer.begin_object();
  writer.key("tool_id");
  writer.string(request.tool_id());
  writer.key("tool_version");
  writer.string(request.tool_version());
  writer.key("manifest_digest");
  writer.string(request.manifest_digest());
  writer.key("config_digest");
  writer.string(request.config_digest());
  writer.key("platform");
  writer.string(to_string(request.platform()));
  writer.key("architecture");
  writer.string(request.architecture());
  writer.key("capabilities");
  write_json(writer, request.capabilities());
  writer.end_object();
}

std::expected<PermissionEscalationRequest, PermissionError> PermissionEscalationRequest::create(
    PermissionRequest base, const PermissionSet& requested, std::string reason) {
  // The reason is checked before the capabilities, so a bad reason is reported even when nothing
  // new is asked for.
  if (!satisfies_text_rule(reason)) {
    return std::unexpected(PermissionError::escalation_reason());
  }
  // Only capabilities missing from the base count, so asking again for base capabilities alone
  // gives an empty set and fails.
  PermissionSet additional = requested.additional_to(base.capabilities());
  if (additional.empty()) return std::unexpected(PermissionError::no_new_capability());
  PermissionSet combined = base.capabilities();
  combined.extend_from(additional);
  // The combined request goes back through create with the base's own fields, so it is checked
  // like any other request and any failure is passed on.
  auto request = PermissionRequest::create(
      base.tool_id(), base.tool_version(), base.manifest_digest(), base.config_digest(),
      base.platform(), base.architecture(), std::move(combined));
  if (!request) return std::unexpected(std::move(request.error()));
  // Example: base {r} and requested {r, w} give additional {w} and a request for {r, w}.
  return PermissionEscalationRequest(std::move(base), std::move(*request), std::move(additional),
                                     std::move(reason));
}

std::expected<std::string, JsonWriteError> PermissionEscalationRequest::serialize() const {
  return to_compact_json(*this);
}

void write_json(CompactJsonWriter& writer, const PermissionEscalationRequest& escalation) {
  // Holds the base request, the combined request, the added set and the reason, in that key order.
  writer.begin_object();
  writer.key("base");
  write_json(writer, escalation.base());
  writer.key("request");
  write_json(writer, escalation.request());
  writer.key("additional");
  write_json(writer, escalation.additional());
  writer.key("reason");
  writer.string(escalation.reason());
  writer.end_object();
}

}  // namespace burrowkit::permissions
