// Folding the profiles of one inheritance order into a single set of profile sections.
// A later value wins; lists keyed by an identity replace an earlier entry with the same
// identity in place and append new ones; a filesystem mode other than "restricted" and a
// network mode "external" clear what earlier profiles accumulated. Merging never fails:
// values are copied as written and checked later by the builders, which can then name
// the resolved profile in their errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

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

namespace detail {

class KeyTable;
struct SectionIds;
enum class KeyedList : std::uint8_t;

// The number of keyed lists of a section set (`KeyedList`).
inline constexpr std::size_t kKeyedListCount = 11;

// The positions of a merged list's entries by the number of their key, in list order.
// Merged lists are short: the first numbers are kept inline and scanned, and only a
// longer list takes the heap and an index.
class KeyPositions {
 public:
  // The position of the entry with key `id`, and whether it is new (then its position is
  // the end of the list).
  std::pair<std::size_t, bool> find_or_add(std::uint32_t id) {
    if (size_ < kScanned) {
      for (std::size_t i = 0; i < size_; ++i) {
        if (inline_[i] == id) return {i, false};
      }
      inline_[size_] = id;
      return {size_++, true};
    }
    return find_or_add_long(id);
  }
  bool contains(std::uint32_t id) const;
  void clear() {
    size_ = 0;
    spilled_.clear();
    by_id_.clear();
  }
  std::size_t size() const { return size_; }
  std::uint32_t id_at(std::size_t position) const {
    return size_ <= kScanned ? inline_[position] : spilled_[position];
  }

 private:
  std::pair<std::size_t, bool> find_or_add_long(std::uint32_t id);

  static constexpr std::size_t kScanned = 16;
  std::array<std::uint32_t, kScanned> inline_{};
  std::size_t size_ = 0;
  std::vector<std::uint32_t> spilled_;                      // every id past kScanned
  std::unordered_map<std::uint32_t, std::uint32_t> by_id_;  // filled past kScanned
};

// The merged sections of a profile in the shape of `RawPlatformProfile`, as views of the
// entries of the profiles applied: each keyed list holds the entry applied last for
// each key, where its key first appeared. Valid while those profiles live.
struct MergedFilesystem {
  std::optional<policy::FilesystemMode> mode;
  std::optional<std::size_t> glob_scan_max_depth;
  std::vector<const std::string*> additional_protected_paths;
  std::optional<RawFilesystemSecurity> security;
  std::vector<const RawFilesystemRule*> rules;
};

struct MergedNetwork {
  std::optional<policy::NetworkMode> mode;
  std::optional<policy::DomainMode> domain_mode;
  std::optional<policy::UnixSocketMode> unix_socket_mode;
  std::optional<policy::NetworkAccess> local_network_access;
  std::optional<RawGatewayConfig> gateway;
  std::vector<const RawDomainRule*> domains;
  std::vector<const RawUnixSocketRule*> unix_sockets;
};

struct MergedLocalIpc {
  std::vector<const std::string*> unix_sockets;
  std::vector<const std::string*> named_pipes;
};

struct MergedEnvironment {
  std::optional<command::EnvironmentBase> inherit;
  // By the bytes of their texts, as a raw environment's map holds them.
  std::vector<std::pair<const std::string*, command::EnvironmentFilterAction>> filters;
  // Settings by the bytes of their names, as a raw environment's map holds them;
  // removals in the order of their names' keys.
  std::vector<std::pair<const std::string*, const std::string*>> set;
  std::vector<const std::string*> remove;
};

struct MergedCommand {
  const std::string* program = nullptr;
  const std::vector<std::string>* args = nullptr;
  const std::string* working_directory = nullptr;
  std::optional<MergedEnvironment> environment;
  std::optional<RawStdio> stdio;
  std::optional<RawTimeout> timeout;
};

struct MergedRuntime {
  std::vector<const std::string*> executable_roots;
};

struct MergedProfile {
  const std::string* description = nullptr;
  // By the bytes of their paths, as a raw profile's map holds them.
  std::vector<std::pair<const std::string*, bool>> workspace_roots;
  std::optional<MergedFilesystem> filesystem;
  std::optional<MergedNetwork> network;
  std::optional<MergedLocalIpc> local_ipc;
  std::optional<MergedCommand> command;
  std::optional<RawApproval> approval;
  std::optional<MergedRuntime> runtime;
};

}  // namespace detail

