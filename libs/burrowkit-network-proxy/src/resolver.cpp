// The stub resolver on c-ares, driven by the gateway thread's I/O context.
// clang-format off
#include <utility>  // before any Boost.Asio header (a 1.74 header needs it)
// clang-format on

#include "burrowkit/proxy/resolver.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "burrowkit/proxy/authority.hpp"

namespace burrowkit::proxy {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;
// Caps how long a cached answer is kept, whatever TTL the records carry: a TTL of 3600 s is stored
// for 300 s, while a TTL of 60 s is stored for 60 s.
constexpr auto kMaxCacheTtl = std::chrono::seconds(300);

// Makes ares_library_init run at most once per process, even when several resolvers are created.
std::once_flag g_ares_init;

// Builds the key shared by the hosts table and the cache. It strips every trailing dot and folds
// ASCII upper case to lower case, so "Example.COM." and "example.com" both become "example.com".
// Other bytes are left as they are.
std::string lookup_key(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Every socket the stub resolver opens is close-on-exec from its creation, so no
// sandbox launched by another thread inherits it.
ares_socket_t cloexec_socket(int domain, int type, int protocol, void*) {
  // OR-ing SOCK_CLOEXEC into the type sets the flag atomically at creation, so there is no gap
  // between socket() and a later fcntl.
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}
// These pass straight to the system calls; the table below is filled with all five hooks, so the
// ones that need no change are given too.
int plain_close(ares_socket_t fd, void*) { return ::close(fd); }
int plain_connect(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
  return ::connect(fd, address, length);
}
ares_ssize_t plain_recvfrom(ares_socket_t fd, void* buffer, size_t length, int flags,
                            sockaddr* from, ares_socklen_t* from_length, void*) {
  return ::recvfrom(fd, buffer, length, flags, from, from_length);
}
ares_ssize_t plain_sendv(ares_socket_t fd, const iovec* vector, int count, void*) {
  return ::writev(fd, vector, count);
}
// The initializers follow the field order of ares_socket_functions: socket, close, connect,
// recvfrom, sendv.
const ares_socket_functions kSocketFunctions = {cloexec_socket, plain_close, plain_connect,
                                                plain_recvfrom, plain_sendv};

std::map<std::string, std::vector<policy::IpAddress>> read_hosts(const std::string& path) {
  std::map<std::string, std::vector<policy::IpAddress>> table;
  std::ifstream in(path);
  std::string line;
  while (in && std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    auto ip = authority::parse_ip_literal(first);
    if (!ip) continue;
    std::string name;
    while (words >> name) {
      auto& list = table[lookup_key(name)];
      if (std::find(list.begin(), list.end(), *ip) == list.end()) list.push_back(*ip);
    }
  }
  return table;
}

}  // namespace

// Holds the c-ares channel, the sockets c-ares asks to have watched, the hosts table and the
// positive cache. Readiness and timer handlers run on the attached io_context.
struct SystemResolver::Impl {
  // want_read and want_write are what c-ares last asked for. reading and writing mark an
  // async_wait in flight, so at most one of each is pending. alive is cleared when the socket is
  // dropped, so handlers that still hold this shared_ptr do nothing.
  struct Watch {
    explicit Watch(asio::io_context& io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
    bool alive = true;
  };

  // One lookup: two queries (A, then AAAA) whose answers are joined in that order.
  struct Lookup {
    // Lets the finishing answer store its result in the owner's cache.
    Impl* owner = nullptr;
    std::string key;
    std::uint16_t port = 0;
    Callback callback;
    // Counts the two queries still outstanding; the Lookup is deleted by whichever answer brings
    // it to zero.
    int pending = 2;
    // Shared with the handle that resolve returns, so setting it stays valid after the Lookup is
    // freed and the reverse.
    std::shared_ptr<bool> abandoned = std::make_shared<bool>(false);
    // Keeps the first failure from either query, which is reported only if no address was found.
    int first_status = ARES_SUCCESS;
    std::vector<policy::IpAddress> v4, v6;
    // The smallest record TTL seen; it stays at int max when no record arrives.
    int min_ttl = std::numeric_limits<int>::max();
  };

  struct CacheEntry {
    std::vector<policy::IpAddress> addresses;
    Clock::time_point expiry;
  };

