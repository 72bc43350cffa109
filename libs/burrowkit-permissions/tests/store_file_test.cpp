/*
 * Tests the layer that turns a store document into text and back, and that reads and writes that
 * text on disk. The text side is pinned byte for byte against fixtures, along with which other
 * spellings are accepted and the exact positioned message for each refused input. The disk side is
 * driven through HookedSystem, which passes each system call to the real one unless a test
 * installs a handler. A handler can fail a step with a negative errno, record the order of steps,
 * or change the file system between two steps. Each test makes its own TempDir, so no state
 * carries from one test to the next.
 */
#include "burrowkit/permissions/store_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "store_test_support.hpp"

namespace burrowkit::permissions {
namespace {

using testing::fixture;
using testing::HookedSystem;
using testing::read_file;
using testing::stored_grant;
using testing::TempDir;
using testing::write_file;

// Grant ids must be 64 lower-case hexadecimal digits. kA and kB are the manifest and config
// digests that stored_grant fills in, as the array spelling below shows.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// The document of store_fixtures/one_grant.json.
StoreDocument one_grant_document() {
  // Apart from approved, every field comes from stored_grant: tool "tool", version "1.0", linux,
  // x86_64, persistent, no expiry, issued at 1700000000.
  StoredGrant grant = stored_grant(kId);
  grant.approved = PermissionSet{}.with_filesystem({FilesystemOperation::Read, "/data"});
  StoreDocument document;
  document.grants.emplace(kId, grant);
  return document;
}

// The document of store_fixtures/two_grants.json.
StoreDocument two_grants_document() {
  const std::string first(64, '1');
  const std::string second(64, '2');
  // The second string holds quotes, a backslash, a tab, control bytes and non-ASCII bytes, so the
  // fixture pins how the formatter escapes each kind.
  StoredGrant a = stored_grant(first, "say \"hi\"\\\t\x01\x1f/\xc3\xa9");
  a.tool_version = "2.0";
  a.platform = PlatformId::Macos;
  a.architecture = "aarch64";
  a.approved = PermissionSet{}
                   .with_filesystem({FilesystemOperation::Read, "/a"})
                   .with_filesystem({FilesystemOperation::MapExecutable, "/lib"})
                   .with_network({"api.example"})
                   .with_child_process({"/usr/bin/git"});
  a.expires_at = 1800000000;
  StoredGrant b = stored_grant(second, "other");
  b.tool_version = "1";
  b.platform = PlatformId::Windows;
  // A zero timestamp is written and read back like any other value.
  b.issued_at = 0;
  StoreDocument document;
  // The larger key goes in first, yet the text must still equal the fixture, so the map's key
  // order decides the output and insertion order does not.
  document.grants.emplace(second, b);
  document.grants.emplace(first, a);
  return document;
}

// Parse and validate as read_document does after reading; "" when the text is accepted.
std::string load_error(std::string_view text) {
  // Parse failures and validation failures come back as their messages, so the tables below
  // compare plain strings.
  auto document = parse_store_document(text);
  if (!document) return StoreError::format(document.error()).message();
  if (auto valid = validate_store_document(*document); !valid) return valid.error().message();
  return "";
}

// Only the first occurrence is replaced. A pattern that is not found fails the test instead of
// quietly testing the unchanged text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each fixture is checked in both directions: formatting gives its exact bytes, and parsing gives
// back the document it was made from.
TEST(StoreFile, TextFormMatchesTheFixturesByteForByte) {
  EXPECT_EQ(format_store_document(StoreDocument{}).value(), fixture("empty.json"));
  EXPECT_EQ(format_store_document(one_grant_document()).value(), fixture("one_grant.json"));
  EXPECT_EQ(format_store_document(two_grants_document()).value(), fixture("two_grants.json"));
  // And back: every fixture reads as the document it was written from.
  EXPECT_EQ(parse_store_document(fixture("empty.json")).value(), StoreDocument{});
  EXPECT_EQ(parse_store_document(fixture("one_grant.json")).value(), one_grant_document());
  EXPECT_EQ(parse_store_document(fixture("two_grants.json")).value(), two_grants_document());
}

// Both records have two forms: an object with named members, or an array of the members in
// declared order. In the array form the grants may be left out, as "[2]" shows, and surrounding
// whitespace is allowed.
TEST(StoreFile, AcceptsBothRecordFormsAndSkipsUnknownMembers) {
  // Each reads as a store without grants.
  for (std::string_view text :
       {"{\"grants\":{},\"schema_version\":2}", "[2]", "[2,{}]", "{\"schema_version\":2}",
        "{\"schema_version\":2,\"grants\":{},\"comment\":[1,2]}",
        " {\"schema_version\" : 2 } \r\n\t"}) {
    auto document = parse_store_document(text);
    ASSERT_TRUE(document.has_value()) << text << ": " << document.error().message();
    EXPECT_EQ(*document, StoreDocument{}) << text;
  }

  // The one-grant fixture in other spellings: the grant as an array of its members, the
  // capability as an array, enumerations as single-member objects, members reordered,
  // unknown members at every level, and "expires_at" left out.
  const std::string grants_prefix = "{\"schema_version\":2,\"grants\":{\"" + kId + "\":";
  // In the array form the eleven members follow the declared order: request_digest, tool_id,
  // tool_version, manifest_digest, config_digest, platform, architecture, approved (itself an
  // array of the filesystem, network and child-process lists), scope, expires_at, issued_at.
  const std::string spellings[] = {
      grants_prefix + "[\"" + kId + "\",\"tool\",\"1.0\",\"" + kA + "\",\"" + kB +
          "\",\"linux\",\"x86_64\",[[[\"read\",\"/data\"]],[],[]],\"persistent\",null,"
          "1700000000]}}",
      grants_prefix +
          "{\"issued_at\":1700000000,\"note\":{\"deep\":[1,{\"x\":null}]},"
          "\"scope\":{\"persistent\":null},\"approved\":{\"child_processes\":[],\"network\":[],"
          "\"filesystem\":[{\"path\":\"/data\",\"why\":true,\"operation\":{\"read\":null}}],"
          "\"extra\":\"\"},\"architecture\":\"x86_64\",\"platform\":{\"linux\":null},"
          "\"config_digest\":\"" +
          kB + "\",\"manifest_digest\":\"" + kA +
          "\",\"tool_version\":\"1.0\",\"tool_id\":\"tool\",\"request_digest\":\"" + kId +
          "\"}},\"comment\":\"kept out\"}",
  };
  // Both spellings must give the same value as the formatted fixture, so unknown members such as
  // "note", "why" and "comment" are skipped at any depth.
  for (const auto& text : spellings) {
    auto document = parse_store_document(text);
    ASSERT_TRUE(document.has_value()) << text << ": " << document.error().message();
    EXPECT_EQ(*document, one_grant_document()) << text;
  }
}

TEST(StoreFile, KeepsCapabilityListsAsReadAndLetsALaterDuplicateKeyWin) {
  // The one-line form is easier to splice into than the indented fixture.
  const std::string compact = to_compact_json(one_grant_document()).value();
  // Unsorted and repeated capabilities stay as they are.
  auto unsorted = parse_store_document(replaced(
      compact, "[{\"operation\":\"read\",\"path\":\"/data\"}]",
      "[{\"operation\":\"write\",\"path\":\"/z\"},{\"operation\":\"read\",\"path\":\"/data\"},"
      "{\"operation\":\"write\",\"path\":\"/z\"}]"));
  ASSERT_TRUE(unsorted.has_value());
  // After parsing, the list is still /z, /data, /z. The parser neither sorts nor removes
  // duplicates.
  const auto& filesystem = unsorted->grants.at(kId).approved.filesystem;
  ASSERT_EQ(filesystem.size(), 3u);
  EXPECT_EQ(filesystem[0].path, "/z");
  EXPECT_EQ(filesystem[1].path, "/data");
  EXPECT_EQ(filesystem[2], filesystem[0]);

  // The same key twice: the later grant replaces the earlier one.
  const std::string record = compact.substr(compact.find("\"" + kId + "\":"));
  const std::string body = record.substr(0, record.size() - 2);  // without the closing "}}"
  const std::string twice = "{\"schema_version\":2,\"grants\":{" + body + "," +
                            replaced(body, "\"tool\"", "\"later\"") + "}}";
  auto document = parse_store_document(twice);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  // One grant remains and it has tool_id "later", so the second entry replaced the first one.
  ASSERT_EQ(document->grants.size(), 1u);
  EXPECT_EQ(document->grants.at(kId).tool_id, "later");
}

TEST(StoreFile, RefusesBadDocumentsWithPositionedMessages) {
  // The indented fixture spans many lines, so these cases check line numbers as well as columns.
  const std::string pretty = fixture("one_grant.json");
  const std::string compact = to_compact_json(one_grant_document()).value();
  const std::string p = "invalid permission store: ";
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages without the prefix p stand alone: the schema-version check and the grant-id format
  // check report that way. Column 19 is where a value starts after {"schema_version": (18
  // characters). 4294967298 is 2^32 + 2, one step past what fits in 32 bits. In "[2,{},3]" the
  // third element sits at column 7. A missing member is reported at the closing brace, which is
  // column 13 of {"grants":{}}.
  const Case cases[] = {
      // The document itself.
      {"{\"schema_version\":1}", "unsupported permission store schema version 1"},
      {"{\"schema_version\":3,\"grants\":{}}", "unsupported permission store schema version 3"},
      {"{\"schema_version\":\"2\"}",
       p + "invalid type: string \"2\", expected an unsigned 32-bit integer at line 1 column 19"},
      {"{\"schema_version\":2.0}",
       p + "invalid type: floating point `2.0`, expected an unsigned 32-bit integer at line 1 "
           "column 19"},
      {"{\"schema_version\":4294967298}",
       p + "invalid value: integer `4294967298`, expected an unsigned 32-bit integer at line 1 "
           "column 19"},
      {"[]",
       p + "invalid length 0, expected struct StoreDocument with 2 elements at line 1 column 2"},
      {"[2,{},3]", p + "trailing characters at line 1 column 7"},
      {"\"x\"", p + "invalid type: string \"x\", expected struct StoreDocument at line 1 column 1"},
      {"{\"schema_version\":2,\"schema_version\":2}",
       p + "duplicate field `schema_version` at line 1 column 21"},
      {"{\"grants\":{}}", p + "missing field `schema_version` at line 1 column 13"},
      {"{\"schema_version\":2,\"grants\":[]}",
       p + "invalid type: an array, expected a map of grant ids to grants at line 1 column 30"},
      {"{\"schema_version\":2} x", p + "trailing characters at line 1 column 22"},
      // A grant in the indented file: positions point into it.
      {replaced(pretty, "      \"scope\": \"persistent\",\n", ""),
       p + "missing field `scope` at line 24 column 5"},
      {replaced(pretty, "\"tool_id\": \"tool\",", "\"tool_id\": \"tool\", \"tool_id\": \"x\","),
       p + "duplicate field `tool_id` at line 6 column 26"},
      {replaced(pretty, "\"linux\"", "\"Linux\""),
       p + "unknown variant `Linux`, expected one of `linux`, `macos`, `windows` at line 10 "
           "column 19"},
      {replaced(pretty, "\"persistent\"", "\"forever\""),
       p + "unknown variant `forever`, expected one of `launch`, `session`, `persistent` at "
           "line 22 column 16"},
      {replaced(pretty, "\"read\"", "\"exec\""),
       p + "unknown variant `exec`, expected one of `read`, `write`, `deny`, `map-executable` at "
           "line 15 column 26"},
      {replaced(pretty, "\"expires_at\": null", "\"expires_at\": -5"),
       p + "invalid value: integer `-5`, expected an unsigned 64-bit integer at line 23 column 21"},
      // Grant keys: exactly 64 lower-case hexadecimal digits, equal to the request digest.
      {replaced(compact, "\"" + kId + "\":", "\"" + std::string(64, 'A') + "\":"),
       "invalid grant id"},
      {replaced(compact, "\"" + kId + "\":", "\"" + kId.substr(1) + "\":"), "invalid grant id"},
      {replaced(compact, "\"" + kId + "\":", "\"" + kId + "0\":"), "invalid grant id"},
      {replaced(compact, "\"" + kId + "\":", "\"" + kId.substr(1) + "g\":"), "invalid grant id"},
      {replaced(compact, "\"" + kId + "\":", "\"" + std::string(64, 'c') + "\":"),
       p + "grant key does not match request digest"},
  };
  // load_error runs the same parse-then-validate steps as read_document, so each expected message
  // is also what a reader of that file would see.
  for (const auto& c : cases) {
    EXPECT_EQ(load_error(c.text), c.message) << c.text;
  }

  // One-line documents: the position is the byte offset of `needle` plus one, where the
  // offending token starts (a closing bracket for a short array).
  struct Compact {
    std::string text;
    std::string needle;
    std::string message;
  };
  // Opens a document up to the point where the value of grant kId begins, so a case can supply a
  // whole grant value of its own.
  const std::string grant_prefix = "{\"schema_version\":2,\"grants\":{\"" + kId + "\":";
  // The expected column is taken from where the needle is found rather than written out. For
  // example, in {"linux":1} the needle "1}" finds the 1, and that is the column reported.
  const Compact compact_cases[] = {
      // Enumerations in object form take exactly one member holding null.
      {replaced(compact, "\"linux\"", "{\"linux\":1}"), "1}",
       "invalid type: integer `1`, expected null"},
      {replaced(compact, "\"linux\"", "{}"), "}",
       "invalid length 0, expected enum PlatformId as an object with one member"},
      {replaced(compact, "\"linux\"", "{\"linux\":null,\"macos\":null}"), "\"macos\"",
       "expected enum PlatformId as an object with one member"},
      {replaced(compact, "\"linux\"", "3"), "3,",
       "invalid type: integer `3`, expected enum PlatformId"},
      // Records in array form need every member; values of other kinds are refused.
      {replaced(compact, "{\"operation\":\"read\",\"path\":\"/data\"}", "[\"read\"]"), "]]",
       "invalid length 1, expected struct FilesystemCapability with 2 elements"},
      {replaced(compact, "\"network\":[]", "\"network\":[[]]"), "]]",
       "invalid length 0, expected struct NetworkCapability with 1 element"},
      {replaced(compact, "\"child_processes\":[]", "\"child_processes\":[7]"), "7]",
       "invalid type: integer `7`, expected struct ProcessCapability"},
      {grant_prefix + "[\"" + kId +
           "\",\"t\",\"v\",\"m\",\"c\",\"linux\",\"a\",[[],[],[]],\"persistent\",null]}}",
       "]}}", "invalid length 10, expected struct StoredGrant with 11 elements"},
      {grant_prefix + "\"x\"}}", "\"x\"",
       "invalid type: string \"x\", expected struct StoredGrant"},
      {replaced(compact, "\"approved\":{", "\"approved\":{\"network\":[],"), "\"network\"",
       "duplicate field `network`"},
  };
  for (const auto& c : compact_cases) {
    // find returns a zero-based offset, and a column counts from one, hence the + 1 below.
    auto at = c.text.find(c.needle);
    ASSERT_NE(at, std::string::npos) << c.needle;
    // Duplicates are reported at the second occurrence.
    if (c.message.rfind("duplicate", 0) == 0) at = c.text.find(c.needle, at + 1);
    EXPECT_EQ(load_error(c.text), p + c.message + " at line 1 column " + std::to_string(at + 1))
        << c.text;
  }
  // The unchanged fixture loads, and so does the fixture with "expires_at" left out.
  EXPECT_EQ(load_error(pretty), "");
  EXPECT_EQ(load_error(replaced(pretty, "      \"expires_at\": null,\n", "")), "");
}

// The last component's extension, if it has one, is replaced by ".json" and then ".lock" or ".tmp"
// is added. A leading dot does not start an extension (.hidden), and a dot in a directory name
// does not count (/a.b/c).
TEST(StoreFile, SiblingNamesReplaceTheExtensionOfTheLastComponent) {
  struct Case {
    std::string store;
    std::string lock;
    std::string temporary_directory;
  };
  // Each case gives a store path and the lock path and temporary directory expected beside it. The
  // last one shows why the extension is replaced and not kept. If it were kept, store
  // /a/b.json.tmp could share names with store /a/b.json. Instead its own names become
  // b.json.json.*.
  const Case cases[] = {
      {"/home/u/grants.json", "/home/u/grants.json.lock", "/home/u/grants.json.tmp"},
      {"/var/lib/store", "/var/lib/store.json.lock", "/var/lib/store.json.tmp"},
      {"/var/lib/store.db", "/var/lib/store.json.lock", "/var/lib/store.json.tmp"},
      {"/data/.hidden", "/data/.hidden.json.lock", "/data/.hidden.json.tmp"},
      {"/data/.hidden.db", "/data/.hidden.json.lock", "/data/.hidden.json.tmp"},
      {"/a.b/c", "/a.b/c.json.lock", "/a.b/c.json.tmp"},
      {"/a/b.", "/a/b.json.lock", "/a/b.json.tmp"},
      // A store named like another store's temporary directory gets its own.
      {"/a/b.json.tmp", "/a/b.json.json.lock", "/a/b.json.json.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_lock_path(c.store), c.lock) << c.store;
    EXPECT_EQ(store_temporary_directory(c.store), c.temporary_directory) << c.store;
  }
  // A temporary file path is the temporary directory, then "/", the pid, ".", and the counter
  // value.
  EXPECT_EQ(store_temporary_path("/home/u/grants.json", 4242, 0), "/home/u/grants.json.tmp/4242.0");
  EXPECT_EQ(store_temporary_path("/data/grants", 7, 12), "/data/grants.json.tmp/7.12");
}

// The parent directories a/b do not exist yet, so the write must create them.
TEST(StoreFile, WritesTheExactTextOwnerOnlyAndCreatesDirectories) {
  TempDir dir;
  const std::string path = dir / "a/b/grants.json";
  // Umask 0277 would strip every bit except the owner's read bit from new files. The modes must
  // still come out 0600 and 0700, so the writer sets them itself instead of leaving them to the
  // umask.
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    mode_t previous = ::umask(mask);
    auto written = write_document(path, two_grants_document());
    ::umask(previous);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(read_file(path), fixture("two_grants.json"));
    EXPECT_EQ(testing::file_mode(path), 0600) << "umask " << mask;
    EXPECT_EQ(testing::file_mode(path + ".tmp"), 0700) << "umask " << mask;
    // Removing the temporary directory makes the second pass create it again, this time under the
    // other umask.
    std::filesystem::remove(path + ".tmp");
  }
  EXPECT_EQ(read_document(path).value(), two_grants_document());
}

// Whoever could enter the temporary directory could open a temporary file and write the
// store through it once it is renamed into place: a name taken by anything but an
// owner-only directory stops the write before a grant is written.
TEST(StoreFile, TheTemporaryDirectoryIsOwnerOnlyAndNeverALink) {
  // take puts something under the temporary directory's name, and message is what the refused
  // write must report after "cannot write permission store: ".
  struct Case {
    std::string what;
    std::function<void(const std::string& temporary, const std::string& elsewhere)> take;
    std::string message;
  };
  const Case cases[] = {
      {"a link to a directory",
       [](const std::string& temporary, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), temporary.c_str()), 0);
       },
       "Not a directory (os error 20)"},
      {"a file",
       [](const std::string& temporary, const std::string&) { write_file(temporary, ""); },
       "Not a directory (os error 20)"},
      {"a directory others may enter",
       [](const std::string& temporary, const std::string&) {
         // chmod sets the exact bits, whatever the umask did to mkdir's mode. 0711 lets group and
         // others enter the directory without listing it.
         ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(temporary.c_str(), 0711), 0);
       },
       "permission store is accessible by group or other users"},
  };
  // Each case gets a new directory, so one case's planted name cannot affect the next.
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "grants.json";
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    // A first write gives an existing store to protect. Removing its temporary directory then
    // frees the name for the case to take.
    ASSERT_TRUE(write_document(path, one_grant_document()).has_value());
    std::filesystem::remove(path + ".tmp");
    c.take(path + ".tmp", elsewhere);
    auto written = write_document(path, two_grants_document());
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error().message(), "cannot write permission store: " + c.message) << c.what;
    EXPECT_EQ(read_file(path), fixture("one_grant.json")) << c.what;
    // Nothing was written through the link into the directory it points to.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.what;
  }
}

