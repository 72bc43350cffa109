// Records read from tables: accepted keys, absence, which error is reported first, and
// the maps of profiles, platforms, workspace roots and environment entries.
#include <gtest/gtest.h>

#include "document_cases.hpp"

namespace burrowkit::config {
namespace {

using testing::ErrorCase;
using testing::expect_error;
using testing::read_profile;

// These lists follow the declared order of each record's fields, not sorted order, and they are
// spliced into the expected messages.
const std::string kRuleKeys =
    "one of `target`, `path`, `pattern`, `access`, `missing_path`, `read_only_subpaths`";
const std::string kProfileKeys =
    "one of `description`, `inherits`, `workspace_roots`, `filesystem`, `network`, "
    "`local_ipc`, `command`, `approval`, `runtime`, `platforms`";
const std::string kOverrideKeys =
    "one of `description`, `workspace_roots`, `filesystem`, `network`, `local_ipc`, "
    "`command`, `approval`, `runtime`";
const std::string kPlatforms = "one of `linux`, `macos`, `windows`";

// An empty inline table makes a section present with default values, and nested empty tables do
// the same for nested parts.
TEST(RecordTableReader, EmptySectionsArePresentAndEmpty) {
  const RawProfile profile = read_profile(R"(
[profiles.a]
filesystem = {}
network = { gateway = {} }
local_ipc = {}
approval = {}
runtime = {}
command = { environment = {}, stdio = {}, timeout = {} }
)");
  // The expected network has only the gateway set, which matches "network = { gateway = {} }".
  RawNetwork network;
  network.gateway = RawGatewayConfig{};
  RawCommand command;
  command.environment = RawEnvironment{};
  command.stdio = RawStdio{};
  command.timeout = RawTimeout{};
  EXPECT_EQ(profile.filesystem, RawFilesystem{});
  EXPECT_EQ(profile.network, network);
  EXPECT_EQ(profile.local_ipc, RawLocalIpc{});
  EXPECT_EQ(profile.approval, RawApproval{});
  EXPECT_EQ(profile.runtime, RawRuntime{});
  EXPECT_EQ(profile.command, command);
  // A profile that names no filesystem leaves it absent, which differs from the empty but present
  // value above.
  EXPECT_FALSE(read_profile("[profiles.a]\n").filesystem);
}

// Map entries come back sorted by key, including the empty key, while the remove list keeps its
// written order.
TEST(RecordTableReader, MapsKeepEveryEntryInKeyOrder) {
  const RawProfile profile = read_profile(R"(
[profiles.a.workspace_roots]
"/b" = true
"/a" = false
"" = true
[profiles.a.command.environment]
inherit = "none"
remove = ["Z", "A"]
[profiles.a.command.environment.filters]
"LC_*" = "include"
"AWS_*" = { exclude = {} }
[profiles.a.command.environment.set]
PATH = "/bin"
HOME = ""
[profiles.a.platforms.windows]
description = "w"
[profiles.a.platforms.linux]
description = "l"
)");
  EXPECT_EQ(profile.workspace_roots,
            (std::map<std::string, bool>{{"", true}, {"/a", false}, {"/b", true}}));
  const RawEnvironment& env = *profile.command->environment;
  EXPECT_EQ(env.inherit, command::EnvironmentBase::None);
  EXPECT_EQ(env.remove, (std::vector<std::string>{"Z", "A"}));
  // A filter accepts either the word or a one-key table such as "{ exclude = {} }", and both read
  // as the same action.
  EXPECT_EQ(env.filters, (std::map<std::string, command::EnvironmentFilterAction>{
                             {"AWS_*", command::EnvironmentFilterAction::Exclude},
                             {"LC_*", command::EnvironmentFilterAction::Include}}));
  EXPECT_EQ(env.set, (std::map<std::string, std::string>{{"HOME", ""}, {"PATH", "/bin"}}));
  ASSERT_EQ(profile.platforms.size(), 2u);
  // Platforms are keyed by PlatformId, so Linux is the first entry although windows was written
  // first.
  EXPECT_EQ(profile.platforms.begin()->first, permissions::PlatformId::Linux);
  EXPECT_EQ(profile.platforms.at(permissions::PlatformId::Windows).description, "w");
}

TEST(RecordTableReader, UnknownAndMissingKeys) {
  // Each case gives a name, a document, the expected message, and the key path of the error.
  const ErrorCase cases[] = {
      {"root key with a capital",
       "«Profiles» = {}\n",
       "unknown field `Profiles`, expected `default_profile` or `profiles`",
       {}},
      {"profile key with a capital",
       "[profiles.a]\n«Description» = \"x\"\n",
       "unknown field `Description`, expected " + kProfileKeys,
       {"profiles", "a"}},
      {"inherits in an override",
       "[profiles.a.platforms.linux]\n«inherits» = []\n",
       "unknown field `inherits`, expected " + kOverrideKeys,
       {"profiles", "a", "platforms", "linux"}},
      {"single-name list",
       "[profiles.a.runtime]\n«roots» = []\n",
       "unknown field `roots`, expected `executable_roots`",
       {"profiles", "a", "runtime"}},
      {"two-name list",
       "[profiles.a.command.timeout]\n«Mode» = \"limit\"\n",
       "unknown field `Mode`, expected `mode` or `milliseconds`",
       {"profiles", "a", "command", "timeout"}},
      {"security",
       "[profiles.a.filesystem.security]\n«allow_git_write» = true\n",
       "unknown field `allow_git_write`, expected `dangerously_allow_git_write`",
       {"profiles", "a", "filesystem", "security"}},
      {"gateway",
       "[profiles.a.network.gateway]\n«timeout_ms» = 1\n",
       "unknown field `timeout_ms`, expected one of `handshake_timeout_ms`, `dns_timeout_ms`, "
       "`connect_timeout_ms`, `response_header_timeout_ms`, `relay_idle_timeout_ms`, "
       "`max_concurrent_connections`, `max_requests_per_connection`, "
       "`max_resolved_addresses`, `http_header_bytes`, `relay_byte_limit`",
       {"profiles", "a", "network", "gateway"}},
      {"command",
       "[profiles.a.command]\n«Program» = \"x\"\n",
       "unknown field `Program`, expected one of `program`, `args`, `working_directory`, "
       "`environment`, `stdio`, `timeout`",
       {"profiles", "a", "command"}},
      // Upper-case letters sort before lower-case ones.
      {"first key in byte order",
       "[profiles.a.network]\ndomains = [{ zeta = 1, «Path» = 2 }]\n",
       "unknown field `Path`, expected `pattern` or `access`",
       {"profiles", "a", "network", "domains"}},
      {"bad value before a later unknown key",
       "[[profiles.a.filesystem.rules]]\ntarget = \"root\"\naccess = «\"all\"»\nzone = 1\n",
       "unknown variant `all`, expected one of `read`, `write`, `deny`",
       {"profiles", "a", "filesystem", "rules", "access"}},
      {"earlier unknown key before a missing field",
       "[profiles.a.filesystem]\nrules = [{ «abc» = 1, access = \"read\" }]\n",
       "unknown field `abc`, expected " + kRuleKeys,
       {"profiles", "a", "filesystem", "rules"}},
      {"first missing field in declaration order",
       "[profiles.a.filesystem]\nrules = [«{ path = \"/x\" }»]\n",
       "missing field `target`",
       {"profiles", "a", "filesystem", "rules"}},
      {"missing access",
       "[profiles.a.filesystem]\nrules = [«{ target = \"root\" }»]\n",
       "missing field `access`",
       {"profiles", "a", "filesystem", "rules"}},
      {"domain rule reports pattern first",
       "[profiles.a.network]\ndomains = [«{}»]\n",
       "missing field `pattern`",
       {"profiles", "a", "network", "domains"}},
      {"socket rule reports path first",
       "[profiles.a.network]\nunix_sockets = [«{ access = \"deny\" }»]\n",
       "missing field `path`",
       {"profiles", "a", "network", "unix_sockets"}},
      {"selector",
       R"([profiles.a.filesystem]
rules = [{ target = "root", access = "write", read_only_subpaths = [«{ path = "/x" }»] }]
)",
       "missing field `target`",
       {"profiles", "a", "filesystem", "rules", "read_only_subpaths"}},
  };
  // expect_error checks each case in turn.
  for (const auto& c : cases) expect_error(c);
}

// Every table is read in byte order of its keys, at every level, so the first error reported
// belongs to the key that sorts first, not to the one written first.
TEST(RecordTableReader, ReadingOrderAcrossSections) {
  // "approval" sorts before "network", and "B" sorts before "a", so the later-written error wins
  // in both of these cases.
  const ErrorCase cases[] = {
      {"approval before network",
       R"([profiles.a.network]
bogus = 1
[profiles.a.approval]
mode = «"sometimes"»
)",
       "unknown variant `sometimes`, expected one of `disabled`, `preflight`, `on-demand`, "
       "`preflight-and-on-demand`",
       {"profiles", "a", "approval", "mode"}},
      {"profile B before profile a",
       R"([profiles.a]
description = 1
[profiles.B]
description = «2»
)",
       "invalid type: integer `2`, expected a string",
       {"profiles", "B", "description"}},
      // Bytes compare unsigned: a name starting with a byte above 0x7F sorts last.
      {"profile z before profile é",
       "[profiles.\"é\"]\ndescription = 1\n[profiles.z]\ndescription = «2»\n",
       "invalid type: integer `2`, expected a string",
       {"profiles", "z", "description"}},
      {"args before a later unknown key",
       "[profiles.a.command]\nargs = «\"-v\"»\nzzz = 1\n",
       "invalid type: string \"-v\", expected a sequence",
       {"profiles", "a", "command", "args"}},
      {"default_profile before profiles",
       "default_profile = «1»\n[profiles.a]\nbad = 1\n",
       "invalid type: integer `1`, expected a string",
       {"default_profile"}},
  };
  // Each case is passed to expect_error.
  for (const auto& c : cases) expect_error(c);
}

