// Diagnostics from configuration errors and runtime failures, and their human rendering.
#include "burrowkit/config/diagnostic.hpp"

#include <algorithm>
#include <utility>

#include "burrowkit/base/quote.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/config/config_error.hpp"

namespace burrowkit::config {

namespace {

// Whether `value` holds a control character or a Unicode line or paragraph separator:
// shown as it is, such a value would break its line of the rendering, or end it early
// with text that passes for another line of the diagnostic.
bool breaks_line(std::string_view value) {
  for (std::string_view separator : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (value.find(separator) != std::string_view::npos) return true;
  }
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// Values are shown as they are, which is how hosts and users wrote them; one that would
// break its line is shown in its quoted form instead.
std::string shown(std::string_view value) {
  return breaks_line(value) ? base::quoted(value) : std::string(value);
}

}  // namespace

ConfigDiagnostic ConfigError::diagnostic() const {
  ConfigDiagnostic diagnostic;
  diagnostic.code = std::string(code());
  diagnostic.message = message();
  switch (kind_) {
    case Kind::InvalidValue:
      diagnostic.profile = name_;
      diagnostic.field = field_;
      break;
    case Kind::InvalidNetworkGateway:
      diagnostic.profile = name_;
      diagnostic.field = "network.gateway";
      break;
    case Kind::MissingCommandProgram:
    case Kind::InvalidPolicy:
    case Kind::InvalidCommand:
      diagnostic.profile = name_;
      break;
    default:
      // The name in an unknown-profile or cycle message is not necessarily a profile
      // that exists, so it is not reported as the diagnostic's profile.
      break;
  }
  if (context_ && context_->location) {
    diagnostic.location = context_->location;
  } else if (kind_ == Kind::InvalidToml) {
    diagnostic.location = own_location_;
  }
  if (context_) {
    diagnostic.config_path = context_->path;
    diagnostic.platform = context_->platform;
  }
  return diagnostic;
}

ConfigDiagnostic ConfigDiagnostic::for_runtime_failure(const ProfileSourceContext& context,
                                                       std::string_view code, std::string message,
                                                       std::optional<std::string_view> field) {
  ConfigDiagnostic diagnostic;
  diagnostic.code = std::string(code);
  diagnostic.message = std::move(message);
  diagnostic.profile = context.profile;
  if (field) diagnostic.field = std::string(*field);
  std::optional<SourceLocation> at = field ? context.field_location(*field) : std::nullopt;
  diagnostic.location = at ? at : context.location;
  diagnostic.config_path = context.path;
  diagnostic.command = context.command;
  diagnostic.platform = context.platform;
  return diagnostic;
}

std::string ConfigDiagnostic::render_human() const {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + temporary.
  std::string out;
  auto line = [&out](std::string_view label, std::string_view value) {
    out.append("\n  ").append(label).append(": ").append(shown(value));
  };
  out.append("[").append(code).append("] ").append(message).append("\n  --> ");
  out.append(config_path ? shown(base::to_utf8_lossy(*config_path)) : std::string("<inline TOML>"));
  if (location) {
    out.append(":").append(std::to_string(location->line));
    out.append(":").append(std::to_string(location->column));
  }
  if (profile) line("profile", *profile);
  if (platform) line("platform", permissions::to_string(*platform));
  if (command) line("command", *command);
  if (field) line("field", *field);
  return out;
}

}  // namespace burrowkit::config
