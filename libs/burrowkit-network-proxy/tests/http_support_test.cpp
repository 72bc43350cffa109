// The header rules of the HTTP proxy that need no connection: Host checks, the
// Connection list, hop-by-hop removal, origin form and framing.
#include "http_support.hpp"

#include <gtest/gtest.h>

namespace burrowkit::proxy::http {
namespace {

Authority target(const char* text) { return *Authority::parse(text, 80); }

TEST(HttpSupport, HostHeaderMustNameTheTarget) {
  struct Case {
    Fields fields;
    const char* refusal;  // null: accepted
  };
  const std::vector<Case> cases = {
      {{{"Host", "example"}}, nullptr},
      {{{"host", "EXAMPLE."}}, nullptr},
      {{{"Host", "example:80"}}, nullptr},
      {{}, "invalid HTTP proxy request: ordinary proxy request is missing its Host header"},
      {{{"Host", "example"}, {"HOST", "example"}},
       "invalid HTTP proxy request: ordinary proxy request contains multiple Host headers"},
      {{{"Host", "exa\x01mple"}},
       "invalid HTTP proxy request: ordinary proxy request has an invalid Host header"},
      {{{"Host", "other.example"}},
       "invalid HTTP proxy request: Host header does not match the absolute request target"},
      {{{"Host", "example:81"}},
       "invalid HTTP proxy request: Host header does not match the absolute request target"},
      {{{"Host", "u@example"}}, "invalid network authority: u@example"},
  };
  for (const Case& c : cases) {
    auto checked = validate_host_header(c.fields, target("example"));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value()) << c.refusal;
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

TEST(HttpSupport, ConnectionListedNamesAndHopByHopRemoval) {
  Fields fields = {{"Connection", "close, X-Trace"}, {"x-trace", "1"}, {"Keep-Alive", "5"},
                   {"PROXY-CONNECTION", "x"},        {"Te", "t"},      {"Trailer", "t"},
                   {"Transfer-Encoding", "chunked"}, {"Upgrade", "u"}, {"Proxy-Authenticate", "a"},
                   {"Proxy-Authorization", "s"},     {"Accept", "*/*"}};
  ASSERT_TRUE(sanitize_request_headers(fields, target("[::1]:8080")).has_value());
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "host");
  EXPECT_EQ(fields[0].value, "[::1]:8080");
  EXPECT_EQ(fields[1].name, "Accept");

  const std::vector<std::pair<const char*, const char*>> refused = {
      {"close,", "Connection header contains an invalid field name"},
      {"x trace", "Connection header contains an invalid field name"},
      {"", "Connection header contains an invalid field name"},
      {"a,,b", "Connection header contains an invalid field name"},
      {"caf\xc3\xa9", "Connection header contains non-ASCII data"},
  };
  for (const auto& [value, reason] : refused) {
    Fields request = {{"Connection", value}, {"X", "1"}};
    auto result = sanitize_request_headers(request, target("example"));
    ASSERT_FALSE(result.has_value()) << value;
    EXPECT_EQ(result.error().message(), std::string("invalid HTTP proxy request: ") + reason);
    EXPECT_EQ(request.size(), 2u);  // nothing removed when the list fails
    Fields response = {{"connection", value}};
    EXPECT_EQ(remove_response_hop_by_hop_headers(response).error().message(),
              std::string("invalid upstream HTTP response: ") + reason);
  }
}

TEST(HttpSupport, TargetsAndOriginForm) {
  struct Case {
    const char* target;
    const char* origin;  // null: refused with `reason`
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"http://example", "/", nullptr},
      {"http://example:8080/a?b=1", "/a?b=1", nullptr},
      {"HTTP://example?q", "/?q", nullptr},
      {"/index", nullptr, "ordinary proxy requests require an absolute http URI"},
      {"*", nullptr, "ordinary proxy requests require an absolute http URI"},
      {"https://example/", nullptr, "ordinary proxy requests require an absolute http URI"},
      {"http:example", nullptr, "absolute URI is missing an authority"},
      {"http:///path", nullptr, "absolute URI is missing an authority"},
  };
  for (const Case& c : cases) {
    auto uri = parse_absolute_http(c.target);
    if (c.origin != nullptr) {
      ASSERT_TRUE(uri.has_value()) << c.target;
      EXPECT_EQ(origin_form(*uri), c.origin);
    } else {
      ASSERT_FALSE(uri.has_value()) << c.target;
      EXPECT_EQ(uri.error().message(), std::string("invalid HTTP proxy request: ") + c.reason);
    }
  }
}

TEST(HttpSupport, ConnectTargetsAndBodies) {
  EXPECT_EQ(connect_authority("example:443")->port(), 443);
  EXPECT_EQ(connect_authority("[::1]:443")->host(), "::1");
  EXPECT_EQ(connect_authority("/path").error().message(),
            "invalid HTTP proxy request: CONNECT requires authority-form target");
  EXPECT_FALSE(connect_authority("example").has_value());
  EXPECT_TRUE(reject_connect_body({{"Content-Length", "0"}}).has_value());
  EXPECT_FALSE(reject_connect_body({{"Content-Length", "00"}}).has_value());
  EXPECT_FALSE(reject_connect_body({{"Content-Length", "5"}}).has_value());
  EXPECT_FALSE(reject_connect_body({{"Transfer-Encoding", "chunked"}}).has_value());
}

TEST(HttpSupport, ErrorResponsesCarryOnlyTheirLength) {
  EXPECT_EQ(error_response(403, "destination denied\n", false),
            "HTTP/1.1 403 Forbidden\r\ncontent-length: 19\r\n\r\ndestination denied\n");
  EXPECT_EQ(error_response(429, "request limit exceeded\n", true),
            "HTTP/1.1 429 Too Many Requests\r\ncontent-length: 23\r\nconnection: "
            "close\r\n\r\nrequest limit exceeded\n");
}

}  // namespace
}  // namespace burrowkit::proxy::http
