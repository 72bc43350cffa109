// Loading a configuration: reading the document and the checks that need no resolution.
#include "burrowkit/config/config.hpp"

#include <set>
#include <unordered_set>
#include <utility>

#include "burrowkit/base/quote.hpp"
#include "burrowkit/command/environment.hpp"
#include "burrowkit/config/de.hpp"
#include "burrowkit/config/merge.hpp"
#include "burrowkit/path/key.hpp"
#include "burrowkit/path/lexical.hpp"

namespace burrowkit::config {

namespace {

using permissions::PlatformId;
using Checked = std::expected<void, ConfigError>;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::unexpected<ConfigError> invalid(std::string_view profile, std::string_view field,
                                     std::string_view message) {
  return std::unexpected(error::invalid_value(profile, field, message));
}

// The checks of one profile's or override's sections.
template <class Sections>
Checked check_sections(std::string_view profile, const Sections& sections,
                       std::optional<PlatformId> platform, MergeKeys& keys) {
  const bool windows = platform == PlatformId::Windows;
  if (auto checked = resolve::validate_policy_duplicates(profile, sections.filesystem,
                                                         sections.network, windows, &keys);
      !checked) {
    return checked;
  }
  if (sections.approval && sections.approval->timeout_ms == 0u) {
    return invalid(profile, "approval.timeout_ms", "timeout must be greater than zero");
  }
  if (auto checked = resolve::validate_runtime(profile, sections.runtime, platform); !checked) {
    return checked;
  }
  return resolve::validate_workspace_roots(profile, sections.workspace_roots, windows);
}

Checked check_inherits(std::string_view profile, const std::vector<std::string>& inherits) {
  std::set<std::string_view> seen;
  for (const std::string& parent : inherits) {
    if (!resolve::is_valid_profile_name(parent)) {
      return std::unexpected(ConfigError::invalid_profile_name(parent));
    }
    if (!seen.insert(parent).second) {
      return invalid(profile, "inherits", "duplicate parent " + base::quoted(parent));
    }
  }
  return {};
}

// Names that differ only in letter case would silently replace one another when the
// environment is built, so the base profile's own table must not hold such pairs.
Checked check_environment(std::string_view profile, const RawEnvironment& environment,
                          MergeKeys& keys) {
  std::set<EnvironmentFilterKey> filter_keys;
  for (const auto& [pattern, action] : environment.filters) {
    if (!filter_keys.insert(keys.add_environment_filter(pattern)).second) {
      return invalid(profile, "command.environment.filters",
                     "duplicate pattern ignoring case " + base::quoted(pattern));
    }
  }
  std::unordered_set<command::EnvironmentNameKey> set_keys;
  for (const auto& [name, value] : environment.set) {
    if (!set_keys.insert(keys.add_environment_name(name)).second) {
      return invalid(profile, "command.environment",
                     "duplicate set variable ignoring case " + base::quoted(name));
    }
  }
  std::unordered_set<command::EnvironmentNameKey> remove_keys;
  for (const std::string& name : environment.remove) {
    const command::EnvironmentNameKey& key = keys.add_environment_name(name);
    if (remove_keys.contains(key)) {
      return invalid(profile, "command.environment.remove",
                     "duplicate removed variable ignoring case " + base::quoted(name));
    }
    if (set_keys.contains(key)) {
      return invalid(profile, "command.environment",
                     "variable " + base::quoted(name) + " appears in both set and remove");
    }
    remove_keys.insert(key);
  }
  return {};
}

}  // namespace

namespace resolve {

bool is_valid_profile_name(std::string_view name) {
  if (name.empty() || !is_ascii_alnum(name.front())) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::expected<void, ConfigError> validate_policy_duplicates(
    std::string_view profile, const std::optional<RawFilesystem>& filesystem,
    const std::optional<RawNetwork>& network, bool windows, MergeKeys* keys) {
  if (filesystem) {
    std::unordered_set<FilesystemRuleKey> rule_keys;
    for (const RawFilesystemRule& rule : filesystem->rules) {
      if (!rule_keys
               .insert(keys ? keys->add_filesystem_rule(rule, windows)
                            : merge::filesystem_rule_key(rule, windows))
               .second) {
        return invalid(profile, "filesystem.rules", "duplicate target under native path semantics");
      }
    }
    std::unordered_set<burrowkit::path::PlatformPathKey> path_keys;
    for (const std::string& path : filesystem->additional_protected_paths) {
      if (!path_keys.insert(burrowkit::path::PlatformPathKey::create(path, windows)).second) {
        return invalid(profile, "filesystem.additional_protected_paths",
                       "duplicate path under native semantics");
      }
    }
  }
  if (network) {
    std::unordered_set<std::string> domain_keys;
    for (const RawDomainRule& rule : network->domains) {
      if (!domain_keys
               .insert(keys ? keys->add_domain(rule.pattern) : merge::domain_rule_key(rule.pattern))
               .second) {
        return invalid(profile, "network.domains", "duplicate normalized domain pattern");
      }
    }
    std::unordered_set<burrowkit::path::PlatformPathKey> socket_keys;
    for (const RawUnixSocketRule& rule : network->unix_sockets) {
      if (!socket_keys.insert(burrowkit::path::PlatformPathKey::create(rule.path, windows))
               .second) {
        return invalid(profile, "network.unix_sockets", "duplicate path under native semantics");
      }
    }
  }
  return {};
}

std::expected<void, ConfigError> validate_runtime(std::string_view profile,
                                                  const std::optional<RawRuntime>& runtime,
                                                  std::optional<PlatformId> platform) {
  if (!runtime) return {};
  constexpr std::string_view kField = "runtime.executable_roots";
  const bool windows = platform == PlatformId::Windows;
  std::unordered_set<burrowkit::path::PlatformPathKey> keys;
  for (const std::string& path : runtime->executable_roots) {
    if (path.empty()) return invalid(profile, kField, "path must not be empty");
    if (burrowkit::path::contains_nul(path)) {
      return invalid(profile, kField, "path must not contain a NUL character");
    }
    if (!burrowkit::path::is_absolute_text(path, windows)) {
      return invalid(profile, kField, "path must be absolute: " + base::quoted(path));
    }
    if (burrowkit::path::contains_parent_traversal_text(path, windows)) {
      return invalid(profile, kField,
                     "path must not contain parent traversal: " + base::quoted(path));
    }
    if (!keys.insert(burrowkit::path::PlatformPathKey::create(path, windows)).second) {
      return invalid(profile, kField,
                     "duplicate path under native semantics: " + base::quoted(path));
    }
  }
  return {};
}

std::expected<void, ConfigError> validate_workspace_roots(std::string_view profile,
                                                          const std::map<std::string, bool>& roots,
                                                          bool windows) {
  constexpr std::string_view kField = "workspace_roots";
  std::unordered_set<burrowkit::path::PlatformPathKey> keys;
  for (const auto& [path, enabled] : roots) {
    if (path.empty()) return invalid(profile, kField, "path must not be empty");
    if (burrowkit::path::contains_nul(path)) {
      return invalid(profile, kField, "path must not contain a NUL character");
    }
    if (burrowkit::path::contains_parent_traversal_text(path, windows)) {
      return invalid(profile, kField, "path must not contain parent traversal");
    }
    if (!keys.insert(burrowkit::path::PlatformPathKey::create(path, windows)).second) {
      return invalid(profile, kField,
                     "duplicate path under target path semantics " + base::quoted(path));
    }
  }
  return {};
}

}  // namespace resolve

std::expected<Config, ConfigError> Config::from_toml(std::string_view text) {
  return from_source(std::string(text), std::nullopt);
}

std::expected<Config, ConfigError> Config::from_source(std::string text,
                                                       std::optional<std::string> path) {
  auto raw = de::from_str(text);
  if (!raw) {
    std::optional<SourceLocation> location;
    if (const auto& span = raw.error().span()) {
      location = resolve::source_location(text, span->start, span->end);
    }
    return std::unexpected(ConfigError::invalid_toml(std::move(raw.error()), location)
                               .with_context({location, std::move(path), std::nullopt}));
  }
  Config config(SourceDocument(std::move(text), std::move(path)), std::move(*raw));
  if (auto checked = config.check(); !checked) {
    return std::unexpected(config.decorate(std::move(checked.error()), std::nullopt));
  }
  return config;
}

std::expected<void, ConfigError> Config::check() {
  auto keys = std::make_shared<MergeKeys>();
  if (default_profile_) {
    if (!resolve::is_valid_profile_name(*default_profile_)) {
      return std::unexpected(ConfigError::invalid_profile_name(*default_profile_));
    }
    if (!profiles_.contains(*default_profile_)) {
      return std::unexpected(ConfigError::unknown_profile(*default_profile_));
    }
  }
  for (const auto& [name, profile] : profiles_) {
    if (!resolve::is_valid_profile_name(name)) {
      return std::unexpected(ConfigError::invalid_profile_name(name));
    }
    if (auto checked = check_sections(name, profile, std::nullopt, *keys); !checked) {
      return checked;
    }
    for (const auto& [platform, override_sections] : profile.platforms) {
      if (auto checked = check_sections(name, override_sections, platform, *keys); !checked) {
        return checked;
      }
    }
    if (auto checked = check_inherits(name, profile.inherits); !checked) return checked;
    if (profile.command && profile.command->environment) {
      if (auto checked = check_environment(name, *profile.command->environment, *keys); !checked) {
        return checked;
      }
    }
  }
  merge_keys_ = std::move(keys);
  return {};
}

ConfigError Config::decorate(ConfigError error,
                             std::optional<permissions::PlatformId> platform) const {
  std::optional<SourceLocation> location;
  if (auto at = error.profile_field()) {
    location = document_.location_for(at->profile, platform, at->field);
  }
  return std::move(error).with_context({location, document_.path(), platform});
}

}  // namespace burrowkit::config
