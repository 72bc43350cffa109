/*
 * Exercises the permission store through its public calls: opening by path, reading and writing
 * one grant per request with get, put, revoke and revoke_all, paging through grants with cursors,
 * and failing on broken or unreadable files. open_store, ids_of and page_of wrap the common calls
 * and report a failure's message through gtest. Each test works in its own TempDir, and its
 * entries show which files an operation created. A put creates grants.json, grants.json.lock and
 * grants.json.tmp together, while reads of a missing store create nothing. HookedSystem lets a
 * test replace the clock or stat calls that the store makes.
 */
#include "burrowkit/permissions/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>

#include "store_test_support.hpp"

namespace burrowkit::permissions {
namespace {

using testing::approve;
using testing::HookedSystem;
using testing::make_request;
using testing::read_file;
using testing::sample_capabilities;
using testing::TempDir;
using testing::write_file;

// Opens the store at path and records any open error's message as a non-fatal expectation failure,
// so the failing test shows the store's own reason.
PermissionStore open_store(const std::string& path,
                           std::shared_ptr<const StoreSystem> system = nullptr) {
  // A null system selects the single-argument open, so tests that do not hook the system use the
  // store's default.
  auto store =
      system ? PermissionStore::open(path, std::move(system)) : PermissionStore::open(path);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return std::move(store).value();
}

// Keeps the page's order, so callers can compare the result against a sorted list of every id.
std::vector<GrantId> ids_of(const GrantPage& page) {
  std::vector<GrantId> ids;
  for (const auto& entry : page.entries) ids.push_back(entry.id);
  return ids;
}

// Page sizes outside 1 to 1000 make GrantPageRequest::create fail, as PageSizesAndCursorTokens
// shows, so callers here stay within that range; passing a cursor continues a listing where a
// previous page stopped.
GrantPage page_of(const PermissionStore& store, std::size_t size,
                  std::optional<GrantPageCursor> cursor = std::nullopt) {
  auto page = store.list_page(GrantPageRequest::create(size, std::move(cursor)).value());
  EXPECT_TRUE(page.has_value()) << page.error().message();
  return std::move(page).value();
}

// Relative paths fail with PathNotAbsolute before anything touches the disk, and the message
// quotes the path with escapes. An absolute path whose parent directory does not exist still
// opens, and nothing is created.
TEST(PermissionStore, OpenRefusesRelativePathsAndCreatesNothing) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string prefix = "permission store path must be absolute: ";
  // The third case shows the escaping: the quote and the newline in ./a"b followed by a newline
  // come out as backslash escapes inside the quoted path.
  for (const auto& c : {Case{"grants.json", prefix + "\"grants.json\""}, Case{"", prefix + "\"\""},
                        Case{"./a\"b\n", prefix + "\"./a\\\"b\\n\""}}) {
    auto store = PermissionStore::open(c.path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), StoreError::Kind::PathNotAbsolute);
    EXPECT_EQ(store.error().message(), c.message);
  }
  TempDir dir;
  // The parent directory "missing" does not exist, so this succeeding shows that open neither
  // needs nor creates it.
  auto store = open_store(dir / "missing/grants.json");
  EXPECT_EQ(store.path(), dir / "missing/grants.json");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(PermissionStore, OpenRefusesPathsWithNulInsteadOfTruncatingThem) {
  TempDir dir;
  // Without the check the store would quietly live in ".../grants".
  auto store = PermissionStore::open(dir / "grants" + std::string("\0.json", 6));
  // An embedded NUL passes the absolute-path check, since the path begins with the temp directory,
  // and is reported as an EINVAL write failure.
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), StoreError::Kind::WriteFailure);
  EXPECT_EQ(store.error().message(),
            "cannot write permission store: Invalid argument (os error 22)");
  EXPECT_TRUE(dir.entries().empty());
}

