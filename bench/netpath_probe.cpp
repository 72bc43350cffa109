// The two ends of the network path benchmark (bench/sandbox_network.py), one static
// program so that the same client runs on the host and inside a sandbox.
//
//   netpath_probe origin
//     Listens on 127.0.0.1 (bulk, echo and HTTP services), prints "ports B E H", and
//     serves until its standard input ends.
//   netpath_probe client VIA TEST ARGS...
//     VIA is "direct", "connect" (an HTTP proxy's CONNECT tunnel), "socks5" or "http"
//     (proxied GET requests); the proxy is taken from $http_proxy unless
//     BURROWKIT_PROBE_PROXY names one. The origin is asked for by name
//     (BURROWKIT_PROBE_HOST, "localhost" by default) through a proxy, by 127.0.0.1 directly.
//     TEST is one of
//       bulk PORT BYTES DIRECTION   DIRECTION "down" (origin to client) or "up"
//       rtt PORT COUNT              1-byte exchanges, after COUNT/10 to warm up
//       get PORT CLIENTS SECONDS    GETs with "Connection: close", a connection each
//     and one JSON line with the result is printed.
//   netpath_probe relay LISTEN TARGET
//     The plainest relay there is, as a floor for the path's two hops: one thread, one
//     epoll loop, bytes copied through a buffer per direction, no protocol, no policy.
//     LISTEN and TARGET are "tcp:PORT" (127.0.0.1) or "unix:PATH"; every accepted
//     connection is joined to a new connection to TARGET. Prints "port P" once listening
//     and runs until its standard input ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Prints the failing step with the current errno's text and exits with status 2; parse_endpoint
// sets errno itself before calling it.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "netpath_probe: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// Disables Nagle's algorithm so small writes such as the one-byte round trips go out at once
// instead of waiting to be coalesced.
void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Retries on EINTR until every byte is sent; MSG_NOSIGNAL turns a write to a closed peer into an
// error instead of a SIGPIPE that would end the process.
bool send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_exact(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to the end of a head ("\r\n\r\n"), one byte at a time so nothing after it is
// consumed; returns the head.
std::string recv_head(int fd) {
  std::string head;
  char c;
  // Stops at 65,536 bytes, at the peer's close or at a receive error, so the result may lack the
  // terminator; a close before any byte gives an empty string.
  while (head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return head;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) die("connect");
  }
  no_delay(fd);
  return fd;
}

// --- origin ---

int listen_loopback(std::uint16_t port = 0) {
  // Port 0 lets the kernel pick a free port, read back by port_of; the backlog of 4096 lets bursts
  // of GET connections queue while every serving thread is busy.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (::listen(fd, 4096) != 0) die("listen");
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A request is a direction byte ('D' or 'U') and a 64-bit count in network order. Down:
// the origin writes that many bytes. Up: it reads them and answers one byte.
void serve_bulk(int fd) {
  unsigned char request[9];
  // run_bulk asking for 256 bytes down sends 'D' then 00 00 00 00 00 00 01 00, and this loop folds
  // bytes 1 to 8, most significant first, back into 256.
  if (!recv_exact(fd, request, sizeof request)) return;
  std::uint64_t count = 0;
  for (int i = 1; i < 9; ++i) count = count << 8 | request[i];
  std::vector<char> buffer(1 << 20, 'x');
  if (request[0] == 'D') {
    while (count > 0) {
      const std::size_t n = std::min<std::uint64_t>(count, buffer.size());
      if (!send_all(fd, buffer.data(), n)) return;
      count -= n;
    }
  } else {
    // Any direction byte other than 'D' means up: bytes are read and dropped until `count` is
    // reached, and the single "k" tells the client all arrived, which ends its timing.
    while (count > 0) {
      const ssize_t n = ::recv(fd, buffer.data(), std::min<std::uint64_t>(count, buffer.size()), 0);
      if (n <= 0) return;
      count -= static_cast<std::uint64_t>(n);
    }
    send_all(fd, "k", 1);
  }
}

void serve_echo(int fd) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || !send_all(fd, buffer, static_cast<std::size_t>(n))) return;
  }
}