  ares_channel channel = nullptr;
  asio::io_context* io = nullptr;
  std::unique_ptr<asio::steady_timer> timer;
  std::unordered_map<int, std::shared_ptr<Watch>> watches;
  std::map<std::string, std::vector<policy::IpAddress>> hosts;
  std::map<std::string, CacheEntry> cache;

  // Watches are released before the channel is destroyed, because release() hands each fd back
  // without closing it and c-ares owns those sockets.
  ~Impl() {
    release_watches();
    if (channel != nullptr) ares_destroy(channel);
  }

  // Marks each watch dead and cancels its pending waits so their handlers return at once, detaches
  // the fd from Asio without closing it, and cancels the timeout timer.
  void release_watches() {
    for (auto& [fd, watch] : watches) {
      watch->alive = false;
      boost::system::error_code ignored;
      watch->descriptor.cancel(ignored);
      watch->descriptor.release();
    }
    watches.clear();
    if (timer) timer->cancel();
  }

  // The trampoline c-ares calls; data is the Impl pointer given in create.
  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Impl*>(data)->socket_state(fd, readable != 0, writable != 0);
  }

  // Does nothing while no io_context is attached. A report with neither direction wanted means
  // c-ares is done with the socket, so its watch is dropped. Otherwise a watch is created on the
  // first report, updated with the new wants and re-armed.
  void socket_state(int fd, bool readable, bool writable) {
    if (io == nullptr) return;
    auto found = watches.find(fd);
    if (!readable && !writable) {
      if (found != watches.end()) {
        found->second->alive = false;
        boost::system::error_code ignored;
        found->second->descriptor.cancel(ignored);
        found->second->descriptor.release();  // the stub resolver closes it
        watches.erase(found);
      }
      return;
    }
    if (found == watches.end()) {
      found = watches.emplace(fd, std::make_shared<Watch>(*io, fd)).first;
    }
    auto watch = found->second;
    watch->want_read = readable;
    watch->want_write = writable;
    arm(fd, watch);
  }