TEST(StoreFile, ReadChecksOwnerOnlyPermissionsFirst) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  const std::string others =
      "cannot write permission store: permission store is accessible by group or other users";
  struct Case {
    mode_t mode;
    std::string message;
  };
  // Owner read alone (0400) is accepted. Any group or other bit is refused, whether it is for
  // reading (0640, 0604) or writing (0602).
  for (const Case& c : {Case{0600, ""}, Case{0400, ""}, Case{0640, others}, Case{0604, others},
                        Case{0602, others}}) {
    write_file(path, fixture("one_grant.json"), c.mode);
    auto document = read_document(path);
    // std::oct prints the mode in octal, as the case table writes it.
    EXPECT_EQ(document ? "" : document.error().message(), c.message) << std::oct << c.mode;
  }
}

// Only reading the file's bytes is a read failure; failing to open or query the file is
// a failure to use the store's files, reported as the write variant.
TEST(StoreFile, OnlyReadingTheBytesIsAReadFailure) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  write_file(path, fixture("one_grant.json"));
  const std::string loop = dir / "loop.json";
  // A link that points to itself makes opening it fail with ELOOP.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);

  HookedSystem failing_open;
  // Handlers report failure by returning the negated errno, as the real calls seen through
  // HookedSystem do.
  failing_open.on_open = [](auto&&, const char*, int, mode_t) { return -EMFILE; };
  HookedSystem failing_fstat;
  failing_fstat.on_fstat = [](auto&&, int, struct ::stat*) { return -EIO; };
  HookedSystem failing_read;
  failing_read.on_read = [](auto&&, int, void*, std::size_t) -> ssize_t { return -EIO; };
  const StoreSystem& real = StoreSystem::real();

  struct Case {
    const char* what;
    std::string path;
    const StoreSystem& system;
    StoreError::Kind kind;
    std::string message;
  };
  // Only the "read fails" case is a ReadFailure. A missing file, a link loop, a failed open and a
  // failed fstat are all WriteFailure.
  const Case cases[] = {
      {"missing", dir / "missing.json", real, StoreError::Kind::WriteFailure,
       "cannot write permission store: No such file or directory (os error 2)"},
      {"symbolic link loop", loop, real, StoreError::Kind::WriteFailure,
       "cannot write permission store: Too many levels of symbolic links (os error 40)"},
      {"open fails", path, failing_open, StoreError::Kind::WriteFailure,
       "cannot write permission store: Too many open files (os error 24)"},
      {"status query fails", path, failing_fstat, StoreError::Kind::WriteFailure,
       "cannot write permission store: Input/output error (os error 5)"},
      {"read fails", path, failing_read, StoreError::Kind::ReadFailure,
       "cannot read permission store: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    auto document = read_document(c.path, c.system);
    ASSERT_FALSE(document.has_value()) << c.what;
    EXPECT_EQ(document.error().kind(), c.kind) << c.what;
    EXPECT_EQ(document.error().message(), c.message) << c.what;
  }
}

