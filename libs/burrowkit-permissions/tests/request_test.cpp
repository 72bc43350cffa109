/*
 * Tests PermissionRequest, GrantId and PermissionEscalationRequest. create checks tool id, tool
 * version, manifest digest, config digest and architecture in that order, reports only the first
 * bad field, and keeps accepted texts byte for byte. serialize writes canonical compact JSON with
 * fixed field order and the capability set embedded. digest is the lowercase hex SHA-256 of that
 * text, and grant_id holds the same value as bytes. An escalation pairs a base request with more
 * capabilities; it is refused when the reason is bad or nothing is new.
 */
#include "burrowkit/permissions/request.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "burrowkit/base/sha256.hpp"

namespace burrowkit::permissions {
namespace {

using namespace std::string_literals;
using Op = FilesystemOperation;

// 64 lowercase hex digits, a well-formed digest.
const std::string kManifest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kConfig(64, 'f');

// value() assumes the fields are valid. The defaults give tool "t" version "1" on Linux x86_64.
PermissionRequest make_request(PermissionSet capabilities, std::string tool_id = "t",
                               PlatformId platform = PlatformId::Linux,
                               std::string architecture = "x86_64") {
  return PermissionRequest::create(std::move(tool_id), "1", kManifest, kConfig, platform,
                                   std::move(architecture), std::move(capabilities))
      .value();
}

PermissionSet network_set(std::initializer_list<const char*> endpoints) {
  PermissionSet set;
  for (const char* e : endpoints) set = std::move(set).with_network({e});
  return set;
}

TEST(PermissionRequest, ReportsTheFirstInvalidFieldInOrder) {
  struct Case {
    std::string tool_id, tool_version, manifest, config, architecture;
    PermissionError::Kind kind;
    std::string message;
  };
  using K = PermissionError::Kind;
  // Uppercase hex digits make a manifest digest invalid, although GrantId::from_hex accepts them.
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  // The cases cover whitespace-only and invalid UTF-8 identity texts, a NUL in the version,
  // digests of 63 or 65 characters or with a non-hex or leading space byte, an empty architecture,
  // and a truncated UTF-8 sequence.
  const Case cases[] = {
      // Every field bad: only the tool id is reported.
      {" \t", "", "x", "y", "", K::IdentityField, "invalid tool id"},
      {"t\xff", "1", kManifest, kConfig, "a", K::IdentityField, "invalid tool id"},
      {"t", "\xe3\x80\x80", "x", kConfig, "a", K::IdentityField, "invalid tool version"},
      {"t", "1\0"s, kManifest, kConfig, "a", K::IdentityField, "invalid tool version"},
      {"t", "1", upper, "y", "", K::DigestField, "invalid manifest digest"},
      {"t", "1", kManifest.substr(1), kConfig, "a", K::DigestField, "invalid manifest digest"},
      {"t", "1", kManifest + "0", kConfig, "a", K::DigestField, "invalid manifest digest"},
      {"t", "1", " " + kManifest.substr(1), kConfig, "a", K::DigestField,
       "invalid manifest digest"},
      {"t", "1", kManifest, "", "", K::DigestField, "invalid config digest"},
      {"t", "1", kManifest, std::string(63, 'f') + "g", "a", K::DigestField,
       "invalid config digest"},
      {"t", "1", kManifest, kConfig, "", K::IdentityField, "invalid architecture"},
      {"t", "1", kManifest, kConfig, "\xc3", K::IdentityField, "invalid architecture"},
  };
  for (const auto& c : cases) {
    // An empty capability set, so only the identity fields can fail.
    auto request = PermissionRequest::create(c.tool_id, c.tool_version, c.manifest, c.config,
                                             PlatformId::Linux, c.architecture, {});
    ASSERT_FALSE(request.has_value()) << c.message;
    EXPECT_EQ(request.error().kind(), c.kind) << c.message;
    EXPECT_EQ(request.error().message(), c.message);
  }
}

TEST(PermissionRequest, KeepsTextsAsGiven) {
  // No trimming: leading and trailing spaces and the tab are kept in every field.
  auto request = PermissionRequest::create(" tool ", "1.0\t", kManifest, kConfig, PlatformId::Macos,
                                           " arm64 ", {});
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->tool_id(), " tool ");
  EXPECT_EQ(request->tool_version(), "1.0\t");
  EXPECT_EQ(request->architecture(), " arm64 ");
  EXPECT_EQ(request->platform(), PlatformId::Macos);
  // Surrounding spaces are part of the identity.
  EXPECT_NE(make_request({}, "t", PlatformId::Linux, " arm64 ").digest(),
            make_request({}, "t", PlatformId::Linux, "arm64").digest());
}

// Fixtures written by hand from the canonical rules; the digests pin the bytes that
// name stored grants, so a change here orphans every grant already stored.
TEST(PermissionRequest, CanonicalJsonAndDigestFixtures) {
  // Builders run in mixed order, but the expected JSON lists entries sorted, read "/a/b" before
  // write.
  auto capabilities = PermissionSet{}
                          .with_child_process({"/usr/bin/git"})
                          .with_filesystem({Op::Write, "/tmp/\xc3\xa9"})
                          .with_network({"*.example.com"})
                          .with_filesystem({Op::Read, "/a/b"});
  auto request = PermissionRequest::create("tool \"x\"\\\t\x01", "1.0", kManifest, kConfig,
                                           PlatformId::Linux, "x86_64", capabilities)
                     .value();
  // Field order is tool_id, tool_version, manifest_digest, config_digest, platform, architecture,
  // capabilities. The platform is written as a lowercase name, and the é in the path stays as raw
  // UTF-8.
  const std::string expected =
      R"({"tool_id":"tool \"x\"\\\t\u0001","tool_version":"1.0",)"
      R"("manifest_digest":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("config_digest":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
      R"("platform":"linux","architecture":"x86_64","capabilities":{"filesystem":[)"
      R"({"operation":"read","path":"/a/b"},{"operation":"write","path":"/tmp/)"
      "\xc3\xa9"
      R"("}],"network":[{"endpoint":"*.example.com"}],)"
      R"("child_processes":[{"program":"/usr/bin/git"}]}})";
  EXPECT_EQ(request.serialize().value(), expected);
  // This digest pins the exact bytes of expected.
  EXPECT_EQ(request.digest(), "e62e33f40f8ad2e57af98736020c050ce9f5ec36b60bbe549bc24560ec2720ab");

  auto empty =
      PermissionRequest::create("t", "1", kManifest, kConfig, PlatformId::Windows, " arm64 ", {})
          .value();
  // The Windows platform appears as "windows", and the architecture keeps its spaces.
  EXPECT_EQ(empty.serialize().value(),
            R"({"tool_id":"t","tool_version":"1","manifest_digest":")" + kManifest +
                R"(","config_digest":")" + kConfig +
                R"(","platform":"windows","architecture":" arm64 ",)"
                R"("capabilities":{"filesystem":[],"network":[],"child_processes":[]}})");
  EXPECT_EQ(empty.digest(), "684a7e496fe04fdffb360686814ac2bb86d598ea2bc6e255dee6669885557ce4");
}