  // Starts a wait for each wanted direction that has none pending. On readiness, the handler lets
  // c-ares process that fd for that direction only. It re-arms only if the watch survived, since
  // processing can call socket_state and erase it. It then recomputes the timeout.
  void arm(int fd, const std::shared_ptr<Watch>& watch) {
    if (watch->want_read && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this, fd, watch](boost::system::error_code ec) {
                                     watch->reading = false;
                                     // A cancel from release_watches or socket_state arrives here
                                     // as an error code, or after alive was cleared.
                                     if (!watch->alive || ec) return;
                                     ares_process_fd(channel, fd, ARES_SOCKET_BAD);
                                     if (watch->alive) arm(fd, watch);
                                     schedule_timeout();
                                   });
    }
    if (watch->want_write && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [this, fd, watch](boost::system::error_code ec) {
                                     watch->writing = false;
                                     if (!watch->alive || ec) return;
                                     ares_process_fd(channel, ARES_SOCKET_BAD, fd);
                                     if (watch->alive) arm(fd, watch);
                                     schedule_timeout();
                                   });
    }
  }

  // Asks c-ares how long until its next retry or timeout. A null result means nothing is pending,
  // so the timer stops. Otherwise, when the timer fires, ares_process_fd with no sockets lets
  // c-ares handle expired queries, and then the timer is set again. For example, tv {2, 500000}
  // waits 2.5 s.
  void schedule_timeout() {
    // There is no timer before attach or after detach.
    if (!timer) return;
    timeval tv{};
    if (ares_timeout(channel, nullptr, &tv) == nullptr) {
      timer->cancel();
      return;
    }
    timer->expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      schedule_timeout();
    });
  }

  // Called once per query. Each call parses one reply into the Lookup, and the second call takes
  // ownership and finishes it. Addresses are joined A first, then AAAA. If none were found, the
  // reported error is the first failure, or ENODATA when both queries succeeded with no records.
  // Answers whose smallest TTL is 0 are not cached.
  static void on_answer(void* arg, int status, int, unsigned char* answer, int length, bool v6) {
    auto* lookup = static_cast<Lookup*>(arg);
    if (status == ARES_SUCCESS) {
      // count is passed as the capacity and comes back as the number of records parsed, so at most
      // 64 addresses are kept per query.
      ares_addrttl ttl4[64];
      ares_addr6ttl ttl6[64];
      int count = 64;
      hostent* host = nullptr;
      int parsed = v6 ? ares_parse_aaaa_reply(answer, length, &host, ttl6, &count)
                      : ares_parse_a_reply(answer, length, &host, ttl4, &count);
      // Only the TTL arrays are used; the hostent is freed right away.
      if (host != nullptr) ares_free_hostent(host);
      if (parsed == ARES_SUCCESS) {
        for (int i = 0; i < count; ++i) {
          if (v6) {
            std::array<std::uint8_t, 16> bytes;
            std::memcpy(bytes.data(), &ttl6[i].ip6addr, 16);
            lookup->v6.push_back(policy::IpAddress::v6(bytes));
            lookup->min_ttl = std::min(lookup->min_ttl, ttl6[i].ttl);
          } else {
            std::array<std::uint8_t, 4> bytes;
            std::memcpy(bytes.data(), &ttl4[i].ipaddr, 4);
            lookup->v4.push_back(policy::IpAddress::v4(bytes));
            lookup->min_ttl = std::min(lookup->min_ttl, ttl4[i].ttl);
          }
        }
      } else if (lookup->first_status == ARES_SUCCESS) {
        lookup->first_status = parsed;
      }
    } else if (lookup->first_status == ARES_SUCCESS) {
      lookup->first_status = status;
    }
    if (--lookup->pending > 0) return;
    std::unique_ptr<Lookup> owned(lookup);
    // An abandoned lookup, or one freed by channel destruction, neither calls its user nor fills
    // the cache. Only the last query's status is checked for destruction.
    if (*owned->abandoned || status == ARES_EDESTRUCTION) return;
    std::vector<policy::IpAddress> all = owned->v4;
    all.insert(all.end(), owned->v6.begin(), owned->v6.end());
    if (all.empty()) {
      const int code = owned->first_status == ARES_SUCCESS ? ARES_ENODATA : owned->first_status;
      owned->callback(std::unexpected(IoError::text(ares_strerror(code))));
      return;
    }
    if (owned->min_ttl > 0) owned->owner->store(owned->key, all, owned->min_ttl);
    owned->callback(with_port(all, owned->port));
  }

  // Keeps the order of ips and pairs each one with the same port.
  static std::vector<policy::SocketAddress> with_port(const std::vector<policy::IpAddress>& ips,
                                                      std::uint16_t port) {
    std::vector<policy::SocketAddress> out;
    out.reserve(ips.size());
    for (const auto& ip : ips) out.push_back(policy::SocketAddress::of(ip, port));
    return out;
  }

  // When the cache is full, expired entries are dropped first. If it is still full, the entry that
  // expires soonest is evicted. The key is then written with an expiry of now plus the smaller of
  // ttl and kMaxCacheTtl.
  void store(const std::string& key, const std::vector<policy::IpAddress>& addresses, int ttl) {
    const auto now = Clock::now();
    if (cache.size() >= kCacheEntries) {
      std::erase_if(cache, [&](const auto& entry) { return entry.second.expiry <= now; });
      if (cache.size() >= kCacheEntries) {
        auto oldest = std::min_element(cache.begin(), cache.end(), [](auto& a, auto& b) {
          return a.second.expiry < b.second.expiry;
        });
        cache.erase(oldest);
      }
    }
    cache[key] = {addresses,
                  now + std::min<Clock::duration>(std::chrono::seconds(ttl), kMaxCacheTtl)};
  }
};

SystemResolver::SystemResolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SystemResolver::~SystemResolver() = default;