// The system and JSON failures a store error wraps stay reachable as error objects.
TEST(StoreFile, FailuresKeepTheirCauses) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  HookedSystem failing_read;
  failing_read.on_read = [](auto&&, int, void*, std::size_t) -> ssize_t { return -EIO; };

  write_file(path, fixture("one_grant.json"));
  // The store error's direct source is the OsError itself, not a wrapper around it.
  const StoreError read = read_document(path, failing_read).error();
  const auto* os = base::find_in_chain<base::OsError>(read);
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->code(), EIO);
  EXPECT_EQ(read.source().get(), os);

  // Group read (0640) fails the owner-only check. The cause is an OsError with EACCES that carries
  // its own message instead of the system's text.
  write_file(path, fixture("one_grant.json"), 0640);
  const StoreError shared = read_document(path).error();
  os = base::find_in_chain<base::OsError>(shared);
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->code(), EACCES);
  EXPECT_EQ(os->message(), "permission store is accessible by group or other users");

  // "x" on the second line is not valid JSON. The store message is the prefix plus the JSON
  // error's own message, so that error's position is kept.
  write_file(path, "{\n  \"schema_version\": x}");
  const StoreError invalid = read_document(path).error();
  const auto* json = base::find_in_chain<JsonError>(invalid);
  ASSERT_NE(json, nullptr);
  ASSERT_TRUE(json->position());
  EXPECT_EQ(json->position()->line, 2u);
  EXPECT_EQ(invalid.message(), "invalid permission store: " + json->message());

  // A fixed reason has no cause.
  write_file(path, replaced(fixture("one_grant.json"), "\"request_digest\": \"0",
                            "\"request_digest\": \"1"));
  const StoreError mismatch = read_document(path).error();
  EXPECT_EQ(mismatch.message(),
            "invalid permission store: grant key does not match request digest");
  EXPECT_EQ(mismatch.source(), nullptr);
}

