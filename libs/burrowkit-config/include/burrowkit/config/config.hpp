// A loaded configuration: the document model, the text it was read from, and the checks
// that need neither inheritance nor a platform choice (profile names, the default
// profile, duplicates under each section's path rules, zero approval time-outs,
// executable and workspace roots, inheritance lists, the base command's environment).
// A `Config` is immutable; resolving a profile (resolve.hpp) only reads it.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/command/command.hpp"
#include "burrowkit/config/config_error.hpp"
#include "burrowkit/config/raw_model.hpp"
#include "burrowkit/config/source_location.hpp"
#include "burrowkit/permissions/enums.hpp"

namespace burrowkit::config {

struct ResolvedProfile;

class Config {
 public:
  // Copies share the loaded document, which never changes; a moved-from `Config` still
  // holds it.
  Config(const Config&) = default;
  Config(Config&& other) noexcept : state_(other.state_) {}
  Config& operator=(const Config&) = default;
  Config& operator=(Config&& other) noexcept {
    state_ = other.state_;
    return *this;
  }

  // Loads text that came from no file.
  static std::expected<Config, ConfigError> from_toml(std::string_view text);
  // Reads and checks the document; the first failure, located where possible and
  // carrying `path`.
  static std::expected<Config, ConfigError> from_source(std::string text,
                                                        std::optional<std::string> path);
  // Loads text a host read from a file it named, without a source path: as `from_toml`,
  // except that no error shows the failing line, only its line and column. Such a file may
  // be a host secret a link led to, and one that reads as TOML (top-level keys holding
  // tokens) would otherwise show its first key's line with the unknown-field error.
  static std::expected<Config, ConfigError> from_file_text(std::string_view text);

  const SourceDocument& document() const;
  const std::optional<std::string>& default_profile() const;
  // Ordered by the bytes of the name.
  const std::map<std::string, RawProfile>& profiles() const;

  // `error` with the location of its profile and field in the text, the source path and
  // `platform` merged into its context.
  ConfigError decorate(ConfigError error, std::optional<permissions::PlatformId> platform) const;

  // Profile resolution (defined in resolve.cpp; include resolve.hpp to call these).
  std::expected<ResolvedProfile, ConfigError> resolve_for_platform(
      std::string_view name, permissions::PlatformId platform) const;
  std::expected<ResolvedProfile, ConfigError> resolve_default_for_platform(
      permissions::PlatformId platform) const;
  // Without a platform no `platforms` override applies.
  std::expected<ResolvedProfile, ConfigError> resolve_with_platform(
      std::string_view name, std::optional<permissions::PlatformId> platform) const;
  // Where a resolved profile came from; `command` is the built command, if any.
  ProfileSourceContext source_context(std::string_view name,
                                      std::optional<permissions::PlatformId> platform,
                                      const command::CommandRequest* command) const;

 private:
  // The document, its profiles and what loading learnt about them (config_state.hpp).
  struct State;

  explicit Config(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  static std::expected<Config, ConfigError> load(std::string text, std::optional<std::string> path,
                                                 bool show_source_line);

  // Every load check, in the order their errors are reported; fills `state.loaded`.
  static std::expected<void, ConfigError> check(State& state);

  std::expected<ResolvedProfile, ConfigError> resolve_with_platform_inner(
      std::string_view name, std::optional<permissions::PlatformId> platform) const;

  // Immutable once loaded, so copies share it.
  std::shared_ptr<const State> state_;
};

namespace resolve {

// True for a non-empty name of ASCII letters, digits, "_" and "-" that starts with a
// letter or digit.
bool is_valid_profile_name(std::string_view name);

// Duplicate filesystem rules, protected paths, domain patterns and Unix socket paths of
// one section pair, under the path rules of the platform it targets.
std::expected<void, ConfigError> validate_policy_duplicates(
    std::string_view profile, const std::optional<RawFilesystem>& filesystem,
    const std::optional<RawNetwork>& network, bool windows);
// Executable roots: non-empty, no NUL, absolute, no "..", no duplicates.
std::expected<void, ConfigError> validate_runtime(std::string_view profile,
                                                  const std::optional<RawRuntime>& runtime,
                                                  std::optional<permissions::PlatformId> platform);
// Workspace roots (relative allowed): non-empty, no NUL, no "..", no duplicates.
std::expected<void, ConfigError> validate_workspace_roots(std::string_view profile,
                                                          const std::map<std::string, bool>& roots,
                                                          bool windows);

}  // namespace resolve

}  // namespace burrowkit::config
