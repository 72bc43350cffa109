// Lists, and records written positionally as arrays.
#include <gtest/gtest.h>

#include "document_cases.hpp"

namespace burrowkit::config {
namespace {

using testing::ErrorCase;
using testing::expect_error;
using testing::read_profile;

// A list keeps every element in written order, duplicates included, and an empty list stays
// distinct from an absent one.
TEST(ListReader, KeepsOrderAndPresence) {
  const RawProfile profile = read_profile(R"(
[profiles.a]
inherits = ["base", "base", "extra"]
[profiles.a.command]
args = []
[[profiles.a.network.domains]]
pattern = "b.example"
access = "deny"
[[profiles.a.network.domains]]
pattern = "a.example"
access = "allow"
)");
  // The repeated "base" is kept, so inherits is not deduplicated.
  EXPECT_EQ(profile.inherits, (std::vector<std::string>{"base", "base", "extra"}));
  ASSERT_TRUE(profile.command);
  // args = [] gives an empty vector, not nullopt.
  EXPECT_EQ(profile.command->args, std::vector<std::string>{});
  ASSERT_TRUE(profile.network);
  // Array-of-tables entries come out in document order, b.example before a.example, and are not
  // sorted.
  EXPECT_EQ(profile.network->domains,
            (std::vector<RawDomainRule>{{"b.example", policy::NetworkAccess::Deny},
                                        {"a.example", policy::NetworkAccess::Allow}}));

  // With args left out the optional stays empty, which is how "no list" is told apart from "an
  // empty list".
  const RawProfile no_args = read_profile("[profiles.a.command]\nprogram = \"x\"\n");
  EXPECT_EQ(no_args.command->args, std::nullopt);
}

TEST(ListReader, Errors) {
  // Key path shared by the rules cases; it stops at rules even when an element inside the list
  // fails.
  const std::vector<std::string> rules = {"profiles", "a", "filesystem", "rules"};
  // A list must be an array: a table, a string or a date-time (seen as a map) is refused with
  // "expected a sequence". A date-time given where a record is wanted shows up as a private key of
  // that map.
  const ErrorCase cases[] = {
      {"table for a list", "[profiles.a.filesystem]\nrules = «{}»\n",
       "invalid type: map, expected a sequence", rules},
      {"string for a list", "[profiles.a.filesystem]\nrules = «\"none\"»\n",
       "invalid type: string \"none\", expected a sequence", rules},
      {"date-time for a list",
       "[profiles.a]\ninherits = «1979-05-27»\n",
       "invalid type: map, expected a sequence",
       {"profiles", "a", "inherits"}},
      // The element's index is not part of the key path.
      {"bad text element",
       "[profiles.a]\ninherits = [\"base\", «1»]\n",
       "invalid type: integer `1`, expected a string",
       {"profiles", "a", "inherits"}},
      {"bad record element", "[profiles.a.filesystem]\nrules = [«true»]\n",
       "invalid type: boolean `true`, expected struct RawFilesystemRule", rules},
      {"date-time record element", "[profiles.a.filesystem]\nrules = [«1979-05-27»]\n",
       "unknown field `$__toml_private_datetime`, expected one of `target`, `path`, `pattern`, "
       "`access`, `missing_path`, `read_only_subpaths`",
       rules},
      {"second rule fails",
       R"([profiles.a.network]
domains = [{ pattern = "a", access = "allow" }, { pattern = "b", access = «"maybe"» }]
)",
       "unknown variant `maybe`, expected `allow` or `deny`",
       {"profiles", "a", "network", "domains", "access"}},
      {"innermost value of a nested record",
       R"([[profiles.a.filesystem.rules]]
target = "workspace"
access = "write"
read_only_subpaths = [{ target = "absolute", path = «7» }]
)",
       "invalid type: integer `7`, expected a string",
       {"profiles", "a", "filesystem", "rules", "read_only_subpaths", "path"}},
  };
  for (const auto& c : cases) expect_error(c);
}

