// Profile merging: the key functions and the section steps of `ProfileMerger`.
#include "burrowkit/config/merge.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/policy/domain.hpp"
#include "burrowkit/policy/pattern.hpp"
#include "burrowkit/policy/selector.hpp"
#include "merge_ids.hpp"
#include "text_scan.hpp"

namespace burrowkit::config {

namespace {

// Mixes `value` into `seed` with shifts of the seed, so the result depends on the order in which
// values are combined.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Folds only the bytes A to Z and keeps every other byte, including each byte of a multibyte UTF-8
// sequence, so "Pipe" and "PIPE" both give "pipe" but non-ASCII letters keep their case.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The keyed list rule: an entry whose key is known replaces the merged entry in place,
// a new one is appended.
// Room for `room` entries, or for the first incoming ones when no room was asked for.
template <class List>
void make_room(List& merged, std::size_t room, std::size_t incoming) {
  // `room` is the total that `reserve` summed over the planned sections. With none planned, an
  // empty list reserves for this section's entries, and a list that already holds entries reserves
  // nothing more. Example: sections of 3 and 5 rules reserved beforehand give room 8 at the first
  // merge, so the list grows once.
  if (room == 0 && merged.empty()) room = incoming;
  if (merged.capacity() < room) merged.reserve(room);
}

// `ids[i]` is the key number of `incoming[i]`, so `ids` must cover every incoming entry.
// `positions` grows in step with `merged`, so the position it returns indexes `merged`: a repeated
// key keeps its first place but points at the latest entry. Example: merged [a:4, b:7] and
// incoming [b2:7, c:9] give [a, b2, c]. Only pointers are stored, so each incoming list must
// outlive the merged view.
template <class Entry>
void merge_keyed(std::vector<const Entry*>& merged, detail::KeyPositions& positions,
                 const std::vector<Entry>& incoming, std::span<const std::uint32_t> ids,
                 std::size_t room) {
  make_room(merged, room, incoming.size());
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    auto [position, added] = positions.find_or_add(ids[i]);
    if (added) {
      merged.push_back(&incoming[i]);
    } else {
      merged[position] = &incoming[i];
    }
  }
}

// The same rule for a map's entries, kept as (key text, value) pairs.
template <class Value, class Stored>
void merge_keyed_map(std::vector<std::pair<const std::string*, Stored>>& merged,
                     detail::KeyPositions& positions, const std::map<std::string, Value>& incoming,
                     std::span<const std::uint32_t> ids, std::size_t room) {
  make_room(merged, room, incoming.size());
  std::size_t i = 0;
  // `ids` follow the map's iteration order, which is the order in which `section_ids` walked the
  // same map. The value is stored, and the key text is kept only by pointer.
  for (const auto& [text, value] : incoming) {
    auto [position, added] = positions.find_or_add(ids[i++]);
    if (added) {
      merged.emplace_back(&text, value);
    } else {
      merged[position] = {&text, value};
    }
  }
}

// Compares the pointed-to key texts. Merging leaves entries in first-seen order, and this sort
// restores the byte order that a std::map of the same keys would have.
template <class Pair>
void sort_by_text(std::vector<Pair>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const Pair& a, const Pair& b) { return *a.first < *b.first; });
}

template <class T>
std::vector<T> copies(const std::vector<const T*>& entries) {
  std::vector<T> out;
  out.reserve(entries.size());
  for (const T* entry : entries) out.push_back(*entry);
  return out;
}

template <class T>
std::optional<T> copy_of(const T* value) {
  if (value == nullptr) return std::nullopt;
  return *value;
}

// Makes an absent section present and empty, so a section given by any applied profile, even with
// nothing set, is present in the result.
template <class T>
T& ensure(std::optional<T>& section) {
  if (!section) section.emplace();
  return *section;
}

// A later profile overrides only the fields it sets; an unset field keeps the value inherited so
// far.
template <class T>
void replace_if_given(std::optional<T>& merged, const std::optional<T>& given) {
  if (given) merged = given;
}

}  // namespace