class ProfileMerger {
 public:
  // `windows` selects Windows path semantics for every path identity.
  static ProfileMerger create(bool windows);
  // Merges sections whose keys were numbered in advance (`apply_numbered`), under the
  // path semantics they were numbered with; environment names must be numbered in the
  // order of their keys.
  static ProfileMerger create_numbered();
  // `create` for profiles that outlive the merger and its views: they are not copied.
  static ProfileMerger create_borrowing(bool windows);
  ProfileMerger(ProfileMerger&&) noexcept;
  ProfileMerger& operator=(ProfileMerger&&) noexcept;
  ~ProfileMerger();

  // Makes room in the merged lists for the keyed entries of a section set about to be
  // applied with `apply_numbered`: called for each of them before the first is applied,
  // it spares the lists their step-by-step growth.
  void reserve(const detail::SectionIds& ids);
  // The profile's own sections, then its override for `platform` when it has one.
  // `inherits` and `platforms` themselves are never merged.
  void apply(const RawProfile& profile, std::optional<permissions::PlatformId> platform);
  // `apply` with the key numbers of the profile's sections and of the override that
  // applies (null when there is none).
  void apply_numbered(const RawProfile& profile, const detail::SectionIds& ids,
                      const RawPlatformProfile* override_sections,
                      const detail::SectionIds* override_ids);
  // The merged sections, with the environment's `set` and `remove` rebuilt from the
  // merged entries in the order of their case-insensitive keys.
  RawPlatformProfile finish() &&;
  // The same sections as views, valid while the merger and the profiles applied live;
  // nothing may be applied after.
  const detail::MergedProfile& view();

 private:
  ProfileMerger(bool windows, std::unique_ptr<detail::KeyTable> keys, bool copy_profiles);

  std::size_t room(detail::KeyedList list) const { return room_[static_cast<std::size_t>(list)]; }
  template <class Sections>
  void apply_sections(const Sections& sections, const detail::SectionIds& ids);
  void merge_workspace_roots(const std::map<std::string, bool>& roots,
                             const detail::SectionIds& ids);
  void merge_filesystem(const RawFilesystem& filesystem, const detail::SectionIds& ids);
  void merge_network(const RawNetwork& network, const detail::SectionIds& ids);
  void merge_local_ipc(const RawLocalIpc& local_ipc, const detail::SectionIds& ids);
  void merge_command(const RawCommand& command, const detail::SectionIds& ids);
  void merge_runtime(const RawRuntime& runtime, const detail::SectionIds& ids);

  struct EnvironmentEntry {
    const std::string* name;   // as last written
    const std::string* value;  // null: removed
  };

  detail::MergedProfile merged_;
  // The entry last written for each keyed list's keys, by position.
  detail::KeyPositions workspace_root_keys_;
  detail::KeyPositions protected_path_keys_;
  detail::KeyPositions filesystem_rule_keys_;
  detail::KeyPositions domain_keys_;
  detail::KeyPositions network_socket_keys_;
  detail::KeyPositions local_socket_keys_;
  detail::KeyPositions pipe_keys_;
  detail::KeyPositions executable_root_keys_;
  detail::KeyPositions environment_filter_keys_;
  detail::KeyPositions environment_keys_;
  std::vector<EnvironmentEntry> environment_entries_;
  // The room `reserve` asked for in each keyed list, by `KeyedList`.
  std::array<std::size_t, detail::kKeyedListCount> room_{};
  // Numbers keys on the spot; none when the sections come numbered.
  std::unique_ptr<detail::KeyTable> keys_;
  // The profiles applied, when they need not outlive the merger; a list, which neither
  // moves its elements nor allocates while empty.
  std::list<RawProfile> copies_;
  bool copy_profiles_;
  bool finished_ = false;
  bool windows_;
};

}  // namespace burrowkit::config