TEST(PermissionRequest, DigestIsTheHashOfItsJsonAndTheGrantId) {
  // Endpoints include a DEL byte and a quote, to show the digest covers the escaped JSON text.
  auto request = make_request(network_set({"b", "a/\x7f", "c\"d"}));
  auto json = request.serialize().value();
  EXPECT_EQ(request.digest(), base::to_hex(base::sha256(json)));
  EXPECT_EQ(request.grant_id().to_hex(), request.digest());
  // Parsing the digest back gives the same grant id, so the hex form round-trips.
  EXPECT_EQ(GrantId::from_hex(request.digest()).value(), request.grant_id());
}

TEST(PermissionRequest, InsertionOrderDoesNotChangeTheDigest) {
  auto a = PermissionSet{}
               .with_filesystem({Op::Deny, "/secret"})
               .with_network({"b.example"})
               .with_filesystem({Op::Read, "/src"})
               .with_child_process({"/bin/sh"})
               .with_network({"a.example"});
  // Here "a.example" is added twice; the repeat is dropped, so both sets and everything derived
  // from them match.
  auto b = PermissionSet{}
               .with_network({"a.example"})
               .with_child_process({"/bin/sh"})
               .with_filesystem({Op::Read, "/src"})
               .with_network({"b.example"})
               .with_filesystem({Op::Deny, "/secret"})
               .with_network({"a.example"});
  auto first = make_request(a);
  auto second = make_request(b);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.serialize().value(), second.serialize().value());
  EXPECT_EQ(first.digest(), second.digest());
}