// Mixes kind, target and state, then the index of the payload alternative, so payloads of the two
// path key types with equal hashes still hash apart. Any other alternative adds only its index.
std::size_t FilesystemRuleKey::hash() const {
  std::size_t seed = combine(static_cast<std::size_t>(kind), static_cast<std::size_t>(target));
  seed = combine(seed, static_cast<std::size_t>(state));
  seed = combine(seed, payload.index());
  if (const auto* native = std::get_if<burrowkit::path::NativePathKey>(&payload)) {
    seed = combine(seed, native->hash());
  } else if (const auto* platform = std::get_if<burrowkit::path::PlatformPathKey>(&payload)) {
    seed = combine(seed, platform->hash());
  }
  return seed;
}

namespace merge {

// The key is the normalized pattern when it normalizes and compiles. Otherwise a fallback spelling
// is used, so refused patterns still merge with their case and trailing-dot variants. Example: if
// "Bad[.COM." is refused, its key is "bad[.com".
std::string domain_rule_key(std::string_view pattern) {
  if (auto normalized = policy::network::normalize_domain_pattern(pattern)) {
    // A normalized pattern fails to compile only through an escape, a class or a group,
    // so one without them is not compiled just to learn that.
    if (normalized->find_first_of("\\[{}") == std::string::npos ||
        policy::network::compile_domain_matcher(*normalized)) {
      return std::move(*normalized);
    }
  }
  std::string_view text = text_scan::trimmed(pattern);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return ascii_lower(text);
}

// Path targets are keyed by the validated native path, so spellings that validate to the same path
// merge. A path that fails validation, and every glob, is keyed by its written text under the
// platform's path rules.
FilesystemRuleKey filesystem_rule_key(const RawFilesystemRule& rule, bool windows) {
  using State = FilesystemRuleKey::State;
  FilesystemRuleKey key;
  key.target = rule.target;
  // An invalid path is keyed by its text, so repeated copies of the same bad path collapse into
  // one entry.
  auto invalid = [&](const std::string& text) {
    key.state = State::Invalid;
    key.payload = burrowkit::path::PlatformPathKey::create(text, windows);
  };
  switch (rule.target) {
    case RawFilesystemTarget::Absolute:
      // With no path, the key keeps its default state and payload, so every such rule of this
      // target shares one key.
      if (!rule.path) break;
      if (auto valid = policy::validated_absolute(*rule.path)) {
        key.state = State::Valid;
        key.payload = burrowkit::path::NativePathKey::create(*valid);
      } else {
        invalid(*rule.path);
      }
      break;
    case RawFilesystemTarget::Workspace:
      if (!rule.path) break;
      if (auto selector = policy::PathSelector::workspace(*rule.path)) {
        key.state = State::Valid;
        // The key uses the path the selector resolved, not the text, so workspace spellings that
        // resolve alike merge.
        key.payload = burrowkit::path::NativePathKey::create(selector->path());
      } else {
        invalid(*rule.path);
      }
      break;
    case RawFilesystemTarget::AbsoluteGlob:
    case RawFilesystemTarget::WorkspaceGlob: {
      key.kind = FilesystemRuleKey::Kind::Glob;
      if (!rule.pattern) break;
      const bool absolute = rule.target == RawFilesystemTarget::AbsoluteGlob;
      // The glob's validity only sets the state; the payload is the pattern text either way.
      key.state =
          policy::PathPattern::create(*rule.pattern, absolute) ? State::Valid : State::Invalid;
      key.payload = burrowkit::path::PlatformPathKey::create(*rule.pattern, windows);
      break;
    }
    case RawFilesystemTarget::WorkspaceRoot:
    case RawFilesystemTarget::Root:
    case RawFilesystemTarget::Minimal:
    case RawFilesystemTarget::Tmpdir:
    case RawFilesystemTarget::SlashTmp:
      // A location names itself; a stray path is refused later and does not split it.
      break;
  }
  return key;
}

// A pattern that parses is keyed as itself. One that does not is passed through `to_utf8_lossy`
// and lowercased, so refused spellings that differ only in case share a key.
EnvironmentFilterKey environment_filter_key(std::string_view pattern) {
  if (auto valid = command::EnvironmentPattern::create(std::string(pattern))) {
    return EnvironmentFilterKey{std::move(*valid)};
  }
  return EnvironmentFilterKey{base::to_lower_text(base::to_utf8_lossy(pattern))};
}

}  // namespace merge

