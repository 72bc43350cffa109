// The environment model: a command's environment is never the host's passed through,
// but derived from an input collected for a base by an `EnvironmentSpec` (overrides
// and include/exclude name filters). Names are compared case-insensitively wherever
// they are de-duplicated, while keeping their spelling.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "burrowkit/command/command_error.hpp"
#include "burrowkit/command/environment_base.hpp"

namespace burrowkit::command {

// One lower-case expansion per character of a name (per-character mapping, no
// context rules). Compared expansion by expansion, not as concatenated text, so a
// capital I with dot above never equals "i" followed by a combining dot.
using CaseFoldedText = std::vector<std::u32string>;

// `text` is expected to be UTF-8; a sequence that is not folds as U+FFFD.
CaseFoldedText case_folded_text(std::string_view text);

// The comparison key of a variable name: its folded text when the name is UTF-8, its
// raw bytes otherwise. A text key never equals a bytes key.
class EnvironmentNameKey {
 public:
  static EnvironmentNameKey create(std::string_view name);

  bool is_text() const { return std::holds_alternative<CaseFoldedText>(key_); }
  const CaseFoldedText* folded() const { return std::get_if<CaseFoldedText>(&key_); }
  const std::string* bytes() const { return std::get_if<std::string>(&key_); }
  std::size_t hash() const;

  friend auto operator<=>(const EnvironmentNameKey&, const EnvironmentNameKey&) = default;

 private:
  std::variant<CaseFoldedText, std::string> key_;
};

}  // namespace burrowkit::command

template <>
struct std::hash<burrowkit::command::EnvironmentNameKey> {
  std::size_t operator()(const burrowkit::command::EnvironmentNameKey& key) const {
    return key.hash();
  }
};

namespace burrowkit::command {

// Maps a case-insensitive name to the spelling stored in the map it indexes.
using NameIndex = std::unordered_map<EnvironmentNameKey, std::string>;

// Checks, in this order: empty, NUL byte, '='. Names that are not UTF-8 pass.
std::expected<void, CommandError> validate_name(std::string_view name);

// Removes from `map` (and `index`) the entry whose name equals `name` ignoring case,
// under the spelling recorded in the index. Serves override maps and variable maps.
template <class Value>
void remove_environment_name(std::map<std::string, Value>& map, NameIndex& index,
                             std::string_view name) {
  auto found = index.find(EnvironmentNameKey::create(name));
  if (found == index.end()) return;
  map.erase(found->second);
  index.erase(found);
}

class EnvironmentOverride {
 public:
  enum class Kind { Set, Remove };

  static EnvironmentOverride set(std::string value) {
    return EnvironmentOverride(Kind::Set, std::move(value));
  }
  static EnvironmentOverride remove() { return EnvironmentOverride(Kind::Remove, {}); }

  Kind kind() const { return kind_; }
  // The value to set (empty for Remove).
  const std::string& value() const { return value_; }

  friend bool operator==(const EnvironmentOverride&, const EnvironmentOverride&) = default;

 private:
  EnvironmentOverride(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::string value_;
};

enum class EnvironmentFilterAction { Include, Exclude };

// "include", "exclude": the configuration words.
std::string_view to_string(EnvironmentFilterAction action);
std::optional<EnvironmentFilterAction> parse_environment_filter_action(std::string_view text);

// A name filter with '*' (any run of characters) and '?' (one character); every other
// character matches itself ignoring case. No escapes, no classes. Equality and order
// use only the folded text, so path* and PATH* are one filter.
class EnvironmentPattern {
 public:
  // Checks, in this order: empty, NUL byte, '='.
  static std::expected<EnvironmentPattern, CommandError> create(std::string text);

  const std::string& text() const { return text_; }
  const CaseFoldedText& folded() const { return folded_; }
  // True when the whole name matches; a name that is not UTF-8 never matches.
  // Runs in time proportional to the product of the two lengths at worst.
  bool matches(std::string_view name) const;

  friend bool operator==(const EnvironmentPattern& a, const EnvironmentPattern& b) {
    return a.folded_ == b.folded_;
  }
  friend std::weak_ordering operator<=>(const EnvironmentPattern& a, const EnvironmentPattern& b) {
    return a.folded_ <=> b.folded_;
  }

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun };
    Kind kind;
    char32_t character;
    std::u32string lower;  // the character's lower-case mapping
  };

  // Only `create` makes patterns, so every pattern has passed its checks.
  EnvironmentPattern() = default;

  std::string text_;
  CaseFoldedText folded_;
  std::vector<Token> matcher_;
};

// Variables ordered by the bytes of their names, and the base they were collected for.
struct EnvironmentInput {
  std::map<std::string, std::string> variables;
  EnvironmentBase base = EnvironmentBase::None;

  friend bool operator==(const EnvironmentInput&, const EnvironmentInput&) = default;
};

// Builds a variable map from (name, value) pairs in order, stopping at the first bad
// name or value; a later name equal to an earlier one ignoring case replaces it,
// spelling included.
std::expected<std::map<std::string, std::string>, CommandError> collect_environment(
    std::vector<std::pair<std::string, std::string>> pairs);

class EnvironmentSpec {
 public:
  // The default: base Core, no overrides, no filters.
  EnvironmentSpec() = default;
  static EnvironmentSpec inherit_all() { return EnvironmentSpec(EnvironmentBase::All); }
  static EnvironmentSpec inherit_core() { return EnvironmentSpec(EnvironmentBase::Core); }
  static EnvironmentSpec empty() { return EnvironmentSpec(EnvironmentBase::None); }

  EnvironmentBase base() const { return base_; }
  const std::map<std::string, EnvironmentOverride>& overrides() const { return overrides_; }
  const NameIndex& name_index() const { return name_index_; }
  const std::map<EnvironmentPattern, EnvironmentFilterAction>& filters() const { return filters_; }

  // Replaces any override of a case-insensitively equal name; the new spelling wins.
  // On failure the environment specification is left unchanged.
  std::expected<void, CommandError> insert_override(std::string name,
                                                    EnvironmentOverride override_value);
  // Replaces a filter with the same folded text whole (text, matcher and action).
  void insert_filter(EnvironmentPattern pattern, EnvironmentFilterAction action);

  // Derives the command's variables from `input`: base check, case-insensitive
  // re-collection, exclude filters, overrides, include filters, in that order. The
  // result keeps the input's base. Fails only when the input base is broader than
  // this specification's.
  std::expected<EnvironmentInput, CommandError> apply_to(EnvironmentInput input) const;

  // The spelling of override names does not matter.
  friend bool operator==(const EnvironmentSpec& a, const EnvironmentSpec& b);

 private:
  explicit EnvironmentSpec(EnvironmentBase base) : base_(base) {}

  EnvironmentBase base_ = EnvironmentBase::Core;
  std::map<std::string, EnvironmentOverride> overrides_;
  NameIndex name_index_;
  std::map<EnvironmentPattern, EnvironmentFilterAction> filters_;
};

}  // namespace burrowkit::command