// The open-and-read-one-byte check turns a configuration file that exists but cannot be read into
// an OS error before c-ares is set up.
std::expected<std::unique_ptr<SystemResolver>, IoError> SystemResolver::create(
    const ResolverFiles& files) {
  // A missing configuration means the stub resolver's defaults (as for the system's own
  // resolver); one that exists but cannot be read is an error.
  {
    const int fd = ::open(files.resolv_conf.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return std::unexpected(IoError::os(errno));
    if (fd >= 0) {
      char byte;
      const ssize_t n = ::read(fd, &byte, 1);
      const int error = errno;
      ::close(fd);
      if (n < 0) return std::unexpected(IoError::os(error));
    }
  }
  std::call_once(g_ares_init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  auto impl = std::make_unique<Impl>();
  ares_options options{};
  options.sock_state_cb = &Impl::on_socket_state;
  // impl.get() stays valid after impl is moved into the SystemResolver, because moving a
  // unique_ptr does not move the Impl.
  options.sock_state_cb_data = impl.get();
  options.resolvconf_path = const_cast<char*>(files.resolv_conf.c_str());
  // NOSEARCH together with an empty domain list keeps names from being expanded with search
  // domains.
  options.flags = ARES_FLAG_NOSEARCH;
  options.ndomains = 0;
  options.domains = nullptr;
  const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF | ARES_OPT_FLAGS | ARES_OPT_DOMAINS;
  const int status = ares_init_options(&impl->channel, &options, mask);
  if (status != ARES_SUCCESS) {
    // Resetting the handle keeps ~Impl from passing a failed channel to ares_destroy.
    impl->channel = nullptr;
    return std::unexpected(IoError::text(ares_strerror(status)));
  }
  // Installed before any query, so every socket the channel opens comes from cloexec_socket.
  ares_set_socket_functions(impl->channel, &kSocketFunctions, nullptr);
  // A non-empty server list replaces the servers taken from resolv.conf. On failure the Impl is
  // destroyed along with its channel.
  if (!files.name_servers.empty()) {
    if (const int set = ares_set_servers_ports_csv(impl->channel, files.name_servers.c_str());
        set != ARES_SUCCESS) {
      return std::unexpected(IoError::text(ares_strerror(set)));
    }
  }
  // The hosts file is read once, so later edits to it are not seen.
  impl->hosts = read_hosts(files.hosts);
  return std::unique_ptr<SystemResolver>(new SystemResolver(std::move(impl)));
}

// Must come before resolve for sockets to be watched: socket_state ignores reports while io is
// null, and schedule_timeout needs the timer.
void SystemResolver::attach(asio::io_context& io) {
  impl_->io = &io;
  impl_->timer = std::make_unique<asio::steady_timer>(io);
}

// Once io is cleared, later socket reports are ignored and no timer runs.
void SystemResolver::detach() {
  // Destroying the channel's queries calls each callback with ARES_EDESTRUCTION; the
  // lookups are freed there without calling their users.
  if (impl_->channel != nullptr) {
    ares_cancel(impl_->channel);
  }
  impl_->release_watches();
  impl_->timer.reset();
  impl_->io = nullptr;
}

// Looks in the hosts table first, then in the cache, where an expired entry is erased, and only
// then asks the network. A hit calls the callback synchronously and returns a null handle. The
// cache stores bare addresses, so lookups of the same name with different ports share one entry.
std::shared_ptr<void> SystemResolver::resolve(const std::string& host, std::uint16_t port,
                                              Callback callback) {
  const std::string key = lookup_key(host);
  if (auto found = impl_->hosts.find(key); found != impl_->hosts.end()) {
    callback(Impl::with_port(found->second, port));
    return nullptr;
  }
  if (auto found = impl_->cache.find(key); found != impl_->cache.end()) {
    if (found->second.expiry > Clock::now()) {
      callback(Impl::with_port(found->second.addresses, port));
      return nullptr;
    }
    impl_->cache.erase(found);
  }
  // Raw allocation, because ownership passes to the c-ares callbacks; on_answer deletes it when
  // pending reaches zero.
  auto* lookup = new Impl::Lookup;
  lookup->owner = impl_.get();
  lookup->key = key;
  lookup->port = port;
  lookup->callback = std::move(callback);
  // ares_query never applies the search list: the name is asked for exactly as given.
  ares_query(
      impl_->channel, host.c_str(), ns_c_in, ns_t_a,
      [](void* arg, int status, int timeouts, unsigned char* answer, int length) {
        // A captureless lambda converts to the plain function pointer c-ares expects; the bool
        // tells on_answer which reply parser to use.
        Impl::on_answer(arg, status, timeouts, answer, length, false);
      },
      lookup);
  ares_query(
      impl_->channel, host.c_str(), ns_c_in, ns_t_aaaa,
      [](void* arg, int status, int timeouts, unsigned char* answer, int length) {
        Impl::on_answer(arg, status, timeouts, answer, length, true);
      },
      lookup);
  // Rescheduling after both queries are queued lets the timer cover them.
  impl_->schedule_timeout();
  // The handle only marks the lookup abandoned; the stub resolver still owns it until
  // both answers (or the channel's destruction) arrive.
  return std::shared_ptr<void>(nullptr, [flag = lookup->abandoned](void*) { *flag = true; });
}

// Counts entries that have expired but have not been erased yet.
std::size_t SystemResolver::cache_size() const { return impl_->cache.size(); }

}  // namespace burrowkit::proxy