namespace detail {

// Relies on `size_` being at least `kScanned`, since below that the inline numbers are not in
// `by_id_`. At exactly `kScanned`, the inline numbers are searched once more, then copied to
// `spilled_` and indexed with positions 0 to kScanned - 1. After that `by_id_` answers every
// lookup, and a new id gets position `size_`.
std::pair<std::size_t, bool> KeyPositions::find_or_add_long(std::uint32_t id) {
  const auto next = static_cast<std::uint32_t>(size_);
  if (size_ == kScanned) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (inline_[i] == id) return {i, false};
    }
    // The list outgrows the inline numbers: from now on they live on the heap, indexed.
    spilled_.assign(inline_.begin(), inline_.end());
    for (std::uint32_t i = 0; i < kScanned; ++i) by_id_.emplace(inline_[i], i);
  }
  auto [slot, added] = by_id_.try_emplace(id, next);
  if (!added) return {slot->second, false};
  spilled_.push_back(id);
  ++size_;
  return {next, true};
}

// Up to `kScanned` keys the inline numbers are scanned; past that, the index holds them all.
bool KeyPositions::contains(std::uint32_t id) const {
  if (size_ <= kScanned)
    return std::find(inline_.begin(), inline_.begin() + size_, id) != inline_.begin() + size_;
  return by_id_.contains(id);
}

// An absent text mixes in a fixed marker and a present one mixes in its string hash, which agrees
// with `operator==` telling null apart from any text.
std::size_t KeyTable::RuleTextHash::operator()(const RuleText& rule) const {
  std::size_t seed = combine(static_cast<std::size_t>(rule.target), rule.windows ? 1 : 0);
  for (const std::string* part : {rule.path, rule.pattern}) {
    seed = combine(seed, part == nullptr ? 0x51ed27 : std::hash<std::string_view>{}(*part));
  }
  return seed;
}

void KeyTable::reserve(std::size_t count) {
  path_texts_[0].reserve(count);
  paths_[0].reserve(count);
  rule_texts_.reserve(count);
  rules_[0].reserve(count);
  domain_texts_.reserve(count);
  domains_.reserve(count);
  name_texts_.reserve(count);
  names_.reserve(count);
  environment_names_.reserve(count);
}

// Without borrowing, each call builds the platform path key and looks it up. With borrowing, a
// text seen before returns its number from `path_texts_` without building the key. Both tables are
// split by `windows`, so one text gets separate numbers under each platform's semantics.
std::uint32_t KeyTable::path(std::string_view text, bool windows) {
  auto make = [&] {
    return number(paths_[windows], burrowkit::path::PlatformPathKey::create(text, windows));
  };
  if (!borrow_texts_) return make();
  return cached(path_texts_[windows], text, make);
}

std::uint32_t KeyTable::filesystem_rule(const RawFilesystemRule& rule, bool windows) {
  auto make = [&] { return number(rules_[windows], merge::filesystem_rule_key(rule, windows)); };
  if (!borrow_texts_) return make();
  // `RuleText` points at the rule's own strings, but the cache hashes and compares the texts
  // behind them, so equal rules from different profiles hit one entry.
  const RuleText text{rule.target, windows, rule.path ? &*rule.path : nullptr,
                      rule.pattern ? &*rule.pattern : nullptr};
  return cached(rule_texts_, text, make);
}

std::uint32_t KeyTable::domain(std::string_view pattern) {
  auto make = [&] { return number(domains_, merge::domain_rule_key(pattern)); };
  if (!borrow_texts_) return make();
  return cached(domain_texts_, pattern, make);
}

// Pipe names are not cached: the key is just the ASCII-lowered name, so "Pipe" and "pipe" get one
// number.
std::uint32_t KeyTable::pipe(std::string_view name) { return number(pipes_, ascii_lower(name)); }

std::uint32_t KeyTable::environment_filter(std::string_view pattern) {
  auto make = [&] { return number(filters_, merge::environment_filter_key(pattern)); };
  if (!borrow_texts_) return make();
  return cached(filter_texts_, pattern, make);
}