void serve_http(int fd) {
  static const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
      "Connection: close\r\n\r\nok\n";
  if (recv_head(fd).empty()) return;
  send_all(fd, response.data(), response.size());
  ::shutdown(fd, SHUT_WR);
  // With the write side shut, the socket is drained until the client closes, so the close that
  // follows finds no unread data; closing with unread data would make the kernel reset the
  // connection and could discard the reply.
  char sink[256];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

// `threads` threads accept on the one listener, each serving a connection to its end.
void serve(int listener, int threads, void (*handler)(int)) {
  // Each thread blocks in accept on the shared listener and serves one connection to its end
  // before accepting again, so `threads` bounds how many connections of that service are served at
  // once; the rest wait in the backlog.
  for (int i = 0; i < threads; ++i) {
    std::thread([listener, handler] {
      while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        no_delay(fd);
        handler(fd);
        ::close(fd);
      }
    }).detach();
  }
}

int run_origin() {
  const int bulk = listen_loopback(), echo = listen_loopback(), http = listen_loopback();
  serve(bulk, 4, serve_bulk);
  serve(echo, 4, serve_echo);
  serve(http, 64, serve_http);
  std::printf("ports %u %u %u\n", port_of(bulk), port_of(echo), port_of(http));
  std::fflush(stdout);
  char c;
  // The detached serving threads keep running while this waits for standard input to end;
  // returning from main then ends the process and them with it.
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// --- client ---

struct Route {
  std::string via;
  std::string host;
  std::uint16_t proxy_port = 0;
};

Route route_from_environment(const std::string& via) {
  // "direct" returns before any proxy lookup, so it needs none in the environment.
  Route route{via, "localhost", 0};
  if (const char* host = std::getenv("BURROWKIT_PROBE_HOST")) route.host = host;
  if (via == "direct") return route;
  const char* proxy = std::getenv("BURROWKIT_PROBE_PROXY");
  if (proxy == nullptr) proxy = std::getenv("http_proxy");
  if (proxy == nullptr) {
    std::fprintf(stderr, "netpath_probe: no proxy in the environment\n");
    std::exit(2);
  }
  // "http://127.0.0.1:PORT" or "127.0.0.1:PORT": the port follows the last colon.
  const char* colon = std::strrchr(proxy, ':');
  if (colon == nullptr) {
    std::fprintf(stderr, "netpath_probe: no port in %s\n", proxy);
    std::exit(2);
  }
  route.proxy_port = static_cast<std::uint16_t>(std::atoi(colon + 1));
  return route;
}

// A stream to the origin's `port` along the route (for "http" a plain proxy connection).
int open_stream(const Route& route, std::uint16_t port) {
  if (route.via == "direct") return connect_loopback(port);
  const int fd = connect_loopback(route.proxy_port);
  const std::string authority = route.host + ":" + std::to_string(port);
  if (route.via == "connect") {
    const std::string request =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (!send_all(fd, request.data(), request.size())) die("CONNECT send");
    const std::string head = recv_head(fd);
    // Accepts a 200 status from an HTTP/1.1 or HTTP/1.0 proxy; a head shorter than 12 characters,
    // an empty one after a close included, fails the comparison.
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0) {
      std::fprintf(stderr, "netpath_probe: CONNECT refused: %s\n", head.c_str());
      std::exit(2);
    }
  } else if (route.via == "socks5") {
    unsigned char selection[2];
    // The SOCKS5 greeting offers one method, no authentication, and the proxy's choice in the
    // second reply byte must be zero.
    if (!send_all(fd, "\x05\x01\x00", 3) || !recv_exact(fd, selection, 2) || selection[1] != 0) {
      die("SOCKS5 greeting");
    }
    // The CONNECT request names the destination as a domain name: a length byte, the name, then
    // the origin's port with its high byte first.
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(route.host.size());
    request += route.host;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    // A fixed ten-byte reply is read, the size for an IPv4 bound address, and only its status byte
    // is checked.
    unsigned char reply[10];
    if (!send_all(fd, request.data(), request.size()) || !recv_exact(fd, reply, sizeof reply) ||
        reply[1] != 0) {
      std::fprintf(stderr, "netpath_probe: SOCKS5 refused\n");
      std::exit(2);
    }
  }
  return fd;
}