// Reading, revoking and listing a store whose file does not exist all succeed as if it were empty.
// Only the first put creates files.
TEST(PermissionStore, MissingStoreIsEmptyAndOnlyPutCreatesFiles) {
  TempDir dir;
  auto store = open_store(dir / "grants.json");
  const auto request = make_request("tool", sample_capabilities());
  EXPECT_EQ(store.get(request).value(), std::nullopt);
  EXPECT_EQ(store.revoke(request.grant_id()).value(), RevokeOutcome::NotFound);
  EXPECT_TRUE(store.revoke_all().has_value());
  auto page = page_of(store, 10);
  EXPECT_TRUE(page.entries.empty());
  EXPECT_FALSE(page.next_cursor.has_value());
  // None of the calls above wrote anything, including revoke_all on an absent store.
  EXPECT_TRUE(dir.entries().empty());

  ASSERT_TRUE(store.put(approve(request), request).has_value());
  EXPECT_EQ(dir.entries(),
            (std::set<std::string>{"grants.json", "grants.json.lock", "grants.json.tmp"}));
  // The store file is created readable and writable by its owner only.
  EXPECT_EQ(testing::file_mode(dir / "grants.json"), 0600);
}

// opened_store_paths lists only paths whose open succeeded. broken.json fails to parse and is left
// out.
TEST(PermissionStore, OpenedStoresAreRemembered) {
  TempDir dir;
  const auto remembered = [](const std::string& path) {
    const auto paths = opened_store_paths();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  };
  open_store(dir / "grants.json");
  // A lone opening brace cannot be parsed as a store document, so open fails.
  write_file(dir / "broken.json", "{", 0600);
  ASSERT_FALSE(PermissionStore::open(dir / "broken.json"));
  EXPECT_TRUE(remembered(dir / "grants.json"));
  EXPECT_FALSE(remembered(dir / "broken.json"));
}

// create_store_files lays down the same three entries that a first put would, and the result opens
// as an empty store. A second call on a store that already exists keeps the grants unchanged.
TEST(PermissionStore, CreatingStoreFilesAddsNoGrantAndKeepsAStore) {
  TempDir dir;
  ASSERT_TRUE(create_store_files(dir / "grants.json"));
  EXPECT_EQ(dir.entries(),
            (std::set<std::string>{"grants.json", "grants.json.lock", "grants.json.tmp"}));
  EXPECT_EQ(testing::file_mode(dir / "grants.json"), 0600);
  auto store = open_store(dir / "grants.json");
  EXPECT_TRUE(page_of(store, 10).entries.empty());

  const auto request = make_request("tool", sample_capabilities());
  ASSERT_TRUE(store.put(approve(request), request));
  const std::string before = read_file(dir / "grants.json");
  // As an earlier version left it: no temporary directory.
  ASSERT_TRUE(std::filesystem::remove(dir / "grants.json.tmp"));
  // The second call must recreate grants.json.tmp without rewriting grants.json, which the byte
  // comparison below checks.
  ASSERT_TRUE(create_store_files(dir / "grants.json"));
  EXPECT_EQ(read_file(dir / "grants.json"), before);
  // The recreated temporary entry is accessible by its owner only, with mode 0700.
  EXPECT_EQ(testing::file_mode(dir / "grants.json.tmp"), 0700);
}