// A scalar where a record is expected is reported as a type error naming the record.
TEST(RecordTableReader, RecordValueOfTheWrongKind) {
  // A date-time reads as a table with a marker key, so it is reported as an unknown field.
  const ErrorCase cases[] = {
      {"boolean for a section",
       "[profiles.a.filesystem]\nsecurity = «true»\n",
       "invalid type: boolean `true`, expected struct RawFilesystemSecurity",
       {"profiles", "a", "filesystem", "security"}},
      {"text for stdio",
       "[profiles.a.command]\nstdio = «\"pipe\"»\n",
       "invalid type: string \"pipe\", expected struct RawStdio",
       {"profiles", "a", "command", "stdio"}},
      {"integer for a timeout",
       "[profiles.a.command]\ntimeout = «5»\n",
       "invalid type: integer `5`, expected struct RawTimeout",
       {"profiles", "a", "command", "timeout"}},
      {"date-time for a section",
       "[profiles.a]\napproval = «1979-05-27T07:32:00Z»\n",
       "unknown field `$__toml_private_datetime`, expected one of `mode`, `timeout_ms`, "
       "`on_timeout`, `persistence`",
       {"profiles", "a", "approval"}},
      {"text for a profile",
       "[profiles]\na = «\"x\"»\n",
       "invalid type: string \"x\", expected struct RawProfile",
       {"profiles", "a"}},
      {"wide integer for a profile",
       "[profiles]\na = «18446744073709551616»\n",
       "invalid type: integer `18446744073709551616` as i128, expected struct RawProfile",
       {"profiles", "a"}},
      {"overflowing float for an override",
       "[profiles.a.platforms]\nlinux = «1e400»\n",
       "floating-point number overflowed",
       {"profiles", "a", "platforms", "linux"}},
      {"date-time for a profile",
       "[profiles]\na = «1979-05-27»\n",
       "unknown field `$__toml_private_datetime`, expected " + kProfileKeys,
       {"profiles", "a"}},
  };
  // An integer too wide for 64 bits is reported as i128, and a float overflow is reported before
  // the value's kind is checked.
  for (const auto& c : cases) expect_error(c);
}