int run_bulk(const Route& route, std::uint16_t port, std::uint64_t bytes, bool down) {
  const int fd = open_stream(route, port);
  unsigned char request[9] = {static_cast<unsigned char>(down ? 'D' : 'U')};
  for (int i = 0; i < 8; ++i) request[8 - i] = static_cast<unsigned char>(bytes >> (8 * i));
  std::vector<char> buffer(1 << 20, 'y');
  // Connection setup, including any proxy handshake, happens before the clock starts; the
  // request's trip is timed, and for "up" so is the wait for the origin's acknowledgment.
  const auto start = Clock::now();
  if (!send_all(fd, request, sizeof request)) die("bulk send");
  std::uint64_t left = bytes;
  if (down) {
    while (left > 0) {
      const ssize_t n = ::recv(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), 0);
      if (n <= 0) die("bulk recv");
      left -= static_cast<std::uint64_t>(n);
    }
  } else {
    while (left > 0) {
      const std::size_t n = std::min<std::uint64_t>(left, buffer.size());
      if (!send_all(fd, buffer.data(), n)) die("bulk send");
      left -= n;
    }
    char ack;
    if (!recv_exact(fd, &ack, 1)) die("bulk ack");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  std::printf("{\"mb_per_s\": %.1f}\n", static_cast<double>(bytes) / 1e6 / seconds);
  return 0;
}