// Numbers follow insertion into `names_`. Each new key's address is appended to
// `environment_names_` at the same index, which `environment_name_before` and the ranks rely on.
std::uint32_t KeyTable::environment_name(std::string_view name) {
  auto make = [&] {
    auto [slot, added] = names_.try_emplace(command::EnvironmentNameKey::create(name),
                                            static_cast<std::uint32_t>(names_.size()));
    if (added) environment_names_.push_back(&slot->first);
    return slot->second;
  };
  if (!borrow_texts_) return make();
  return cached(name_texts_, name, make);
}

// Sorts the numbers by their keys and inverts that permutation. Example: with keys ordering as 1 <
// 2 < 0, `order` is [1, 2, 0] and the ranks are [2, 0, 1].
std::vector<std::uint32_t> KeyTable::environment_name_ranks() const {
  std::vector<std::uint32_t> order(environment_names_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return *environment_names_[a] < *environment_names_[b];
  });
  std::vector<std::uint32_t> ranks(order.size());
  for (std::uint32_t rank = 0; rank < order.size(); ++rank) ranks[order[rank]] = rank;
  return ranks;
}

// Every branch ends each of its lists exactly once, eleven ends in all in `KeyedList` order. An
// absent section therefore still yields an empty span at the right place, and `offsets` stays
// aligned with the enum. `offsets[0]` stays 0 from value initialization.
template <class Sections>
SectionIds KeyTable::section_ids(const Sections& sections, bool windows) {
  // The lists in the order of `KeyedList`, each appended to the block.
  SectionIds ids;
  std::size_t next = 0;
  auto fill = [&](const auto& entries, auto key_of) {
    for (const auto& entry : entries) ids.ids.push_back(key_of(entry));
  };
  // The pre-increment sends the first list's end to `offsets[1]`.
  auto end_list = [&] { ids.offsets[++next] = static_cast<std::uint32_t>(ids.ids.size()); };
  auto path_of = [&](const std::string& text) { return path(text, windows); };
  fill(sections.workspace_roots, [&](const auto& root) { return path(root.first, windows); });
  end_list();
  if (const auto& filesystem = sections.filesystem) {
    fill(filesystem->additional_protected_paths, path_of);
    end_list();
    fill(filesystem->rules,
         [&](const RawFilesystemRule& rule) { return filesystem_rule(rule, windows); });
    end_list();
  } else {
    end_list();
    end_list();
  }
  if (const auto& network = sections.network) {
    fill(network->domains, [&](const RawDomainRule& rule) { return domain(rule.pattern); });
    end_list();
    fill(network->unix_sockets,
         [&](const RawUnixSocketRule& rule) { return path(rule.path, windows); });
    end_list();
  } else {
    end_list();
    end_list();
  }
  if (const auto& local_ipc = sections.local_ipc) {
    fill(local_ipc->unix_sockets, path_of);
    end_list();
    fill(local_ipc->named_pipes, [&](const std::string& name) { return pipe(name); });
    end_list();
  } else {
    end_list();
    end_list();
  }
  // Runtime has one list, and it is ended whether or not the section is present.
  if (const auto& runtime = sections.runtime) fill(runtime->executable_roots, path_of);
  end_list();
  if (sections.command && sections.command->environment) {
    const RawEnvironment& environment = *sections.command->environment;
    // Filters are keyed by the map's pattern text. `set` and `remove` both go through
    // `environment_name`, so a name set in one place and removed in another share a number, which
    // `merge_command` needs to let one cancel the other.
    fill(environment.filters, [&](const auto& filter) { return environment_filter(filter.first); });
    end_list();
    fill(environment.set, [&](const auto& set) { return environment_name(set.first); });
    end_list();
    fill(environment.remove, [&](const std::string& name) { return environment_name(name); });
    end_list();
  } else {
    end_list();
    end_list();
    end_list();
  }
  return ids;
}

// The template is defined here, so both section types it is used with are instantiated explicitly.
template SectionIds KeyTable::section_ids(const RawProfile&, bool);
template SectionIds KeyTable::section_ids(const RawPlatformProfile&, bool);

}  // namespace detail

ProfileMerger::ProfileMerger(bool windows, std::unique_ptr<detail::KeyTable> keys,
                             bool copy_profiles)
    : keys_(std::move(keys)), copy_profiles_(copy_profiles), windows_(windows) {}
