/*
 * Checks the host-text functions of the network namespace against tables and against the address
 * parser. normalize_host trims blanks, lowercases, drops trailing dots and a valid port, and
 * unwraps a bracketed IP literal; it returns no value for text it refuses. The IP literal
 * functions accept an address with an optional zone after '%' or '%25'. The random test builds
 * texts from address pieces and requires the literal functions to give the same answer as
 * IpAddress::parse on the same text.
 */
#include "burrowkit/policy/host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace burrowkit::policy::network {
namespace {

// An empty optional is the expected result when normalize_host refuses the input. It differs from
// the empty string, which blank and port-only inputs legitimately produce.
const std::optional<std::string> kNotAHost = std::nullopt;

// Ports must be decimal digits in 0..65535, and leading zeros are allowed ("00080"). Both 65536
// and the twenty-digit port are refused, so an overflowing port never becomes a smaller valid one.
// A bare IPv6 text keeps its last colon group ("::1:443") because no port is split off it, and
// colon text that is not an address is refused.
TEST(NormalizeHost, Table) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"A.B.C.", "a.b.c"},
      {"a.b.c:443", "a.b.c"},
      {"  a.b.c  ", "a.b.c"},
      {"a.b.c...", "a.b.c"},
      {"a.b.c:0", "a.b.c"},
      {"a.b.c:00080", "a.b.c"},
      {"a.b.c:65535", "a.b.c"},
      {"a.b.c:", kNotAHost},
      {"a.b.c:65536", kNotAHost},
      {"a.b.c:99999999999999999999", kNotAHost},
      {"a.b.c:8a", kNotAHost},
      {"", ""},
      {" \t", ""},
      {":443", ""},
      // Brackets hold an IP literal; the port after them is dropped.
      {"[::1]:8443", "::1"},
      {"[::1]", "::1"},
      {"[::1]x", kNotAHost},
      {"[::1]:", kNotAHost},
      {"[::1", kNotAHost},
      {"[FE80::1%25EN0]", "fe80::1%en0"},
      {"[FE80::1%25EN0]:443", "fe80::1%en0"},
      // Not an address inside: the brackets are host text.
      {"[a.b]", "[a.b]"},
      {"[a.b]:80", "[a.b]"},
      // Bare IPv6 keeps every colon.
      {"::1", "::1"},
      {"::1:443", "::1:443"},
      {"FE80::1%eth0", "fe80::1%eth0"},
      {"a:b:c", kNotAHost},
      {"fe80::*", kNotAHost},
      {"1.2.3.4%25eth0", "1.2.3.4%eth0"},
      {std::string("a\xff.b"), kNotAHost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_host(c.input), c.expected) << "input: " << c.input;
  }
}

// Unlike normalize_host, this function does not change case. It only rewrites "%25" to '%', and it
// accepts an empty zone. The case built with length 9 keeps its embedded NUL and trailing 'x', and
// it is refused.
TEST(IpLiteral, NormalizeKeepsAddressAndRewritesZoneSeparator) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"fe80::1", "fe80::1"},
      {"fe80::1%25eth0", "fe80::1%eth0"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1.2.3.4%x", "1.2.3.4%x"},
      {"FE80::1%ETH0", "FE80::1%ETH0"},  // no case change here
      {"fe80::1%", "fe80::1%"},
      {"a.b%eth0", std::nullopt},
      {"::1:", std::nullopt},
      {"[::1]", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {std::string("1.2.3.4\0x", 9), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_ip_literal(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(IpLiteral, ParseDropsZoneAndRefusesOtherText) {
  EXPECT_EQ(parse_ip_literal("fe80::1%eth0"), IpAddress::parse("fe80::1"));
  EXPECT_EQ(parse_ip_literal("10.0.0.1"), IpAddress::parse("10.0.0.1"));
  EXPECT_FALSE(parse_ip_literal("example.com"));
  EXPECT_FALSE(parse_ip_literal("%eth0"));
  EXPECT_FALSE(parse_ip_literal("010.0.0.1"));
}

// An IPv4-mapped address comes back as its IPv4 address, so both spellings name the same
// destination. The zone is returned separately, with its case kept.
TEST(IpLiteral, CanonicalFormNamesTheReachedAddress) {
  const auto mapped = parse_canonical_ip_literal("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->address, *IpAddress::parse("1.2.3.4"));
  EXPECT_EQ(mapped->zone, "");

  const auto zoned = parse_canonical_ip_literal("FE80:0:0:0:0:0:0:1%eth0");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->address, *IpAddress::parse("fe80::1"));
  EXPECT_EQ(zoned->zone, "eth0");

  EXPECT_FALSE(parse_canonical_ip_literal("host"));
}

// Host names are turned away before the address parser sees them; the parser's own
// answer, asked for every prefix the literal functions consider, must be the same.
TEST(IpLiteral, ShortcutAgreesWithTheAddressParser) {
  // The pieces mix hex digits, separators, both zone markers and a mapped prefix, so random joins
  // give valid and invalid addresses alike.
  const char* pieces[] = {"1", "f", "F",   "g", "::",      ":",
                          ".", "%", "%25", "x", "0.0.0.1", "::ffff:"};
  // The fixed seed makes any failing text reproducible.
  std::mt19937 random(3);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // round % 7 gives lengths 0 to 6, so the empty text is tried every seventh round.
    for (int n = round % 7; n > 0; --n) text += pieces[random() % std::size(pieces)];
    // When there is no '%', find returns npos and substr(0, npos) takes the whole text.
    EXPECT_EQ(parse_ip_literal(text), IpAddress::parse(text.substr(0, text.find('%')))) << text;
    std::optional<std::string> normalized;
    // The expected value is the whole text if it parses. Otherwise it is the first separator whose
    // prefix parses, with that separator replaced by a single '%'. "%25" is tried before '%' so
    // "fe80::1%25eth0" gives "fe80::1%eth0" rather than "fe80::1%25eth0".
    if (IpAddress::parse(text)) {
      normalized = text;
    } else {
      for (std::string_view separator : {"%25", "%"}) {
        const std::size_t at = text.find(separator);
        if (at != std::string::npos && IpAddress::parse(text.substr(0, at))) {
          normalized = text.substr(0, at) + "%" + text.substr(at + separator.size());
          break;
        }
      }
    }
    EXPECT_EQ(normalize_ip_literal(text), normalized) << text;
    EXPECT_EQ(parse_canonical_ip_literal(text).has_value(),
              IpAddress::parse(text.substr(0, text.find('%'))).has_value())
        << text;
  }
}

// Only ASCII letters are lowercased: "STRA" becomes "stra" while ẞ stays. An all-dot host reduces
// to the empty string rather than failing.
TEST(NormalizeDnsHostOrIpLiteral, LowerCasesAsciiOnlyAndDropsTrailingDots) {
  EXPECT_EQ(normalize_dns_host_or_ip_literal("ExAmple.COM.."), "example.com");
  EXPECT_EQ(normalize_dns_host_or_ip_literal("STRAẞE.b"), "straẞe.b");
  EXPECT_EQ(normalize_dns_host_or_ip_literal("FE80::1%25X"), "fe80::1%x");
  EXPECT_EQ(normalize_dns_host_or_ip_literal("..."), "");
}

}  // namespace
}  // namespace burrowkit::policy::network
