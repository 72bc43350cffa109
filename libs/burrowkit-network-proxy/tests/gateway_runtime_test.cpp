// The gateway runtime and its private socket: admission by token, the two connection
// limits, the private directory, detaching host names, health, shutdown under load,
// and name resolution through the resolver files it is given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <sstream>

#include "gateway_harness.hpp"
#include "socket_pin.hpp"

namespace burrowkit::proxy::testing {
namespace {

// Exercises the gateway runtime through its private Unix socket. Each test starts a Gateway from
// the harness and reaches it in one of two ways: raw_connect sends nothing, while connect puts the
// bridge token before the given request. The test then checks what a client, the origin or the
// filesystem sees. Admission needs the exact token before any request, and detach_host_names,
// shutdown and check_health are called on a live runtime that must keep serving or end as each
// test states. Failures are matched by GatewayOwnerError kind and exact message text, so any
// change to the runtime's wording must be made here too.
std::string socks_connect_ipv4(std::uint16_t port) {
  return std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
         static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

TEST(GatewayRuntime, PrivateDirectoryAndSocketAreOwnerOnly) {
  Gateway gateway;
  struct stat status {};
  ASSERT_EQ(::stat(gateway.runtime().directory_path().c_str(), &status), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so any of them being set fails
  // the check as well.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(std::filesystem::path(gateway.runtime().directory_path())
                .filename()
                .string()
                .rfind(".burrowkit-network-", 0),
            0u);
  ASSERT_EQ(::stat(gateway.runtime().socket_path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  // Only the permission bits are compared for the socket; S_ISSOCK above already rules out a
  // regular file at the path.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(GatewayRuntime, OnlyTheExactTokenIsAdmitted) {
  TcpServer origin(echo);
  Gateway gateway;
  const auto token = gateway.runtime().bridge_token();
  const std::string good(reinterpret_cast<const char*>(token.data()), token.size());
  std::string last_byte_differs = good;
  // XOR with 1 flips only the lowest bit of the final byte, so the length still matches and only
  // the byte-for-byte comparison can reject it.
  last_byte_differs.back() = static_cast<char>(last_byte_differs.back() ^ 1);
  {
    auto fd = gateway.raw_connect();
    send_all(fd.get(), good.substr(0, 31));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(closed_silently(fd.get())) << "31 bytes";
  }
  {
    auto fd = gateway.raw_connect();
    // A valid request follows the wrong token, so this close shows the token is checked before any
    // request is acted on.
    send_all(fd.get(), last_byte_differs + socks_connect_ipv4(origin.port()));
    EXPECT_TRUE(closed_silently(fd.get())) << "last byte differs";
  }
  {
    auto fd = gateway.raw_connect();  // says nothing until the handshake time-out
    EXPECT_TRUE(closed_silently(fd.get(), 5000ms)) << "silent";
  }
  // Token and request in one write: the request starts right after the token.
  auto fd = gateway.connect(socks_connect_ipv4(origin.port()));
  // The 12 bytes are the reply to the request; only their count is checked, so the echo can be
  // read right after them.
  EXPECT_EQ(read_exactly(fd.get(), 12).size(), 12u);
  send_all(fd.get(), "x");
  EXPECT_EQ(read_exactly(fd.get(), 1), "x");
  // Exactly one accepted connection shows that none of the three rejected attempts reached the
  // origin.
  EXPECT_EQ(origin.accepted(), 1);
}

TEST(GatewayRuntime, ConnectionsOverTheLimitAreClosedAtOnce) {
  TcpServer origin(echo);
  GatewayConfig config = short_config();
  config.max_concurrent_connections = 2;
  Gateway gateway(config);
  // Two connections still presenting their token fill the admission limit.
  auto first = gateway.raw_connect();
  auto second = gateway.raw_connect();
  // The pause lets the gateway accept the first two before the third arrives, so the third is the
  // one over the limit.
  std::this_thread::sleep_for(100ms);
  auto third = gateway.raw_connect();
  // The 1000ms bound means the close must come promptly, not after a wait for a token.
  EXPECT_TRUE(closed_silently(third.get(), 1000ms));
  // Once past the token they count against the gateway's own limit instead.
  const auto token = gateway.runtime().bridge_token();
  const std::string good(reinterpret_cast<const char*>(token.data()), token.size());
  send_all(first.get(), good + socks_connect_ipv4(origin.port()));
  send_all(second.get(), good + socks_connect_ipv4(origin.port()));
  EXPECT_EQ(read_exactly(first.get(), 12).size(), 12u);
  EXPECT_EQ(read_exactly(second.get(), 12).size(), 12u);
  // First and second are past the token now, so admission has room; this refusal comes from the
  // relay limit that both of them fill.
  auto refused = gateway.connect(socks_connect_ipv4(origin.port()));
  EXPECT_TRUE(closed_silently(refused.get(), 1000ms));
  // The established relays are unharmed, and a slot frees when one ends.
  send_all(first.get(), "still here");
  EXPECT_EQ(read_exactly(first.get(), 10), "still here");
  // Dropping second ends its relay, and the 100ms pause gives the gateway time to free that slot
  // before the next connect.
  second.reset();
  std::this_thread::sleep_for(100ms);
  auto later = gateway.connect(socks_connect_ipv4(origin.port()));
  EXPECT_EQ(read_exactly(later.get(), 12).size(), 12u);
}

// connect() with no request stands for a client that has sent its preamble: one that then ends its
// input is closed promptly, while one that stays silent is kept at least 1000ms, so the wait for
// the first byte is not shortened by the time spent on the preamble.
TEST(GatewayRuntime, PreambleAndFirstByteEachGetTheirOwnWindow) {
  Gateway gateway;
  auto closes = gateway.connect();
  ::shutdown(closes.get(), SHUT_WR);
  EXPECT_TRUE(closed_silently(closes.get()));
  auto silent = gateway.connect();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_silently(silent.get(), 5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
}

TEST(GatewayRuntime, DetachRemovesNamesAndKeepsServing) {
  TcpServer origin(echo);
  Gateway gateway;
  const std::string directory = gateway.runtime().directory_path();
  // A connection opened before the names go keeps working through the same socket.
  auto fd = gateway.raw_connect();
  ASSERT_TRUE(gateway.runtime().detach_host_names().has_value());
  EXPECT_FALSE(std::filesystem::exists(directory));
  EXPECT_TRUE(gateway.runtime().detach_host_names().has_value());  // nothing left to do
  const auto token = gateway.runtime().bridge_token();
  send_all(fd.get(), std::string(reinterpret_cast<const char*>(token.data()), token.size()) +
                         socks_connect_ipv4(origin.port()));
  EXPECT_EQ(read_exactly(fd.get(), 12).size(), 12u);
  // Health stays good after a detach, so removing the names is not treated as a listener failure.
  EXPECT_TRUE(gateway.runtime().check_health().has_value());
}

TEST(GatewayRuntime, DetachRefusesAReplacedSocket) {
  Gateway gateway;
  const std::string path = gateway.runtime().socket_path();
  // With a regular file at the socket's path, detach must fail with a Setup error that quotes the
  // path, and must leave the file where it is.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::ofstream(path) << "not the socket";
  auto detached = gateway.runtime().detach_host_names();
  ASSERT_FALSE(detached.has_value());
  EXPECT_EQ(detached.error().kind(), GatewayOwnerError::Kind::Setup);
  EXPECT_EQ(detached.error().message(),
            "failed to prepare the Linux network gateway transport: gateway socket changed before "
            "detachment: \"" +
                path + "\"");
  EXPECT_TRUE(std::filesystem::exists(path));  // nothing removed while it runs
}

TEST(GatewayRuntime, AFailedDetachStillRemovesTheDirectoryWithTheGateway) {
  std::string directory;
  {
    Gateway gateway;
    directory = gateway.runtime().directory_path();
    const std::string path = gateway.runtime().socket_path();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::ofstream(path) << "not the socket";
    // Even after a refused detach, destroying the Gateway must still remove the private directory,
    // together with the file the test put in it.
    ASSERT_FALSE(gateway.runtime().detach_host_names().has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}

// Another process of the user can put its own socket, or a link, at the socket's path
// between the bind and the pin: only the listener's own socket is pinned.
TEST(GatewayRuntime, OnlyTheListenersOwnSocketIsPinned) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("burrowkit-pin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const auto listening = [](const std::string& path) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying size()+1 bytes includes the terminating NUL, so the address names exactly this path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    return fd;
  };
  const std::string own = directory / "own.sock";
  const std::string other = directory / "other.sock";
  const std::string link = directory / "link.sock";
  const std::string file = directory / "file.sock";
  base::UniqueFd listener = listening(own);
  base::UniqueFd stranger = listening(other);
  std::filesystem::create_symlink(own, link);
  std::ofstream(file) << "";
  struct Case {
    std::string path;
    bool pinned;
  };
  for (const Case& c :
       std::vector<Case>{{own, true}, {other, false}, {link, false}, {file, false}}) {
    auto pinned = detail::pin_own_socket(c.path, listener.get());
    EXPECT_EQ(pinned.has_value(), c.pinned) << c.path;
    // The symlink is refused too, but its error text is not required to be this one, so only the
    // other two refused cases check the message.
    if (!pinned && c.path != link) {
      EXPECT_EQ(pinned.error()->message(), "the path no longer names the gateway's own socket");
    }
  }
  std::filesystem::remove_all(directory);
}

TEST(GatewayRuntime, ShutdownUnderLoadEndsEveryConnection) {
  TcpServer origin(echo);
  // std::optional lets the test destroy the Gateway at a point it chooses, after shutdown, to
  // check that destruction removes the directory.
  std::optional<Gateway> gateway(std::in_place);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(gateway->connect(socks_connect_ipv4(origin.port())));
    EXPECT_EQ(read_exactly(clients.back().get(), 12).size(), 12u);
    // One byte sent to each echo relay leaves data in flight when shutdown comes.
    send_all(clients.back().get(), "x");
  }
  const std::string directory = gateway->runtime().directory_path();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(gateway->runtime().shutdown().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  // A second shutdown must also report success.
  EXPECT_TRUE(gateway->runtime().shutdown().has_value());
  // At most one byte, the echo of the "x" sent above, may still arrive before each client sees the
  // close within 2000ms.
  for (auto& client : clients) EXPECT_EQ(read_until_close(client.get(), 2000ms).size() <= 1, true);
  gateway.reset();
  EXPECT_FALSE(std::filesystem::exists(directory));
}

// The descriptor of the gateway's listening socket in this process: the socket bound to
// `path` that listens (/proc/net/unix flag __SO_ACCEPTCON), found by its inode.
int listening_descriptor(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, node, name;
    // Rows without a path have only seven fields, so the extraction fails and they are skipped; if
    // several rows match, the last one wins.
    if (fields >> slot >> refs >> protocol >> flags >> type >> state >> node >> name &&
        name == path && flags == "00010000") {
      inode = node;
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // If no row matched, inode stays empty and no descriptor links to "socket:[]", so the function
    // returns -1.
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "socket:[" + inode + "]") {
      // The name of a /proc/self/fd entry is the descriptor number itself.
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

TEST(GatewayRuntime, HealthReportsAListenerThatFailedOnce) {
  Gateway gateway;
  EXPECT_TRUE(gateway.runtime().check_health().has_value());
  const int listener = listening_descriptor(gateway.runtime().socket_path());
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);  // accept now fails with EINVAL
  std::optional<GatewayOwnerError> reported;
  // Polls for up to about two seconds (200 × 10ms), since the listener failure is noticed
  // asynchronously rather than during the shutdown call.
  for (int i = 0; i < 200 && !reported; ++i) {
    if (auto health = gateway.runtime().check_health(); !health) reported = health.error();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->kind(), GatewayOwnerError::Kind::RuntimeFailed);
  EXPECT_EQ(reported->message(),
            "Linux network gateway runtime failed: gateway runtime failed: gateway listener "
            "failed: Invalid argument (os error 22)");
  EXPECT_TRUE(gateway.runtime().check_health().has_value());  // reported once
  // Shutdown still succeeds after a listener failure has been reported.
  EXPECT_TRUE(gateway.runtime().shutdown().has_value());
}

TEST(GatewayRuntime, StartRefusesPoliciesItCannotEnforceAndBrokenResolverConfiguration) {
  TempDir dir;
  struct Case {
    const char* name;
    policy::NetworkPolicy requested;
    ResolverFiles files;
    std::string message;
  };
  ResolverFiles good;
  good.resolv_conf = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
  ResolverFiles unreadable = good;
  unreadable.resolv_conf = dir.path();  // a directory cannot be read as a file
  // The third case requests disabled mode, yet it expects the resolver error and not the
  // disabled-mode one from the first case, which shows that the resolver files are read before the
  // policy is checked.
  const std::vector<Case> cases = {
      {"disabled", policy::NetworkPolicy::disabled(), good,
       "failed to initialize the Linux network gateway: network gateway cannot enforce disabled "
       "network mode"},
      {"external", policy::NetworkPolicy::external(), good,
       "failed to initialize the Linux network gateway: network gateway cannot enforce external "
       "network enforcement"},
      {"resolver first", policy::NetworkPolicy::disabled(), unreadable,
       "failed to initialize the Linux network gateway: failed to initialize the system DNS "
       "resolver: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    // The ceiling matches the request, so the pair's mode is the request's.
    policy::NetworkPolicy ceiling = c.requested.mode == policy::NetworkMode::External
                                        ? policy::NetworkPolicy::external()
                                        : open_policy();
    auto started = GatewayRuntime::start(compose::EffectiveNetworkPolicy(c.requested, ceiling),
                                         short_config(), c.files);
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error().kind(), GatewayOwnerError::Kind::Initialization) << c.name;
    EXPECT_EQ(started.error().message(), c.message) << c.name;
  }
}

TEST(GatewayRuntime, LongTemporaryDirectoryFallsBackToTmp) {
  TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 110) deep += "/nnnnnnnnnn";
  std::filesystem::create_directories(deep);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", deep.c_str(), 1);
  Gateway gateway;
  // TMPDIR is restored right after the start, before any assertion can leave the test early.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(gateway.runtime().directory_path().rfind("/tmp/.burrowkit-network-", 0), 0u);
  // No .burrowkit-network- entry may be left in the deep directory after falling back.
  for (const auto& entry : std::filesystem::directory_iterator(deep)) {
    EXPECT_NE(entry.path().filename().string().rfind(".burrowkit-network-", 0), 0u)
        << "the too-long attempt was left behind";
  }
}

// The descriptors this process holds.
std::size_t open_descriptors() {
  std::size_t count = 0;
  // Both calls count in the same way, including any descriptor the iteration itself holds, so
  // their difference is what was opened in between.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A system out of threads.
struct FailingSpawner final : GatewayThreadSpawner {
  std::expected<std::thread, int> spawn(std::function<void()>) const override {
    // Every spawn fails with EAGAIN, which start must report as a Setup error carrying that
    // errno's text.
    return std::unexpected(EAGAIN);
  }
};

TEST(GatewayRuntime, AThreadThatCannotStartLeavesNothingBehind) {
  TempDir parent;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", parent.path().c_str(), 1);
  ResolverFiles files;
  files.resolv_conf = parent.write("resolv.conf", "nameserver 127.0.0.1\n");
  files.hosts = parent.write("hosts", "");
  // Counted after the resolver files are written and TMPDIR is set, so only what start opens and
  // fails to close can change the count.
  const std::size_t before = open_descriptors();
  // Three attempts: a leak of even one descriptor per failed start would show up as a higher
  // count.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto started =
        GatewayRuntime::start(effective(open_policy()), short_config(), files, FailingSpawner{});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), GatewayOwnerError::Kind::Setup);
    EXPECT_EQ(started.error().message(),
              "failed to prepare the Linux network gateway transport: cannot start gateway "
              "thread: Resource temporarily unavailable (os error 11)");
  }
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  // The listening socket and the pinned descriptor are closed, the directory is gone.
  EXPECT_EQ(open_descriptors(), before);
  for (const auto& entry : std::filesystem::directory_iterator(parent.path())) {
    EXPECT_NE(entry.path().filename().string().rfind(".burrowkit-network-", 0), 0u) << entry.path();
  }
}

TEST(GatewayRuntime, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingTheGateway) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors for its own checks (a pipe to probe memory
  // before it reads a type), and with the table full it reports sound objects as broken.
  GTEST_SKIP() << "needs a full descriptor table, which the sanitizer runtime cannot work with";
#endif
  TcpServer origin(echo);
  Gateway gateway;
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Use up the descriptor table but one, then connect with that one: the gateway's
  // accept finds no descriptor left (EMFILE) until the table frees up again.
  std::vector<UniqueFd> hog;
  rlimit low = saved;
  // A soft limit of 256 keeps the fill loop short; the gateway, the origin and the harness already
  // hold some of those descriptors.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Opening /dev/null until open fails fills the table up to the lowered limit.
  while (true) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    hog.push_back(std::move(fd));
  }
  // Freeing one descriptor lets raw_connect open its client socket, after which the gateway's
  // accept finds none left.
  hog.pop_back();
  auto client = gateway.raw_connect();
  // The 300ms pause lets the gateway's accept meet EMFILE while the table is still full.
  std::this_thread::sleep_for(300ms);
  hog.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Health is still good, so EMFILE paused accepting without being reported as a runtime failure,
  // and the waiting client is then served.
  EXPECT_TRUE(gateway.runtime().check_health().has_value());
  const auto token = gateway.runtime().bridge_token();
  send_all(client.get(), std::string(reinterpret_cast<const char*>(token.data()), token.size()) +
                             socks_connect_ipv4(origin.port()));
  EXPECT_EQ(read_exactly(client.get(), 12).size(), 12u);
}

TEST(GatewayResolution, NamesAreResolvedExactlyAsTheyWereDecided) {
  // "allow *, deny *.corp.example" with "search corp.example": the allowed name
  // "secret" must not become secret.corp.example.
  TcpServer origin(echo);
  DnsServer dns({{"secret.corp.example", "127.0.0.1"}, {"dns.test", "127.0.0.1"}});
  Gateway gateway(short_config(),
                  open_policy({{"*", policy::NetworkAccess::Allow},
                               {"*.corp.example", policy::NetworkAccess::Deny}}),
                  dns.server(), "search corp.example\noptions ndots:5\n");
  const std::string port = std::to_string(origin.port());
  auto secret = gateway.connect("CONNECT secret:" + port + " HTTP/1.1\r\n\r\n");
  // The bare name is asked for as it is, and only secret.corp.example is known to the server, so
  // the gateway answers 502 rather than retrying with the search suffix.
  EXPECT_EQ(read_exactly(secret.get(), 24), "HTTP/1.1 502 Bad Gateway");
  auto named = gateway.connect("CONNECT dns.test:" + port + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_exactly(named.get(), 19), "HTTP/1.1 200 OK\r\n\r\n");
  send_all(named.get(), "x");
  EXPECT_EQ(read_exactly(named.get(), 1), "x");
  // dns.asked() lists every name the server was asked for: the suffixed form must never appear,
  // and the bare name must.
  for (const std::string& asked : dns.asked()) EXPECT_NE(asked, "secret.corp.example");
  EXPECT_NE(std::find(dns.asked().begin(), dns.asked().end(), "secret"), dns.asked().end());
  // Only the dns.test connection reached the origin.
  EXPECT_EQ(origin.accepted(), 1);
}

TEST(GatewayResolution, HostsTableAndTimeouts) {
  TcpServer origin(echo);
  // The silent server answers nothing, so any name that is not in the hosts table has to time out.
  DnsServer silent({}, true);
  Gateway gateway(short_config(), open_policy(), silent.server());
  const std::string port = std::to_string(origin.port());
  // From the hosts table, whatever the case; a repeated entry is one address.
  auto hosts = gateway.connect("CONNECT mIxEd.case.test:" + port + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_exactly(hosts.get(), 19), "HTTP/1.1 200 OK\r\n\r\n");
  auto timed_out = gateway.connect("CONNECT slow.test:" + port + " HTTP/1.1\r\n\r\n");
  // read_http_message reads the whole reply because its length is not fixed; only the status line
  // is compared.
  const std::string response = read_http_message(timed_out.get(), 5000ms);
  EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 504 Gateway Timeout");
}

}  // namespace
}  // namespace burrowkit::proxy::testing
