// The HTTP header and target rules, and the fixed error responses.
#include "http_support.hpp"

#include <array>

namespace burrowkit::proxy::http {
namespace {

// Bodies for the fixed error responses below; several error kinds share each text, so a client
// sees one of these seven messages rather than the precise error.
constexpr std::string_view kDenied = "destination denied\n";
constexpr std::string_view kUpstreamFailed = "upstream failed\n";
constexpr std::string_view kConnectionLimit = "connection limit exceeded\n";
constexpr std::string_view kInvalidRequest = "invalid proxy request\n";
constexpr std::string_view kInvalidResponse = "invalid upstream response\n";
constexpr std::string_view kTimedOut = "upstream timed out\n";
constexpr std::string_view kTransferLimit = "transfer limit exceeded\n";

// Indexed by the error's position; every index above 23 gives 502.
constexpr std::array<ErrorResponse, 24> kResponses = {{
    {403, kDenied},           // UnsupportedPolicy
    {502, kUpstreamFailed},   // AuthenticationKeyGeneration
    {502, kUpstreamFailed},   // ResolverInitialization
    {502, kUpstreamFailed},   // AuthenticationFailed
    {429, kConnectionLimit},  // ConnectionLimitReached
    {502, kUpstreamFailed},   // HandshakeTimedOut
    {400, kInvalidRequest},   // InvalidHttpRequest
    {502, kInvalidResponse},  // InvalidHttpResponse
    {502, kUpstreamFailed},   // InvalidSocksRequest
    {400, kInvalidRequest},   // InvalidAuthority
    {504, kTimedOut},         // DnsTimedOut
    {502, kUpstreamFailed},   // DnsFailed
    {502, kUpstreamFailed},   // EmptyDnsResult
    {502, kUpstreamFailed},   // DnsAddressLimitExceeded
    {502, kUpstreamFailed},   // ResolvedPortMismatch
    {403, kDenied},           // InvalidResolvedTarget
    {403, kDenied},           // PolicyDenied
    {403, kDenied},           // ExternallyEnforced
    {403, kDenied},           // PolicyEvaluation
    {502, kUpstreamFailed},   // ConnectFailed
    {504, kTimedOut},         // ConnectTimedOut
    {504, kTimedOut},         // ResponseHeaderTimedOut
    {502, kUpstreamFailed},   // RelayTimedOut
    {413, kTransferLimit},    // RelayByteLimitExceeded
}};

// Always dropped when a message is forwarded, matched case-insensitively, together with any names
// that a Connection header lists.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "connection", "keep-alive",         "proxy-connection",    "te", "trailer", "transfer-encoding",
    "upgrade",    "proxy-authenticate", "proxy-authorization",
};

// Covers every status the gateway builds itself: the statuses in kResponses plus 200, 414 and 431.
// Any other status gets an empty phrase, and the status line then ends in a space.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 502:
      return "Bad Gateway";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Passes only printable ASCII (0x20 to 0x7e) and horizontal tab. Any byte of 0x80 or above fails,
// so non-ASCII Host and Connection values are refused. An empty value passes.
bool visible_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The HTTP token character set: letters, digits and the fifteen symbols below. Space, comma, colon
// and any control or non-ASCII byte fail.
bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Strips only spaces and tabs, never CR or LF; "  a b\t" becomes "a b".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Case-insensitive count. Callers use it to catch repeated Host, Content-Length or
// Transfer-Encoding fields before they read one.
std::size_t count(const Fields& fields, std::string_view name) {
  std::size_t n = 0;
  for (const Field& field : fields) n += iequals(field.name, name) ? 1 : 0;
  return n;
}

// Returns the first match only, so callers that must rule out duplicates check count() first.
const Field* find(const Fields& fields, std::string_view name) {
  for (const Field& field : fields) {
    if (iequals(field.name, name)) return &field;
  }
  return nullptr;
}

}  // namespace

// Maps the error's alternative index straight into kResponses, so the table's order must follow
// GatewayError's. For example, index 21 (ResponseHeaderTimedOut) gives 504 with "upstream timed
// out\n".
ErrorResponse response_for_error(const GatewayError& error) {
  return error.index() < kResponses.size() ? kResponses[error.index()]
                                           : ErrorResponse{502, kUpstreamFailed};
}