int run_rtt(const Route& route, std::uint16_t port, int count) {
  const int fd = open_stream(route, port);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  // A tenth of `count` extra exchanges run first and are not recorded: count 1000 runs 1100
  // exchanges and keeps the last 1000.
  const int warm = count / 10;
  for (int i = 0; i < warm + count; ++i) {
    char byte = 'p';
    const auto start = Clock::now();
    if (!send_all(fd, &byte, 1) || !recv_exact(fd, &byte, 1)) die("rtt");
    if (i >= warm) {
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  ::close(fd);
  std::sort(micros.begin(), micros.end());
  // Nearest rank by truncation over the sorted samples: with 1000 samples p50 is index 499 and p99
  // index 989 (0.99 × 999 = 989.01).
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("{\"p50_us\": %.1f, \"p99_us\": %.1f}\n", at(0.5), at(0.99));
  return 0;
}

int run_get(const Route& route, std::uint16_t port, int clients, double seconds) {
  const std::string authority = route.host + ":" + std::to_string(port);
  // Direct requests carry the path alone and every proxied route the absolute URI; serve_http does
  // not look at the target, so tunneled routes work with either form.
  const std::string target =
      route.via == "direct" ? std::string("/probe") : "http://" + authority + "/probe";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nUser-Agent: netpath-probe\r\nConnection: close\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      char buffer[4096];
      // Each pass opens a new connection, sends one GET and reads until the server closes, as the
      // request's "Connection: close" asks.
      while (!stop.load(std::memory_order_relaxed)) {
        const int fd = open_stream(route, port);
        bool ok = send_all(fd, request.data(), request.size());
        std::string reply;
        while (ok) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          reply.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // A reply is good only if it starts with an HTTP/1.1 200 status and ends with the body
        // "ok\n"; anything else, a failed send included, counts as failed.
        const bool good = ok && reply.compare(0, 12, "HTTP/1.1 200") == 0 && reply.size() >= 3 &&
                          reply.compare(reply.size() - 3, 3, "ok\n") == 0;
        (good ? done : failed).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Elapsed time is taken after join, so it includes requests still finishing after stop, which
  // are counted too; the rate divides by that longer interval.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"gets_per_s\": %.1f, \"failed\": %llu}\n",
              static_cast<double>(done.load()) / elapsed,
              static_cast<unsigned long long>(failed.load()));
  return 0;
}

// --- relay ---

struct Endpoint {
  bool unix_socket = false;
  std::uint16_t port = 0;
  std::string path;
};

Endpoint parse_endpoint(const std::string& text) {
  Endpoint endpoint;
  // rfind with position 0 tests for a prefix; a Unix path must be non-empty and leave room in
  // sun_path for the terminating zero.
  if (text.rfind("unix:", 0) == 0) {
    endpoint.unix_socket = true;
    endpoint.path = text.substr(5);
    if (endpoint.path.empty() || endpoint.path.size() >= sizeof(sockaddr_un::sun_path)) {
      errno = ENAMETOOLONG;
      die("relay endpoint");
    }
  } else if (text.rfind("tcp:", 0) == 0) {
    endpoint.port = static_cast<std::uint16_t>(std::atoi(text.c_str() + 4));
  } else {
    errno = EINVAL;
    die("relay endpoint");
  }
  return endpoint;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // No terminator is copied: the zero-initialized address supplies it, and parse_endpoint has kept
  // the path shorter than sun_path.
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

int listen_on(const Endpoint& endpoint) {
  if (!endpoint.unix_socket) {
    const int fd = listen_loopback(endpoint.port);
    no_delay(fd);  // accepted sockets inherit it
    return fd;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Any existing file at the path is unlinked before binding, since bind fails on a path that
  // already exists.
  const sockaddr_un address = unix_address(endpoint.path);
  ::unlink(endpoint.path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4096) != 0) {
    die("relay listen");
  }
  return fd;
}

int connect_to(const Endpoint& endpoint) {
  if (!endpoint.unix_socket) return connect_loopback(endpoint.port);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unix_address(endpoint.path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    die("relay connect");
  }
  return fd;
}

class Relay {
 public:
  Relay(int listener, Endpoint target) : listener_(listener), target_(std::move(target)) {}

  void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    // Tags tell events apart: nullptr is the listener, the address of stdin_mark_ is standard
    // input, and any other tag is a Side.
    watch(listener_, EPOLLIN, nullptr);
    watch(0, EPOLLIN, &stdin_mark_);
    epoll_event events[256];
    while (true) {
      const int n = ::epoll_wait(epoll_, events, 256, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("epoll_wait");
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        // Standard input turning readable, by data or by its end, stops the relay; run_relay then
        // returns and the process exits.
        if (tag == &stdin_mark_) return;
        if (tag == nullptr) {
          accept_all();
        } else {
          auto* side = static_cast<Side*>(tag);
          // An earlier event in the same batch may have closed this link, so closed is checked
          // before pumping.
          if (!side->link->closed) side->link->pump();
        }
      }
      finished_.clear();  // deleted only after the batch: later events may name them
    }
  }

 private:
  struct Link;
  // One socket and the bytes read from it, waiting for the other socket to take them.
  struct Side {
    Link* link = nullptr;
    int fd = -1;
    std::unique_ptr<char[]> buffer{new char[65536]};
    // Bytes [begin, end) of the 64 KiB buffer have been read but not yet sent; at_end marks that
    // this socket's input ended or its peer refused writes, and shut that this socket's write side
    // has been shut down.
    std::size_t begin = 0, end = 0;
    bool at_end = false, shut = false;
  };
  struct Link {
    Relay* relay = nullptr;
    Side sides[2];
    bool closed = false;

    // Moves what can move in both directions; closes both sockets once both ended.
    void pump() {
      for (int i = 0; i < 2; ++i) {
        Side& from = sides[i];
        Side& to = sides[1 - i];
        while (true) {
          // Edge-triggered events fire only on new readiness, so sending and receiving both run
          // until EAGAIN; stopping earlier could leave bytes that no later event would announce.
          while (from.begin < from.end) {
            const ssize_t n =
                ::send(to.fd, from.buffer.get() + from.begin, from.end - from.begin, MSG_NOSIGNAL);
            if (n > 0) {
              from.begin += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
              continue;
            } else if (n < 0 && errno == EAGAIN) {
              break;
            } else {
              // A failed or zero-byte send drops the buffered bytes and treats the source as
              // ended, so the check below shuts the other side's write half.
              from.at_end = true;
              from.begin = from.end;
            }
          }
          if (from.begin < from.end) break;  // waits for `to` to take more
          if (from.at_end) {
            // Forwarding end of stream as a write shutdown lets the other peer finish reading;
            // to.shut keeps shutdown from running twice.
            if (!to.shut) ::shutdown(to.fd, SHUT_WR);
            to.shut = true;
            break;
          }
          const ssize_t n = ::recv(from.fd, from.buffer.get(), 65536, 0);
          if (n > 0) {
            from.begin = 0;
            from.end = static_cast<std::size_t>(n);
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else if (n < 0 && errno == EAGAIN) {
            break;
          } else {
            // A zero-byte read (the peer closed) or an error ends this direction; the next pass
            // forwards it as a shutdown.
            from.at_end = true;
          }
        }
      }
      if (sides[0].shut && sides[1].shut) {
        ::close(sides[0].fd);
        ::close(sides[1].fd);
        closed = true;
        // finished_ takes ownership, so the Link is deleted only when run clears the vector after
        // the batch.
        relay->finished(this);
      }
    }
  };

  void watch(int fd, std::uint32_t events, void* tag) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = tag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
  }

  void accept_all() {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) return;
      const int upstream = connect_to(target_);
      ::fcntl(upstream, F_SETFL, O_NONBLOCK);
      Link* link = new Link;
      link->relay = this;
      link->sides[0].fd = client;
      link->sides[1].fd = upstream;
      for (Side& side : link->sides) {
        side.link = link;
        watch(side.fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &side);
      }
      link->pump();
    }
  }

  void finished(Link* link) { finished_.emplace_back(link); }

  int listener_;
  Endpoint target_;
  int epoll_ = -1;
  char stdin_mark_ = 0;
  std::vector<std::unique_ptr<Link>> finished_;
};

