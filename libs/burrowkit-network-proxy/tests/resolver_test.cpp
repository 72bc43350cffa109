// The resolver on its own: answers in order with the requested port, and a cache that
// stays bounded however many names are asked for.
#include "burrowkit/proxy/resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "gateway_harness.hpp"

namespace burrowkit::proxy::testing {
namespace {

struct Resolved {
  int answered = 0;
  std::vector<std::string> first;
};

TEST(SystemResolver, HostsTableThenNameServerWithABoundedCache) {
  DnsServer dns(std::map<std::string, std::string>{{"*", "127.0.0.2"}});
  TempDir dir;
  ResolverFiles files{dir.write("resolv.conf", "search corp.example\n"),
                      dir.write("hosts", "127.0.0.1 a.test\n::1 a.test\n"), dns.server()};
  auto resolver = SystemResolver::create(files);
  ASSERT_TRUE(resolver.has_value());
  boost::asio::io_context io;
  (*resolver)->attach(io);

  Resolved result;
  std::vector<std::shared_ptr<void>> lookups;
  auto ask = [&](const std::string& name) {
    lookups.push_back((*resolver)->resolve(name, 8080, [&, name](SystemResolver::Result r) {
      ++result.answered;
      ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
      if (result.first.empty()) {
        for (const auto& address : *r) result.first.push_back(address.to_string());
      }
    }));
  };
  ask("A.TEST.");  // hosts table, any case, trailing dot: answered at once, in file order
  EXPECT_EQ(result.first, (std::vector<std::string>{"127.0.0.1:8080", "[::1]:8080"}));
  // More names than the cache holds, asked in small waves (a burst of hundreds of
  // datagrams would overflow the test server's receive buffer).
  const int names = static_cast<int>(SystemResolver::kCacheEntries) + 100;
  for (int wave = 0; wave < names; wave += 32) {
    for (int i = wave; i < std::min(names, wave + 32); ++i) ask("n" + std::to_string(i) + ".test");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (result.answered < std::min(names, wave + 32) + 1 &&
           std::chrono::steady_clock::now() < deadline) {
      io.restart();  // a context that ran out of work stays stopped until restarted
      io.run_for(10ms);
    }
  }
  EXPECT_EQ(result.answered, names + 1);
  EXPECT_LE((*resolver)->cache_size(), SystemResolver::kCacheEntries);
  (*resolver)->detach();
}

TEST(SystemResolver, UnreadableConfigurationFailsAndMissingHostsFileDoesNot) {
  TempDir dir;
  ResolverFiles unreadable{dir.path(), "/nonexistent/hosts", ""};
  auto failed = SystemResolver::create(unreadable);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Is a directory (os error 21)");
  ResolverFiles no_hosts{dir.write("resolv.conf", "nameserver 127.0.0.1\n"), "/nonexistent", ""};
  EXPECT_TRUE(SystemResolver::create(no_hosts).has_value());
}

}  // namespace
}  // namespace burrowkit::proxy::testing