// Map errors report the value's kind or an unknown key, and the path ends at the entry's key
// whenever an entry's value is at fault.
TEST(MapReader, Errors) {
  // The date-time cases show the marker reaching each kind of map: as a value for the maps of
  // records and of booleans, and as a key for platforms.
  const ErrorCase cases[] = {
      {"profiles as an array",
       "profiles = «[]»\n",
       "invalid type: sequence, expected a map",
       {"profiles"}},
      {"workspace root given a text",
       "[profiles.a.workspace_roots]\n\"/w\" = «\"yes\"»\n",
       "invalid type: string \"yes\", expected a boolean",
       {"profiles", "a", "workspace_roots", "/w"}},
      {"platforms as a number",
       "[profiles.a]\nplatforms = «5»\n",
       "invalid type: integer `5`, expected a map",
       {"profiles", "a", "platforms"}},
      {"unknown platform",
       "[profiles.a.platforms.«freebsd»]\n",
       "unknown variant `freebsd`, expected " + kPlatforms,
       {"profiles", "a", "platforms"}},
      {"platform with a capital",
       "[profiles.a.platforms]\n«Linux» = {}\n",
       "unknown variant `Linux`, expected " + kPlatforms,
       {"profiles", "a", "platforms"}},
      // The key is read before its value, and "darwin" sorts before "linux".
      {"unknown platform before a bad override",
       "[profiles.a.platforms]\nlinux = 5\n«darwin» = {}\n",
       "unknown variant `darwin`, expected " + kPlatforms,
       {"profiles", "a", "platforms"}},
      {"set entry given an integer",
       "[profiles.a.command.environment.set]\nHOME = «1»\n",
       "invalid type: integer `1`, expected a string",
       {"profiles", "a", "command", "environment", "set", "HOME"}},
      {"filter entry of another word",
       "[profiles.a.command.environment.filters]\n\"A*\" = «\"keep\"»\n",
       "unknown variant `keep`, expected `include` or `exclude`",
       {"profiles", "a", "command", "environment", "filters", "A*"}},
      // A date-time stands for a one-entry table keyed by the date-time marker whose value
      // is the date-time's text.
      {"date-time for profiles",
       "profiles = «1979-05-27T07:32:00Z»\n",
       "invalid type: string \"1979-05-27T07:32:00Z\", expected struct RawProfile",
       {"profiles"}},
      {"date-time for workspace roots",
       "[profiles.a]\nworkspace_roots = «1979-05-27»\n",
       "invalid type: string \"1979-05-27\", expected a boolean",
       {"profiles", "a", "workspace_roots"}},
      {"date-time for platforms",
       "[profiles.a]\nplatforms = «07:32:00»\n",
       "unknown variant `$__toml_private_datetime`, expected " + kPlatforms,
       {"profiles", "a", "platforms"}},
      // Read as a table, a date-time would set a variable named after the marker.
      {"date-time for set",
       "[profiles.a.command.environment]\nset = «1979-05-27»\n",
       "invalid type: map, expected a map",
       {"profiles", "a", "command", "environment", "set"}},
      {"date-time for filters",
       "[profiles.a.command.environment]\nfilters = «07:32:00»\n",
       "invalid type: map, expected a map",
       {"profiles", "a", "command", "environment", "filters"}},
  };
  // All the map cases are checked by the same helper.
  for (const auto& c : cases) expect_error(c);
}

}  // namespace
}  // namespace burrowkit::config