// The file that passes the owner-only check is the file read: a file swapped in after a
// check by path would otherwise be read unchecked.
TEST(StoreFile, ReadsTheFileItChecked) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  // The planted file is world-readable (0644) and holds different grants, so reading it would show
  // in the result.
  const std::string planted = dir / "planted.json";
  write_file(path, fixture("one_grant.json"));
  write_file(planted, fixture("two_grants.json"), 0644);

  HookedSystem swapping;
  auto swap = [&](const char* name) {
    // Once the first rename has moved the planted file over the store, later calls find nothing to
    // rename and the rename fails without effect.
    if (name == path) ::rename(planted.c_str(), path.c_str());
  };
  // Swap right after whatever the reader does to the store path first.
  swapping.on_stat = [&](const StoreSystem& real, const char* name, struct ::stat* out) {
    const int rc = real.stat(name, out);
    swap(name);
    return rc;
  };
  swapping.on_open = [&](const StoreSystem& real, const char* name, int flags, mode_t mode) {
    const int fd = real.open(name, flags, mode);
    swap(name);
    return fd;
  };
  // The swap happens right after the reader's first stat or open of the path. The read still
  // returns the one-grant document, so the checked mode and the bytes read come from the same
  // opened file.
  auto document = read_document(path, swapping);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(*document, one_grant_document());
  // The next read meets the swapped-in file and refuses it.
  EXPECT_EQ(read_document(path).error().message(),
            "cannot write permission store: permission store is accessible by group or other "
            "users");
}