// A record may be written as an array whose elements fill its fields in declared order. Trailing
// fields that have defaults may be left out, and elements past the last field are accepted.
TEST(PositionalRecord, Reads) {
  // For example timeout = ["limit", 5000, "ignored", { any = 1 }] fills kind and limit and leaves
  // the last two elements unread, while environment = ["core"] sets only the base and defaults the
  // other three fields.
  const RawProfile profile = read_profile(R"(
[profiles.a]
local_ipc = []
runtime = [["/usr/bin", "/opt/bin"]]
[profiles.a.command]
timeout = ["limit", 5000, "ignored", { any = 1 }]
environment = ["core"]
stdio = ["null", "pipe", { inherit = [] }]
[profiles.a.filesystem]
security = []
rules = [["workspace", "src", "*.c", "write", "skip", [["tmpdir", "x"]]],
         ["root", "/", "", "read", "error"]]
[profiles.a.network]
gateway = [1, 2, 3, 4, 5, 6, 7, 8, 9, "unlimited"]
)");
  // local_ipc = [] and security = [] give default records, so each field of those two records has
  // a default.
  EXPECT_EQ(profile.local_ipc, RawLocalIpc{});
  EXPECT_EQ(profile.runtime->executable_roots, (std::vector<std::string>{"/usr/bin", "/opt/bin"}));
  EXPECT_EQ(profile.command->timeout, (RawTimeout{command::TimeoutPolicy::Kind::Limit, 5000}));
  EXPECT_EQ(profile.command->environment,
            (RawEnvironment{command::EnvironmentBase::Core, {}, {}, {}}));
  EXPECT_EQ(profile.command->stdio, (RawStdio{command::StdioMode::Null, command::StdioMode::Pipe,
                                              command::StdioMode::Inherit}));
  EXPECT_EQ(profile.filesystem->security, RawFilesystemSecurity{});
  // ASSERT here keeps the two indexed reads that follow within the vector.
  ASSERT_EQ(profile.filesystem->rules.size(), 2u);
  EXPECT_EQ(profile.filesystem->rules[0],
            (RawFilesystemRule{RawFilesystemTarget::Workspace,
                               "src",
                               "*.c",
                               policy::AccessMode::Write,
                               policy::MissingPathBehavior::Skip,
                               {{RawFilesystemTarget::Tmpdir, "x"}}}));
  // The second rule has five elements, so read_only_subpaths takes its default empty list.
  EXPECT_TRUE(profile.filesystem->rules[1].read_only_subpaths.empty());
  const RawGatewayConfig& gateway = *profile.network->gateway;
  // Gateway positions count from 0: element 0 (value 1) is handshake_timeout_ms, element 8 (value
  // 9) is http_header_bytes, and element 9 is the relay limit, here "unlimited".
  EXPECT_EQ(gateway.handshake_timeout_ms, 1u);
  EXPECT_EQ(gateway.http_header_bytes, 9u);
  EXPECT_EQ(gateway.relay_byte_limit, RawRelayByteLimit(RawRelayByteLimitMode::Unlimited));
}

// A whole profile can be an array: nine elements leave the tenth position, platforms, at its
// default, and a tenth element fills it.
TEST(PositionalRecord, WholeProfilesAsArrays) {
  const RawConfig config = testing::read_ok(R"(
[profiles]
nine = ["d", ["base"], { "/w" = true }, {}, {}, {}, {}, {}, {}]
ten = ["", [], {}, {}, {}, {}, {}, {}, {}, { linux = {} }]
eleven = ["", [], {}, {}, {}, {}, {}, {}, {}, {}, "anything", 1e400]
)");
  // Positions 0 to 2 are description, inherits and workspace_roots; the six empty tables after
  // them make every section present.
  const RawProfile& nine = config.profiles.at("nine");
  EXPECT_EQ(nine.description, "d");
  EXPECT_EQ(nine.inherits, std::vector<std::string>{"base"});
  EXPECT_EQ(nine.workspace_roots, (std::map<std::string, bool>{{"/w", true}}));
  EXPECT_TRUE(nine.filesystem && nine.network && nine.local_ipc && nine.command && nine.approval &&
              nine.runtime);
  EXPECT_TRUE(nine.platforms.empty());
  // An empty description string is kept as written, not treated as absent.
  EXPECT_EQ(config.profiles.at("ten").description, "");
  EXPECT_EQ(config.profiles.at("ten").platforms.count(permissions::PlatformId::Linux), 1u);
  // Elements after the tenth are never read, whatever they hold.
  EXPECT_EQ(config.profiles.count("eleven"), 1u);
}

