// Names and configuration words of the access a filesystem rule grants.
#include "burrowkit/policy/access_mode.hpp"

#include "enum_words.hpp"

namespace burrowkit::policy {
namespace {

constexpr std::array<std::string_view, 3> kAccessModeWords = {"read", "write", "deny"};

}  // namespace

// Capitalized variant names for debug text; the lowercase configuration words come from the table
// above.
std::string_view debug_name(AccessMode access) {
  switch (access) {
    case AccessMode::Read:
      return "Read";
    case AccessMode::Write:
      return "Write";
    case AccessMode::Deny:
      return "Deny";
  }
  // Reached only by a value outside the three enumerators, which is then shown as Read.
  return "Read";
}

// Yields the lowercase configuration word, not the capitalized name from debug_name.
std::string_view to_string(AccessMode access) { return detail::word_of(kAccessModeWords, access); }

std::optional<AccessMode> parse_access_mode(std::string_view text) {
  return detail::parse_word<AccessMode>(kAccessModeWords, text);
}

}  // namespace burrowkit::policy
