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
//
//   gateway_readers_fuzz                 mutate from the built-in seeds
//   gateway_readers_fuzz --replay FILE...  check each file once
//
//   BURROWKIT_FUZZ_SECONDS     time bound of a run (default 120)
//   BURROWKIT_FUZZ_ITERATIONS  iteration bound (default 0: none)
//   BURROWKIT_FUZZ_SEED        the random seed (default from the clock; always printed)
//   BURROWKIT_FUZZ_ARTIFACTS   where a failing input is written (default: the current
//                              directory)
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

std::string g_current;  // the input being checked, written out when a check fails

[[noreturn]] void fail(const char* what) {
  const char* dir = std::getenv("BURROWKIT_FUZZ_ARTIFACTS");
  const std::string path = std::string(dir ? dir : ".") + "/gateway-readers-failure.bin";
  std::ofstream(path, std::ios::binary) << g_current;
  std::fprintf(stderr, "check failed: %s (input written to %s)\n", what, path.c_str());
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
  detail::UnixSocket socket(executor);
  socket.assign(asio::local::stream_protocol(), fd);
  detail::ClientIo client(std::move(socket));
  client.preamble = ingress_preamble(inner->key);
  client.preamble_left = kPreambleBytes;
  auto scope = std::make_shared<detail::Scope>();
  (void)co_await detail::serve_connection(inner, client, scope);
  *done = true;
}

void serve_bytes(const std::shared_ptr<detail::GatewayInner>& inner, const std::string& input) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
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
  const auto started = std::chrono::steady_clock::now();
  io.run_for(std::chrono::seconds(5));
  inner->resolver->detach();
  if (!done) fail("a connection did not end within its time bound");
  writer.join();
  (void)started;
}

void check_text_readers(const std::string& input) {
  for (std::optional<std::uint16_t> port : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(80)}) {
    auto parsed = Authority::parse(input, port);
    if (!parsed) continue;
    if (parsed->host().empty() || parsed->port() == 0) fail("empty host or port 0 accepted");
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
  g_current = input;
  check_text_readers(input);
  serve_bytes(inner, input);
}

std::vector<std::string> seeds() {
  const std::string socks_domain = std::string("\x05\x01\x00\x05\x01\x00\x03\x0b", 8) +
                                   "example.com" + std::string("\x01\xbb", 2);
  return {
      std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
      std::string("\x05\x02\x02\x00", 4) + socks_domain,
      std::string("\x05\x01\x00\x05\x01\x00\x04", 7) + std::string(16, '\0') + "\x01\xbb",
      "GET http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\nConnection: close, X\r\n\r\n",
      "POST http://[::1]:8080/ HTTP/1.1\r\nHost: [::1]:8080\r\nContent-Length: 5\r\n\r\nhello",
      "POST http://a/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "CONNECT example.com:443 HTTP/1.1\r\nContent-Length: 0\r\n\r\nearly",
      "GET /x HTTP/1.0\r\n\r\nGET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n",
  };
}

std::string mutate(std::mt19937_64& rng, const std::vector<std::string>& pool) {
  std::string s = pool[rng() % pool.size()];
  const int rounds = 1 + static_cast<int>(rng() % 6);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, 1, static_cast<char>(rng()));
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + rng() % 16);
        break;
      case 3: {
        static const char* tokens[] = {"\r\n", ":", "[", "]", "@", ",", " ", "%", "\x05", "\x00",
                                       "Content-Length: 5\r\n", "Transfer-Encoding: chunked\r\n",
                                       "Host: x\r\n", "Connection: a b\r\n", "\xff", ":65536"};
        s.insert(at, tokens[rng() % std::size(tokens)]);
        break;
      }
      case 4: {  // splice a piece of another input
        const std::string& other = pool[rng() % pool.size()];
        if (!other.empty()) {
          const std::size_t from = rng() % other.size();
          s.insert(at, other.substr(from, rng() % 64));
        }
        break;
      }
      case 5:
        if (at < s.size()) s.insert(at, s.substr(at, rng() % 32));
        break;
      case 6:
        s.resize(std::min<std::size_t>(s.size(), rng() % (s.size() + 1)));
        break;
    }
  }
  if (s.size() > 20000) s.resize(20000);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  auto inner = make_inner();
  if (argc > 2 && std::string(argv[1]) == "--replay") {
    for (int i = 2; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      check(inner, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::printf("replayed %d inputs\n", argc - 2);
    return 0;
  }
  const char* seed_text = std::getenv("BURROWKIT_FUZZ_SEED");
  const std::uint64_t seed =
      seed_text ? std::strtoull(seed_text, nullptr, 10)
                : static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const char* seconds_text = std::getenv("BURROWKIT_FUZZ_SECONDS");
  const char* iterations_text = std::getenv("BURROWKIT_FUZZ_ITERATIONS");
  const double seconds = seconds_text ? std::atof(seconds_text) : 120;
  const std::uint64_t iterations = iterations_text ? std::strtoull(iterations_text, nullptr, 10) : 0;
  std::printf("gateway_readers_fuzz: seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  std::vector<std::string> pool = seeds();
  for (const auto& s : pool) check(inner, s);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t done = 0;
  while (std::chrono::steady_clock::now() < deadline && (iterations == 0 || done < iterations)) {
    std::string input = mutate(rng, pool);
    check(inner, input);
    if (pool.size() < 4096 && rng() % 8 == 0) pool.push_back(std::move(input));
    ++done;
  }
  std::printf("gateway_readers_fuzz: %llu executions, no findings\n",
              static_cast<unsigned long long>(done));
  return 0;
}
