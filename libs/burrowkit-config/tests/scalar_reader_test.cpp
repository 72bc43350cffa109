// Enumerations, scalars and the relay byte limit, read from small documents.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "document_cases.hpp"

namespace burrowkit::config {
namespace {

using testing::ErrorCase;
using testing::expect_error;
using testing::read_profile;

// Key path expected for every filesystem mode error below; as the fourth field of an ErrorCase it
// names table keys only, never array positions.
const std::vector<std::string> kFsMode = {"profiles", "a", "filesystem", "mode"};
// Key path of approval timeout_ms, the u64 field that most scalar error cases in this file are
// aimed at.
const std::vector<std::string> kApprovalTimeout = {"profiles", "a", "approval", "timeout_ms"};
// Key path of the gateway's relay_byte_limit, which takes either an unsigned count or a mode word.
const std::vector<std::string> kRelay = {"profiles", "a", "network", "gateway", "relay_byte_limit"};

// An enumeration can be written as a bare string, as a one-entry inline table whose value is an
// empty array or empty table, or as a table header naming the variant; each form must yield the
// same kind of value.
TEST(EnumerationReader, AcceptedForms) {
  struct Case {
    const char* document;
    policy::FilesystemMode expected;
  };
  // The last case sets no mode key at all: the header [profiles.a.filesystem.mode.unrestricted]
  // creates an empty unrestricted table, which is read as the table form.
  const Case cases[] = {
      {"[profiles.a.filesystem]\nmode = \"external\"\n", policy::FilesystemMode::External},
      {"[profiles.a.filesystem]\nmode = { external = [] }\n", policy::FilesystemMode::External},
      {"[profiles.a.filesystem]\nmode = { restricted = {} }\n", policy::FilesystemMode::Restricted},
      {"[profiles.a.filesystem.mode.unrestricted]\n", policy::FilesystemMode::Unrestricted},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the document to any failure message, so a failing row in this loop can be
    // told apart from the others.
    SCOPED_TRACE(c.document);
    const RawProfile profile = read_profile(c.document);
    // ASSERT rather than EXPECT, so that an absent filesystem section stops the case before the
    // dereference that follows.
    ASSERT_TRUE(profile.filesystem);
    EXPECT_EQ(profile.filesystem->mode, c.expected);
  }

  // Approval enumerations use hyphenated words such as on-demand; on_timeout and persistence are
  // given here in the plain string form.
  const RawProfile approval = read_profile(
      "[profiles.a.approval]\nmode = { on-demand = {} }\non_timeout = \"deny\"\n"
      "persistence = \"persistent\"\n");
  // Each of the three approval fields is checked separately, since each is read into a different
  // enumeration.
  ASSERT_TRUE(approval.approval);
  EXPECT_EQ(approval.approval->mode, permissions::PermissionMode::OnDemand);
  EXPECT_EQ(approval.approval->on_timeout, permissions::ApprovalTimeoutAction::Deny);
  EXPECT_EQ(approval.approval->persistence, permissions::ApprovalPersistence::Persistent);
}

TEST(EnumerationReader, Errors) {
  // Shared tail of the filesystem mode messages, appended to the table-key cases so the list of
  // accepted words appears once.
  const std::string fs_modes = "one of `restricted`, `unrestricted`, `external`";
  // Each case gives a name, a document with the value at fault between guillemets, the exact
  // expected message and the key path. Words must match exactly: case and leading blanks are kept,
  // and an underscore never stands in for a hyphen. The accepted words are listed as "one of" for
  // three or more, as "`a` or `b`" for two, and as a bare name for one.
  const ErrorCase cases[] = {
      {"capital letter", "[profiles.a.filesystem]\nmode = «\"Restricted\"»\n",
       "unknown variant `Restricted`, expected one of `restricted`, `unrestricted`, `external`",
       kFsMode},
      {"leading blank kept", "[profiles.a.filesystem]\nmode = «\" restricted\"»\n",
       "unknown variant ` restricted`, expected one of `restricted`, `unrestricted`, `external`",
       kFsMode},
      {"underscore is not a hyphen",
       "[[profiles.a.filesystem.rules]]\ntarget = «\"workspace_root\"»\naccess = \"read\"\n",
       "unknown variant `workspace_root`, expected one of `absolute`, `workspace`, "
       "`workspace-root`, `root`, `minimal`, `tmpdir`, `slash-tmp`, `absolute-glob`, "
       "`workspace-glob`",
       {"profiles", "a", "filesystem", "rules", "target"}},
      {"value of another enumeration",
       "[profiles.a.network]\nunix_socket_mode = «\"external\"»\n",
       "unknown variant `external`, expected one of `disabled`, `enabled`, `restricted`",
       {"profiles", "a", "network", "unix_socket_mode"}},
      {"two names joined by or",
       "[[profiles.a.network.domains]]\npattern = \"x.org\"\naccess = «\"maybe\"»\n",
       "unknown variant `maybe`, expected `allow` or `deny`",
       {"profiles", "a", "network", "domains", "access"}},
      // Read into the policy's own enumerations, listing their configuration words.
      {"rule access",
       "[[profiles.a.filesystem.rules]]\ntarget = \"root\"\naccess = «\"none\"»\n",
       "unknown variant `none`, expected one of `read`, `write`, `deny`",
       {"profiles", "a", "filesystem", "rules", "access"}},
      {"missing path behavior",
       "[[profiles.a.filesystem.rules]]\ntarget = \"root\"\naccess = \"read\"\n"
       "missing_path = «\"ignore\"»\n",
       "unknown variant `ignore`, expected `error` or `skip`",
       {"profiles", "a", "filesystem", "rules", "missing_path"}},
      {"network mode",
       "[profiles.a.network]\nmode = «\"restricted\"»\n",
       "unknown variant `restricted`, expected one of `disabled`, `enabled`, `external`",
       {"profiles", "a", "network", "mode"}},
      {"domain mode",
       "[profiles.a.network]\ndomain_mode = «\"Enabled\"»\n",
       "unknown variant `Enabled`, expected one of `disabled`, `enabled`, `restricted`",
       {"profiles", "a", "network", "domain_mode"}},
      {"local network access",
       "[profiles.a.network]\nlocal_network_access = «\"Allow\"»\n",
       "unknown variant `Allow`, expected `allow` or `deny`",
       {"profiles", "a", "network", "local_network_access"}},
      {"socket rule access",
       "[[profiles.a.network.unix_sockets]]\npath = \"/s\"\naccess = «\"read\"»\n",
       "unknown variant `read`, expected `allow` or `deny`",
       {"profiles", "a", "network", "unix_sockets", "access"}},
      {"timeout mode",
       "[profiles.a.command]\nprogram = \"x\"\ntimeout = { mode = «\"backend_default\"» }\n",
       "unknown variant `backend_default`, expected one of `backend-default`, `limit`, `disabled`",
       {"profiles", "a", "command", "timeout", "mode"}},
      // Read into the command library's own enumeration, with its configuration words.
      {"stream mode",
       "[profiles.a.command]\nprogram = \"x\"\nstdio = { stdout = «\"file\"» }\n",
       "unknown variant `file`, expected one of `inherit`, `null`, `pipe`",
       {"profiles", "a", "command", "stdio", "stdout"}},
      {"environment base",
       "[profiles.a.command.environment]\ninherit = «\"some\"»\n",
       "unknown variant `some`, expected one of `all`, `core`, `none`",
       {"profiles", "a", "command", "environment", "inherit"}},
      {"one name alone",
       "[profiles.a.approval]\non_timeout = «\"allow\"»\n",
       "unknown variant `allow`, expected `deny`",
       {"profiles", "a", "approval", "on_timeout"}},
      {"approval mode",
       "[profiles.a.approval]\nmode = «\"ondemand\"»\n",
       "unknown variant `ondemand`, expected one of `disabled`, `preflight`, `on-demand`, "
       "`preflight-and-on-demand`",
       {"profiles", "a", "approval", "mode"}},
      {"empty table", "[profiles.a.filesystem]\nmode = «{}»\n",
       "wanted exactly 1 element, found 0 elements", kFsMode},
      {"two entries", "[profiles.a.filesystem]\nmode = «{ external = {}, restricted = {} }»\n",
       "wanted exactly 1 element, more than 1 element", kFsMode},
      {"unknown name as table key", "[profiles.a.filesystem]\nmode = { «bogus» = {} }\n",
       "unknown variant `bogus`, expected " + fs_modes, kFsMode},
      // The key is matched before its value is looked at.
      {"unknown key with bad value", "[profiles.a.filesystem]\nmode = { «bogus» = 1 }\n",
       "unknown variant `bogus`, expected " + fs_modes, kFsMode},
      {"entry value a string", "[profiles.a.filesystem]\nmode = { external = «\"x\"» }\n",
       "expected table, found string", kFsMode},
      {"entry value an integer", "[profiles.a.filesystem]\nmode = { external = «1» }\n",
       "expected table, found integer", kFsMode},
      {"entry value a date-time", "[profiles.a.filesystem]\nmode = { external = «1979-05-27» }\n",
       "expected table, found datetime", kFsMode},
      {"entry value a full table", "[profiles.a.filesystem]\nmode = { external = «{ a = 1 }» }\n",
       "expected empty table", kFsMode},
      {"entry value a full array", "[profiles.a.filesystem]\nmode = { external = «[1]» }\n",
       "expected empty array", kFsMode},
      {"integer", "[profiles.a.filesystem]\nmode = «1»\n", "wanted string or table", kFsMode},
      {"array holding the name", "[profiles.a.filesystem]\nmode = «[\"restricted\"]»\n",
       "wanted string or table", kFsMode},
      {"date-time", "[profiles.a.filesystem]\nmode = «1979-05-27T07:32:00Z»\n",
       "wanted string or table", kFsMode},
      // Numbers no 64-bit type holds are still just numbers here.
      {"overflowing integer", "[profiles.a.filesystem]\nmode = «1" + std::string(40, '0') + "»\n",
       "wanted string or table", kFsMode},
      {"overflowing float", "[profiles.a.filesystem]\nmode = «1e400»\n", "wanted string or table",
       kFsMode},
  };
  for (const auto& c : cases) expect_error(c);
}

// Both ends of an unsigned range are accepted: 18446744073709551615 is 2^64 − 1, the u64 maximum,
// and 0 is a valid glob_scan_max_depth.
TEST(ScalarReader, UnsignedLimits) {
  // Two sections in one document, so a single read checks both fields.
  const RawProfile profile = read_profile(
      "[profiles.a.approval]\ntimeout_ms = 18446744073709551615\n"
      "[profiles.a.filesystem]\nglob_scan_max_depth = 0\n");
  EXPECT_EQ(profile.approval->timeout_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(profile.filesystem->glob_scan_max_depth, 0u);
}

TEST(ScalarReader, Errors) {
  // 2^64, one past the u64 maximum.
  const std::string two64 = "18446744073709551616";
  // One below the i64 minimum of -9223372036854775808.
  const std::string below_i64 = "-9223372036854775809";
  // 2^127, one past the i128 maximum, so only an unsigned 128-bit value can hold it.
  const std::string two127 = "170141183460469231731687303715884105728";
  // 2^128, which no 128-bit type holds.
  const std::string two128 = "340282366920938463463374607431768211456";
  const std::string timeout = "[profiles.a.approval]\ntimeout_ms = ";
  // Builds a timeout_ms document with the value between guillemets; for example doc("-5") gives
  // "[profiles.a.approval]\ntimeout_ms = «-5»\n".
  auto doc = [&](const std::string& value) { return timeout + "«" + value + "»\n"; };
  const ErrorCase cases[] = {
      {"negative", doc("-5"), "invalid value: integer `-5`, expected u64", kApprovalTimeout},
      {"string", doc("\"10\""), "invalid type: string \"10\", expected u64", kApprovalTimeout},
      {"float", doc("1.5"), "invalid type: floating point `1.5`, expected u64", kApprovalTimeout},
      {"whole float keeps a point", doc("100.0"),
       "invalid type: floating point `100.0`, expected u64", kApprovalTimeout},
      {"small float in plain notation", doc("1e-7"),
       "invalid type: floating point `0.0000001`, expected u64", kApprovalTimeout},
      {"negative zero", doc("-0.0"), "invalid type: floating point `-0.0`, expected u64",
       kApprovalTimeout},
      {"infinity", doc("inf"), "invalid type: floating point `inf`, expected u64",
       kApprovalTimeout},
      {"not a number", doc("nan"), "invalid type: floating point `NaN`, expected u64",
       kApprovalTimeout},
      {"boolean", doc("true"), "invalid type: boolean `true`, expected u64", kApprovalTimeout},
      {"array", doc("[1]"), "invalid type: sequence, expected u64", kApprovalTimeout},
      {"table", doc("{}"), "invalid type: map, expected u64", kApprovalTimeout},
      {"date-time", doc("1979-05-27"), "invalid type: map, expected u64", kApprovalTimeout},
      {"above u64", doc(two64), "invalid type: integer `" + two64 + "` as i128, expected u64",
       kApprovalTimeout},
      {"below i64", doc(below_i64),
       "invalid type: integer `" + below_i64 + "` as i128, expected u64", kApprovalTimeout},
      {"above i128", doc(two127), "invalid type: integer `" + two127 + "` as u128, expected u64",
       kApprovalTimeout},
      {"above u128", doc(two128), "integer number overflowed", kApprovalTimeout},
      {"float overflow", doc("1e400"), "floating-point number overflowed", kApprovalTimeout},
      {"string escapes", doc(R"("a\"b\\c\td\u0000e\u0301")"),
       "invalid type: string \"a\\\"b\\\\c\\td\\0e\\u{301}\", expected u64", kApprovalTimeout},
      {"size",
       "[profiles.a.filesystem]\nglob_scan_max_depth = «-1»\n",
       "invalid value: integer `-1`, expected usize",
       {"profiles", "a", "filesystem", "glob_scan_max_depth"}},
      {"text",
       "[profiles.a]\ndescription = «5»\n",
       "invalid type: integer `5`, expected a string",
       {"profiles", "a", "description"}},
      {"text given a date-time",
       "[profiles.a.command]\nprogram = «1979-05-27T07:32:00Z»\n",
       "invalid type: map, expected a string",
       {"profiles", "a", "command", "program"}},
      {"text given an overflowing integer",
       "[profiles.a]\ndescription = «" + two128 + "»\n",
       "integer number overflowed",
       {"profiles", "a", "description"}},
      {"boolean",
       "[profiles.a.filesystem.security]\ndangerously_allow_git_write = «\"yes\"»\n",
       "invalid type: string \"yes\", expected a boolean",
       {"profiles", "a", "filesystem", "security", "dangerously_allow_git_write"}},
  };
  for (const auto& c : cases) expect_error(c);
}

// relay_byte_limit takes an unsigned count from 0 to 2^64 − 1 or the exact word "unlimited", and
// each result is compared with a directly constructed RawRelayByteLimit.
TEST(RelayByteLimitReader, Accepted) {
  struct Case {
    const char* value;
    RawRelayByteLimit expected;
  };
  const Case cases[] = {
      {"0", RawRelayByteLimit(std::uint64_t{0})},
      {"18446744073709551615", RawRelayByteLimit(std::numeric_limits<std::uint64_t>::max())},
      {"\"unlimited\"", RawRelayByteLimit(RawRelayByteLimitMode::Unlimited)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Values are spliced in unchanged, so the string case carries its own quotes in the table
    // above.
    const RawProfile profile = read_profile(
        std::string("[profiles.a.network.gateway]\nrelay_byte_limit = ") + c.value + "\n");
    // Both the network section and its gateway must exist before the limit is dereferenced.
    ASSERT_TRUE(profile.network && profile.network->gateway);
    EXPECT_EQ(profile.network->gateway->relay_byte_limit, c.expected);
  }
}

// The value is tried against each alternative of an untagged enumeration, so most mismatches end
// in one generic message that names no alternative; only numbers that cannot be read at all keep
// their own message.
TEST(RelayByteLimitReader, Errors) {
  const std::string untagged = "data did not match any variant of untagged enum RawRelayByteLimit";
  // Like the timeout helper, this wraps the value in guillemets after relay_byte_limit =.
  auto doc = [](const std::string& value) {
    return "[profiles.a.network.gateway]\nrelay_byte_limit = «" + value + "»\n";
  };
  // The table form { unlimited = {} } is refused here even though other enumerations accept it,
  // "Unlimited" fails on case, and -1 fails because the count is unsigned.
  const ErrorCase cases[] = {
      {"negative", doc("-1"), untagged, kRelay},
      {"capital letter", doc("\"Unlimited\""), untagged, kRelay},
      {"float", doc("1.5"), untagged, kRelay},
      {"boolean", doc("true"), untagged, kRelay},
      {"table form of the mode", doc("{ unlimited = {} }"), untagged, kRelay},
      {"array", doc("[]"), untagged, kRelay},
      {"date-time", doc("1979-05-27"), untagged, kRelay},
      {"wide integer", doc("18446744073709551616"),
       "invalid type: integer `18446744073709551616` as i128, expected any value", kRelay},
      {"float overflow", doc("1e400"), "floating-point number overflowed", kRelay},
      // Taken up whole: a number inside fails before the alternatives are tried.
      {"nested float overflow", doc("[1, 1e400]"), "floating-point number overflowed", kRelay},
      {"nested wide integer", doc("{ a = -18446744073709551616 }"),
       "invalid type: integer `-18446744073709551616` as i128, expected any value", kRelay},
  };
  for (const auto& c : cases) expect_error(c);
}

// debug_name gives the enumerator's own CamelCase name, while to_string gives the hyphenated
// configuration word. parse_raw_filesystem_target matches words exactly and returns nullopt when
// the case differs.
TEST(RawModelText, DiagnosticNamesAndTexts) {
  EXPECT_EQ(debug_name(RawFilesystemTarget::WorkspaceRoot), "WorkspaceRoot");
  EXPECT_EQ(debug_name(RawFilesystemTarget::AbsoluteGlob), "AbsoluteGlob");
  EXPECT_EQ(debug_name(RawFilesystemTarget::SlashTmp), "SlashTmp");
  EXPECT_EQ(to_string(command::TimeoutPolicy::Kind::BackendDefault), "backend-default");
  EXPECT_EQ(parse_raw_filesystem_target("workspace-glob"), RawFilesystemTarget::WorkspaceGlob);
  EXPECT_EQ(parse_raw_filesystem_target("Workspace-glob"), std::nullopt);
}

}  // namespace
}  // namespace burrowkit::config