TEST(PermissionStore, GetReturnsTheGrantOnlyForTheExactRequest) {
  TempDir dir;
  auto store = open_store(dir / "grants.json");
  const auto request = make_request("tool", sample_capabilities());
  // This grant carries a fixed expiry, so the equality below also shows that expires_at survives
  // the round trip.
  const auto grant = approve(request, PermissionScope::Persistent, 4102444800);
  ASSERT_TRUE(store.put(grant, request).has_value());
  EXPECT_EQ(store.get(request).value(), grant);

  // Any other identity or capability makes another digest.
  auto other = [](std::string tool_id, std::string version, std::string manifest,
                  std::string config, PlatformId platform, std::string arch, PermissionSet set) {
    return PermissionRequest::create(tool_id, version, manifest, config, platform, arch, set)
        .value();
  };
  const std::string m = testing::kManifestDigest;
  const std::string c = testing::kConfigDigest;
  const auto caps = sample_capabilities();
  // Each entry differs from request in exactly one field: tool id, version, manifest digest,
  // config digest, platform, architecture, an empty capability set, or a wider network list.
  const PermissionRequest others[] = {
      other("tool2", "1.0", m, c, PlatformId::Linux, "x86_64", caps),
      other("tool", "1.1", m, c, PlatformId::Linux, "x86_64", caps),
      other("tool", "1.0", std::string(64, 'c'), c, PlatformId::Linux, "x86_64", caps),
      other("tool", "1.0", m, std::string(64, 'c'), PlatformId::Linux, "x86_64", caps),
      other("tool", "1.0", m, c, PlatformId::Macos, "x86_64", caps),
      other("tool", "1.0", m, c, PlatformId::Linux, "aarch64", caps),
      other("tool", "1.0", m, c, PlatformId::Linux, "x86_64", PermissionSet{}),
      other("tool", "1.0", m, c, PlatformId::Linux, "x86_64",
            PermissionSet(caps).with_network({"more.example"})),
  };
  for (const auto& request_of_other : others) {
    // The serialized request is printed on failure to show which single-field change still
    // matched.
    EXPECT_EQ(store.get(request_of_other).value(), std::nullopt)
        << request_of_other.serialize().value();
  }
}

// get looks a record up by the request's digest, then checks the record's own fields against the
// request. Editing one field under the same key makes get return nothing, while listings still
// show the record.
TEST(PermissionStore, GetIgnoresRecordsThatDoNotDescribeTheRequest) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  const auto request = make_request("tool", sample_capabilities());
  auto store = open_store(path);
  ASSERT_TRUE(store.put(approve(request), request).has_value());
  const StoreDocument good = read_document(path).value();
  const std::string key = request.digest();

  // Each call starts again from the untouched document, so only one edit is on disk at a time.
  auto edited = [&](auto edit) {
    StoreDocument document = good;
    edit(document.grants.at(key));
    EXPECT_TRUE(write_document(path, document).has_value());
    return store.get(request).value();
  };
  EXPECT_EQ(edited([](StoredGrant& g) { g.tool_id = "changed"; }), std::nullopt);
  EXPECT_EQ(edited([](StoredGrant& g) { g.architecture = "arm"; }), std::nullopt);
  EXPECT_EQ(edited([](StoredGrant& g) { g.scope = PermissionScope::Session; }), std::nullopt);
  EXPECT_EQ(edited([](StoredGrant& g) { g.scope = PermissionScope::Launch; }), std::nullopt);
  EXPECT_EQ(edited([](StoredGrant& g) { g.approved.network.push_back({"wider.example"}); }),
            std::nullopt);
  // The unedited record still matches, which shows that rewriting the document alone does not hide
  // a grant.
  EXPECT_NE(edited([](StoredGrant&) {}), std::nullopt);

  // Records of other scopes are still listed as they are.
  edited([](StoredGrant& g) { g.scope = PermissionScope::Session; });
  auto page = page_of(store, 10);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].scope, PermissionScope::Session);
}

// The clock is fixed at now. A grant whose expires_at equals now is already expired, and one that
// expires a second later still counts.
TEST(PermissionStore, AGrantStopsCountingAtItsExpirySecond) {
  TempDir dir;
  auto clock = std::make_shared<HookedSystem>();
  const std::uint64_t now = 1750000000;
  clock->on_now = [&] { return now; };
  // HookedSystem supplies the store's current time through on_now, so expiry is judged against the
  // fixed value rather than the real clock.
  auto store = open_store(dir / "grants.json", clock);
  const auto at_now = make_request("expires-now");
  const auto later = make_request("expires-later");
  ASSERT_TRUE(store.put(approve(at_now, PermissionScope::Persistent, now), at_now).has_value());
  ASSERT_TRUE(store.put(approve(later, PermissionScope::Persistent, now + 1), later).has_value());
  EXPECT_EQ(store.get(at_now).value(), std::nullopt);
  ASSERT_TRUE(store.get(later).value().has_value());
  EXPECT_EQ(store.get(later).value()->expires_at, now + 1);
  // The expired grant stays in the file and in listings.
  EXPECT_EQ(page_of(store, 10).entries.size(), 2u);
}

