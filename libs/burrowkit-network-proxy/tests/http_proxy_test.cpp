// The HTTP proxy through a running gateway: forwarding with rewritten targets and
// headers, the fixed error responses, CONNECT tunnels, limits and framing checks.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gateway_harness.hpp"

namespace burrowkit::proxy::testing {
namespace {

using policy::NetworkAccess;

// An origin that answers every request on a connection with `response` and keeps the
// heads (and bodies) it received.
class Origin {
 public:
  explicit Origin(std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
      : response_(std::move(response)), server_([this](int fd) { serve(fd); }) {}
  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.accepted(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int fd) {
    while (true) {
      std::string request = read_http_message(fd);
      if (request.empty()) return;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      send_all(fd, response_);
    }
  }
  std::string response_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  TcpServer server_;
};

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string get(std::uint16_t port, std::string extra = "") {
  const std::string authority = "origin.test:" + std::to_string(port);
  return "GET http://" + authority + "/a?b=1 HTTP/1.1\r\nHost: " + authority + "\r\n" + extra +
         "\r\n";
}

TEST(HttpProxy, ForwardsInOriginFormWithHostRewrittenAndHopByHopRemoved) {
  Origin origin;
  Gateway gateway;
  const std::string authority = "Origin.Test.:" + std::to_string(origin.port());
  auto fd = gateway.connect(
      "GET http://" + authority +
      "/a?b=1 HTTP/1.0\r\nHost: origin.test:" + std::to_string(origin.port()) +
      "\r\nConnection: keep-alive, X-Trace\r\nX-Trace: 1\r\nKeep-Alive: 5\r\nProxy-Authorization: "
      "secret\r\nTE: trailers\r\nUpgrade: h2c\r\nX-Kept: yes\r\n\r\n");
  const std::string response = read_http_message(fd.get());
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(response), "ok");
  ASSERT_EQ(origin.requests().size(), 1u);
  const std::string seen = origin.requests()[0];
  EXPECT_EQ(seen.substr(0, seen.find("\r\n")), "GET /a?b=1 HTTP/1.1");
  EXPECT_NE(seen.find("host: Origin.Test.:" + std::to_string(origin.port()) + "\r\n"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("X-Kept: yes"), std::string::npos);
  for (const char* gone :
       {"X-Trace", "Keep-Alive", "Connection", "Proxy-Authorization", "TE:", "Upgrade"}) {
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << " in " << seen;
  }
}

TEST(HttpProxy, ResponseHopByHopHeadersAreRemoved) {
  Origin origin(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: X-Secret\r\nX-Secret: 1\r\n"
      "Proxy-Authenticate: Basic\r\nX-Public: 1\r\n\r\nok");
  Gateway gateway;
  auto fd = gateway.connect(get(origin.port()));
  const std::string response = read_http_message(fd.get());
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("X-Public: 1"), std::string::npos);
  EXPECT_EQ(response.find("X-Secret"), std::string::npos);
  EXPECT_EQ(response.find("Proxy-Authenticate"), std::string::npos);
}

TEST(HttpProxy, RefusedRequestsGetFixedResponsesWithoutConnecting) {
  Origin origin;
  const std::string port = std::to_string(origin.port());
  const std::string authority = "origin.test:" + port;
  const UnansweredPort unanswered;
  GatewayConfig quick_connect = short_config();
  quick_connect.connect_timeout = Duration::from_millis(300);
  struct Case {
    const char* name;
    policy::NetworkPolicy policy;
    std::string request;
    std::string status;
    std::string body;
    GatewayConfig config = short_config();
  };
  const std::vector<Case> cases = {
      {"origin-form target", open_policy(), "GET /index HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "invalid proxy request\n"},
      {"https scheme", open_policy(),
       "GET https://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "invalid proxy request\n"},
      {"no Host header", open_policy(), "GET http://" + authority + "/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "invalid proxy request\n"},
      {"two Host headers", open_policy(),
       "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\nHost: " + authority +
           "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "invalid proxy request\n"},
      {"Host names another endpoint", open_policy(),
       "GET http://" + authority + "/ HTTP/1.1\r\nHost: other.test:" + port + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "invalid proxy request\n"},
      {"user information", open_policy(),
       "GET http://u@" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "invalid proxy request\n"},
      {"denied destination", open_policy({{"origin.test", NetworkAccess::Deny}}),
       get(origin.port()), "HTTP/1.1 403 Forbidden", "destination denied\n"},
      {"loopback without local access", open_policy({}, false),
       "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "destination denied\n"},
      {"unknown name", open_policy(),
       "GET http://missing.test/ HTTP/1.1\r\nHost: missing.test\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway", "upstream failed\n"},
      {"CONNECT without port", open_policy(), "CONNECT origin.test HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "invalid proxy request\n"},
      {"CONNECT with a body", open_policy(),
       "CONNECT " + authority + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request", "invalid proxy request\n"},
      {"CONNECT to a denied host", open_policy({{"origin.test", NetworkAccess::Deny}}),
       "CONNECT " + authority + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "destination denied\n"},
      {"CONNECT that times out", open_policy(),
       "CONNECT 127.0.0.1:" + std::to_string(unanswered.port()) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 504 Gateway Timeout", "upstream timed out\n", quick_connect},
  };
  for (const Case& c : cases) {
    Gateway gateway(c.config, c.policy);
    auto fd = gateway.connect(c.request);
    const std::string response = read_http_message(fd.get());
    EXPECT_EQ(status_line(response), c.status) << c.name;
    EXPECT_EQ(body_of(response), c.body) << c.name;
    EXPECT_EQ(response.find("ontent-type"), std::string::npos) << c.name;
    EXPECT_EQ(response.find("connection"), std::string::npos) << c.name;
    // The connection stays usable after a refusal.
    send_all(fd.get(), get(origin.port()));
    EXPECT_NE(read_http_message(fd.get()), "") << c.name;
  }
  // Only the follow-up requests that the policy allowed ever reached the origin.
  EXPECT_EQ(origin.connections(), 10);
}

TEST(HttpProxy, KeepAliveUsesAFreshUpstreamPerRequestUntilTheRequestLimit) {
  Origin origin;
  GatewayConfig config = short_config();
  config.max_requests_per_connection = 2;
  Gateway gateway(config);
  auto fd = gateway.connect(get(origin.port()));
  EXPECT_EQ(status_line(read_http_message(fd.get())), "HTTP/1.1 200 OK");
  send_all(fd.get(), get(origin.port()));
  EXPECT_EQ(status_line(read_http_message(fd.get())), "HTTP/1.1 200 OK");
  send_all(fd.get(), get(origin.port()));
  const std::string refused = read_until_close(fd.get());
  EXPECT_EQ(status_line(refused), "HTTP/1.1 429 Too Many Requests");
  EXPECT_NE(refused.find("connection: close\r\n"), std::string::npos);
  EXPECT_EQ(body_of(refused), "request limit exceeded\n");
  EXPECT_EQ(origin.connections(), 2);
}

TEST(HttpProxy, RequestsThatCouldSmuggleAreRefused) {
  Origin origin;
  const std::string base = "POST http://origin.test:" + std::to_string(origin.port()) +
                           "/ HTTP/1.1\r\nHost: origin.test:" + std::to_string(origin.port()) +
                           "\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello"},
      {"list-valued length", "Content-Length: 5, 5\r\n\r\nhello"},
      {"unknown coding", "Transfer-Encoding: gzip\r\n\r\nhello"},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n\r\nhello"},
  };
  for (const auto& [name, tail] : cases) {
    Gateway gateway;
    auto fd = gateway.connect(base + tail);
    EXPECT_EQ(status_line(read_until_close(fd.get())), "HTTP/1.1 400 Bad Request") << name;
  }
  EXPECT_EQ(origin.connections(), 0);
}

TEST(HttpProxy, ChunkedRequestBodyIsForwardedWholeAndRechunked) {
  std::mutex mutex;
  std::string received;
  TcpServer origin([&](int fd) {
    std::string bytes;
    while (bytes.find("0\r\n\r\n") == std::string::npos) {
      std::string more = read_exactly(fd, 1);
      if (more.empty()) break;
      bytes += more;
    }
    {
      std::lock_guard lock(mutex);
      received = bytes;
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  Gateway gateway;
  auto fd =
      gateway.connect("POST http://origin.test:" + std::to_string(origin.port()) +
                      "/ HTTP/1.1\r\nHost: origin.test:" + std::to_string(origin.port()) +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n");
  EXPECT_EQ(status_line(read_http_message(fd.get())), "HTTP/1.1 200 OK");
  std::lock_guard lock(mutex);
  EXPECT_NE(received.find("transfer-encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n"),
            std::string::npos)
      << received;
}

TEST(HttpProxy, EndlessChunkHeaderIsNotBuffered) {
  std::atomic<std::size_t> received{0};
  TcpServer origin([&](int fd) { received = read_until_close(fd, 5000ms).size(); });
  Gateway gateway;
  auto fd = gateway.connect("POST http://origin.test:" + std::to_string(origin.port()) +
                            "/ HTTP/1.1\r\nHost: origin.test:" + std::to_string(origin.port()) +
                            "\r\nTransfer-Encoding: chunked\r\n\r\n1;x=");
  // A chunk extension without end: the gateway gives up instead of holding it all.
  const std::string endless(1 << 20, 'a');
  send_all(fd.get(), endless);
  const std::string response = read_until_close(fd.get(), 5000ms);
  EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 502 Bad Gateway");
}

TEST(HttpProxy, ResponseWithoutLengthIsReframedForTheClient) {
  // The origin ends its body by closing; the gateway must tell a 1.1 client where the
  // body ends (chunked) and may close on a 1.0 client. A HEAD answer has no body at all.
  TcpServer origin([](int fd) {
    const std::string request = read_http_message(fd);
    if (request.rfind("HEAD", 0) == 0) {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      return;
    }
    send_all(fd, "HTTP/1.1 200 OK\r\n\r\nuntil close");
  });
  Gateway gateway;
  const std::string authority = "origin.test:" + std::to_string(origin.port());
  auto v11 =
      gateway.connect("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  const std::string chunked =
      "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nb\r\nuntil close\r\n0\r\n\r\n";
  EXPECT_EQ(read_exactly(v11.get(), chunked.size()), chunked);
  auto v10 =
      gateway.connect("GET http://" + authority + "/ HTTP/1.0\r\nHost: " + authority + "\r\n\r\n");
  EXPECT_EQ(read_until_close(v10.get()), "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nuntil close");
  auto head =
      gateway.connect("HEAD http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  EXPECT_EQ(read_http_message(head.get(), 300ms),  // no body follows
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
}

// The gateway may send a response head together with the first piece of its body, but
// never holds the head back while the body is slow to come.
struct SlowBodyCase {
  const char* name;
  std::string origin_head;  // what the origin sends first
  std::string body;         // what it sends once the client saw the head
  std::string client_head;  // the head the client must get before the body exists
  std::string client_body;
};
const SlowBodyCase kSlowBodyCases[] = {
    {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "late",
     "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "late"},
    {"ended by closing", "HTTP/1.1 200 OK\r\n\r\n", "late",
     "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", "4\r\nlate\r\n0\r\n\r\n"},
    {"an empty piece first", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     "4\r\nlate\r\n0\r\n\r\n", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n",
     "4\r\nlate\r\n0\r\n\r\n"},
};

TEST(HttpProxy, AResponseHeadIsNotHeldBackBySlowBody) {
  for (const auto& c : kSlowBodyCases) {
    SCOPED_TRACE(c.name);
    std::promise<void> head_seen;
    auto seen = head_seen.get_future();
    TcpServer origin([&](int fd) {
      read_http_message(fd);
      send_all(fd, c.origin_head);
      seen.wait_for(5s);
      send_all(fd, c.body);
    });
    Gateway gateway;
    auto fd = gateway.connect(get(origin.port()));
    EXPECT_EQ(read_exactly(fd.get(), c.client_head.size(), 2000ms), c.client_head);
    head_seen.set_value();
    EXPECT_EQ(read_exactly(fd.get(), c.client_body.size()), c.client_body);
  }
}

TEST(HttpProxy, UpstreamTimeoutsAndFailures) {
  TcpServer silent([](int fd) { read_until_close(fd, 5000ms); });
  TcpServer hangs_up([](int fd) { read_http_message(fd); });
  Gateway gateway;
  auto fd = gateway.connect(get(silent.port()));
  const std::string timed_out = read_http_message(fd.get(), 5000ms);
  EXPECT_EQ(status_line(timed_out), "HTTP/1.1 504 Gateway Timeout");
  EXPECT_EQ(body_of(timed_out), "upstream timed out\n");
  send_all(fd.get(), get(hangs_up.port()));
  const std::string failed = read_http_message(fd.get());
  EXPECT_EQ(status_line(failed), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(body_of(failed), "upstream failed\n");
}

TEST(HttpProxy, InvalidUpstreamConnectionHeaderIsABadResponse) {
  Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: x y\r\n\r\nok");
  Gateway gateway;
  auto fd = gateway.connect(get(origin.port()));
  const std::string response = read_http_message(fd.get());
  EXPECT_EQ(status_line(response), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(body_of(response), "invalid upstream response\n");
}

TEST(HttpProxy, HeadsTooLargeOrTooSlowEndTheConnection) {
  GatewayConfig config = short_config();
  config.http_header_bytes = 8192;
  Gateway gateway(config);
  auto large = gateway.connect("GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nX-Big: " +
                               std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_EQ(status_line(read_until_close(large.get())),
            "HTTP/1.1 431 Request Header Fields Too Large");
  auto long_target = gateway.connect("GET http://origin.test/" + std::string(9000, 'a'));
  EXPECT_EQ(status_line(read_until_close(long_target.get())), "HTTP/1.1 414 URI Too Long");
  auto garbage = gateway.connect("G\x01T / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(read_until_close(garbage.get())), "HTTP/1.1 400 Bad Request");
  auto slow = gateway.connect("GET http://origin.test/ HTTP/1.1\r\n");
  EXPECT_TRUE(closed_silently(slow.get(), 5000ms));
}

TEST(HttpProxy, ConnectTunnelCarriesPipelinedBytesBothWays) {
  TcpServer origin(echo);
  Gateway gateway;
  auto fd = gateway.connect("CONNECT 127.0.0.1:" + std::to_string(origin.port()) +
                            " HTTP/1.1\r\nContent-Length: 0\r\n\r\npipelined");
  EXPECT_EQ(read_exactly(fd.get(), 19), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(read_exactly(fd.get(), 9), "pipelined");
  send_all(fd.get(), "ping");
  EXPECT_EQ(read_exactly(fd.get(), 4), "ping");
}

TEST(HttpProxy, ConnectTunnelEndsAtItsByteLimitOrWhenIdle) {
  TcpServer origin(echo);
  GatewayConfig config = short_config();
  config.relay_byte_limit = 100;
  config.relay_idle_timeout = Duration::from_millis(400);
  Gateway gateway(config);
  const std::string request =
      "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n";
  auto over = gateway.connect(request);
  EXPECT_EQ(read_exactly(over.get(), 19), "HTTP/1.1 200 OK\r\n\r\n");
  send_all(over.get(), std::string(101, 'x'));
  EXPECT_EQ(read_until_close(over.get()), "");  // no HTTP response once tunnelled
  auto idle = gateway.connect(request);
  EXPECT_EQ(read_exactly(idle.get(), 19), "HTTP/1.1 200 OK\r\n\r\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_silently(idle.get(), 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(HttpProxy, ResponseBodyOverTheBudgetIsCutOff) {
  Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'z'));
  GatewayConfig config = short_config();
  config.relay_byte_limit = 1000;
  Gateway gateway(config);
  auto fd = gateway.connect(get(origin.port()));
  const std::string response = read_until_close(fd.get());
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_LT(body_of(response).size(), 2000u);
}

TEST(HttpProxy, UnreadBodyAfterARefusalIsDrainedOnlyUpToASmallCap) {
  Origin origin;
  Gateway gateway(short_config(), open_policy({{"origin.test", NetworkAccess::Deny}}));
  const std::string head = "POST http://origin.test:" + std::to_string(origin.port()) +
                           "/ HTTP/1.1\r\nHost: origin.test:" + std::to_string(origin.port()) +
                           "\r\nContent-Length: ";
  // A small body is read past, and the connection serves the next request.
  auto small = gateway.connect(head + "5\r\n\r\nhello");
  EXPECT_EQ(status_line(read_http_message(small.get())), "HTTP/1.1 403 Forbidden");
  send_all(small.get(), head + "0\r\n\r\n");
  EXPECT_EQ(status_line(read_http_message(small.get())), "HTTP/1.1 403 Forbidden");
  // A large one is not read to its end: the refusal comes, then the connection closes.
  auto large = gateway.connect(head + "10000000\r\n\r\n");
  send_all(large.get(), std::string(200000, 'x'));
  const std::string response = read_until_close(large.get());
  EXPECT_EQ(status_line(response), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(origin.connections(), 0);
}

// How a client's stream reaches the gateway and drains: the token and the request in one
// write or cut into pieces that arrive apart, and a reader that lets the answer fill
// its socket before it reads. The gateway must wait for each in turn and serve the
// request whole.
struct StreamCase {
  const char* name;
  std::vector<std::size_t> cuts;  // offsets in token + request where a pause falls
  bool late_reader;
};

const StreamCase kStreamCases[] = {
    {"token and request in one write", {}, false},
    {"the token in two pieces", {1}, false},
    {"the token whole, the request later", {32}, false},
    {"the token and the request head both cut", {31, 40}, false},
    {"an answer larger than the socket holds, read late", {}, true},
    {"the request later and the answer read late", {32}, true},
};

TEST(HttpProxy, AClientStreamThatArrivesInPiecesOrDrainsLateIsServedWhole) {
  const std::string body(2 << 20, 'b');
  Origin origin("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
  Gateway gateway;
  const auto token = gateway.runtime().bridge_token();
  const std::string stream =
      std::string(reinterpret_cast<const char*>(token.data()), token.size()) +
      get(origin.port(), "Connection: close\r\n");
  for (const auto& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    auto fd = gateway.raw_connect();
    std::size_t at = 0;
    for (const std::size_t cut : c.cuts) {
      send_all(fd.get(), stream.substr(at, cut - at));
      at = cut;
      std::this_thread::sleep_for(100ms);
    }
    send_all(fd.get(), stream.substr(at));
    if (c.late_reader) std::this_thread::sleep_for(300ms);
    const std::string response = read_until_close(fd.get());
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_TRUE(body_of(response) == body) << body_of(response).size() << " body bytes";
  }
}

}  // namespace
}  // namespace burrowkit::proxy::testing