// error_response(429, "request limit exceeded\n", true) yields "HTTP/1.1 429 Too Many
// Requests\r\ncontent-length: 23\r\nconnection: close\r\n\r\n" and then the body. An empty body
// gives content-length: 0 with nothing after the blank line.
std::string error_response(unsigned status, std::string_view body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(reason_phrase(status)) +
                    "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// Folds ASCII A to Z only; every other byte is compared as is, with no locale involved. Strings of
// different lengths fail at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<AbsoluteUri, GatewayError> parse_absolute_http(std::string_view target) {
  const auto not_absolute = [] {
    return std::unexpected(
        GatewayError::invalid_http_request("ordinary proxy requests require an absolute http URI"));
  };
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || target.empty() || target.front() == '/') {
    return not_absolute();
  }
  if (!iequals(target.substr(0, colon), "http")) return not_absolute();
  std::string_view rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    return std::unexpected(
        GatewayError::invalid_http_request("absolute URI is missing an authority"));
  }
  rest.remove_prefix(2);
  // The authority runs to the first '/', '?' or '#'. If there is none, the whole rest is the
  // authority and path_and_query stays empty.
  const std::size_t end = rest.find_first_of("/?#");
  AbsoluteUri uri;
  uri.authority = std::string(rest.substr(0, end));
  if (uri.authority.empty()) {
    return std::unexpected(
        GatewayError::invalid_http_request("absolute URI is missing an authority"));
  }
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    // The fragment is cut off here and never reaches the upstream request line.
    tail = tail.substr(0, tail.find('#'));
    uri.path_and_query = std::string(tail);
  }
  return uri;
}

std::expected<Authority, GatewayError> ordinary_authority(std::string_view target) {
  auto uri = parse_absolute_http(target);
  if (!uri) return std::unexpected(std::move(uri.error()));
  return Authority::parse(uri->authority, 80);
}

// The path sent upstream: "" becomes "/", "?x" becomes "/?x", and "/a?b" is sent unchanged.
std::string origin_form(const AbsoluteUri& uri) {
  if (uri.path_and_query.empty()) return "/";
  if (uri.path_and_query.front() == '?') return "/" + uri.path_and_query;
  return uri.path_and_query;
}

// Requires exactly one Host field with a visible value. It is parsed with the same default port 80
// as the target, then must name the same endpoint as the URI's authority.
std::expected<void, GatewayError> validate_host_header(const Fields& fields,
                                                       const Authority& target) {
  const std::size_t hosts = count(fields, "host");
  if (hosts == 0) {
    return std::unexpected(
        GatewayError::invalid_http_request("ordinary proxy request is missing its Host header"));
  }
  if (hosts > 1) {
    return std::unexpected(GatewayError::invalid_http_request(
        "ordinary proxy request contains multiple Host headers"));
  }
  const std::string& value = find(fields, "host")->value;
  if (!visible_or_tab(value)) {
    return std::unexpected(
        GatewayError::invalid_http_request("ordinary proxy request has an invalid Host header"));
  }
  auto host = Authority::parse(value, 80);
  if (!host) return std::unexpected(std::move(host.error()));
  if (!target.same_endpoint(*host)) {
    return std::unexpected(GatewayError::invalid_http_request(
        "Host header does not match the absolute request target"));
  }
  return {};
}

