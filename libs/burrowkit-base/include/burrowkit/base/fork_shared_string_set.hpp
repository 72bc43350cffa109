// A set of texts shared by the process and every process forked from it after the set was
// made: what one forked worker adds, its parent, its siblings and their children see.
// Processes that were not forked from the maker (an unrelated one, or one started earlier)
// do not share it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "burrowkit/base/shared_string_set.hpp"

namespace burrowkit::base {

class ForkSharedStringSet {
 public:
  // 4 MiB of shared memory holds tens of thousands of paths. Past that, or where the
  // memory cannot be had, values are kept by the adding process only (see `insert`).
  static constexpr std::size_t kDefaultCapacity = std::size_t{4} << 20;

  // Maps the shared memory now: make the set before the process forks.
  explicit ForkSharedStringSet(std::size_t capacity = kDefaultCapacity);
  ~ForkSharedStringSet();
  ForkSharedStringSet(const ForkSharedStringSet&) = delete;
  ForkSharedStringSet& operator=(const ForkSharedStringSet&) = delete;

  // Always kept by this process (and by what it forks later); shared with the other
  // processes only while there is room and the value holds no NUL.
  void insert(const std::string& value);

  // What this process kept and every sharing process added, in byte order.
  std::vector<std::string> snapshot() const;

 private:
  struct Region;
  friend class ForkSharedStringSetPeer;  // holds the lock in tests

  // False where there is no shared memory or its lock cannot be made whole again.
  bool lock() const;
  void unlock() const;

  Region* region_ = nullptr;
  std::size_t capacity_ = 0;
  SharedStringSet local_;
};

}  // namespace burrowkit::base