ProfileMerger::ProfileMerger(ProfileMerger&&) noexcept = default;
ProfileMerger& ProfileMerger::operator=(ProfileMerger&&) noexcept = default;
ProfileMerger::~ProfileMerger() = default;

ProfileMerger ProfileMerger::create(bool windows) {
  // The profiles given need not outlive a call: the merger keeps copies, and no text is
  // borrowed by the key table.
  return ProfileMerger(windows, std::make_unique<detail::KeyTable>(false), true);
}

// The merged view points into the given profiles themselves, so each must stay alive and unchanged
// until `finish` or the last use of `view`.
ProfileMerger ProfileMerger::create_borrowing(bool windows) {
  return ProfileMerger(windows, std::make_unique<detail::KeyTable>(false), false);
}

// There is no key table, and `apply` needs one, so this merger is fed only through
// `apply_numbered` with ids made elsewhere. `view` then orders environment entries by their raw
// numbers, which must already order as the names' keys do, as ranks from `environment_name_ranks`
// do.
ProfileMerger ProfileMerger::create_numbered() { return ProfileMerger(false, nullptr, false); }

template <class Sections>
void ProfileMerger::apply_sections(const Sections& sections, const detail::SectionIds& ids) {
  // The latest given description wins; only a pointer to it is kept.
  if (sections.description) merged_.description = &*sections.description;
  merge_workspace_roots(sections.workspace_roots, ids);
  if (sections.filesystem) merge_filesystem(*sections.filesystem, ids);
  if (sections.network) merge_network(*sections.network, ids);
  if (sections.local_ipc) merge_local_ipc(*sections.local_ipc, ids);
  if (sections.command) merge_command(*sections.command, ids);
  if (sections.approval) {
    RawApproval& approval = ensure(merged_.approval);
    replace_if_given(approval.mode, sections.approval->mode);
    replace_if_given(approval.timeout_ms, sections.approval->timeout_ms);
    replace_if_given(approval.on_timeout, sections.approval->on_timeout);
    replace_if_given(approval.persistence, sections.approval->persistence);
  }
  if (sections.runtime) merge_runtime(*sections.runtime, ids);
}

void ProfileMerger::reserve(const detail::SectionIds& ids) {
  for (std::size_t i = 0; i < detail::kKeyedListCount; ++i) {
    // Sums the length of each keyed list over every section that will be applied, so `make_room`
    // can reserve the total once. It only takes effect when called before the applies.
    room_[i] += ids.offsets[i + 1] - ids.offsets[i];
  }
}

void ProfileMerger::apply(const RawProfile& profile,
                          std::optional<permissions::PlatformId> platform) {
  // Merged entries point into `kept`. With copying on, they point to the copy stored in `copies_`,
  // which must not move while the merger lives.
  const RawProfile& kept = copy_profiles_ ? copies_.emplace_back(profile) : profile;
  apply_sections(kept, keys_->section_ids(kept, windows_));
  if (!platform) return;
  // The platform's override sections are applied after the base ones, so they win every field and
  // key they give.
  if (auto found = kept.platforms.find(*platform); found != kept.platforms.end()) {
    apply_sections(found->second, keys_->section_ids(found->second, windows_));
  }
}

void ProfileMerger::apply_numbered(const RawProfile& profile, const detail::SectionIds& ids,
                                   const RawPlatformProfile* override_sections,
                                   const detail::SectionIds* override_ids) {
  apply_sections(profile, ids);
  // `override_ids` must be given whenever `override_sections` is, and each ids block must have
  // been made for the sections it comes with.
  if (override_sections != nullptr) apply_sections(*override_sections, *override_ids);
}

void ProfileMerger::merge_workspace_roots(const std::map<std::string, bool>& roots,
                                          const detail::SectionIds& ids) {
  merge_keyed_map(merged_.workspace_roots, workspace_root_keys_, roots,
                  ids[detail::KeyedList::WorkspaceRoots], room(detail::KeyedList::WorkspaceRoots));
}