// Splits every Connection field on commas and trims each piece; "close, X-Foo" gives {"close",
// "X-Foo"}. An empty piece, as in "a,,b" or a trailing comma, fails. `response` only picks which
// error kind is reported. Duplicate names are kept.
std::expected<std::vector<std::string>, GatewayError> connection_listed_names(const Fields& fields,
                                                                              bool response) {
  auto fail = [response](std::string_view reason) {
    return std::unexpected(response ? GatewayError::invalid_http_response(reason)
                                    : GatewayError::invalid_http_request(reason));
  };
  std::vector<std::string> names;
  for (const Field& field : fields) {
    if (!iequals(field.name, "connection")) continue;
    if (!visible_or_tab(field.value)) return fail("Connection header contains non-ASCII data");
    std::string_view rest = field.value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = trim(rest.substr(0, comma));
      if (piece.empty()) return fail("Connection header contains an invalid field name");
      for (unsigned char c : piece) {
        if (!token_char(c)) return fail("Connection header contains an invalid field name");
      }
      names.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

// A field goes if it is named in `listed` or in kHopByHop. With "Connection: X-Foo", both the
// Connection field and any X-Foo field are removed.
void remove_hop_by_hop_headers(Fields& fields, const std::vector<std::string>& listed) {
  std::erase_if(fields, [&](const Field& field) {
    for (const std::string& name : listed) {
      if (iequals(field.name, name)) return true;
    }
    for (std::string_view name : kHopByHop) {
      if (iequals(field.name, name)) return true;
    }
    return false;
  });
}

std::expected<void, GatewayError> sanitize_request_headers(Fields& fields,
                                                           const Authority& target) {
  // The listed names must be collected before removal, because removal also deletes the Connection
  // fields that name them.
  auto listed = connection_listed_names(fields, false);
  if (!listed) return std::unexpected(std::move(listed.error()));
  remove_hop_by_hop_headers(fields, *listed);
  // A host containing ':' is bracketed, and the port is added unless it is 80. For example, host
  // "::1" with port 8080 gives "[::1]:8080".
  std::string host =
      target.host().find(':') != std::string::npos ? "[" + target.host() + "]" : target.host();
  if (target.port() != 80) host += ":" + std::to_string(target.port());
  for (unsigned char c : host) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return std::unexpected(
          GatewayError::invalid_http_request("authority cannot be represented as a Host header"));
    }
  }
  // Any client Host fields are replaced by the one built from the target, placed first.
  std::erase_if(fields, [](const Field& field) { return iequals(field.name, "host"); });
  fields.insert(fields.begin(), Field{"host", std::move(host)});
  return {};
}

std::expected<void, GatewayError> remove_response_hop_by_hop_headers(Fields& fields) {
  auto listed = connection_listed_names(fields, true);
  if (!listed) return std::unexpected(std::move(listed.error()));
  remove_hop_by_hop_headers(fields, *listed);
  return {};
}

// Only a Content-Length of exactly "0" is accepted; "00" or any Transfer-Encoding is refused.
std::expected<void, GatewayError> reject_connect_body(const Fields& fields) {
  const Field* length = find(fields, "content-length");
  if ((length != nullptr && length->value != "0") || find(fields, "transfer-encoding") != nullptr) {
    return std::unexpected(
        GatewayError::invalid_http_request("CONNECT request bodies are not supported"));
  }
  return {};
}

std::expected<Authority, GatewayError> connect_authority(std::string_view target) {
  std::string_view authority = target;
  if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    authority = target.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
  } else if (target.empty() || target.front() == '/' || target == "*") {
    authority = {};
  }
  if (authority.empty()) {
    return std::unexpected(
        GatewayError::invalid_http_request("CONNECT requires authority-form target"));
  }
  return Authority::parse(authority, std::nullopt);
}

Fields raw_fields(std::string_view head) {
  Fields fields;
  // What is left may start anywhere in the head: every line with a colon counts.
  head = head.substr(0, head.find("\r\n\r\n"));
  while (!head.empty()) {
    const std::size_t at = head.find("\r\n");
    const std::string_view line = head.substr(0, at);
    // A final line with no CRLF is consumed whole, which ends the loop.
    head.remove_prefix(at == std::string_view::npos ? head.size() : at + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.push_back(
        {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return fields;
}

// Allows at most one Content-Length and at most one Transfer-Encoding, never both. Content-Length
// must be a non-empty run of digits, and Transfer-Encoding must be exactly "chunked" after
// trimming. Two equal Content-Length fields and "gzip, chunked" are both refused.
bool framing_is_unambiguous(const Fields& fields) {
  const std::size_t lengths = count(fields, "content-length");
  const std::size_t encodings = count(fields, "transfer-encoding");
  if (lengths > 1 || (lengths == 1 && encodings > 0) || encodings > 1) return false;
  if (lengths == 1) {
    const std::string& value = find(fields, "content-length")->value;
    if (value.empty()) return false;
    for (char c : value) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (encodings == 1 && !iequals(trim(find(fields, "transfer-encoding")->value), "chunked")) {
    return false;
  }
  return true;
}

}  // namespace burrowkit::proxy::http
