// The configuration words and debug names of the policy's enumerations. The words are what
// profiles spell and what "unknown variant" messages list; the names are what errors and
// debug texts show. Both are pinned literally, in declaration order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/policy/access_mode.hpp"
#include "burrowkit/policy/filesystem.hpp"
#include "burrowkit/policy/network.hpp"

namespace burrowkit::policy {
namespace {

template <class E>
struct Spelling {
  E value;
  std::string_view word;
  std::string_view name;
};

// Each word reads back to its value and nothing but the exact word does: no other case, no
// blank around it, no debug name.
template <class E, class Parse>
void expect_spellings(const std::vector<Spelling<E>>& spellings, Parse parse) {
  for (const Spelling<E>& s : spellings) {
    SCOPED_TRACE(std::string(s.word));
    EXPECT_EQ(to_string(s.value), s.word);
    EXPECT_EQ(debug_name(s.value), s.name);
    EXPECT_EQ(parse(s.word), std::optional<E>(s.value));
    EXPECT_EQ(parse(s.name), std::nullopt);
    std::string upper(s.word);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    EXPECT_EQ(parse(upper), std::nullopt);
    EXPECT_EQ(parse(" " + std::string(s.word)), std::nullopt);
    EXPECT_EQ(parse(std::string(s.word) + " "), std::nullopt);
    EXPECT_EQ(parse(std::string(s.word) + '\0'), std::nullopt);
  }
  EXPECT_EQ(parse(""), std::nullopt);
}

TEST(EnumerationWords, AccessMode) {
  expect_spellings<AccessMode>({{AccessMode::Read, "read", "Read"},
                                {AccessMode::Write, "write", "Write"},
                                {AccessMode::Deny, "deny", "Deny"}},
                               parse_access_mode);
}

TEST(EnumerationWords, FilesystemEnumerations) {
  expect_spellings<MissingPathBehavior>(
      {{MissingPathBehavior::Error, "error", "Error"}, {MissingPathBehavior::Skip, "skip", "Skip"}},
      parse_missing_path_behavior);
  expect_spellings<FilesystemMode>({{FilesystemMode::Restricted, "restricted", "Restricted"},
                                    {FilesystemMode::Unrestricted, "unrestricted", "Unrestricted"},
                                    {FilesystemMode::External, "external", "External"}},
                                   parse_filesystem_mode);
}

TEST(EnumerationWords, NetworkEnumerations) {
  expect_spellings<NetworkMode>({{NetworkMode::Disabled, "disabled", "Disabled"},
                                 {NetworkMode::Enabled, "enabled", "Enabled"},
                                 {NetworkMode::External, "external", "External"}},
                                parse_network_mode);
  expect_spellings<DomainMode>({{DomainMode::Disabled, "disabled", "Disabled"},
                                {DomainMode::Enabled, "enabled", "Enabled"},
                                {DomainMode::Restricted, "restricted", "Restricted"}},
                               parse_domain_mode);
  expect_spellings<UnixSocketMode>({{UnixSocketMode::Disabled, "disabled", "Disabled"},
                                    {UnixSocketMode::Enabled, "enabled", "Enabled"},
                                    {UnixSocketMode::Restricted, "restricted", "Restricted"}},
                                   parse_unix_socket_mode);
  expect_spellings<NetworkAccess>(
      {{NetworkAccess::Allow, "allow", "Allow"}, {NetworkAccess::Deny, "deny", "Deny"}},
      parse_network_access);
}

// A mode of one enumeration is not a word of another that lacks it.
TEST(EnumerationWords, WordsBelongToTheirEnumeration) {
  EXPECT_EQ(parse_network_mode("restricted"), std::nullopt);
  EXPECT_EQ(parse_domain_mode("external"), std::nullopt);
  EXPECT_EQ(parse_unix_socket_mode("external"), std::nullopt);
  EXPECT_EQ(parse_filesystem_mode("enabled"), std::nullopt);
  EXPECT_EQ(parse_access_mode("allow"), std::nullopt);
  EXPECT_EQ(parse_network_access("read"), std::nullopt);
}

}  // namespace
}  // namespace burrowkit::policy