// Temporary files live inside the "<base>.json.tmp/" directory, so this substring picks out their
// opens from any other open.
bool is_temporary(const std::string& path) { return path.find(".json.tmp/") != std::string::npos; }

TEST(StoreFile, TemporaryNamesUseThePidAndConsecutiveCounterValues) {
  TempDir dir;
  HookedSystem system;
  std::vector<std::string> names;
  system.on_open = [&](const StoreSystem& real, const char* path, int flags, mode_t mode) {
    if (is_temporary(path)) names.emplace_back(path);
    return real.open(path, flags, mode);
  };
  const std::string path = dir / "grants";
  ASSERT_TRUE(write_document(path, StoreDocument{}, system).has_value());
  ASSERT_TRUE(write_document(path, StoreDocument{}, system).has_value());
  ASSERT_EQ(names.size(), 2u);
  // Every temporary name starts with this process's pid, and the counter follows the dot.
  const std::string prefix = path + ".json.tmp/" + std::to_string(::getpid()) + ".";
  ASSERT_EQ(names[0].rfind(prefix, 0), 0u) << names[0];
  ASSERT_EQ(names[1].rfind(prefix, 0), 0u) << names[1];
  // Two writes in one process use consecutive counter values, so they never collide on a name.
  EXPECT_EQ(std::stoull(names[1].substr(prefix.size())),
            std::stoull(names[0].substr(prefix.size())) + 1);
  // After a successful write the temporary directory stays but is empty: the rename moved its only
  // file.
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"grants", "grants.json.tmp"}));
  EXPECT_TRUE(std::filesystem::is_empty(path + ".json.tmp"));
}

