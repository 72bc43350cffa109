// Hostile-input run over every reader of bytes from the sandbox: the ingress preamble,
// protocol selection, the SOCKS5 greeting and request, the HTTP request head with its
// target, Host and Connection headers and body framing, and CONNECT targets. Each input
// is written, whole, into one end of a socket pair and served by the gateway's own
// connection handling on the other end, under a policy that denies every destination:
// whatever a reader accepts ends at the policy, so nothing is ever connected. The text
// readers (authority, Host, targets) also get each input directly.
//
// Besides "no crash, no sanitizer report, no escaping exception", every served input
// must end within its time bound, and the authority reader must agree with itself:
// a parsed authority parses again, from its host and port, to the same endpoint.
// A libFuzzer-style target: the project's mutation driver runs it (seeds in
// corpus/gateway_readers/, words in gateway_readers.dict).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gateway_internal.hpp"
#include "http_support.hpp"

namespace {

using namespace burrowkit;
using namespace burrowkit::proxy;
namespace asio = boost::asio;

// The driver writes the failing input out when the process aborts.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

std::shared_ptr<detail::GatewayInner> make_inner() {
  policy::NetworkPolicy deny_all = policy::NetworkPolicy::enabled();
  deny_all.domain_mode = policy::DomainMode::Restricted;  // nothing allowed by name
  GatewayConfig config;
  config.handshake_timeout = Duration::from_millis(200);
  config.relay_idle_timeout = Duration::from_millis(200);
  config.http_header_bytes = 8192;
  config.max_requests_per_connection = 4;
  ResolverFiles files{"/nonexistent/resolv.conf", "/nonexistent/hosts", "127.0.0.1:9"};
  auto gateway = NetworkGateway::with_system_resolver(
      compose::EffectiveNetworkPolicy(deny_all, deny_all), config, files);
  if (!gateway) {
    std::fprintf(stderr, "%s\n", gateway.error().message().c_str());
    std::exit(2);
  }
  return gateway->inner();
}

asio::awaitable<void> serve_one(std::shared_ptr<detail::GatewayInner> inner, int fd, bool* done) {
  auto executor = co_await asio::this_coro::executor;
  detail::ClientIo client(executor, fd);
  client.preamble = ingress_preamble(inner->key);
  client.preamble_left = kPreambleBytes;
  auto scope = std::make_shared<detail::Scope>();
  (void)co_await detail::serve_connection(inner, client, scope);
  detail::Deadlines::of(executor).release();  // as the gateway does once it is drained
  *done = true;
}

void serve_bytes(const std::shared_ptr<detail::GatewayInner>& inner, const std::string& input) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  // The gateway's end is non-blocking, as an accepted stream is.
  if (::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
  // The client end: everything at once, then end of stream; replies are drained below.
  std::thread writer([fd = pair[0], &input] {
    std::size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  });
  asio::io_context io(1);
  inner->resolver->attach(io);
  bool done = false;
  asio::co_spawn(io, serve_one(inner, pair[1], &done), asio::detached);
  io.run_for(std::chrono::seconds(5));
  inner->resolver->detach();
  if (!done) fail("a connection did not end within its time bound");
  writer.join();
}

void check_text_readers(const std::string& input) {
  for (std::optional<std::uint16_t> port :
       {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(80)}) {
    auto parsed = Authority::parse(input, port);
    if (!parsed) continue;
    if (parsed->host().empty() || parsed->port() == 0) fail("empty host or port 0 accepted");
    // A host may hold a bracket ("a[:80" gives "a[") or, taken from between brackets, a
    // colon without being an IPv6 address ("[w:]" gives "w:"). Accepted as written, such
    // a host names nothing a policy or resolver takes, and no host and port form it again.
    const std::string& host = parsed->host();
    if (host.find_first_of("[]") != std::string::npos ||
        (host.find(':') != std::string::npos && !authority::parse_ip_literal(host))) {
      continue;
    }
    auto again = Authority::from_host_port(parsed->host(), parsed->port());
    if (!again || !again->same_endpoint(*parsed)) fail("authority does not round-trip");
  }
  (void)authority::canonical_host(input);
  (void)http::connect_authority(input);
  if (auto uri = http::parse_absolute_http(input)) (void)http::origin_form(*uri);
  http::Fields fields = http::raw_fields(input);
  (void)http::framing_is_unambiguous(fields);
  (void)http::connection_listed_names(fields, false);
  if (auto target = Authority::parse("example:80", std::nullopt)) {
    (void)http::validate_host_header(fields, *target);
    http::Fields copy = fields;
    (void)http::sanitize_request_headers(copy, *target);
  }
}

void check(const std::shared_ptr<detail::GatewayInner>& inner, const std::string& input) {
  check_text_readers(input);
  serve_bytes(inner, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<detail::GatewayInner> inner = make_inner();
  check(inner, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
