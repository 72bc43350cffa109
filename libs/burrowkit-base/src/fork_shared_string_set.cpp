// The shared memory is one anonymous MAP_SHARED mapping, which fork() hands on to the child
// as the same pages, so every descendant sees the others' additions; exec() drops it, so
// no command the host runs can reach it. The values are appended to it as NUL-ended
// entries under a process-shared lock. A process killed while holding the lock must not
// wedge the others, so the lock is robust, and the count of complete bytes is raised only
// once an entry is written whole: a writer killed halfway leaves nothing that can be seen.
#include "burrowkit/base/fork_shared_string_set.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

namespace burrowkit::base {

struct ForkSharedStringSet::Region {
  pthread_mutex_t mutex;
  // Bytes of complete entries after the header; changed only under the lock.
  std::atomic<std::size_t> used;

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

bool make_lock(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  if (::pthread_mutexattr_init(&attributes) != 0) return false;
  const bool made = ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    ::pthread_mutex_init(mutex, &attributes) == 0;
  ::pthread_mutexattr_destroy(&attributes);
  return made;
}

}  // namespace

ForkSharedStringSet::ForkSharedStringSet(std::size_t capacity) {
  const std::size_t size = sizeof(Region) + capacity;
  void* const mapped =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  auto* const region = new (mapped) Region;
  region->used.store(0);
  if (!make_lock(&region->mutex)) {
    ::munmap(mapped, size);
    return;
  }
  region_ = region;
  capacity_ = capacity;
}

ForkSharedStringSet::~ForkSharedStringSet() {
  if (region_ != nullptr) ::munmap(region_, sizeof(Region) + capacity_);
}

bool ForkSharedStringSet::lock() const {
  if (region_ == nullptr) return false;
  const int locked = ::pthread_mutex_lock(&region_->mutex);
  // The holder died: nothing it left half-written counts (see above), so the entries are
  // whole as they stand.
  if (locked == EOWNERDEAD) return ::pthread_mutex_consistent(&region_->mutex) == 0;
  return locked == 0;
}

void ForkSharedStringSet::unlock() const { ::pthread_mutex_unlock(&region_->mutex); }

void ForkSharedStringSet::insert(const std::string& value) {
  local_.insert(value);
  if (value.find('\0') != std::string::npos || !lock()) return;
  const std::size_t used = region_->used.load();
  const std::string_view entries(region_->bytes(), used);
  bool present = false;
  for (std::size_t at = 0; at < used && !present; at = entries.find('\0', at) + 1) {
    present = entries.substr(at, entries.find('\0', at) - at) == value;
  }
  if (!present && value.size() + 1 <= capacity_ - used) {
    std::memcpy(region_->bytes() + used, value.c_str(), value.size() + 1);
    region_->used.store(used + value.size() + 1, std::memory_order_release);
  }
  unlock();
}

std::vector<std::string> ForkSharedStringSet::snapshot() const {
  std::vector<std::string> values = local_.snapshot();
  std::string entries;
  if (lock()) {
    try {
      entries.assign(region_->bytes(), region_->used.load());
    } catch (...) {
      unlock();
      throw;
    }
    unlock();
  }
  for (std::size_t at = 0; at < entries.size(); at = entries.find('\0', at) + 1) {
    values.emplace_back(entries, at, entries.find('\0', at) - at);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace burrowkit::base
