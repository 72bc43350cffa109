// The command line and the environment variables are the first untrusted input.
#include "burrowkit/helper/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace burrowkit::helper {
namespace {

using Mode = channel::HelperNetworkMode;

// Builds an EnvironmentLookup over a fixed set of variables. The lambda owns the moved map, so the
// lookup stays valid after the caller's map is gone. An absent name yields nullopt, which lets the
// tests tell an unset variable from one set to an empty string.
EnvironmentLookup environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    // The map is keyed by std::string with the default comparator, so find needs a std::string and
    // cannot take the string_view directly.
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

TEST(IntegerParsing, SignedAndUnsignedDecimals) {
  using K = IntParseError::Kind;
  // In each row, value holds the expected success result. The error kind is read only when value
  // is empty, so rows that parse carry K::Empty purely as filler.
  const struct {
    const char* text;
    std::optional<std::int32_t> value;
    K error;
  } i32_cases[] = {
      {"70", 70, K::Empty},
      {"+70", 70, K::Empty},
      {"-1", -1, K::Empty},
      {"2147483647", 2147483647, K::Empty},
      {"-2147483648", INT32_MIN, K::Empty},
      {"", std::nullopt, K::Empty},
      {"abc", std::nullopt, K::InvalidDigit},
      {"+", std::nullopt, K::InvalidDigit},
      {"-", std::nullopt, K::InvalidDigit},
      {" 7", std::nullopt, K::InvalidDigit},
      {"7 ", std::nullopt, K::InvalidDigit},
      {"0x10", std::nullopt, K::InvalidDigit},
      {"++1", std::nullopt, K::InvalidDigit},
      {"2147483648", std::nullopt, K::PosOverflow},
      {"99999999999999999999999", std::nullopt, K::PosOverflow},
      {"-2147483649", std::nullopt, K::NegOverflow},
  };
  // A row with a value expects exactly that number back. Any other row expects a failure of the
  // listed kind.
  for (const auto& c : i32_cases) {
    auto parsed = parse_i32(c.text);
    if (c.value) {
      EXPECT_EQ(parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().kind(), c.error) << c.text;
    }
  }
  // parse_usize accepts a leading plus but refuses a minus as an invalid digit rather than as an
  // overflow. The 2^64 - 1 bound assumes a 64-bit size_t.
  EXPECT_EQ(parse_usize("+8"), 8u);
  EXPECT_EQ(parse_usize("18446744073709551615"), SIZE_MAX);
  EXPECT_EQ(parse_usize("18446744073709551616").error().kind(), K::PosOverflow);
  EXPECT_EQ(parse_usize("-5").error().kind(), K::InvalidDigit);
  EXPECT_EQ(parse_usize("").error().kind(), K::Empty);
}

TEST(Arguments, TheOptionMustComeFirstAndAProgramFollow) {
  using Args = std::vector<std::string>;
  // The option counts only as the exact first argument, so "--apply-hardening=1" and an option
  // placed after the program are both reported as missing.
  EXPECT_EQ(parse_arguments(Args{}).error(), "missing --apply-hardening");
  EXPECT_EQ(parse_arguments(Args{"--apply-hardening=1", "/bin/true"}).error(),
            "missing --apply-hardening");
  EXPECT_EQ(parse_arguments(Args{"/bin/true", "--apply-hardening"}).error(),
            "missing --apply-hardening");
  EXPECT_EQ(parse_arguments(Args{"--apply-hardening"}).error(), "missing hardened program");
  // Everything after the program is passed through untouched as its arguments, including a
  // repeated option and an empty string.
  auto parsed = parse_arguments(Args{"--apply-hardening", "/bin/echo", "--apply-hardening", ""});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->program, "/bin/echo");
  EXPECT_EQ(parsed->arguments, (Args{"--apply-hardening", ""}));
}

TEST(NetworkModeVariable, ExactNamesOnly) {
  // An unset variable means Unfiltered, while an empty value is refused below, so unset and empty
  // are not treated alike.
  EXPECT_EQ(network_hardening_mode(environment({})), Mode::Unfiltered);
  const std::pair<const char*, Mode> names[] = {
      {"direct-without-unix", Mode::DirectWithoutUnix},
      {"direct-with-unix", Mode::DirectWithUnix},
      {"disabled", Mode::Disabled},
      {"proxy", Mode::Proxy},
      {"proxy-with-unix", Mode::ProxyWithUnix},
  };
  for (const auto& [name, mode] : names) {
    EXPECT_EQ(
        network_hardening_mode(environment({{std::string(channel::kNetworkModeVariable), name}})),
        mode);
  }
  // Names match case-sensitively and byte for byte, with no trimming, so any surrounding
  // whitespace or invalid byte makes the mode unknown.
  for (const char* bad : {"Proxy", "", "proxy ", "none", "proxy\xff"}) {
    auto mode =
        network_hardening_mode(environment({{std::string(channel::kNetworkModeVariable), bad}}));
    ASSERT_FALSE(mode.has_value()) << bad;
    EXPECT_EQ(mode.error().kind(), LinuxHardeningError::Kind::UnknownNetworkMode);
  }
  // In the message, each byte that is not valid UTF-8 becomes the Unicode replacement character,
  // whose UTF-8 encoding is EF BF BD.
  EXPECT_EQ(
      network_hardening_mode(environment({{std::string(channel::kNetworkModeVariable), "x\xff"}}))
          .error()
          .message(),
      "unknown network hardening mode x\xef\xbf\xbd");
}