// Someone who can write to the store's directory plants a symbolic link under the next
// temporary name just before we create it. The write must neither follow it nor remove
// it, and must still succeed under a fresh name.
TEST(StoreFile, TemporaryFileIsCreatedExclusivelyAndNeverThroughALink) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  const std::string victim = dir / "victim";
  write_file(victim, "precious", 0644);

  HookedSystem system;
  std::vector<std::pair<int, mode_t>> creations;
  std::string planted;
  // At the first temporary open the hook places a link under that exact name, just before the real
  // open runs. Because the open is exclusive it fails, and the writer has to try the next name.
  // That is why two creations are recorded.
  system.on_open = [&](const StoreSystem& real, const char* name, int flags, mode_t mode) {
    if (is_temporary(name)) {
      creations.emplace_back(flags, mode);
      if (planted.empty()) {
        planted = name;
        EXPECT_EQ(::symlink(victim.c_str(), name), 0);
      }
    }
    return real.open(name, flags, mode);
  };
  ASSERT_TRUE(write_document(path, one_grant_document(), system).has_value());
  // The victim's content and mode are unchanged, so the open did not follow the link.
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(testing::file_mode(victim), 0644);
  EXPECT_EQ(read_file(path), fixture("one_grant.json"));
  ASSERT_EQ(creations.size(), 2u);
  for (auto [flags, mode] : creations) {
    // O_EXCL makes a taken name fail instead of being reused, O_NOFOLLOW refuses a link, and
    // O_CLOEXEC keeps the file out of any child process.
    EXPECT_EQ(flags & (O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC),
              O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
    EXPECT_EQ(mode, 0600u);
  }
  // The planted link is not ours to delete.
  struct ::stat status {};
  EXPECT_EQ(::lstat(planted.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));

  // A name that is always taken ends in a write failure after a bounded number of tries.
  HookedSystem taken;
  // Every temporary name reports EEXIST, so the retries run out and the write fails with that
  // error. The store itself is left as it was.
  taken.on_open = [](const StoreSystem& real, const char* name, int flags, mode_t mode) {
    return is_temporary(name) ? -EEXIST : real.open(name, flags, mode);
  };
  EXPECT_EQ(write_document(path, StoreDocument{}, taken).error().message(),
            "cannot write permission store: File exists (os error 17)");
  EXPECT_EQ(read_file(path), fixture("one_grant.json"));
}