// put checks the grant before any file is touched: the scope must be Persistent, and the grant
// must match the request without approving more. The empty directory at the end shows that no
// failed put created anything.
TEST(PermissionStore, PutRefusesForeignAndNonPersistentGrantsBeforeTouchingFiles) {
  TempDir dir;
  auto store = open_store(dir / "grants.json");
  const auto request = make_request("tool", sample_capabilities());
  for (auto scope : {PermissionScope::Session, PermissionScope::Launch}) {
    auto put = store.put(approve(request, scope), request);
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().message(),
              "only persistent grants may be written to the permission store");
  }
  const auto other = make_request("other");
  // The grant was approved for a different request, so its request digest cannot match.
  auto put = store.put(approve(other), request);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().message(), "permission grant does not match request");
  // Approving more than the request asked for is a mismatch too.
  auto wide = approve(request);
  wide.approved = std::move(wide.approved).with_network({"extra.example"});
  EXPECT_EQ(store.put(wide, request).error().kind(), StoreError::Kind::GrantDoesNotMatchRequest);
  EXPECT_TRUE(dir.entries().empty());
}

// A second put for the same request replaces its record, revoke removes one record, and revoke_all
// writes the empty document. Repeating revoke or revoke_all is harmless.
TEST(PermissionStore, PutReplacesRevokeRemovesRevokeAllEmpties) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  auto store = open_store(path);
  const auto first = make_request("first");
  const auto second = make_request("second");
  ASSERT_TRUE(store.put(approve(first, PermissionScope::Persistent, 100), first).has_value());
  // This second put has no expiry and replaces the record from the first put, which the nullopt
  // check below confirms.
  ASSERT_TRUE(store.put(approve(first), first).has_value());
  ASSERT_TRUE(store.put(approve(second), second).has_value());
  auto document = read_document(path).value();
  ASSERT_EQ(document.grants.size(), 2u);
  EXPECT_EQ(document.grants.at(first.digest()).expires_at, std::nullopt);

  EXPECT_EQ(store.revoke(first.grant_id()).value(), RevokeOutcome::Revoked);
  EXPECT_EQ(store.revoke(first.grant_id()).value(), RevokeOutcome::NotFound);
  EXPECT_EQ(store.get(first).value(), std::nullopt);
  EXPECT_NE(store.get(second).value(), std::nullopt);

  ASSERT_TRUE(store.revoke_all().has_value());
  // The emptied file must equal the empty.json fixture byte for byte, so the canonical empty
  // layout is what gets written.
  EXPECT_EQ(read_file(path), testing::fixture("empty.json"));
  EXPECT_TRUE(page_of(store, 10).entries.empty());
  // Running revoke_all on an already empty store succeeds and leaves the same three entries.
  ASSERT_TRUE(store.revoke_all().has_value());
  EXPECT_EQ(dir.entries(),
            (std::set<std::string>{"grants.json", "grants.json.lock", "grants.json.tmp"}));
}

