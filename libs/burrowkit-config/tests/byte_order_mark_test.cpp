// A document that starts with a UTF-8 byte-order mark loads, and its locations count
// columns as the user's editor shows them: the mark is no column.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "burrowkit/config/config.hpp"
#include "burrowkit/config/document_error.hpp"
#include "burrowkit/config/resolve.hpp"
#include "burrowkit/config/source_location.hpp"

namespace burrowkit::config {
namespace {

const std::string kMark = "\xEF\xBB\xBF";

TEST(ByteOrderMark, DocumentLoads) {
  auto config = Config::from_toml(kMark + "default_profile = \"dev\"\n[profiles.dev]\n");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->default_profile(), "dev");
}

// The location search reads the first line from after the mark, so a profile whose
// header stands there is found with its keys.
TEST(ByteOrderMark, ResolutionErrorsAreLocated) {
  auto config = Config::from_toml(kMark + "[profiles.dev]\ninherits = [\"dev\"]\n");
  ASSERT_TRUE(config);
  auto resolved = config->resolve_for_platform("dev", permissions::PlatformId::Linux);
  ASSERT_FALSE(resolved);
  ASSERT_NE(resolved.error().context(), nullptr);
  ASSERT_TRUE(resolved.error().context()->location);
  EXPECT_EQ(resolved.error().context()->location->line, 2u);
  EXPECT_EQ(resolved.error().context()->location->column, 1u);
}

TEST(ByteOrderMark, IsNoColumn) {
  const std::string text = kMark + "a = 1\nb = 2\n";
  // Offsets keep counting the mark's bytes; columns on the first line do not.
  EXPECT_EQ(resolve::source_location(text, 3, 4), (SourceLocation{1, 1, 3, 1}));
  EXPECT_EQ(resolve::source_location(text, 7, 8), (SourceLocation{1, 5, 7, 1}));
  EXPECT_EQ(resolve::source_location(text, 9, 10), (SourceLocation{2, 1, 9, 1}));

  DocumentError error("boom", Span{7, 8});
  error.attach_source(std::make_shared<const std::string>(text));
  EXPECT_EQ(error.message(),
            "TOML parse error at line 1, column 5\n"
            "  |\n"
            "1 | a = 1\n"
            "  |     ^\n"
            "boom\n");

  auto syntax = Config::from_toml(kMark + "a = = 1\n");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(
      syntax.error().message().starts_with("invalid TOML: TOML parse error at line 1, column 5\n"))
      << syntax.error().message();
}

}  // namespace
}  // namespace burrowkit::config
