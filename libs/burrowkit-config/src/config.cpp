// Loading a configuration: reading the document and the checks that need no resolution.
#include "burrowkit/config/config.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "burrowkit/base/quote.hpp"
#include "burrowkit/command/environment.hpp"
#include "burrowkit/config/de.hpp"
#include "burrowkit/config/merge.hpp"
#include "burrowkit/path/key.hpp"
#include "burrowkit/path/lexical.hpp"
#include "config_state.hpp"
#include "merge_ids.hpp"

namespace burrowkit::config {

namespace {

using permissions::PlatformId;
using Checked = std::expected<void, ConfigError>;

// Only ASCII letters and digits count, whatever the locale.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::unexpected<ConfigError> invalid(std::string_view profile, std::string_view field,
                                     std::string_view message) {
  return std::unexpected(error::invalid_value(profile, field, message));
}

// Whether a key number came up before in the list being checked. Each list starts
// afresh; numbers are small and dense, so one stamp per number does.
class SeenKeys {
 public:
  // Bumping the epoch makes every earlier stamp stale without clearing the vector. Slots added by
  // resizing hold 0, and the first `start` makes the epoch 1, so a new slot never looks seen.
  void start() { ++epoch_; }
  // Grows the table to hold `id` and returns false when `id` was already stamped since the last
  // `start`. For example, the ids 3, 5, 3 give true, true, false.
  bool add(std::uint32_t id) {
    if (id >= stamps_.size()) stamps_.resize(id + 1, 0);
    if (stamps_[id] == epoch_) return false;
    stamps_[id] = epoch_;
    return true;
  }
  // Unlike `add`, this never grows the table; an id beyond it counts as not seen.
  bool contains(std::uint32_t id) const { return id < stamps_.size() && stamps_[id] == epoch_; }

 private:
  std::vector<std::uint32_t> stamps_;
  std::uint32_t epoch_ = 0;
};

// The load checks, numbering every key they make; `ids` receives the numbers of the
// lists checked.
class Checker {
 public:
  // The checker holds the key table by reference. It keeps two stamp sets because the set list's
  // numbers must stay visible while `seen_` restarts for the remove list.
  explicit Checker(detail::KeyTable& keys) : keys_(keys) {}

  Checked policy_duplicates(std::string_view profile,
                            const std::optional<RawFilesystem>& filesystem,
                            const std::optional<RawNetwork>& network, bool windows,
                            detail::SectionIdLists& ids);
  Checked runtime(std::string_view profile, const std::optional<RawRuntime>& runtime,
                  std::optional<PlatformId> platform, detail::SectionIdLists& ids);
  Checked workspace_roots(std::string_view profile, const std::map<std::string, bool>& roots,
                          bool windows, detail::SectionIdLists& ids);
  // The checks of one profile's or override's sections.
  template <class Sections>
  Checked sections(std::string_view profile, const Sections& sections,
                   std::optional<PlatformId> platform, detail::SectionIdLists& ids);
  Checked environment(std::string_view profile, const RawEnvironment& environment,
                      detail::SectionIdLists& ids);