// Five grants are listed in ascending GrantId order, whatever the order they were put in.
TEST(PermissionStore, ListsPagesInAscendingIdOrder) {
  TempDir dir;
  auto store = open_store(dir / "grants.json");
  std::vector<GrantId> all;
  for (int i = 0; i < 5; ++i) {
    auto request = make_request("tool-" + std::to_string(i));
    ASSERT_TRUE(store.put(approve(request), request).has_value());
    all.push_back(request.grant_id());
  }
  std::sort(all.begin(), all.end());

  struct Case {
    std::size_t page_size;
    std::vector<std::size_t> pages;
  };
  // Expected page sizes per case, for example page size 2 over five grants gives 2, 2 and 1. Page
  // size 5 gives a single page with no next cursor, so a cursor is issued only when grants remain
  // after the page.
  for (const auto& c : {Case{2, {2, 2, 1}}, Case{5, {5}}, Case{4, {4, 1}}, Case{1, {1, 1, 1, 1, 1}},
                        Case{1000, {5}}}) {
    std::vector<GrantId> seen;
    std::vector<std::size_t> sizes;
    std::optional<GrantPageCursor> cursor;
    do {
      auto page = page_of(store, c.page_size, cursor);
      sizes.push_back(page.entries.size());
      for (const auto& id : ids_of(page)) seen.push_back(id);
      if (page.next_cursor) {
        // A cursor resumes after the last id its page returned.
        EXPECT_EQ(page.next_cursor->after(), seen.back());
      }
      cursor = page.next_cursor;
    } while (cursor && sizes.size() < 10);
    EXPECT_EQ(sizes, c.pages) << "page size " << c.page_size;
    EXPECT_EQ(seen, all) << "page size " << c.page_size;
  }

  // A summary shows the grant's metadata.
  auto first = page_of(store, 1).entries.at(0);
  EXPECT_EQ(first.tool_version, "1.0");
  EXPECT_EQ(first.architecture, "x86_64");
  EXPECT_EQ(first.platform, PlatformId::Linux);
  EXPECT_EQ(first.scope, PermissionScope::Persistent);
  EXPECT_EQ(first.expires_at, std::nullopt);
}

// A cursor's token embeds the snapshot of the document it was taken from. The snapshot survives
// rewrites that leave the parsed document equal, and expires on any change to the set of grants.
TEST(PermissionStore, CursorsAreBoundToTheDocumentTheyCameFrom) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  auto store = open_store(path);
  std::vector<PermissionRequest> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(make_request("tool-" + std::to_string(i)));
    ASSERT_TRUE(store.put(approve(requests.back()), requests.back()).has_value());
  }
  const std::string token = page_of(store, 1).next_cursor.value().to_token();
  auto cursor = [&] { return GrantPageCursor::from_token(token).value(); };
  const std::string expired = "permission grant listing snapshot expired";

  // Rewriting an identical grant, or the same grants in another layout, keeps the cursor.
  const StoreDocument document = read_document(path).value();
  const auto& stored = document.grants.at(requests[0].digest());
  // Rebuilding the grant from the stored fields, issued_at included, makes this put rewrite an
  // identical record.
  PermissionGrant same{stored.request_digest, stored.approved, stored.scope, stored.expires_at,
                       stored.issued_at};
  ASSERT_TRUE(store.put(same, requests[0]).has_value());
  EXPECT_EQ(page_of(store, 1, cursor()).entries.size(), 1u);
  const std::string compact = to_compact_json(document).value();
  const std::string prefix = "{\"schema_version\":2,\"grants\":";
  ASSERT_EQ(compact.rfind(prefix, 0), 0u);
  // Removes the fixed prefix and the final closing brace, leaving only the grants object text.
  const std::string grants = compact.substr(prefix.size(), compact.size() - prefix.size() - 1);
  // Reordered keys plus an unknown "comment" field still parse to the same document, so the
  // snapshot follows the parsed document rather than the file's bytes.
  write_file(path, "{\"comment\":[1],\"grants\":" + grants + ",\"schema_version\":2}");
  ASSERT_EQ(read_document(path).value(), document);
  // A fresh store opened on the same path accepts the cursor, so cursors are not tied to one
  // PermissionStore object.
  EXPECT_EQ(page_of(*PermissionStore::open(path), 1, cursor()).entries.size(), 1u);

  // Any change to the grants expires it.
  auto added = make_request("added");
  ASSERT_TRUE(store.put(approve(added), added).has_value());
  auto page = store.list_page(GrantPageRequest::create(1, cursor()).value());
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), StoreError::Kind::SnapshotExpired);
  EXPECT_EQ(page.error().message(), expired);

  const std::string fresh = page_of(store, 1).next_cursor.value().to_token();
  // The fresh cursor belongs to the document that included "added". Revoking it changes the grants
  // again, so that cursor expires as well.
  ASSERT_EQ(store.revoke(added.grant_id()).value(), RevokeOutcome::Revoked);
  EXPECT_EQ(store
                .list_page(
                    GrantPageRequest::create(1, GrantPageCursor::from_token(fresh).value()).value())
                .error()
                .message(),
            expired);
}

