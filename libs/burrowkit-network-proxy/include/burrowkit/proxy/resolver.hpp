// Host-side name resolution for one gateway: the hosts table and the name servers of
// the host's resolver configuration, both read once when the resolver is made, with a
// bounded answer cache. Every name is resolved as the absolute name the policy decided
// on: no search domain is ever appended.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "burrowkit/policy/address.hpp"
#include "burrowkit/proxy/gateway_error.hpp"

namespace boost::asio {
class io_context;
}

namespace burrowkit::proxy {

struct ResolverFiles {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string hosts = "/etc/hosts";
  // When set, "address:port,..." replaces the configuration's name servers (the
  // configuration file cannot name a port; tests run their own server on one).
  std::string name_servers;
};

class SystemResolver {
 public:
  using Result = std::expected<std::vector<policy::SocketAddress>, IoError>;
  using Callback = std::function<void(Result)>;

  static constexpr std::size_t kCacheEntries = 512;

  // Fails when the resolver configuration cannot be read or understood; an unreadable
  // hosts file only leaves the table empty.
  static std::expected<std::unique_ptr<SystemResolver>, IoError> create(
      const ResolverFiles& files = {});
  ~SystemResolver();
  SystemResolver(const SystemResolver&) = delete;
  SystemResolver& operator=(const SystemResolver&) = delete;

  // Binds the resolver to the gateway thread's I/O context; lookups run there only.
  void attach(boost::asio::io_context& io);
  // Abandons every lookup in progress (their callbacks are not called) and releases
  // the name-server sockets; called before the I/O context goes away.
  void detach();

  // Addresses in answer order (hosts table, else cache, else IPv4 then IPv6 answers),
  // each with `port`. The returned handle abandons the lookup when destroyed: its
  // callback is then never called.
  std::shared_ptr<void> resolve(const std::string& host, std::uint16_t port, Callback callback);

  std::size_t cache_size() const;

 private:
  struct Impl;
  explicit SystemResolver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace burrowkit::proxy