int run_relay(const std::string& listen_text, const std::string& target_text) {
  const Endpoint listen = parse_endpoint(listen_text);
  const int listener = listen_on(listen);
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  // A Unix listener has no port, so 0 is printed; the flush lets a caller waiting for this line
  // continue at once.
  std::printf("port %u\n", listen.unix_socket ? 0U : port_of(listener));
  std::fflush(stdout);
  Relay(listener, parse_endpoint(target_text)).run();
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: netpath_probe origin\n"
               "       netpath_probe client direct|connect|socks5|http bulk PORT BYTES down|up\n"
               "       netpath_probe client VIA rtt PORT COUNT\n"
               "       netpath_probe client VIA get PORT CLIENTS SECONDS\n"
               "       netpath_probe relay tcp:PORT|unix:PATH tcp:PORT|unix:PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "origin") return run_origin();
  if (args.size() == 3 && args[0] == "relay") return run_relay(args[1], args[2]);
  if (args.size() < 4 || args[0] != "client") return usage();
  const Route route = route_from_environment(args[1]);
  const std::string& test = args[2];
  const auto port = static_cast<std::uint16_t>(std::atoi(args[3].c_str()));
  if (test == "bulk" && args.size() == 6) {
    return run_bulk(route, port, std::strtoull(args[4].c_str(), nullptr, 10), args[5] == "down");
  }
  if (test == "rtt" && args.size() == 5) return run_rtt(route, port, std::atoi(args[4].c_str()));
  if (test == "get" && args.size() == 6) {
    return run_get(route, port, std::atoi(args[4].c_str()), std::atof(args[5].c_str()));
  }
  return usage();
}
