// Identity keys as small numbers. Merging asks one question of every keyed entry: is its
// key one the merged list already holds? Keys are paths split into components, case-folded
// names and normalized patterns, costly to make and to compare; a `KeyTable` makes each
// distinct key once and numbers it, so that merging compares numbers. The checks of a
// loaded document make the same keys, so loading numbers every keyed entry of the
// document once and resolution merges with those numbers (`SectionIds`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "burrowkit/command/environment.hpp"
#include "burrowkit/config/merge.hpp"
#include "burrowkit/config/raw_model.hpp"
#include "burrowkit/path/key.hpp"

namespace burrowkit::config::detail {

// The keyed lists of one profile's (or override's) sections.
enum class KeyedList : std::uint8_t {
  WorkspaceRoots,   // workspace_roots, in map order
  ProtectedPaths,   // filesystem.additional_protected_paths
  FilesystemRules,  // filesystem.rules
  Domains,          // network.domains
  NetworkSockets,   // network.unix_sockets
  LocalSockets,     // local_ipc.unix_sockets
  Pipes,            // local_ipc.named_pipes
  ExecutableRoots,  // runtime.executable_roots
  Filters,          // command.environment.filters, in map order
  Set,              // command.environment.set, in map order
  Remove,           // command.environment.remove
};

// The key number of every entry of each keyed list of one section set, in list order:
// the lists one after another in one block.
struct SectionIds {
  std::vector<std::uint32_t> ids;
  std::array<std::uint32_t, kKeyedListCount + 1> offsets{};

  std::span<const std::uint32_t> operator[](KeyedList list) const {
    const auto i = static_cast<std::size_t>(list);
    return {ids.data() + offsets[i], offsets[i + 1] - offsets[i]};
  }
  std::span<std::uint32_t> operator[](KeyedList list) {
    const auto i = static_cast<std::size_t>(list);
    return {ids.data() + offsets[i], offsets[i + 1] - offsets[i]};
  }
};

// The lists of a `SectionIds` while they are filled in any order; kept between sections
// so that their storage is reused.
struct SectionIdLists {
  std::array<std::vector<std::uint32_t>, kKeyedListCount> lists;

  std::vector<std::uint32_t>& operator[](KeyedList list) {
    return lists[static_cast<std::size_t>(list)];
  }
  void clear() {
    for (auto& list : lists) list.clear();
  }
  SectionIds pack() const {
    SectionIds packed;
    std::size_t size = 0;
    for (const auto& list : lists) size += list.size();
    packed.ids.reserve(size);
    for (std::size_t i = 0; i < lists.size(); ++i) {
      packed.offsets[i] = static_cast<std::uint32_t>(packed.ids.size());
      packed.ids.insert(packed.ids.end(), lists[i].begin(), lists[i].end());
    }
    packed.offsets[lists.size()] = static_cast<std::uint32_t>(packed.ids.size());
    return packed;
  }
};

// Numbers keys: equal keys get equal numbers, different keys different ones. Each kind
// of key is numbered on its own; path keys also by their semantics. With `borrow_texts`,
// a text seen before is not keyed again: the table then keeps views of the texts it was
// given, which must outlive it.
class KeyTable {
 public:
  explicit KeyTable(bool borrow_texts) : borrow_texts_(borrow_texts) {}

  // Makes room for about `count` distinct texts of each kind, so that loading a document
  // does not grow the tables step by step.
  void reserve(std::size_t count);

  std::uint32_t path(std::string_view text, bool windows);
  std::uint32_t filesystem_rule(const RawFilesystemRule& rule, bool windows);
  std::uint32_t domain(std::string_view pattern);
  std::uint32_t pipe(std::string_view name);
  std::uint32_t environment_filter(std::string_view pattern);
  std::uint32_t environment_name(std::string_view name);

  // The keys of every entry of `sections` (merged under `windows` path semantics).
  template <class Sections>
  SectionIds section_ids(const Sections& sections, bool windows);

  // Whether environment name `a` orders before `b` by their keys.
  bool environment_name_before(std::uint32_t a, std::uint32_t b) const {
    return *environment_names_[a] < *environment_names_[b];
  }
  // The rank of every environment name number in the order of the keys, so that numbers
  // replaced by their ranks order as the keys do.
  std::vector<std::uint32_t> environment_name_ranks() const;

 private:
  // A filesystem rule as written, for the text cache.
  struct RuleText {
    RawFilesystemTarget target;
    bool windows;
    const std::string* path;
    const std::string* pattern;
    friend bool operator==(const RuleText& a, const RuleText& b) {
      auto same = [](const std::string* x, const std::string* y) {
        return x == nullptr ? y == nullptr : y != nullptr && *x == *y;
      };
      return a.target == b.target && a.windows == b.windows && same(a.path, b.path) &&
             same(a.pattern, b.pattern);
    }
  };
  struct RuleTextHash {
    std::size_t operator()(const RuleText& rule) const;
  };

  template <class Key, class Map>
  static std::uint32_t number(Map& numbers, Key&& key) {
    return numbers.try_emplace(std::forward<Key>(key), static_cast<std::uint32_t>(numbers.size()))
        .first->second;
  }

  // The number cached for `text`, made by `make` the first time; one lookup either way.
  // `make` must not touch `texts`.
  template <class Text, class Map, class Make>
  static std::uint32_t cached(Map& texts, const Text& text, Make make) {
    auto [slot, added] = texts.try_emplace(text, 0);
    if (added) {
      try {
        slot->second = make();
      } catch (...) {
        texts.erase(slot);  // no number is cached for a key that was never made
        throw;
      }
    }
    return slot->second;
  }

  bool borrow_texts_;
  // The text caches, keyed by views of the texts given.
  std::array<std::unordered_map<std::string_view, std::uint32_t>, 2> path_texts_;
  std::array<std::unordered_map<burrowkit::path::PlatformPathKey, std::uint32_t>, 2> paths_;
  std::unordered_map<RuleText, std::uint32_t, RuleTextHash> rule_texts_;
  std::array<std::unordered_map<FilesystemRuleKey, std::uint32_t>, 2> rules_;
  std::unordered_map<std::string_view, std::uint32_t> domain_texts_;
  std::unordered_map<std::string, std::uint32_t> domains_;
  std::unordered_map<std::string, std::uint32_t> pipes_;
  std::unordered_map<std::string_view, std::uint32_t> filter_texts_;
  std::map<EnvironmentFilterKey, std::uint32_t> filters_;
  std::unordered_map<std::string_view, std::uint32_t> name_texts_;
  std::unordered_map<command::EnvironmentNameKey, std::uint32_t> names_;
  // By number; the keys stay in `names_`, whose nodes do not move.
  std::vector<const command::EnvironmentNameKey*> environment_names_;
};

}  // namespace burrowkit::config::detail