// A short array fails with "invalid length N, expected struct X with M elements", where M is the
// field count. N counts the positions taken, defaulted ones included, up to the first missing
// required field: for a profile, one element plus two defaults gives 3, and an empty override
// reports 2.
TEST(PositionalRecord, Errors) {
  // Key path of the timeout; an error inside one of its elements is reported at this same path,
  // with no index added.
  const std::vector<std::string> timeout = {"profiles", "a", "command", "timeout"};
  const ErrorCase cases[] = {
      {"timeout one short", "[profiles.a.command]\ntimeout = «[\"limit\"]»\n",
       "invalid length 1, expected struct RawTimeout with 2 elements", timeout},
      {"timeout empty", "[profiles.a.command]\ntimeout = «[]»\n",
       "invalid length 0, expected struct RawTimeout with 2 elements", timeout},
      {"element error keeps its own location",
       "[profiles.a.command]\ntimeout = [\"limit\", «-1»]\n",
       "invalid value: integer `-1`, expected u64", timeout},
      {"environment empty",
       "[profiles.a.command]\nenvironment = «[]»\n",
       "invalid length 0, expected struct RawEnvironment with 4 elements",
       {"profiles", "a", "command", "environment"}},
      {"command needs all six",
       "[profiles.a]\ncommand = «[\"prog\"]»\n",
       "invalid length 1, expected struct RawCommand with 6 elements",
       {"profiles", "a", "command"}},
      // Positions 1 and 2 take their defaults; position 3 (filesystem) has none.
      {"profile of one element",
       "[profiles]\na = «[\"description\"]»\n",
       "invalid length 3, expected struct RawProfile with 10 elements",
       {"profiles", "a"}},
      {"profile of five elements",
       "[profiles]\na = «[\"\", [], {}, {}, {}]»\n",
       "invalid length 5, expected struct RawProfile with 10 elements",
       {"profiles", "a"}},
      {"override empty",
       "[profiles.a.platforms]\nlinux = «[]»\n",
       "invalid length 2, expected struct RawPlatformProfile with 8 elements",
       {"profiles", "a", "platforms", "linux"}},
      // A position adds no key to the path; the map inside it adds its own.
      {"profile holding an empty override",
       "[profiles]\na = [\"\", [], {}, {}, {}, {}, {}, {}, {}, { linux = «[]» }]\n",
       "invalid length 2, expected struct RawPlatformProfile with 8 elements",
       {"profiles", "a", "linux"}},
      {"filesystem empty",
       "[profiles.a]\nfilesystem = «[]»\n",
       "invalid length 0, expected struct RawFilesystem with 5 elements",
       {"profiles", "a", "filesystem"}},
      {"filesystem skips the defaulted list",
       "[profiles.a]\nfilesystem = «[\"restricted\", 3]»\n",
       "invalid length 3, expected struct RawFilesystem with 5 elements",
       {"profiles", "a", "filesystem"}},
      {"selector of one element",
       R"([[profiles.a.filesystem.rules]]
target = "workspace"
access = "write"
read_only_subpaths = [«["workspace"]»]
)",
       "invalid length 1, expected struct RawSelector with 2 elements",
       {"profiles", "a", "filesystem", "rules", "read_only_subpaths"}},
      {"domain rule of one element",
       "[profiles.a.network]\ndomains = [«[\"x.org\"]»]\n",
       "invalid length 1, expected struct RawDomainRule with 2 elements",
       {"profiles", "a", "network", "domains"}},
      {"gateway needs all ten",
       "[profiles.a.network]\ngateway = «[1, 2, 3]»\n",
       "invalid length 3, expected struct RawGatewayConfig with 10 elements",
       {"profiles", "a", "network", "gateway"}},
      {"network needs its gateway",
       "[profiles.a]\nnetwork = «[\"enabled\", \"enabled\", \"enabled\", \"allow\"]»\n",
       "invalid length 4, expected struct RawNetwork with 7 elements",
       {"profiles", "a", "network"}},
      {"rule needs five",
       "[profiles.a.filesystem]\nrules = [«[\"root\", \"/\", \"\", \"read\"]»]\n",
       "invalid length 4, expected struct RawFilesystemRule with 6 elements",
       {"profiles", "a", "filesystem", "rules"}},
      // Element 0 of a runtime is the whole list of roots.
      {"runtime with a bare text",
       "[profiles.a]\nruntime = [«\"/usr/bin\"»]\n",
       "invalid type: string \"/usr/bin\", expected a sequence",
       {"profiles", "a", "runtime"}},
      {"approval needs four",
       "[profiles.a]\napproval = «[\"preflight\"]»\n",
       "invalid length 1, expected struct RawApproval with 4 elements",
       {"profiles", "a", "approval"}},
      {"stdio needs three",
       "[profiles.a.command]\nstdio = «[\"null\"]»\n",
       "invalid length 1, expected struct RawStdio with 3 elements",
       {"profiles", "a", "command", "stdio"}},
  };
  for (const auto& c : cases) expect_error(c);
}

}  // namespace
}  // namespace burrowkit::config