void ProfileMerger::merge_filesystem(const RawFilesystem& filesystem,
                                     const detail::SectionIds& ids) {
  detail::MergedFilesystem& merged = ensure(merged_.filesystem);
  if (filesystem.mode) {
    if (*filesystem.mode != policy::FilesystemMode::Restricted) {
      // Rules and protections belong to a restricted view only; an inherited rule would
      // make the unrestricted policy invalid.
      merged.rules.clear();
      merged.additional_protected_paths.clear();
      merged.glob_scan_max_depth.reset();
      merged.security.reset();
      // Key positions are cleared along with their lists, so positions stay indices into the
      // emptied lists. This profile's own rules, merged below, then start a fresh list.
      filesystem_rule_keys_.clear();
      protected_path_keys_.clear();
    }
    merged.mode = filesystem.mode;
  }
  replace_if_given(merged.glob_scan_max_depth, filesystem.glob_scan_max_depth);
  const std::span<const std::uint32_t> protected_ids = ids[detail::KeyedList::ProtectedPaths];
  make_room(merged.additional_protected_paths, room(detail::KeyedList::ProtectedPaths),
            protected_ids.size());
  // Unlike `merge_keyed`, a repeated protected path is dropped, not replaced: of two spellings
  // with one key, the first stays.
  for (std::size_t i = 0; i < filesystem.additional_protected_paths.size(); ++i) {
    if (protected_path_keys_.find_or_add(protected_ids[i]).second) {
      merged.additional_protected_paths.push_back(&filesystem.additional_protected_paths[i]);
    }
  }
  if (filesystem.security) {
    RawFilesystemSecurity& security = ensure(merged.security);
    replace_if_given(security.dangerously_allow_git_write,
                     filesystem.security->dangerously_allow_git_write);
  }
  merge_keyed(merged.rules, filesystem_rule_keys_, filesystem.rules,
              ids[detail::KeyedList::FilesystemRules], room(detail::KeyedList::FilesystemRules));
}

void ProfileMerger::merge_network(const RawNetwork& network, const detail::SectionIds& ids) {
  detail::MergedNetwork& merged = ensure(merged_.network);
  if (network.mode) {
    if (*network.mode == policy::NetworkMode::External) {
      // An outside party owns the network: local rules would make the policy invalid.
      // Gateway limits stay, since they describe no access.
      merged.domains.clear();
      merged.unix_sockets.clear();
      merged.domain_mode.reset();
      merged.unix_socket_mode.reset();
      merged.local_network_access.reset();
      // The whole local IPC section goes too, with its socket and pipe keys. Since
      // `apply_sections` merges network before local IPC, a local IPC section in the same profile
      // is still applied afterwards.
      merged_.local_ipc.reset();
      domain_keys_.clear();
      network_socket_keys_.clear();
      local_socket_keys_.clear();
      pipe_keys_.clear();
    }
    merged.mode = network.mode;
  }
  replace_if_given(merged.domain_mode, network.domain_mode);
  replace_if_given(merged.unix_socket_mode, network.unix_socket_mode);
  replace_if_given(merged.local_network_access, network.local_network_access);
  if (network.gateway) {
    RawGatewayConfig& gateway = ensure(merged.gateway);
    const RawGatewayConfig& given = *network.gateway;
    replace_if_given(gateway.handshake_timeout_ms, given.handshake_timeout_ms);
    replace_if_given(gateway.dns_timeout_ms, given.dns_timeout_ms);
    replace_if_given(gateway.connect_timeout_ms, given.connect_timeout_ms);
    replace_if_given(gateway.response_header_timeout_ms, given.response_header_timeout_ms);
    replace_if_given(gateway.relay_idle_timeout_ms, given.relay_idle_timeout_ms);
    replace_if_given(gateway.max_concurrent_connections, given.max_concurrent_connections);
    replace_if_given(gateway.max_requests_per_connection, given.max_requests_per_connection);
    replace_if_given(gateway.max_resolved_addresses, given.max_resolved_addresses);
    replace_if_given(gateway.http_header_bytes, given.http_header_bytes);
    replace_if_given(gateway.relay_byte_limit, given.relay_byte_limit);
  }
  merge_keyed(merged.domains, domain_keys_, network.domains, ids[detail::KeyedList::Domains],
              room(detail::KeyedList::Domains));
  merge_keyed(merged.unix_sockets, network_socket_keys_, network.unix_sockets,
              ids[detail::KeyedList::NetworkSockets], room(detail::KeyedList::NetworkSockets));
}

