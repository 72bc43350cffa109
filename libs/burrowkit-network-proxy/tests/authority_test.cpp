// Proxy targets as clients write them: what is accepted, how host and port come out,
// and which spellings name the same endpoint.
#include "burrowkit/proxy/authority.hpp"

#include <gtest/gtest.h>

namespace burrowkit::proxy {
namespace {

// Each case parses `text` with an optional default port. A null host means a refusal, whose
// message repeats the text exactly as given.
TEST(Authority, Parse) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> default_port;
    const char* host;  // null: refused
    std::uint16_t port;
  };
  // The cases show the port rules. An empty, non-numeric or above-65535 port falls back to the
  // default when there is one and is refused otherwise. Port 0 is refused even with a default, and
  // a leading "+" or "0" is accepted. An IPv6 host must be bracketed and comes out without
  // brackets, while letter case and a trailing dot stay in `host()`.
  const std::vector<Case> cases = {
      {"example:443", std::nullopt, "example", 443},
      {"example", std::nullopt, nullptr, 0},
      {"example", 80, "example", 80},
      {"example:", 80, "example", 80},  // no explicit port
      {"example:abc", 80, "example", 80},
      {"example:70000", 80, "example", 80},
      {"example:70000", std::nullopt, nullptr, 0},
      {"example:0", 80, nullptr, 0},
      {"example:+443", std::nullopt, "example", 443},
      {"example:0443", std::nullopt, "example", 443},
      {"example:80:90", std::nullopt, nullptr, 0},
      {"::1", 80, nullptr, 0},  // IPv6 needs brackets
      {"::1:80", std::nullopt, nullptr, 0},
      {"[::1]:443", std::nullopt, "::1", 443},
      {"[::1]", 80, "::1", 80},
      {"[]:443", std::nullopt, nullptr, 0},
      {"user@example:443", std::nullopt, nullptr, 0},
      {"exa mple:80", std::nullopt, nullptr, 0},
      {"example/x:80", std::nullopt, nullptr, 0},
      {"ex%41mple:80", std::nullopt, nullptr, 0},
      {"ex\xc3\xa9mple:80", std::nullopt, nullptr, 0},
      {"Example.COM.:443", std::nullopt, "Example.COM.", 443},
      {"", 80, nullptr, 0},
      {"a]b[:80", std::nullopt, nullptr, 0},
  };
  for (const Case& c : cases) {
    auto parsed = Authority::parse(c.text, c.default_port);
    if (c.host == nullptr) {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().message(), std::string("invalid network authority: ") + c.text);
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->host(), c.host) << c.text;
      EXPECT_EQ(parsed->port(), c.port) << c.text;
    }
  }
}

// Here the host may be bare or bracketed IPv6 and loses its brackets. A refusal message joins host
// and port with a colon, so "a:b" with 443 gives "a:b:443" and an empty host gives ":443".
TEST(Authority, FromHostPort) {
  EXPECT_EQ(Authority::from_host_port("::1", 443)->host(), "::1");
  EXPECT_EQ(Authority::from_host_port("[::1]", 443)->host(), "::1");
  EXPECT_EQ(Authority::from_host_port("a:b", 443).error().message(),
            "invalid network authority: a:b:443");
  EXPECT_EQ(Authority::from_host_port("example", 0).error().message(),
            "invalid network authority: example:0");
  EXPECT_EQ(Authority::from_host_port("", 443).error().message(),
            "invalid network authority: :443");
  EXPECT_FALSE(Authority::from_host_port("a b", 443).has_value());
}

// In "1:0:0:2:0:0:0:3" the longer zero run (three groups) is compressed. In "1:0:0:2:0:0:3:4" the
// two runs are equal and the first is compressed. Mapped IPv4 keeps its dotted tail, and trailing
// dots are dropped, down to an empty host. `same_endpoint` ignores case and the trailing dot but
// not the port.
TEST(Authority, CanonicalHostAndSameEndpoint) {
  EXPECT_EQ(authority::canonical_host("0:0:0:0:0:0:0:1"), "::1");
  EXPECT_EQ(authority::canonical_host("::FFFF:1.2.3.4"), "::ffff:1.2.3.4");
  EXPECT_EQ(authority::canonical_host("1:0:0:2:0:0:0:3"), "1:0:0:2::3");
  EXPECT_EQ(authority::canonical_host("1:0:0:2:0:0:3:4"), "1::2:0:0:3:4");
  EXPECT_EQ(authority::canonical_host("a.b..."), "a.b");
  EXPECT_EQ(authority::canonical_host("..."), "");
  const auto named = *Authority::parse("Example.COM.:443", std::nullopt);
  EXPECT_TRUE(named.same_endpoint(*Authority::parse("example.com:443", std::nullopt)));
  EXPECT_FALSE(named.same_endpoint(*Authority::parse("example.com:444", std::nullopt)));
}

// Only an exact IP literal yields an address. A leading zero in an IPv4 octet, a trailing dot or a
// name yields none, and `to_string` brackets IPv6.
TEST(Authority, LiteralAddress) {
  EXPECT_EQ(Authority::parse("10.0.0.1:8080", std::nullopt)->literal_address()->to_string(),
            "10.0.0.1:8080");
  EXPECT_EQ(Authority::parse("[::1]:443", std::nullopt)->literal_address()->to_string(),
            "[::1]:443");
  EXPECT_FALSE(Authority::parse("010.0.0.1:8080", std::nullopt)->literal_address());
  EXPECT_FALSE(Authority::parse("127.0.0.1.:80", std::nullopt)->literal_address());
  EXPECT_FALSE(Authority::parse("example:80", std::nullopt)->literal_address());
}

}  // namespace
}  // namespace burrowkit::proxy