TEST(PermissionRequest, EveryFieldChangesTheDigest) {
  const auto reference = make_request(network_set({"a"})).digest();
  // Each entry changes one input: tool id, platform, architecture, an extra endpoint, a different
  // capability kind, version, manifest digest and config digest. The last two pass the two digests
  // in swapped roles, which shows the fields are not interchangeable. -> assumes create succeeds.
  const std::string others[] = {
      make_request(network_set({"a"}), "u").digest(),
      make_request(network_set({"a"}), "t", PlatformId::Macos).digest(),
      make_request(network_set({"a"}), "t", PlatformId::Linux, "aarch64").digest(),
      make_request(network_set({"a", "b"})).digest(),
      make_request(PermissionSet{}.with_child_process({"a"})).digest(),
      PermissionRequest::create("t", "2", kManifest, kConfig, PlatformId::Linux, "x86_64",
                                network_set({"a"}))
          ->digest(),
      PermissionRequest::create("t", "1", kConfig, kConfig, PlatformId::Linux, "x86_64",
                                network_set({"a"}))
          ->digest(),
      PermissionRequest::create("t", "1", kManifest, kManifest, PlatformId::Linux, "x86_64",
                                network_set({"a"}))
          ->digest(),
  };
  for (const auto& other : others) EXPECT_NE(other, reference);
}

// A capability that bypassed its constructor cannot slip invalid UTF-8 into request JSON:
// serializing fails and the digest falls back to the marker rather than hashing bytes no
// JSON text can carry.
TEST(PermissionRequest, InvalidUtf8CapabilityFailsToSerialize) {
  // The builder accepts the path with a 0xFF byte, so the invalid text only surfaces at
  // serialization.
  auto request = make_request(PermissionSet{}.with_filesystem({Op::Read, "/bad\xff"}));
  auto json = request.serialize();
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().message(),
            R"(cannot write a JSON string that is not valid UTF-8: "/bad\xFF")");
  // These are the bytes written before the refused path string, ending at "path":.
  const std::string prefix =
      R"({"tool_id":"t","tool_version":"1","manifest_digest":")" + kManifest +
      R"(","config_digest":")" + kConfig +
      R"(","platform":"linux","architecture":"x86_64","capabilities":{"filesystem":[)"
      R"({"operation":"read","path":)";
  // The digest hashes that prefix, then a NUL byte and the marker text.
  EXPECT_EQ(request.digest(),
            base::to_hex(base::sha256(prefix + "\0burrowkit-serialization-error"s)));
}

TEST(GrantId, HexForms) {
  const std::string lower = "00ff10a0" + std::string(56, 'e');
  // Two hex digits make one byte, the first digit being the high nibble: "00ff10a0" gives bytes
  // 0x00, 0xff, 0x10, 0xa0.
  auto id = GrantId::from_hex(lower).value();
  EXPECT_EQ(id.bytes()[0], 0x00);
  EXPECT_EQ(id.bytes()[1], 0xff);
  EXPECT_EQ(id.bytes()[2], 0x10);
  EXPECT_EQ(id.bytes()[3], 0xa0);
  EXPECT_EQ(id.to_hex(), lower);
  // Streaming an id prints the same lowercase hex as to_hex.
  std::ostringstream shown;
  shown << id;
  EXPECT_EQ(shown.str(), lower);
  // Uppercase and mixed-case digits parse to the same id and print back in lowercase.
  for (std::string other : {"00FF10A0" + std::string(56, 'E'), "00Ff10a0" + std::string(56, 'E')}) {
    auto parsed = GrantId::from_hex(other);
    ASSERT_TRUE(parsed.has_value()) << other;
    EXPECT_EQ(*parsed, id);
    EXPECT_EQ(parsed->to_hex(), lower);
  }
}