 private:
  detail::KeyTable& keys_;
  SeenKeys seen_;
  SeenKeys set_seen_;
};

// Two entries count as duplicates when the key table gives them the same number, with `windows`
// choosing the path semantics. Each number is pushed before the check, so on an error the id list
// is left partly filled.
Checked Checker::policy_duplicates(std::string_view profile,
                                   const std::optional<RawFilesystem>& filesystem,
                                   const std::optional<RawNetwork>& network, bool windows,
                                   detail::SectionIdLists& ids) {
  using detail::KeyedList;
  if (filesystem) {
    std::vector<std::uint32_t>& rule_ids = ids[KeyedList::FilesystemRules];
    rule_ids.reserve(filesystem->rules.size());
    seen_.start();
    for (const RawFilesystemRule& rule : filesystem->rules) {
      rule_ids.push_back(keys_.filesystem_rule(rule, windows));
      if (!seen_.add(rule_ids.back())) {
        return invalid(profile, "filesystem.rules", "duplicate target under native path semantics");
      }
    }
    std::vector<std::uint32_t>& path_ids = ids[KeyedList::ProtectedPaths];
    path_ids.reserve(filesystem->additional_protected_paths.size());
    seen_.start();
    for (const std::string& path : filesystem->additional_protected_paths) {
      path_ids.push_back(keys_.path(path, windows));
      if (!seen_.add(path_ids.back())) {
        return invalid(profile, "filesystem.additional_protected_paths",
                       "duplicate path under native semantics");
      }
    }
  }
  if (network) {
    std::vector<std::uint32_t>& domain_ids = ids[KeyedList::Domains];
    domain_ids.reserve(network->domains.size());
    seen_.start();
    for (const RawDomainRule& rule : network->domains) {
      domain_ids.push_back(keys_.domain(rule.pattern));
      if (!seen_.add(domain_ids.back())) {
        return invalid(profile, "network.domains", "duplicate normalized domain pattern");
      }
    }
    std::vector<std::uint32_t>& socket_ids = ids[KeyedList::NetworkSockets];
    socket_ids.reserve(network->unix_sockets.size());
    seen_.start();
    for (const RawUnixSocketRule& rule : network->unix_sockets) {
      socket_ids.push_back(keys_.path(rule.path, windows));
      if (!seen_.add(socket_ids.back())) {
        return invalid(profile, "network.unix_sockets", "duplicate path under native semantics");
      }
    }
  }
  return {};
}

Checked Checker::runtime(std::string_view profile, const std::optional<RawRuntime>& runtime,
                         std::optional<PlatformId> platform, detail::SectionIdLists& ids) {
  if (!runtime) return {};
  constexpr std::string_view kField = "runtime.executable_roots";
  // Only `Windows` selects Windows path semantics; no platform, as for a base profile, means the
  // other semantics.
  const bool windows = platform == PlatformId::Windows;
  std::vector<std::uint32_t>& root_ids = ids[detail::KeyedList::ExecutableRoots];
  root_ids.reserve(runtime->executable_roots.size());
  seen_.start();
  for (const std::string& path : runtime->executable_roots) {
    // Each root is checked in this order: empty, NUL, absolute, parent traversal, then duplicate;
    // the first failure is reported.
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
    root_ids.push_back(keys_.path(path, windows));
    if (!seen_.add(root_ids.back())) {
      return invalid(profile, kField,
                     "duplicate path under native semantics: " + base::quoted(path));
    }
  }
  return {};
}

Checked Checker::workspace_roots(std::string_view profile, const std::map<std::string, bool>& roots,
                                 bool windows, detail::SectionIdLists& ids) {
  constexpr std::string_view kField = "workspace_roots";
  std::vector<std::uint32_t>& root_ids = ids[detail::KeyedList::WorkspaceRoots];
  root_ids.reserve(roots.size());
  seen_.start();
  // Unlike executable roots, these are not required to be absolute. The enabled flag is not read,
  // so roots set to false are checked too.
  for (const auto& [path, enabled] : roots) {
    if (path.empty()) return invalid(profile, kField, "path must not be empty");
    if (burrowkit::path::contains_nul(path)) {
      return invalid(profile, kField, "path must not contain a NUL character");
    }
    if (burrowkit::path::contains_parent_traversal_text(path, windows)) {
      return invalid(profile, kField, "path must not contain parent traversal");
    }
    root_ids.push_back(keys_.path(path, windows));
    if (!seen_.add(root_ids.back())) {
      return invalid(profile, kField,
                     "duplicate path under target path semantics " + base::quoted(path));
    }
  }
  return {};
}

template <class Sections>
Checked Checker::sections(std::string_view profile, const Sections& sections,
                          std::optional<PlatformId> platform, detail::SectionIdLists& ids) {
  // The checks run in this order: policy duplicates, approval timeout, runtime, then workspace
  // roots. The first failure stops the rest.
  const bool windows = platform == PlatformId::Windows;
  if (auto checked =
          policy_duplicates(profile, sections.filesystem, sections.network, windows, ids);
      !checked) {
    return checked;
  }
  // A zero approval timeout is refused at load.
  if (sections.approval && sections.approval->timeout_ms == 0u) {
    return invalid(profile, "approval.timeout_ms", "timeout must be greater than zero");
  }
  if (auto checked = runtime(profile, sections.runtime, platform, ids); !checked) {
    return checked;
  }
  return workspace_roots(profile, sections.workspace_roots, windows, ids);
}

// Each name must be a valid profile name before it is tested for repeats. Lists of up to 16 names
// are searched linearly among the earlier entries, and longer lists use a set. Either way, `["a",
// "b", "a"]` is refused on the third entry, naming `"a"`.
Checked check_inherits(std::string_view profile, const std::vector<std::string>& inherits) {
  // Short lists, the usual ones, are scanned for an earlier equal name.
  constexpr std::size_t kScanned = 16;
  std::set<std::string_view> seen;
  for (auto it = inherits.begin(); it != inherits.end(); ++it) {
    const std::string& parent = *it;
    if (!resolve::is_valid_profile_name(parent)) {
      return std::unexpected(ConfigError::invalid_profile_name(parent));
    }
    const bool repeated = inherits.size() <= kScanned
                              ? std::find(inherits.begin(), it, parent) != it
                              : !seen.insert(parent).second;
    if (repeated) {
      return invalid(profile, "inherits", "duplicate parent " + base::quoted(parent));
    }
  }
  return {};
}

// Names that differ only in letter case would silently replace one another when the
// environment is built, so the base profile's own table must not hold such pairs.
Checked Checker::environment(std::string_view profile, const RawEnvironment& environment,
                             detail::SectionIdLists& ids) {
  using detail::KeyedList;
  // Filters and removals share `seen_`. Set names use `set_seen_` so that each removed name can be
  // looked up among them.
  std::vector<std::uint32_t>& filter_ids = ids[KeyedList::Filters];
  filter_ids.reserve(environment.filters.size());
  seen_.start();
  for (const auto& [pattern, action] : environment.filters) {
    filter_ids.push_back(keys_.environment_filter(pattern));
    if (!seen_.add(filter_ids.back())) {
      return invalid(profile, "command.environment.filters",
                     "duplicate pattern ignoring case " + base::quoted(pattern));
    }
  }
  std::vector<std::uint32_t>& set_ids = ids[KeyedList::Set];
  set_ids.reserve(environment.set.size());
  set_seen_.start();
  for (const auto& [name, value] : environment.set) {
    set_ids.push_back(keys_.environment_name(name));
    if (!set_seen_.add(set_ids.back())) {
      return invalid(profile, "command.environment",
                     "duplicate set variable ignoring case " + base::quoted(name));
    }
  }
  std::vector<std::uint32_t>& remove_ids = ids[KeyedList::Remove];
  remove_ids.reserve(environment.remove.size());
  seen_.start();
  for (const std::string& name : environment.remove) {
    remove_ids.push_back(keys_.environment_name(name));
    if (!seen_.add(remove_ids.back())) {
      return invalid(profile, "command.environment.remove",
                     "duplicate removed variable ignoring case " + base::quoted(name));
    }
    // A name that is both set and removed in the base profile is refused here, rather than being
    // left to the rule that the removal wins.
    if (set_seen_.contains(remove_ids.back())) {
      return invalid(profile, "command.environment",
                     "variable " + base::quoted(name) + " appears in both set and remove");
    }
  }
  return {};
}

// The key numbers of the lists the checks do not look at.
template <class Sections>
void number_unchecked(detail::KeyTable& keys, const Sections& sections, bool environment,
                      detail::SectionIdLists& ids) {
  using detail::KeyedList;
  // Local IPC socket paths are always numbered with non-Windows semantics. Environment lists are
  // numbered only when `environment` is true, because a base profile's environment is numbered by
  // `Checker::environment`.
  if (sections.local_ipc) {
    for (const std::string& path : sections.local_ipc->unix_sockets) {
      ids[KeyedList::LocalSockets].push_back(keys.path(path, false));
    }
    for (const std::string& name : sections.local_ipc->named_pipes) {
      ids[KeyedList::Pipes].push_back(keys.pipe(name));
    }
  }
  if (environment && sections.command && sections.command->environment) {
    const RawEnvironment& given = *sections.command->environment;
    for (const auto& [pattern, action] : given.filters) {
      ids[KeyedList::Filters].push_back(keys.environment_filter(pattern));
    }
    for (const auto& [name, value] : given.set) {
      ids[KeyedList::Set].push_back(keys.environment_name(name));
    }
    for (const std::string& name : given.remove) {
      ids[KeyedList::Remove].push_back(keys.environment_name(name));
    }
  }
}

}  // namespace