// The snapshot is the SHA-256 of the document in canonical compact form, with schema_version first
// and grants in key order. The token is "v1.", then the hex snapshot, a dot, and the hex id of the
// last grant returned.
TEST(PermissionStore, SnapshotIsTheDigestOfTheCanonicalCompactDocument) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  auto grant = [](char digit) {
    const std::string id(64, digit);
    return "\"" + id + "\":{\"request_digest\":\"" + id +
           "\",\"tool_id\":\"t\",\"tool_version\":\"v\",\"manifest_digest\":\"m\","
           "\"config_digest\":\"c\",\"platform\":\"linux\",\"architecture\":\"a\","
           "\"approved\":{\"filesystem\":[],\"network\":[],\"child_processes\":[]},"
           "\"scope\":\"persistent\",\"expires_at\":null,\"issued_at\":1}";
  };
  // The file is written already in canonical form, so the digest of these exact bytes must equal
  // the snapshot.
  const std::string canonical =
      "{\"schema_version\":2,\"grants\":{" + grant('1') + "," + grant('2') + "}}";
  write_file(path, canonical);
  auto store = open_store(path);
  auto cursor = page_of(store, 1).next_cursor.value();
  EXPECT_EQ(cursor.snapshot(), base::sha256(canonical));
  EXPECT_EQ(cursor.after().to_hex(), std::string(64, '1'));
  EXPECT_EQ(cursor.to_token(),
            "v1." + base::to_hex(base::sha256(canonical)) + "." + std::string(64, '1'));
}

TEST(PermissionStore, PageSizesAndCursorTokens) {
  // Valid page sizes run from 1 to 1000. Zero and 1001 are rejected with the maximum named in the
  // message.
  for (std::size_t size : {std::size_t{0}, std::size_t{1001}}) {
    auto request = GrantPageRequest::create(size);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message(),
              "invalid permission grant page size " + std::to_string(size) + "; maximum is 1000");
  }
  EXPECT_EQ(GrantPageRequest::create(1).value().page_size(), 1u);
  EXPECT_EQ(GrantPageRequest::create(1000).value().page_size(), 1000u);

  const std::string a(64, 'a');
  const std::string b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
  // Upper-case hex is accepted, and to_token writes both parts back in lower case.
  auto parsed = GrantPageCursor::from_token("v1." + std::string(64, 'A') + "." + upper);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->to_token(), "v1." + a + "." + b);
  EXPECT_EQ(parsed->after().to_hex(), b);

  // Rejected forms: an upper-case or different version tag, a missing or extra part, a snapshot
  // one character short, an id one character long, a non-hex character, an empty part, and an
  // empty token.
  for (const std::string& token : {"V1." + a + "." + b, "v2." + a + "." + b, "v1." + a,
                                   "v1." + a + "." + b + "." + b, "v1." + a.substr(1) + "." + b,
                                   "v1." + a + "." + b + "0", "v1." + a + "." + b.substr(1) + "g",
                                   "v1." + a + ".." + b, std::string(), std::string("v1..")}) {
    auto cursor = GrantPageCursor::from_token(token);
    ASSERT_FALSE(cursor.has_value()) << token;
    EXPECT_EQ(cursor.error().message(), "invalid permission grant listing cursor");
  }
}