void ProfileMerger::merge_local_ipc(const RawLocalIpc& local_ipc, const detail::SectionIds& ids) {
  detail::MergedLocalIpc& merged = ensure(merged_.local_ipc);
  merge_keyed(merged.unix_sockets, local_socket_keys_, local_ipc.unix_sockets,
              ids[detail::KeyedList::LocalSockets], room(detail::KeyedList::LocalSockets));
  merge_keyed(merged.named_pipes, pipe_keys_, local_ipc.named_pipes, ids[detail::KeyedList::Pipes],
              room(detail::KeyedList::Pipes));
}

void ProfileMerger::merge_command(const RawCommand& command, const detail::SectionIds& ids) {
  detail::MergedCommand& merged = ensure(merged_.command);
  // Program, arguments and working directory are each replaced as a whole by the latest profile
  // that gives them; arguments are never merged element by element.
  if (command.program) merged.program = &*command.program;
  if (command.args) merged.args = &*command.args;
  if (command.working_directory) merged.working_directory = &*command.working_directory;
  if (command.environment) {
    detail::MergedEnvironment& environment = ensure(merged.environment);
    replace_if_given(environment.inherit, command.environment->inherit);
    merge_keyed_map(environment.filters, environment_filter_keys_, command.environment->filters,
                    ids[detail::KeyedList::Filters], room(detail::KeyedList::Filters));
    // Set and remove draw on one shared room, because they fill one list.
    make_room(environment_entries_, room(detail::KeyedList::Set) + room(detail::KeyedList::Remove),
              command.environment->set.size() + command.environment->remove.size());
    // Set and remove share one list of entries so that a later removal cancels an
    // earlier setting of the same variable in any spelling, and the other way round.
    auto record = [this](std::uint32_t id, const std::string& name, const std::string* value) {
      // A name already recorded keeps its position but takes the new value; a null value marks a
      // removal.
      auto [position, added] = environment_keys_.find_or_add(id);
      if (added) {
        environment_entries_.push_back({&name, value});
      } else {
        environment_entries_[position] = {&name, value};
      }
    };
    const std::span<const std::uint32_t> set_ids = ids[detail::KeyedList::Set];
    std::size_t i = 0;
    // Within one section, sets are recorded before removals, so a section that both sets and
    // removes a name leaves it removed.
    for (const auto& [name, value] : command.environment->set) record(set_ids[i++], name, &value);
    const std::span<const std::uint32_t> remove_ids = ids[detail::KeyedList::Remove];
    i = 0;
    for (const std::string& name : command.environment->remove) {
      record(remove_ids[i++], name, nullptr);
    }
  }
  if (command.stdio) {
    RawStdio& stdio = ensure(merged.stdio);
    replace_if_given(stdio.stdin, command.stdio->stdin);
    replace_if_given(stdio.stdout, command.stdio->stdout);
    replace_if_given(stdio.stderr, command.stdio->stderr);
  }
  if (command.timeout) {
    RawTimeout& timeout = ensure(merged.timeout);
    const RawTimeout& given = *command.timeout;
    if (given.mode) {
      timeout.mode = given.mode;
      // An inherited limit means nothing to another mode, and would be refused there.
      if (*given.mode != command::TimeoutPolicy::Kind::Limit && !given.milliseconds) {
        timeout.milliseconds.reset();
      }
    }
    // Example: an inherited limit of 5000 ms followed by a section giving another mode without
    // milliseconds drops the 5000. If that section had given milliseconds, they would be kept
    // here.
    replace_if_given(timeout.milliseconds, given.milliseconds);
  }
}

void ProfileMerger::merge_runtime(const RawRuntime& runtime, const detail::SectionIds& ids) {
  detail::MergedRuntime& merged = ensure(merged_.runtime);
  merge_keyed(merged.executable_roots, executable_root_keys_, runtime.executable_roots,
              ids[detail::KeyedList::ExecutableRoots], room(detail::KeyedList::ExecutableRoots));
}