namespace resolve {

// The first character must be an ASCII letter or digit, and the rest letters, digits, `_` or `-`.
// For example, `dev-1` is valid, while `-dev` and the empty name are not.
bool is_valid_profile_name(std::string_view name) {
  if (name.empty() || !is_ascii_alnum(name.front())) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Each standalone validator uses a fresh key table and id lists that are thrown away, so calls
// share no numbering.
std::expected<void, ConfigError> validate_policy_duplicates(
    std::string_view profile, const std::optional<RawFilesystem>& filesystem,
    const std::optional<RawNetwork>& network, bool windows) {
  detail::KeyTable keys(true);
  detail::SectionIdLists ids;
  return Checker(keys).policy_duplicates(profile, filesystem, network, windows, ids);
}

std::expected<void, ConfigError> validate_runtime(std::string_view profile,
                                                  const std::optional<RawRuntime>& runtime,
                                                  std::optional<PlatformId> platform) {
  detail::KeyTable keys(true);
  detail::SectionIdLists ids;
  return Checker(keys).runtime(profile, runtime, platform, ids);
}

std::expected<void, ConfigError> validate_workspace_roots(std::string_view profile,
                                                          const std::map<std::string, bool>& roots,
                                                          bool windows) {
  detail::KeyTable keys(true);
  detail::SectionIdLists ids;
  return Checker(keys).workspace_roots(profile, roots, windows, ids);
}

}  // namespace resolve

// `from_toml` and `from_source` ask the parser to show the source line; `from_file_text` does not.
// `from_source` alone keeps a path.
std::expected<Config, ConfigError> Config::from_toml(std::string_view text) {
  return from_source(std::string(text), std::nullopt);
}

std::expected<Config, ConfigError> Config::from_source(std::string text,
                                                       std::optional<std::string> path) {
  return load(std::move(text), std::move(path), true);
}

std::expected<Config, ConfigError> Config::from_file_text(std::string_view text) {
  return load(std::string(text), std::nullopt, false);
}

std::expected<Config, ConfigError> Config::load(std::string text, std::optional<std::string> path,
                                                bool show_source_line) {
  // A parse error gets its byte span turned into a line and column when the error has one, and its
  // context carries the path.
  auto raw = de::from_str(text, show_source_line);
  if (!raw) {
    std::optional<SourceLocation> location;
    if (const auto& span = raw.error().span()) {
      location = resolve::source_location(text, span->start, span->end);
    }
    return std::unexpected(ConfigError::invalid_toml(std::move(raw.error()), location)
                               .with_context({location, std::move(path), std::nullopt}));
  }
  auto state = std::make_shared<State>(SourceDocument(std::move(text), std::move(path)),
                                       std::move(raw->default_profile), std::move(raw->profiles),
                                       std::vector<LoadedProfile>{});
  auto checked = check(*state);
  // The config is built even when the checks fail, so that `decorate` can look up the error's
  // location in the document.
  Config config(std::move(state));
  if (!checked) return std::unexpected(config.decorate(std::move(checked.error()), std::nullopt));
  return config;
}

std::expected<void, ConfigError> Config::check(State& state) {
  // A default profile must be a valid name and must exist among the profiles.
  if (state.default_profile) {
    if (!resolve::is_valid_profile_name(*state.default_profile)) {
      return std::unexpected(ConfigError::invalid_profile_name(*state.default_profile));
    }
    if (!state.profiles.contains(*state.default_profile)) {
      return std::unexpected(ConfigError::unknown_profile(*state.default_profile));
    }
  }
  // The key table borrows the texts of `state`, which outlives it.
  detail::KeyTable keys(true);
  // Most profiles bring a few texts of each kind of their own.
  keys.reserve(2 * state.profiles.size());
  Checker checker(keys);
  detail::SectionIdLists base_ids;
  detail::SectionIdLists override_ids;
  state.loaded.reserve(state.profiles.size());
  // The map yields profiles sorted by name, so `loaded` ends up in the same order; `State::find`
  // depends on this for its binary search.
  for (const auto& [name, profile] : state.profiles) {
    if (!resolve::is_valid_profile_name(name)) {
      return std::unexpected(ConfigError::invalid_profile_name(name));
    }
    // `loaded` keeps pointers to the map's key and value. Map nodes do not move, so these pointers
    // stay usable while the state lives.
    LoadedProfile& loaded = state.loaded.emplace_back();
    loaded.name = &name;
    loaded.profile = &profile;
    // The id buffers are cleared for each profile and each override, then reused.
    base_ids.clear();
    if (auto checked = checker.sections(name, profile, std::nullopt, base_ids); !checked) {
      return checked;
    }
    for (const auto& [platform, override_sections] : profile.platforms) {
      override_ids.clear();
      if (auto checked = checker.sections(name, override_sections, platform, override_ids);
          !checked) {
        return checked;
      }
      // Resolution merges with the numbers of every platform but Windows, whose path
      // semantics differ; a Windows override is numbered for its checks only.
      if (platform == PlatformId::Windows) continue;
      number_unchecked(keys, override_sections, true, override_ids);
      // Override ids are stored in the slot indexed by the platform's enum value.
      loaded.override_ids[static_cast<std::size_t>(platform)] = override_ids.pack();
    }
    if (auto checked = check_inherits(name, profile.inherits); !checked) return checked;
    if (profile.command && profile.command->environment) {
      if (auto checked = checker.environment(name, *profile.command->environment, base_ids);
          !checked) {
        return checked;
      }
    }
    // The environment was already numbered by `checker.environment`, hence false.
    number_unchecked(keys, profile, false, base_ids);
    loaded.ids = base_ids.pack();
  }

  // What resolution needs beyond the checks: parents by position, and environment names
  // numbered in the order of their keys.
  for (LoadedProfile& loaded : state.loaded) {
    const RawProfile& profile = *loaded.profile;
    loaded.parents.reserve(profile.inherits.size());
    // Parents are stored by position. A name that is not found is stored as `kUnknown` rather than
    // refused here.
    for (const std::string& parent : profile.inherits) loaded.parents.push_back(state.find(parent));
  }
  // Ranks are known only after every environment name has been numbered, so the set and remove ids
  // of all profiles and overrides are replaced by their ranks in a second pass.
  const std::vector<std::uint32_t> ranks = keys.environment_name_ranks();
  auto rank = [&](detail::SectionIds& ids) {
    for (detail::KeyedList list : {detail::KeyedList::Set, detail::KeyedList::Remove}) {
      for (std::uint32_t& id : ids[list]) id = ranks[id];
    }
  };
  for (LoadedProfile& loaded : state.loaded) {
    rank(loaded.ids);
    for (detail::SectionIds& ids : loaded.override_ids) rank(ids);
  }
  // Built here, never on first use: the state is shared between threads read-only.
  auto add_domains = [&](const std::optional<RawNetwork>& network) {
    if (!network) return;
    for (const RawDomainRule& rule : network->domains) {
      state.domain_rules.add(rule.pattern, rule.access);
    }
  };
  state.domain_rules.reserve(2 * state.profiles.size());
  for (const auto& [name, profile] : state.profiles) {
    add_domains(profile.network);
    for (const auto& [platform, override_sections] : profile.platforms) {
      add_domains(override_sections.network);
    }
  }
  return {};
}

// A binary search over `loaded`, which is sorted by name; a name that is absent gives `kUnknown`.
std::uint32_t Config::State::find(std::string_view name) const {
  const auto found = std::lower_bound(
      loaded.begin(), loaded.end(), name,
      [](const LoadedProfile& profile, std::string_view wanted) { return *profile.name < wanted; });
  if (found == loaded.end() || *found->name != name) return LoadedProfile::kUnknown;
  return static_cast<std::uint32_t>(found - loaded.begin());
}

const SourceDocument& Config::document() const { return state_->document; }
const std::optional<std::string>& Config::default_profile() const {
  return state_->default_profile;
}
const std::map<std::string, RawProfile>& Config::profiles() const { return state_->profiles; }

// A location is looked up only when the error names a profile field. The document's path and the
// platform are attached either way.
ConfigError Config::decorate(ConfigError error,
                             std::optional<permissions::PlatformId> platform) const {
  std::optional<SourceLocation> location;
  if (auto at = error.profile_field()) {
    location = state_->document.location_for(at->profile, platform, at->field);
  }
  return std::move(error).with_context({location, state_->document.path(), platform});
}

}  // namespace burrowkit::config
