// The environment model. Every de-duplication goes through `EnvironmentNameKey` and a
// name index, so PATH and Path can never both reach a command.
#include "burrowkit/command/environment.hpp"

#include <algorithm>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"

namespace burrowkit::command {

namespace {

void mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// One lower-case expansion per character of `text`, each invalid sequence read as
// U+FFFD. ASCII is lowered in place: to_lower_char gives the same, through a copy.
CaseFoldedText fold(std::string_view text) {
  CaseFoldedText out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.emplace_back(1,
                       static_cast<char32_t>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte));
      ++pos;
      continue;
    }
    const base::Utf8Step step = base::decode_utf8_at(text, pos);
    out.push_back(base::to_lower_char(step.code_point.value_or(U'\uFFFD')));
    pos += step.length;
  }
  return out;
}

constexpr char32_t kNoCharacter = 0x110000;

// Narrower bases have higher ranks; an input may be as narrow as this EnvironmentSpec or narrower.
int rank(EnvironmentBase base) { return static_cast<int>(base); }

using VariableMap = std::map<std::string, std::string>;

// Inserts under `name`, replacing the entry of any case-insensitively equal name: the
// name's key is built once and the index entry is reused for the new spelling.
template <class Value>
void insert_named(std::map<std::string, Value>& map, NameIndex& index, std::string name,
                  Value value) {
  // One lookup either way: a key already indexed is left in place.
  auto [found, added] = index.try_emplace(EnvironmentNameKey::create(name), name);
  if (!added) {
    map.erase(found->second);
    found->second = name;
  }
  map.insert_or_assign(std::move(name), std::move(value));
}

void insert_variable(VariableMap& variables, NameIndex& index, std::string name,
                     std::string value) {
  insert_named(variables, index, std::move(name), std::move(value));
}