// A record that is an array rather than an object makes every operation fail with the same parse
// message, and nothing rewrites the file.
TEST(PermissionStore, ABrokenStoreFailsEveryOperationAndIsNeverOverwritten) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  auto store = open_store(path);
  const auto request = make_request("tool");
  ASSERT_TRUE(store.put(approve(request), request).has_value());
  const std::string broken = "{\"schema_version\":2,\"grants\":{\"" + request.digest() + "\":[]}}";
  write_file(path, broken);
  const std::string message =
      "invalid permission store: invalid length 0, expected struct StoredGrant with 11 elements "
      "at line 1 column 99";

  EXPECT_EQ(PermissionStore::open(path).error().message(), message);
  EXPECT_EQ(store.get(request).error().message(), message);
  EXPECT_EQ(store.put(approve(request), request).error().message(), message);
  EXPECT_EQ(store.revoke(request.grant_id()).error().message(), message);
  EXPECT_EQ(store.revoke_all().error().message(), message);
  EXPECT_EQ(store.list_page(GrantPageRequest::create(5).value()).error().message(), message);
  EXPECT_EQ(read_file(path), broken);

  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(store.revoke_all().error().message(),
            "cannot write permission store: permission store is accessible by group or other "
            "users");
}

// Only "no such file" means there is no store. A status query that fails otherwise must
// not let `put` start from an empty document and wipe the grants it could not see; it is
// a failure to use the store's files, the write variant, on every operation.
TEST(PermissionStore, AStoreThatCannotBeQueriedIsAnErrorNotAnEmptyStore) {
  TempDir dir;
  const std::string path = dir / "grants.json";
  const auto kept = make_request("kept");
  ASSERT_TRUE(open_store(path).put(approve(kept), kept).has_value());
  const std::string before = read_file(path);
  const std::string loop = dir / "loop.json";

  auto system = std::make_shared<HookedSystem>();
  // The stat hook is installed only after this open succeeds, so later calls hit EACCES on the
  // store path, while every other name still reaches the real stat.
  auto refused = open_store(path, system);
  system->on_stat = [&](const StoreSystem& real, const char* name, struct ::stat* out) {
    return name == path ? -EACCES : real.stat(name, out);
  };
  auto looped = open_store(loop);  // missing when opened; a loop of links from now on
  // A link that points at itself makes later status queries on this path fail with ELOOP.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);

  struct Case {
    const char* what;
    const PermissionStore& store;
    std::string message;
  };
  const Case cases[] = {
      {"status query refused", refused,
       "cannot write permission store: Permission denied (os error 13)"},
      {"symbolic link loop", looped,
       "cannot write permission store: Too many levels of symbolic links (os error 40)"},
  };
  const auto other = make_request("other");
  for (const Case& c : cases) {
    // Reopening goes through the same hooked system. For the looped store the hook passes the name
    // through, so the real stat produces ELOOP.
    const auto opened = PermissionStore::open(c.store.path(), system);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error().message(), c.message) << c.what;
    EXPECT_EQ(opened.error().kind(), StoreError::Kind::WriteFailure) << c.what;
    // get and list_page fail with the same write-failure message as the mutating calls.
    EXPECT_EQ(c.store.put(approve(other), other).error().message(), c.message) << c.what;
    EXPECT_EQ(c.store.revoke_all().error().message(), c.message) << c.what;
    EXPECT_EQ(c.store.revoke(kept.grant_id()).error().message(), c.message) << c.what;
    EXPECT_EQ(c.store.get(kept).error().message(), c.message) << c.what;
    EXPECT_EQ(c.store.list_page(GrantPageRequest::create(5).value()).error().message(), c.message)
        << c.what;
  }
  // No failed call replaced the original file, so kept's grant is still on disk.
  EXPECT_EQ(read_file(path), before);
}

// Six threads each put four distinct grants through one shared store object. All 24 must succeed
// and all must be listed afterwards, so concurrent puts do not overwrite each other's records.
TEST(PermissionStore, ThreadsOfOneProcessExcludeEachOtherThroughTheLockFile) {
  TempDir dir;
  auto store = open_store(dir / "grants.json");
  constexpr int kThreads = 6;
  constexpr int kEach = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto request = make_request("thread-" + std::to_string(t) + "-" + std::to_string(i));
        if (!store.put(approve(request), request)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // A page size of 1000 holds all 24 grants in one page.
  EXPECT_EQ(page_of(store, 1000).entries.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace burrowkit::permissions