TEST(AuthenticationDescriptorVariable, RefusesWhatIsNotADescriptorAboveTheStreams) {
  using K = LinuxHardeningError::Kind;
  const std::string name(channel::kAuthFdVariable);
  // When the variable is missing, the error message names it.
  EXPECT_EQ(authentication_descriptor(environment({})).error().message(),
            "missing helper environment variable BURROWKIT_LINUX_HELPER_AUTH_FD");
  const struct {
    const char* value;
    K kind;
    const char* text;
  } cases[] = {
      {"abc", K::InvalidEnvironment,
       "invalid helper environment variable BURROWKIT_LINUX_HELPER_AUTH_FD: invalid digit found "
       "in string"},
      {"", K::InvalidEnvironment,
       "invalid helper environment variable BURROWKIT_LINUX_HELPER_AUTH_FD: cannot parse integer "
       "from empty string"},
      {"\xff", K::InvalidEnvironmentEncoding,
       "helper environment variable BURROWKIT_LINUX_HELPER_AUTH_FD is not valid Unicode"},
      {"2", K::AuthenticationDescriptorTooLow,
       "authentication descriptor 2 must be above the standard streams"},
      {"-1", K::AuthenticationDescriptorTooLow,
       "authentication descriptor -1 must be above the standard streams"},
  };
  // Bad values are told apart by kind: digits that do not parse, bytes that are not valid Unicode,
  // and descriptors at or below 2, which belong to the standard streams.
  for (const auto& c : cases) {
    auto fd = authentication_descriptor(environment({{name, c.value}}));
    ASSERT_FALSE(fd.has_value()) << c.value;
    EXPECT_EQ(fd.error().kind(), c.kind);
    EXPECT_EQ(fd.error().message(), c.text);
  }
  // A leading plus is accepted, and 3 is the lowest descriptor allowed.
  EXPECT_EQ(authentication_descriptor(environment({{name, "+70"}})), 70);
  EXPECT_EQ(authentication_descriptor(environment({{name, "3"}})), 3);
}

TEST(GatewaySettingsVariables, PathMustBeAbsoluteAndLimitPositive) {
  const std::string socket(channel::kGatewaySocketVariable),
      limit(channel::kGatewayConnectionLimitVariable);
  const struct {
    std::map<std::string, std::string> variables;
    const char* text;
  } failures[] = {
      {{{limit, "8"}}, "missing gateway socket"},
      {{{socket, "run/gateway.sock"}, {limit, "8"}},
       "gateway socket must be absolute: run/gateway.sock"},
      {{{socket, ""}, {limit, "8"}}, "gateway socket must be absolute: "},
      {{{socket, "/g.sock"}}, "missing gateway connection limit"},
      {{{socket, "/g.sock"}, {limit, "\xc3"}}, "gateway connection limit is not valid Unicode"},
      {{{socket, "/g.sock"}, {limit, "-5"}},
       "invalid gateway connection limit: invalid digit found in string"},
      {{{socket, "/g.sock"}, {limit, "0"}}, "gateway connection limit must be non-zero"},
  };
  for (const auto& f : failures) {
    // Each failing map is checked alone. A missing socket is reported even when a valid limit is
    // present.
    auto settings = gateway_settings(environment(f.variables));
    ASSERT_FALSE(settings.has_value()) << f.text;
    EXPECT_EQ(settings.error().message(), f.text);
  }
  // The socket path is kept byte for byte even when it is not valid UTF-8, whereas the limit must
  // be valid Unicode. "+8" parses to 8, while "-5" fails as an invalid digit.
  auto settings = gateway_settings(environment({{socket, "/dev/g\xff.sock"}, {limit, "+8"}}));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->socket_path, "/dev/g\xff.sock");
  EXPECT_EQ(settings->connection_limit, 8u);
}

}  // namespace
}  // namespace burrowkit::helper