// A failed write leaves the previous store and no temporary copy of the grants behind.
TEST(StoreFile, FailedWritesRemoveTheirTemporaryFile) {
  struct Case {
    std::string what;
    std::function<void(HookedSystem&)> install;
    std::string message;
  };
  // Each case fails one step of the write, in the order the writer takes them: fchmod, the mode
  // check through fstat, write, fsync, rename.
  const Case cases[] = {
      {"fchmod", [](HookedSystem& s) { s.on_fchmod = [](auto&&, int, mode_t) { return -EPERM; }; },
       "Operation not permitted (os error 1)"},
      // Whatever the file system did with the mode, grants are never written into a file
      // that others may open.
      {"mode",
       [](HookedSystem& s) {
         // The real fstat succeeds, but group and other read bits are added to what it reports.
         // The writer must refuse on the reported mode alone.
         s.on_fstat = [](const StoreSystem& real, int fd, struct ::stat* out) {
           int rc = real.fstat(fd, out);
           out->st_mode |= 0044;
           return rc;
         };
       },
       "permission store is accessible by group or other users"},
      {"write",
       [](HookedSystem& s) {
         s.on_write = [](auto&&, int, const void*, std::size_t) -> ssize_t { return -ENOSPC; };
       },
       "No space left on device (os error 28)"},
      {"short writes then failure",
       [](HookedSystem& s) {
         // The counter is shared so that copies of the std::function all count the same calls.
         // Calls one to three write 3 bytes each (short writes the writer must continue after),
         // and call four fails with EDQUOT.
         auto calls = std::make_shared<int>(0);
         s.on_write = [calls](const StoreSystem& real, int fd, const void* data,
                              std::size_t) -> ssize_t {
           return ++*calls < 4 ? real.write(fd, data, 3) : -EDQUOT;
         };
       },
       "Disk quota exceeded (os error 122)"},
      {"fsync", [](HookedSystem& s) { s.on_fsync = [](auto&&, int) { return -EIO; }; },
       "Input/output error (os error 5)"},
      {"rename",
       [](HookedSystem& s) {
         s.on_rename = [](auto&&, const char*, const char*) { return -EXDEV; };
       },
       "Invalid cross-device link (os error 18)"},
  };
  for (const auto& c : cases) {
    // Each failure is tried with an earlier store present and without one.
    for (bool existing : {true, false}) {
      TempDir dir;
      const std::string path = dir / "grants.json";
      if (existing) {
        ASSERT_TRUE(write_document(path, one_grant_document()).has_value());
      }
      HookedSystem system;
      c.install(system);
      auto written = write_document(path, two_grants_document(), system);
      ASSERT_FALSE(written.has_value()) << c.what;
      EXPECT_EQ(written.error().message(), "cannot write permission store: " + c.message) << c.what;
      if (existing) {
        EXPECT_EQ(read_file(path), fixture("one_grant.json")) << c.what;
        // The old store is untouched and no temporary file remains beside it.
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"grants.json", "grants.json.tmp"}))
            << c.what;
      } else {
        // With no earlier store, the failed write must not create one. Only the temporary
        // directory remains.
        EXPECT_EQ(dir.entries(), std::set<std::string>{"grants.json.tmp"}) << c.what;
      }
      // Whatever step failed, the temporary file holding the new grants was removed.
      EXPECT_TRUE(std::filesystem::is_empty(dir / "grants.json.tmp")) << c.what;
    }
  }
}

