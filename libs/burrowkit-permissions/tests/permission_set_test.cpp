/*
 * Tests PermissionSet. The with_ builders keep the filesystem, network and child-process lists
 * each sorted and free of duplicates, so any insertion order gives equal sets and identical
 * compact JSON. extend_from merges a set that may be unsorted and hold repeats, producing a sorted
 * union. is_subset_of compares each kind separately. additional_to returns what a set holds beyond
 * another, in the set's own order. The helpers build sets from a mixed list of Items through the
 * rvalue builders.
 */
#include "burrowkit/permissions/permission_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "burrowkit/permissions/json_text.hpp"

namespace burrowkit::permissions {
namespace {

using Op = FilesystemOperation;

FilesystemCapability fs(Op op, std::string path) { return {op, std::move(path)}; }
NetworkCapability net(std::string endpoint) { return {std::move(endpoint)}; }
ProcessCapability proc(std::string program) { return {std::move(program)}; }

// One capability of any kind, so orders of insertion can be permuted.
struct Item {
  // 0 selects f, 1 selects n and 2 selects p; the other two fields stay default.
  int kind;
  FilesystemCapability f;
  NetworkCapability n;
  ProcessCapability p;
};
Item item(FilesystemCapability f) { return {0, std::move(f), {}, {}}; }
Item item(NetworkCapability n) { return {1, {}, std::move(n), {}}; }
Item item(ProcessCapability p) { return {2, {}, {}, std::move(p)}; }

PermissionSet build(const std::vector<Item>& items) {
  PermissionSet set;
  for (const auto& i : items) {
    // The set is moved into the builder and the returned set is assigned back.
    if (i.kind == 0) set = std::move(set).with_filesystem(i.f);
    if (i.kind == 1) set = std::move(set).with_network(i.n);
    if (i.kind == 2) set = std::move(set).with_child_process(i.p);
  }
  return set;
}

// value() assumes serialization succeeds; every set in these tests uses valid UTF-8 text.
std::string json(const PermissionSet& set) { return to_compact_json(set).value(); }

TEST(PermissionSet, KeepsEachListSortedAndFreeOfDuplicates) {
  auto set = build({item(fs(Op::MapExecutable, "/lib")), item(fs(Op::Write, "/a")),
                    item(fs(Op::Read, "/a/b")), item(fs(Op::Deny, "/a")), item(fs(Op::Read, "/a")),
                    item(fs(Op::Read, "/B")), item(fs(Op::Read, "/a/")), item(fs(Op::Read, "/a")),
                    item(net("b.example")), item(net("a.example")), item(net("b.example")),
                    item(proc("/bin/sh")), item(proc("/bin/sh"))});
  // Filesystem entries sort by operation in the order read, write, deny, map-executable, then by
  // path byte order. "/B" comes before "/a" because 'B' (0x42) is below 'a' (0x61), and "/a/"
  // stays separate from "/a". Only the repeated read of "/a" is dropped.
  EXPECT_EQ(set.filesystem,
            (std::vector<FilesystemCapability>{
                fs(Op::Read, "/B"), fs(Op::Read, "/a"), fs(Op::Read, "/a/"), fs(Op::Read, "/a/b"),
                fs(Op::Write, "/a"), fs(Op::Deny, "/a"), fs(Op::MapExecutable, "/lib")}));
  EXPECT_EQ(set.network, (std::vector<NetworkCapability>{net("a.example"), net("b.example")}));
  EXPECT_EQ(set.child_processes, std::vector<ProcessCapability>{proc("/bin/sh")});
}

TEST(PermissionSet, EveryOrderOfInsertionGivesTheSameSetAndBytes) {
  std::vector<Item> items = {item(fs(Op::Write, "/w")), item(fs(Op::Read, "/r")),
                             item(net("x.example")),    item(net("unix:/run/s")),
                             item(proc("/bin/b")),      item(proc("/bin/a"))};
  // Starting from sorted order lets next_permutation visit all 6! = 720 orders before it returns
  // false.
  std::vector<int> order = {0, 1, 2, 3, 4, 5};
  const auto reference = build(items);
  const auto reference_json = json(reference);
  do {
    std::vector<Item> permuted;
    for (int i : order) permuted.push_back(items[i]);
    auto set = build(permuted);
    // ASSERT stops at the first permutation that differs, so only one failure is reported.
    ASSERT_EQ(set, reference);
    ASSERT_EQ(json(set), reference_json);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(PermissionSet, JsonForm) {
  // An empty set still writes all three keys, each with an empty array, in the order filesystem,
  // network, child_processes.
  EXPECT_EQ(json(PermissionSet{}), R"({"filesystem":[],"network":[],"child_processes":[]})");
  auto set = build({item(fs(Op::MapExecutable, "/lib")), item(fs(Op::Read, "/a \"q\"")),
                    item(net("*.example.com")), item(proc("/usr/bin/git"))});
  // The read entry comes first although it was inserted after the map-executable one, and the
  // quotes in its path are escaped.
  EXPECT_EQ(json(set), R"({"filesystem":[{"operation":"read","path":"/a \"q\""},)"
                       R"({"operation":"map-executable","path":"/lib"}],)"
                       R"("network":[{"endpoint":"*.example.com"}],)"
                       R"("child_processes":[{"program":"/usr/bin/git"}]})");
}

TEST(PermissionSet, ExtendFromIsASortedUnion) {
  auto set = build({item(net("b")), item(proc("/p"))});
  // A set read from elsewhere may hold repeats and any order.
  PermissionSet other{{fs(Op::Write, "/w"), fs(Op::Read, "/r"), fs(Op::Write, "/w")},
                      {net("c"), net("a"), net("b"), net("a")},
                      {}};
  // Both repeats in other are dropped, the existing "b" is not added again, and the merged lists
  // come out sorted.
  set.extend_from(other);
  EXPECT_EQ(set, build({item(fs(Op::Read, "/r")), item(fs(Op::Write, "/w")), item(net("a")),
                        item(net("b")), item(net("c")), item(proc("/p"))}));
}

TEST(PermissionSet, SubsetAndDifference) {
  const auto empty = PermissionSet{};
  const auto big =
      build({item(fs(Op::Read, "/r")), item(net("a")), item(net("b")), item(proc("/p"))});
  const auto small = build({item(net("b")), item(proc("/p"))});
  const auto only_network = build({item(net("a"))});
  const auto lots_but_no_network = build({item(fs(Op::Read, "/r")), item(proc("/p"))});

  EXPECT_TRUE(empty.is_subset_of(empty));
  EXPECT_TRUE(empty.is_subset_of(big));
  EXPECT_TRUE(big.is_subset_of(big));
  EXPECT_TRUE(small.is_subset_of(big));
  EXPECT_FALSE(big.is_subset_of(small));
  // The network entry "a" has no match because the other set has no network entries at all.
  EXPECT_FALSE(only_network.is_subset_of(lots_but_no_network));
  // The kinds are separate: a program is not found among endpoints of the same text.
  EXPECT_FALSE(build({item(proc("a"))}).is_subset_of(only_network));
  // Order and repetition of the other set play no part.
  EXPECT_TRUE(big.is_subset_of(
      PermissionSet{{fs(Op::Read, "/r")}, {net("b"), net("a"), net("b")}, {proc("/p")}}));

  // A set minus itself is empty, and so is a subset minus its superset.
  EXPECT_TRUE(big.additional_to(big).empty());
  EXPECT_TRUE(small.additional_to(big).empty());
  // Removing nothing returns the whole set, equal to the original.
  EXPECT_EQ(big.additional_to(empty), big);
  EXPECT_EQ(big.additional_to(small), build({item(fs(Op::Read, "/r")), item(net("a"))}));
  // The difference keeps the set's own order, unsorted input included.
  PermissionSet unsorted{{}, {net("z"), net("b"), net("y")}, {}};
  // From z, b, y only b is in small, so z and y remain, in their original unsorted order.
  EXPECT_EQ(unsorted.additional_to(small).network,
            (std::vector<NetworkCapability>{net("z"), net("y")}));
}

}  // namespace
}  // namespace burrowkit::permissions
