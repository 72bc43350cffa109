#include "burrowkit/permissions/capability.hpp"

#include <gtest/gtest.h>

#include <string>

namespace burrowkit::permissions {
namespace {

using namespace std::string_literals;

// Texts checked by every identity-text rule (paths, endpoints, programs, tool identity,
// escalation reasons).
struct TextCase {
  std::string text;
  bool accepted;
};
const TextCase kTextCases[] = {
    {"", false},
    {" ", false},
    {" \t\r\n\v\f", false},
    {"\xe3\x80\x80", false},          // U+3000 ideographic space
    {"\xc2\xa0\xe2\x80\xa8", false},  // U+00A0, U+2028
    {"\0"s, false},
    {"abc\0"s, false},
    {"a\0b"s, false},
    // Not UTF-8: such a text could never be read back from the store file.
    {"\xff", false},
    {"/tmp/\xc3", false},
    {"\xed\xa0\x80", false},
    {"a", true},
    {"  padded\t", true},
    {"\xe2\x80\x8b", true},  // U+200B is not white space
    {"/tmp/\xc3\xa9", true},
};

TEST(TextRule, TableOfTexts) {
  for (const auto& c : kTextCases) {
    EXPECT_EQ(satisfies_text_rule(c.text), c.accepted) << testing::PrintToString(c.text);
  }
}

TEST(Capabilities, ConstructorsKeepTextOrReportTheirDetail) {
  for (const auto& c : kTextCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto path = validate_path(c.text);
    auto network = NetworkCapability::create(c.text);
    auto program = ProcessCapability::create(c.text);
    ASSERT_EQ(path.has_value(), c.accepted);
    ASSERT_EQ(network.has_value(), c.accepted);
    ASSERT_EQ(program.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(network->endpoint, c.text);
      EXPECT_EQ(program->program, c.text);
      continue;
    }
    EXPECT_EQ(path.error().kind(), PermissionError::Kind::Capability);
    EXPECT_EQ(path.error().message(),
              "invalid capability: filesystem path must be non-empty and NUL-free");
    EXPECT_EQ(network.error().kind(), PermissionError::Kind::Capability);
    EXPECT_EQ(network.error().message(),
              "invalid capability: network endpoint must be non-empty and NUL-free");
    EXPECT_EQ(program.error().kind(), PermissionError::Kind::Capability);
    EXPECT_EQ(program.error().message(),
              "invalid capability: program must be non-empty and NUL-free");
  }
}

TEST(Capabilities, OrderIsOperationThenUnsignedBytes) {
  using Op = FilesystemOperation;
  // Every read sorts before every write, whatever the paths.
  EXPECT_LT((FilesystemCapability{Op::Read, "/z"}), (FilesystemCapability{Op::Write, "/a"}));
  EXPECT_LT((FilesystemCapability{Op::Write, "/z"}), (FilesystemCapability{Op::Deny, "/a"}));
  EXPECT_LT((FilesystemCapability{Op::Deny, "/z"}),
            (FilesystemCapability{Op::MapExecutable, "/a"}));
  EXPECT_LT((FilesystemCapability{Op::Read, "/B"}), (FilesystemCapability{Op::Read, "/a"}));
  EXPECT_LT((FilesystemCapability{Op::Read, "/a"}), (FilesystemCapability{Op::Read, "/a/"}));
  // Bytes compare unsigned: non-ASCII sorts after ASCII.
  EXPECT_LT(NetworkCapability{"z"}, NetworkCapability{"\xc3\xa9"});
  EXPECT_NE(ProcessCapability{"git"}, ProcessCapability{"Git"});
}

}  // namespace
}  // namespace burrowkit::permissions
