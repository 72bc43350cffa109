/*
 * Tests IpAddress parsing, equality, canonical form and text, SocketAddress text, equality and
 * round trips through platform sockaddr structures, and the non-public address classification.
 * Parsing must accept only bare address text; brackets, zone suffixes, ports, an embedded NUL and
 * overlong input all fail. The classification table places public addresses just beside the edges
 * of non-public ranges, so an off-by-one boundary shows up as a failing row. The ip helper records
 * a failure for text that does not parse and returns a default IpAddress so the test can go on.
 */
#include "burrowkit/policy/address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace burrowkit::policy {
namespace {

IpAddress ip(const std::string& text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress());
}

TEST(IpAddressParse, FollowsThePlatformParser) {
  EXPECT_TRUE(IpAddress::parse("1.2.3.4"));
  EXPECT_TRUE(IpAddress::parse("::"));
  EXPECT_TRUE(IpAddress::parse("0:0:0:0:0:0:0:1"));
  EXPECT_TRUE(IpAddress::parse("::FFFF:1.2.3.4"));
  EXPECT_FALSE(IpAddress::parse(""));
  EXPECT_FALSE(IpAddress::parse("1.2.3"));
  EXPECT_FALSE(IpAddress::parse("1.2.3.256"));
  EXPECT_FALSE(IpAddress::parse("[::1]"));
  EXPECT_FALSE(IpAddress::parse("::1%lo"));
  EXPECT_FALSE(IpAddress::parse("1.2.3.4:80"));
  // Valid text followed by a NUL must fail rather than be cut short at the NUL.
  EXPECT_FALSE(IpAddress::parse(std::string("::1\0", 4)));
  EXPECT_FALSE(IpAddress::parse(std::string(4096, '1')));
}

TEST(IpAddress, SpellingsOfOneAddressCompareEqual) {
  EXPECT_EQ(ip("::1"), ip("0:0:0:0:0:0:0:1"));
  EXPECT_EQ(ip("FE80::A"), ip("fe80::a"));
  // The mapped spelling stays IPv6 until canonical() turns it into IPv4; "::FFFF:102:304" is the
  // same mapped address written in hex groups.
  EXPECT_NE(ip("::ffff:1.2.3.4"), ip("1.2.3.4"));  // different families as written
  EXPECT_EQ(ip("::ffff:1.2.3.4").canonical(), ip("1.2.3.4"));
  EXPECT_EQ(ip("::FFFF:102:304").canonical(), ip("1.2.3.4"));
  // Only the mapped form reaches IPv4; compatible and NAT64 forms stay IPv6.
  EXPECT_FALSE(ip("::1.2.3.4").canonical().is_v4());
  EXPECT_FALSE(ip("64:ff9b::102:304").canonical().is_v4());
}

TEST(IpAddress, StandardText) {
  // Text output is the compressed, lowercase IPv6 form, and a mapped address keeps its dotted
  // tail.
  EXPECT_EQ(ip("0:0:0:0:0:0:0:1").to_string(), "::1");
  EXPECT_EQ(ip("FE80:0::A").to_string(), "fe80::a");
  EXPECT_EQ(ip("10.0.0.1").to_string(), "10.0.0.1");
  EXPECT_EQ(ip("::ffff:1.2.3.4").to_string(), "::ffff:1.2.3.4");
}

TEST(SocketAddress, TextAndEquality) {
  EXPECT_EQ(SocketAddress::v4(ip("1.2.3.4"), 80).to_string(), "1.2.3.4:80");
  EXPECT_EQ(SocketAddress::v6(ip("::1"), 443).to_string(), "[::1]:443");
  // of() on an IPv6 address gives zero flow information and zero scope id.
  EXPECT_EQ(SocketAddress::of(ip("::1"), 443), SocketAddress::v6(ip("::1"), 443, 0, 0));
  // IPv6 equality covers flow information and scope id.
  EXPECT_NE(SocketAddress::v6(ip("fe80::1"), 1, 0, 0), SocketAddress::v6(ip("fe80::1"), 1, 0, 2));
  EXPECT_NE(SocketAddress::v6(ip("fe80::1"), 1, 5, 0), SocketAddress::v6(ip("fe80::1"), 1, 0, 0));
  EXPECT_NE(SocketAddress::v4(ip("1.2.3.4"), 1), SocketAddress::v4(ip("1.2.3.4"), 2));
}

TEST(SocketAddress, RoundTripsThroughPlatformStructures) {
  for (const SocketAddress& original : {SocketAddress::v4(ip("192.0.2.7"), 8080),
                                        SocketAddress::v6(ip("2001:db8::5"), 443, 0x12345, 3)}) {
    sockaddr_storage storage;
    const socklen_t length = original.to_sockaddr(storage);
    const auto back = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, original);
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // A length shorter than sockaddr_in is rejected even though the family is AF_INET.
  EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&in), 4));
  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  // Families other than IPv4 and IPv6 are rejected.
  EXPECT_FALSE(SocketAddress::from_sockaddr(&unix_address, sizeof unix_address));
}

TEST(NonPublicIp, Table) {
  struct Case {
    const char* address;
    bool non_public;
  };
  const Case cases[] = {
      // IPv4 ranges and their edges.
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"8.8.8.8", false},
      {"10.0.0.1", true},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"169.254.1.1", true},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.0.0.8", true},
      {"192.0.0.9", false},
      {"192.0.0.10", false},
      {"192.0.0.11", true},
      {"192.0.1.1", false},
      {"192.0.2.1", true},
      {"192.88.99.1", true},
      {"192.168.1.1", true},
      {"198.17.255.255", false},
      {"198.18.0.0", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.100.1", true},
      {"203.0.113.1", true},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      // IPv6.
      {"::", true},
      {"::1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:1.2.3.4", false},
      {"::1.2.3.4", false},
      {"::10.0.0.1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::1:0:0:1", false},  // outside the /96: not decided by its tail
      {"64:ff9b:1::1", true},
      {"100::1", true},
      {"100:0:0:1::1", true},
      {"100:0:0:2::1", false},
      {"2001::1", true},
      {"2001:1::1", false},
      {"2001:1::3", false},
      {"2001:1::4", true},
      {"2001:2::1", true},
      {"2001:3::1", false},
      {"2001:4:112::1", false},
      {"2001:4:113::1", true},
      {"2001:20::1", false},
      {"2001:3f::1", false},
      {"2001:40::1", true},
      {"2001:200::1", false},
      {"2001:db8::1", true},
      {"2002::1", true},
      {"3fff::1", true},
      {"3fff:fff::1", true},
      {"3fff:1000::1", false},
      {"5f00::1", true},
      {"fbff::1", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fe00::1", false},
      {"fec0::1", true},
      {"ff02::1", true},
      {"2606:4700::1111", false},
  };
  // Each failing row is reported with its address.
  for (const auto& c : cases) {
    EXPECT_EQ(network::is_non_public_ip(ip(c.address)), c.non_public) << c.address;
  }
}

// The helper takes eight 16-bit groups directly: 2001:1ff:: lies inside the checked block, while
// 2001:200:: and 2002:: lie outside it and give false.
TEST(NonPublicIp, IetfAssignmentsOutsideTheBlockAreNotConsidered) {
  EXPECT_FALSE(network::is_non_public_ietf_protocol_assignment({0x2001, 0x200, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(network::is_non_public_ietf_protocol_assignment({0x2002, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(network::is_non_public_ietf_protocol_assignment({0x2001, 0x1ff, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace burrowkit::policy