// Used to tell a directory fsync from a file fsync, since both arrive through the same hook.
bool is_directory(int fd) {
  struct ::stat status {};
  return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

// Both directories the rename changed are flushed: the store's for the new file, the
// temporary one so that a crash cannot bring the temporary name back.
TEST(StoreFile, FlushesTheFileBeforeTheRenameAndBothDirectoriesAfterIt) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  HookedSystem system;
  std::vector<std::string> order;
  system.on_fsync = [&](const StoreSystem& real, int fd) {
    // On Linux, /proc/self/fd maps each descriptor to its path, so the hook can name the directory
    // being flushed.
    const auto name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
    if (!is_directory(fd)) {
      order.push_back("fsync file");
    } else {
      // The store directory is named by role. Any other directory is named by its file name, which
      // here is the temporary directory.
      order.push_back(name == dir.path() ? "fsync store directory"
                                         : "fsync " + name.filename().string());
    }
    return real.fsync(fd);
  };
  system.on_rename = [&](const StoreSystem& real, const char* from, const char* to) {
    order.push_back("rename");
    return real.rename(from, to);
  };
  ASSERT_TRUE(write_document(path, one_grant_document(), system).has_value());
  // The file is flushed before the rename so the renamed file already holds its bytes. Both
  // directories are flushed after the rename.
  EXPECT_EQ(order, (std::vector<std::string>{"fsync file", "rename", "fsync store directory",
                                             "fsync grants.json.tmp"}));

  // When the directory cannot be flushed the new text is in place, but the caller hears
  // that it may not survive a crash.
  system.on_fsync = [&](const StoreSystem& real, int fd) {
    return is_directory(fd) ? -EIO : real.fsync(fd);
  };
  auto written = write_document(path, StoreDocument{}, system);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(),
            "cannot write permission store: Input/output error (os error 5)");
  // The rename had already happened, so the new empty document is in place even though the write
  // reported an error.
  EXPECT_EQ(read_file(path), fixture("empty.json"));
  // No temporary file remains after the failed directory flush.
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"grants.json", "grants.json.tmp"}));
}

}  // namespace
}  // namespace burrowkit::permissions