// Drops every variable for which `drop` holds, keeping the index in step.
template <class Predicate>
void erase_variables_if(VariableMap& variables, NameIndex& index, Predicate drop) {
  for (auto it = variables.begin(); it != variables.end();) {
    if (drop(it->first)) {
      index.erase(EnvironmentNameKey::create(it->first));
      it = variables.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

CaseFoldedText case_folded_text(std::string_view text) { return fold(text); }

EnvironmentNameKey EnvironmentNameKey::create(std::string_view name) {
  EnvironmentNameKey key;
  if (base::is_valid_utf8(name)) {
    key.key_ = fold(name);
  } else {
    key.key_ = std::string(name);
  }
  return key;
}

std::size_t EnvironmentNameKey::hash() const {
  std::size_t seed = key_.index();
  if (const auto* text = folded()) {
    mix(seed, text->size());
    for (const std::u32string& expansion : *text) {
      for (char32_t c : expansion) mix(seed, c);
      mix(seed, expansion.size());
    }
  } else {
    mix(seed, std::hash<std::string>{}(*bytes()));
  }
  return seed;
}

std::expected<void, CommandError> validate_name(std::string_view name) {
  using Kind = CommandError::Kind;
  if (name.empty()) return std::unexpected(CommandError(Kind::EmptyEnvironmentName));
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(CommandError(Kind::EnvironmentNameContainsNul));
  }
  // '=' is ASCII and never part of a multi-byte sequence, so looking at the bytes is
  // the same as looking at the text with invalid sequences replaced.
  if (name.find('=') != std::string_view::npos) {
    return std::unexpected(CommandError(Kind::EnvironmentNameContainsEquals));
  }
  return {};
}

std::string_view to_string(EnvironmentFilterAction action) {
  switch (action) {
    case EnvironmentFilterAction::Include:
      return "include";
    case EnvironmentFilterAction::Exclude:
      return "exclude";
  }
  return {};
}

std::optional<EnvironmentFilterAction> parse_environment_filter_action(std::string_view text) {
  for (auto action : {EnvironmentFilterAction::Include, EnvironmentFilterAction::Exclude}) {
    if (to_string(action) == text) return action;
  }
  return std::nullopt;
}

std::expected<EnvironmentPattern, CommandError> EnvironmentPattern::create(std::string text) {
  using Kind = CommandError::Kind;
  if (text.empty()) return std::unexpected(CommandError(Kind::EmptyEnvironmentPattern));
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(CommandError(Kind::EnvironmentPatternContainsNul));
  }
  if (text.find('=') != std::string::npos) {
    return std::unexpected(CommandError(Kind::EnvironmentPatternContainsEquals));
  }
  EnvironmentPattern pattern;
  pattern.folded_ = case_folded_text(text);
  pattern.matcher_.reserve(pattern.folded_.size());
  std::size_t i = 0;
  for (std::size_t pos = 0; pos < text.size(); ++i) {
    const base::Utf8Step step = base::decode_utf8_at(text, pos);
    pos += step.length;
    const std::optional<char32_t> c = step.code_point;
    if (!c) {
      // A byte that is not UTF-8 folds as U+FFFD for ordering, but must not match a
      // name that really holds U+FFFD: an out-of-range character and an empty mapping
      // equal nothing a name can decode to.
      pattern.matcher_.push_back({Token::Kind::Literal, kNoCharacter, {}});
    } else if (*c == U'*') {
      pattern.matcher_.push_back({Token::Kind::AnyRun, *c, {}});
    } else if (*c == U'?') {
      pattern.matcher_.push_back({Token::Kind::AnyOne, *c, {}});
    } else {
      pattern.matcher_.push_back({Token::Kind::Literal, *c, pattern.folded_[i]});
    }
  }
  pattern.text_ = std::move(text);
  return pattern;
}

bool EnvironmentPattern::matches(std::string_view name) const {
  const std::optional<std::u32string> characters = base::decode_utf8(name);
  if (!characters) return false;
  std::vector<std::optional<std::u32string>> lowered(characters->size());
  auto literal_matches = [&](const Token& token, std::size_t at) {
    const char32_t c = (*characters)[at];
    if (c == token.character) return true;
    if (!lowered[at]) lowered[at] = base::to_lower_char(c);
    return *lowered[at] == token.lower;
  };

  // Greedy matching that only ever returns to the most recent '*': a later star can
  // absorb anything an earlier one could, so this is complete and needs no deeper
  // backtracking (at most pattern length times name length steps).
  std::size_t p = 0;
  std::size_t n = 0;
  std::optional<std::size_t> star;
  std::size_t star_name = 0;
  while (n < characters->size()) {
    if (p < matcher_.size() && matcher_[p].kind == Token::Kind::AnyRun) {
      star = p++;
      star_name = n;
    } else if (p < matcher_.size() &&
               (matcher_[p].kind == Token::Kind::AnyOne || literal_matches(matcher_[p], n))) {
      ++p;
      ++n;
    } else if (star) {
      p = *star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < matcher_.size() && matcher_[p].kind == Token::Kind::AnyRun) ++p;
  return p == matcher_.size();
}

std::expected<std::map<std::string, std::string>, CommandError> collect_environment(
    std::vector<std::pair<std::string, std::string>> pairs) {
  VariableMap variables;
  NameIndex index;
  for (auto& [name, value] : pairs) {
    if (auto valid = validate_name(name); !valid) return std::unexpected(valid.error());
    if (value.find('\0') != std::string::npos) {
      return std::unexpected(CommandError(CommandError::Kind::EnvironmentValueContainsNul));
    }
    insert_variable(variables, index, std::move(name), std::move(value));
  }
  return variables;
}

std::expected<void, CommandError> EnvironmentSpec::insert_override(
    std::string name, EnvironmentOverride override_value) {
  if (auto valid = validate_name(name); !valid) return std::unexpected(valid.error());
  if (override_value.kind() == EnvironmentOverride::Kind::Set &&
      override_value.value().find('\0') != std::string::npos) {
    return std::unexpected(CommandError(CommandError::Kind::EnvironmentValueContainsNul));
  }
  insert_named(overrides_, name_index_, std::move(name), std::move(override_value));
  return {};
}

void EnvironmentSpec::insert_filter(EnvironmentPattern pattern, EnvironmentFilterAction action) {
  filters_.erase(pattern);
  filters_.emplace(std::move(pattern), action);
}

std::expected<EnvironmentInput, CommandError> EnvironmentSpec::apply_to(
    EnvironmentInput input) const {
  // 1. An input collected for a broader base than this spec allows could carry
  //    variables this EnvironmentSpec never meant to pass.
  if (rank(input.base) < rank(base_)) {
    return std::unexpected(CommandError::environment_base_too_permissive(base_, input.base));
  }

  // 2. Re-collect in byte order, so that of PATH and Path the one sorting last wins.
  VariableMap variables;
  NameIndex index;
  while (!input.variables.empty()) {
    auto node = input.variables.extract(input.variables.begin());
    insert_variable(variables, index, std::move(node.key()), std::move(node.mapped()));
  }

  const bool has_filters = !filters_.empty();
  const bool has_includes = std::any_of(filters_.begin(), filters_.end(), [](const auto& f) {
    return f.second == EnvironmentFilterAction::Include;
  });
  auto matches_any = [this](const std::string& name, EnvironmentFilterAction action) {
    return std::any_of(filters_.begin(), filters_.end(), [&](const auto& filter) {
      return filter.second == action && filter.first.matches(name);
    });
  };

  // 3. Exclusions run before the overrides, so an override can re-add a name.
  if (has_filters) {
    erase_variables_if(variables, index, [&](const std::string& name) {
      return !base::is_valid_utf8(name) || matches_any(name, EnvironmentFilterAction::Exclude);
    });
  }

  // 4. Overrides, in byte order of their names.
  for (const auto& [name, override_value] : overrides_) {
    if (override_value.kind() == EnvironmentOverride::Kind::Remove) {
      remove_environment_name(variables, index, name);
    } else {
      insert_variable(variables, index, name, override_value.value());
    }
  }

  // 5. Inclusions run last: an include list is the final word on what gets through.
  if (has_includes) {
    erase_variables_if(variables, index, [&](const std::string& name) {
      return !base::is_valid_utf8(name) || !matches_any(name, EnvironmentFilterAction::Include);
    });
  } else if (has_filters) {
    erase_variables_if(variables, index,
                       [](const std::string& name) { return !base::is_valid_utf8(name); });
  }

  return EnvironmentInput{std::move(variables), input.base};
}

bool operator==(const EnvironmentSpec& a, const EnvironmentSpec& b) {
  if (a.base_ != b.base_) return false;
  if (a.filters_.size() != b.filters_.size()) return false;
  if (!std::equal(a.filters_.begin(), a.filters_.end(), b.filters_.begin(),
                  [](const auto& x, const auto& y) {
                    return x.first == y.first && x.second == y.second;
                  })) {
    return false;
  }
  if (a.overrides_.size() != b.overrides_.size()) return false;
  for (const auto& [name, override_value] : a.overrides_) {
    auto stored = b.name_index_.find(EnvironmentNameKey::create(name));
    if (stored == b.name_index_.end()) return false;
    auto other = b.overrides_.find(stored->second);
    if (other == b.overrides_.end() || !(other->second == override_value)) return false;
  }
  return true;
}

}  // namespace burrowkit::command
