// HTTP pieces that need no I/O: the fixed error responses, target and Host checks,
// hop-by-hop header removal and the framing checks that keep requests from smuggling.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/proxy/authority.hpp"
#include "burrowkit/proxy/gateway_error.hpp"

namespace burrowkit::proxy::http {

struct ErrorResponse {
  unsigned status;
  std::string_view body;
};

// The response for a failed request, chosen by the error's index.
ErrorResponse response_for_error(const GatewayError& error);
// The bytes of an error response: status line, content length, the "connection: close"
// header when `close`, the body. No other header.
std::string error_response(unsigned status, std::string_view body, bool close);

// A header as received: name and value, in order.
struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

bool iequals(std::string_view a, std::string_view b);

// Absolute-form "http://authority/path?query" into its authority and path-and-query.
struct AbsoluteUri {
  std::string authority;
  std::string path_and_query;  // "" when the URI has neither
};
std::expected<AbsoluteUri, GatewayError> parse_absolute_http(std::string_view target);
std::expected<Authority, GatewayError> ordinary_authority(std::string_view target);
std::string origin_form(const AbsoluteUri& uri);
std::expected<void, GatewayError> validate_host_header(const Fields& fields,
                                                       const Authority& target);
// The field names listed in the Connection headers; `response` picks the error type.
std::expected<std::vector<std::string>, GatewayError> connection_listed_names(const Fields& fields,
                                                                              bool response);
// Removes every listed name, then the nine fixed hop-by-hop names.
void remove_hop_by_hop_headers(Fields& fields, const std::vector<std::string>& listed);
std::expected<void, GatewayError> sanitize_request_headers(Fields& fields, const Authority& target);
std::expected<void, GatewayError> remove_response_hop_by_hop_headers(Fields& fields);
// CONNECT carries no body.
std::expected<void, GatewayError> reject_connect_body(const Fields& fields);
// The authority of a CONNECT target.
std::expected<Authority, GatewayError> connect_authority(std::string_view target);

// The header lines of a head the parser refused, split naively ("name: value"), so
// that a refusal caused by a bad Connection list can be told apart.
Fields raw_fields(std::string_view head);

// Framing the gateway forwards only when it parsed it completely: one Content-Length
// with a single value, or "chunked" alone, never both.
bool framing_is_unambiguous(const Fields& fields);

}  // namespace burrowkit::proxy::http