TEST(GrantId, RefusesAnythingButSixtyFourHexDigits) {
  // Besides wrong lengths, the cases with a NUL (62 + 2 bytes) or é (31 + 2 + 31 bytes) are
  // exactly 64 bytes long but contain bytes that are not hex digits.
  const std::string bad[] = {"",
                             std::string(63, 'a'),
                             std::string(65, 'a'),
                             std::string(63, 'a') + "g",
                             " " + std::string(63, 'a'),
                             std::string(62, 'a') + "\0a"s,
                             std::string(31, 'a') + "\xc3\xa9" + std::string(31, 'a')};
  for (const auto& text : bad) {
    auto parsed = GrantId::from_hex(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind(), PermissionError::Kind::GrantId);
    EXPECT_EQ(parsed.error().message(), "invalid grant id");
  }
}

TEST(GrantId, OrdersByBytes) {
  // The first byte decides the order: 0x0f is less than 0xf0.
  auto low = GrantId::from_hex("0f" + std::string(62, 'f')).value();
  auto high = GrantId::from_hex("f0" + std::string(62, '0')).value();
  EXPECT_LT(low, high);
}

TEST(EscalationRequest, CombinesTheBaseWithTheNewCapabilities) {
  // The base grants endpoint "a" and program /bin/sh.
  auto base = make_request(PermissionSet{}.with_network({"a"}).with_child_process({"/bin/sh"}));
  // Two base capabilities and one new endpoint.
  auto requested =
      PermissionSet{}.with_child_process({"/bin/sh"}).with_network({"a"}).with_network({"0-new"});
  // "0-new" is the only requested capability not already in the base.
  auto escalation = PermissionEscalationRequest::create(base, requested, "needs \"0-new\"").value();
  EXPECT_EQ(escalation.base(), base);
  EXPECT_EQ(escalation.additional(), PermissionSet{}.with_network({"0-new"}));
  EXPECT_EQ(escalation.reason(), "needs \"0-new\"");
  // The combined request keeps the base identity and carries every requested capability. "0-new"
  // sorts before "a" because '0' (0x30) is below 'a' (0x61).
  EXPECT_EQ(
      escalation.request(),
      make_request(PermissionSet{}.with_network({"0-new"}).with_network({"a"}).with_child_process(
          {"/bin/sh"})));

  const std::string identity = R"({"tool_id":"t","tool_version":"1","manifest_digest":")" +
                               kManifest + R"(","config_digest":")" + kConfig +
                               R"(","platform":"linux","architecture":"x86_64",)";
  // Top-level order is base, request, additional, reason, and each request embeds its own
  // capabilities.
  EXPECT_EQ(escalation.serialize().value(),
            R"({"base":)" + identity +
                R"("capabilities":{"filesystem":[],"network":[{"endpoint":"a"}],)"
                R"("child_processes":[{"program":"/bin/sh"}]}},"request":)" +
                identity +
                R"("capabilities":{"filesystem":[],"network":[{"endpoint":"0-new"},)"
                R"({"endpoint":"a"}],"child_processes":[{"program":"/bin/sh"}]}},)"
                R"("additional":{"filesystem":[],"network":[{"endpoint":"0-new"}],)"
                R"("child_processes":[]},"reason":"needs \"0-new\""})");
}

TEST(EscalationRequest, Refusals) {
  auto base = make_request(network_set({"a", "b"}));
  struct Case {
    PermissionSet requested;
    std::string reason;
    std::string message;
  };
  // A request that adds nothing is refused, whether it matches the base, is a subset of it, or is
  // empty. An empty, whitespace-only, NUL-containing or invalid UTF-8 reason all give the same
  // reason message.
  const Case cases[] = {
      {network_set({"a", "b"}), "why", "permission escalation does not add a new capability"},
      {network_set({"b"}), "why", "permission escalation does not add a new capability"},
      {PermissionSet{}, "why", "permission escalation does not add a new capability"},
      // The reason is checked first, even when nothing would be added.
      {network_set({"a"}), "", "permission escalation reason must be non-empty and NUL-free"},
      {network_set({"c"}), " \n", "permission escalation reason must be non-empty and NUL-free"},
      {network_set({"c"}), "why\0"s, "permission escalation reason must be non-empty and NUL-free"},
      {network_set({"c"}), "why\xff",
       "permission escalation reason must be non-empty and NUL-free"},
  };
  for (const auto& c : cases) {
    auto escalation = PermissionEscalationRequest::create(base, c.requested, c.reason);
    ASSERT_FALSE(escalation.has_value()) << c.message;
    EXPECT_EQ(escalation.error().message(), c.message);
  }
}

}  // namespace
}  // namespace burrowkit::permissions
