// A set of capabilities in one canonical order. The order matters beyond equality: the
// set is serialized into the request whose digest names a grant, so two sets holding the
// same capabilities must produce the same bytes.
#pragma once

#include <vector>

#include "burrowkit/permissions/capability.hpp"

namespace burrowkit::permissions {

// Every operation that grows a set keeps each list sorted and free of duplicates. A set
// read from elsewhere (the store file) keeps its lists in the order read, so the lists
// are plain members that such a reader fills directly.
struct PermissionSet {
  std::vector<FilesystemCapability> filesystem;
  std::vector<NetworkCapability> network;
  std::vector<ProcessCapability> child_processes;

  // Each adds the capability unless an equal one is present, keeping the list sorted.
  PermissionSet with_filesystem(FilesystemCapability capability) &&;
  PermissionSet with_network(NetworkCapability capability) &&;
  PermissionSet with_child_process(ProcessCapability capability) &&;

  // Union: adds the records of `other` that this set lacks, then sorts every list.
  void extend_from(const PermissionSet& other);
  // True when every record of each list occurs in the same list of `other` (order and
  // repetition ignored).
  bool is_subset_of(const PermissionSet& other) const;
  // The records that `base` lacks, in this set's order.
  PermissionSet additional_to(const PermissionSet& base) const;
  bool empty() const;

  // List by list, position by position: set equality for sets that keep the invariant.
  friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

// {"filesystem":[...],"network":[...],"child_processes":[...]}
void write_json(CompactJsonWriter& writer, const PermissionSet& set);

}  // namespace burrowkit::permissions
