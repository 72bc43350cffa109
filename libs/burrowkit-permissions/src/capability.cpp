/*
 * Checks the text of capabilities and writes each capability as a compact JSON object. Every text
 * passes one shared rule. Each writer emits its members in a fixed order, so equal capabilities
 * always give the same bytes for the request digest.
 */
#include "burrowkit/permissions/capability.hpp"

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/permissions/json_text.hpp"

namespace burrowkit::permissions {

// The shared text rule: the text has no NUL byte, is valid UTF-8 and is not blank in the sense of
// base::is_blank. The error texts below name only the first two parts.
bool satisfies_text_rule(std::string_view text) {
  return text.find('\0') == std::string_view::npos && base::is_valid_utf8(text) &&
         !base::is_blank(text);
}

// Only checks the path and yields nothing on success, unlike the network and process factories,
// which build the capability.
std::expected<void, PermissionError> validate_path(std::string_view path) {
  if (!satisfies_text_rule(path)) {
    return std::unexpected(
        PermissionError::capability("filesystem path must be non-empty and NUL-free"));
  }
  return {};
}

std::expected<NetworkCapability, PermissionError> NetworkCapability::create(std::string endpoint) {
  if (!satisfies_text_rule(endpoint)) {
    return std::unexpected(
        PermissionError::capability("network endpoint must be non-empty and NUL-free"));
  }
  return NetworkCapability{std::move(endpoint)};
}

std::expected<ProcessCapability, PermissionError> ProcessCapability::create(std::string program) {
  if (!satisfies_text_rule(program)) {
    return std::unexpected(PermissionError::capability("program must be non-empty and NUL-free"));
  }
  return ProcessCapability{std::move(program)};
}

// The key order, operation before path, is part of the canonical form that is hashed, so changing
// it changes every request digest.
void write_json(CompactJsonWriter& writer, const FilesystemCapability& capability) {
  writer.begin_object();
  writer.key("operation");
  writer.string(to_string(capability.operation));
  writer.key("path");
  writer.string(capability.path);
  writer.end_object();
}

void write_json(CompactJsonWriter& writer, const NetworkCapability& capability) {
  writer.begin_object();
  writer.key("endpoint");
  writer.string(capability.endpoint);
  writer.end_object();
}

void write_json(CompactJsonWriter& writer, const ProcessCapability& capability) {
  writer.begin_object();
  writer.key("program");
  writer.string(capability.program);
  writer.end_object();
}

}  // namespace burrowkit::permissions