const detail::MergedProfile& ProfileMerger::view() {
  // Sorting runs once; later calls return the view as already finished.
  if (finished_) return merged_;
  finished_ = true;
  // Maps order their entries by the bytes of their keys; distinct keys never share a text.
  sort_by_text(merged_.workspace_roots);
  if (merged_.command && merged_.command->environment) {
    detail::MergedEnvironment& environment = *merged_.command->environment;
    sort_by_text(environment.filters);
    // In the order of the names' keys: by their numbers when those follow the keys.
    std::vector<std::uint32_t> order(environment_entries_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
      const std::uint32_t x = environment_keys_.id_at(a);
      const std::uint32_t y = environment_keys_.id_at(b);
      // With a key table, names compare by their keys; a numbered merger compares the numbers
      // themselves, so those must be ranks.
      return keys_ ? keys_->environment_name_before(x, y) : x < y;
    });
    environment.set.reserve(order.size());
    for (std::uint32_t position : order) {
      const EnvironmentEntry& entry = environment_entries_[position];
      // Positions hold each name once, so each name lands in exactly one of `set` or `remove`,
      // according to its last record.
      if (entry.value != nullptr) {
        environment.set.emplace_back(entry.name, entry.value);
      } else {
        environment.remove.push_back(entry.name);
      }
    }
    // `set` is then re-sorted by text to match map order, while `remove` stays in key order.
    sort_by_text(environment.set);
  }
  return merged_;
}

// Consumes the merger and turns the pointer view into owned data. `view` runs first, so the lists
// are in their final order.
RawPlatformProfile ProfileMerger::finish() && {
  const detail::MergedProfile& merged = view();
  RawPlatformProfile out;
  out.description = copy_of(merged.description);
  for (const auto& [path, enabled] : merged.workspace_roots) {
    // Entries are already in ascending key order, so hinting at the end inserts each one in
    // constant amortized time.
    out.workspace_roots.emplace_hint(out.workspace_roots.end(), *path, enabled);
  }
  if (merged.filesystem) {
    const detail::MergedFilesystem& given = *merged.filesystem;
    RawFilesystem& filesystem = out.filesystem.emplace();
    filesystem.mode = given.mode;
    filesystem.glob_scan_max_depth = given.glob_scan_max_depth;
    filesystem.additional_protected_paths = copies(given.additional_protected_paths);
    filesystem.security = given.security;
    filesystem.rules = copies(given.rules);
  }
  if (merged.network) {
    const detail::MergedNetwork& given = *merged.network;
    RawNetwork& network = out.network.emplace();
    network.mode = given.mode;
    network.domain_mode = given.domain_mode;
    network.unix_socket_mode = given.unix_socket_mode;
    network.local_network_access = given.local_network_access;
    network.gateway = given.gateway;
    network.domains = copies(given.domains);
    network.unix_sockets = copies(given.unix_sockets);
  }
  if (merged.local_ipc) {
    RawLocalIpc& local_ipc = out.local_ipc.emplace();
    local_ipc.unix_sockets = copies(merged.local_ipc->unix_sockets);
    local_ipc.named_pipes = copies(merged.local_ipc->named_pipes);
  }
  if (merged.command) {
    const detail::MergedCommand& given = *merged.command;
    RawCommand& command = out.command.emplace();
    command.program = copy_of(given.program);
    command.args = copy_of(given.args);
    command.working_directory = copy_of(given.working_directory);
    if (given.environment) {
      RawEnvironment& environment = command.environment.emplace();
      environment.inherit = given.environment->inherit;
      for (const auto& [text, action] : given.environment->filters) {
        environment.filters.emplace_hint(environment.filters.end(), *text, action);
      }
      for (const auto& [name, value] : given.environment->set) {
        // Every `set` entry came from a record with a value, so `value` is never null here.
        environment.set.emplace_hint(environment.set.end(), *name, *value);
      }
      environment.remove = copies(given.environment->remove);
    }
    command.stdio = given.stdio;
    command.timeout = given.timeout;
  }
  out.approval = merged.approval;
  if (merged.runtime)
    out.runtime.emplace().executable_roots = copies(merged.runtime->executable_roots);
  return out;
}

}  // namespace burrowkit::config
