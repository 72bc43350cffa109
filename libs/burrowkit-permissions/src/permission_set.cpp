/*
 * Keeps three capability lists, for filesystem, network and child processes, with set operations
 * over them that compare records using ==. Lists grown through the with_ methods and extend_from
 * stay sorted by < and hold each record once. A set built that way writes the same JSON whatever
 * order its records were added in.
 */
#include "burrowkit/permissions/permission_set.hpp"

#include <algorithm>

#include "burrowkit/permissions/json_text.hpp"

namespace burrowkit::permissions {
namespace {

template <class T>
bool contains(const std::vector<T>& list, const T& record) {
  return std::find(list.begin(), list.end(), record) != list.end();
}

template <class T>
void add_sorted(std::vector<T>& list, T record) {
  if (contains(list, record)) return;
  list.push_back(std::move(record));
  std::stable_sort(list.begin(), list.end());
}

// Presence is tested against the growing list, so repeats inside `other` land once.
template <class T>
void append_missing(std::vector<T>& list, const std::vector<T>& other) {
  for (const auto& record : other) {
    if (!contains(list, record)) list.push_back(record);
  }
  std::stable_sort(list.begin(), list.end());
}

// Each record is looked up linearly, so the test takes list size times other size comparisons.
template <class T>
bool all_found_in(const std::vector<T>& list, const std::vector<T>& other) {
  return std::all_of(list.begin(), list.end(),
                     [&](const T& record) { return contains(other, record); });
}

template <class T>
std::vector<T> missing_from(const std::vector<T>& list, const std::vector<T>& base) {
  std::vector<T> out;
  for (const auto& record : list) {
    if (!contains(base, record)) out.push_back(record);
  }
  return out;
}

template <class T>
void write_list(CompactJsonWriter& writer, const char* name, const std::vector<T>& list) {
  writer.key(name);
  writer.begin_array();
  for (const auto& record : list) write_json(writer, record);
  writer.end_array();
}

}  // namespace

// This can only be called on an rvalue, so calls chain as in
// PermissionSet{}.with_network(a).with_filesystem(b); the set is moved out.
PermissionSet PermissionSet::with_filesystem(FilesystemCapability capability) && {
  add_sorted(filesystem, std::move(capability));
  return std::move(*this);
}

PermissionSet PermissionSet::with_network(NetworkCapability capability) && {
  add_sorted(network, std::move(capability));
  return std::move(*this);
}

PermissionSet PermissionSet::with_child_process(ProcessCapability capability) && {
  add_sorted(child_processes, std::move(capability));
  return std::move(*this);
}

void PermissionSet::extend_from(const PermissionSet& other) {
  append_missing(filesystem, other.filesystem);
  append_missing(network, other.network);
  append_missing(child_processes, other.child_processes);
}

// Example: a filesystem list {a, b} is a subset of {a, b, c}, and an empty set is a subset of any
// set.
bool PermissionSet::is_subset_of(const PermissionSet& other) const {
  return all_found_in(filesystem, other.filesystem) && all_found_in(network, other.network) &&
         all_found_in(child_processes, other.child_processes);
}

// Returns, list by list, the records that base lacks: {a, b, c} against {b} gives {a, c}.
PermissionSet PermissionSet::additional_to(const PermissionSet& base) const {
  return PermissionSet{missing_from(filesystem, base.filesystem),
                       missing_from(network, base.network),
                       missing_from(child_processes, base.child_processes)};
}

bool PermissionSet::empty() const {
  return filesystem.empty() && network.empty() && child_processes.empty();
}

void write_json(CompactJsonWriter& writer, const PermissionSet& set) {
  writer.begin_object();
  write_list(writer, "filesystem", set.filesystem);
  write_list(writer, "network", set.network);
  write_list(writer, "child_processes", set.child_processes);
  writer.end_object();
}

}  // namespace burrowkit::permissions
