// Folding the profiles of one inheritance order into a single set of profile sections.
// A later value wins; lists keyed by an identity replace an earlier entry with the same
// identity in place and append new ones; a filesystem mode other than "restricted" and a
// network mode "external" clear what earlier profiles accumulated. Merging never fails:
// values are copied as written and checked later by the builders, which can then name
// the resolved profile in their errors.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "burrowkit/command/environment.hpp"
#include "burrowkit/config/raw_model.hpp"
#include "burrowkit/path/key.hpp"
#include "burrowkit/permissions/enums.hpp"

namespace burrowkit::config {

// The identity of a filesystem rule: its target and, for path and glob targets, the path
// or pattern under the merger's path semantics. Access, missing-path behaviour and
// read-only subpaths are not part of it.
struct FilesystemRuleKey {
  enum class Kind { Selector, Glob };
  // Valid: the path (pattern) is acceptable for the target; Invalid: it is not, and the
  // written text is compared as a platform path; NoPath: none is written (also every
  // target that takes no path).
  enum class State { Valid, Invalid, NoPath };

  Kind kind = Kind::Selector;
  RawFilesystemTarget target = RawFilesystemTarget::Root;
  State state = State::NoPath;
  // Valid path targets: native components (so that ./src/ and src are one path);
  // invalid paths and glob patterns: the platform path key of the text.
  std::variant<std::monostate, burrowkit::path::NativePathKey, burrowkit::path::PlatformPathKey>
      payload;

  std::size_t hash() const;
  friend bool operator==(const FilesystemRuleKey&, const FilesystemRuleKey&) = default;
};

// The identity of an environment filter: the pattern itself when it is a valid pattern
// (compared by its case-folded text), else its text in Unicode lower case. A key of one
// kind never equals a key of the other.
struct EnvironmentFilterKey {
  std::variant<command::EnvironmentPattern, std::string> key;

  friend bool operator==(const EnvironmentFilterKey& a, const EnvironmentFilterKey& b) {
    return a.key == b.key;
  }
  friend bool operator<(const EnvironmentFilterKey& a, const EnvironmentFilterKey& b) {
    return a.key < b.key;
  }
};

}  // namespace burrowkit::config

template <>
struct std::hash<burrowkit::config::FilesystemRuleKey> {
  std::size_t operator()(const burrowkit::config::FilesystemRuleKey& key) const {
    return key.hash();
  }
};

namespace burrowkit::config {

namespace merge {

// The normalized domain pattern when it is acceptable; otherwise the text trimmed, with
// trailing dots removed and ASCII letters in lower case, so that malformed patterns still
// merge with their own respellings.
std::string domain_rule_key(std::string_view pattern);
FilesystemRuleKey filesystem_rule_key(const RawFilesystemRule& rule, bool windows);
EnvironmentFilterKey environment_filter_key(std::string_view pattern);

}  // namespace merge

// The identity keys of one loaded document's rules and names, made while the document is
// checked (which needs the same keys) and only read afterwards. Resolving every profile of
// a document merges each inherited profile once per chain it is part of; with the keys
// kept, a rule is keyed once per document instead. A text the document does not hold is
// keyed on the spot, so the result never depends on what was kept.
class MergeKeys {
 public:
  // Key and keep (while the document is checked).
  const std::string& add_domain(std::string_view pattern);
  const FilesystemRuleKey& add_filesystem_rule(const RawFilesystemRule& rule, bool windows);
  const EnvironmentFilterKey& add_environment_filter(std::string_view pattern);
  const command::EnvironmentNameKey& add_environment_name(std::string_view name);

  // Look up, or key without keeping.
  std::string domain(std::string_view pattern) const;
  FilesystemRuleKey filesystem_rule(const RawFilesystemRule& rule, bool windows) const;
  EnvironmentFilterKey environment_filter(std::string_view pattern) const;
  command::EnvironmentNameKey environment_name(std::string_view name) const;

 private:
  // The fields of a rule its key depends on, as one text.
  static std::string rule_text(const RawFilesystemRule& rule, bool windows);

  std::unordered_map<std::string, std::string> domains_;
  std::unordered_map<std::string, FilesystemRuleKey> filesystem_rules_;
  std::unordered_map<std::string, EnvironmentFilterKey> environment_filters_;
  std::unordered_map<std::string, command::EnvironmentNameKey> environment_names_;
};

class ProfileMerger {
 public:
  // `windows` selects Windows path semantics for every path identity; `keys`, when given,
  // holds keys already made for the profiles to be merged and must outlive the merger.
  static ProfileMerger create(bool windows, const MergeKeys* keys = nullptr) {
    return ProfileMerger(windows, keys);
  }

  // The profile's own sections, then its override for `platform` when it has one.
  // `inherits` and `platforms` themselves are never merged.
  void apply(const RawProfile& profile, std::optional<permissions::PlatformId> platform);
  // The merged sections, with the environment's `set` and `remove` rebuilt from the
  // merged entries in the order of their case-insensitive keys.
  RawPlatformProfile finish() &&;

  void merge_workspace_roots(const std::map<std::string, bool>& roots);
  void merge_filesystem(const RawFilesystem& filesystem);
  void merge_network(const RawNetwork& network);
  void merge_local_ipc(const RawLocalIpc& local_ipc);
  void merge_command(const RawCommand& command);
  void merge_runtime(const RawRuntime& runtime);

 private:
  ProfileMerger(bool windows, const MergeKeys* keys) : keys_(keys), windows_(windows) {}

  template <class Sections>
  void apply_sections(const Sections& sections);
  command::EnvironmentNameKey environment_name_key(const std::string& name) const {
    return keys_ ? keys_->environment_name(name) : command::EnvironmentNameKey::create(name);
  }
  burrowkit::path::PlatformPathKey path_key(std::string_view text) const {
    return burrowkit::path::PlatformPathKey::create(text, windows_);
  }

  using PathIndex = std::unordered_map<burrowkit::path::PlatformPathKey, std::size_t>;
  struct EnvironmentEntry {
    std::string name;                  // as last written
    std::optional<std::string> value;  // none: removed
  };

  RawPlatformProfile merged_;
  std::unordered_map<burrowkit::path::PlatformPathKey, std::string> workspace_root_keys_;
  std::unordered_set<burrowkit::path::PlatformPathKey> protected_path_keys_;
  std::unordered_map<FilesystemRuleKey, std::size_t> filesystem_rule_keys_;
  std::unordered_map<std::string, std::size_t> domain_keys_;
  PathIndex network_socket_keys_;
  PathIndex local_socket_keys_;
  std::unordered_map<std::string, std::size_t> pipe_keys_;
  PathIndex executable_root_keys_;
  std::map<EnvironmentFilterKey, std::string> environment_filter_keys_;
  std::map<command::EnvironmentNameKey, EnvironmentEntry> environment_entries_;
  const MergeKeys* keys_;
  bool windows_;
};

}  // namespace burrowkit::config
