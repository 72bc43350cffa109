// A set of texts that every thread of the process adds to and reads: the process-wide
// lists of files the host trusts.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace burrowkit::base {

class SharedStringSet {
 public:
  void insert(std::string value) {
    std::lock_guard lock(mutex_);
    values_.insert(std::move(value));
  }

  // The values in byte order, as they are now.
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    return {values_.begin(), values_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> values_;
};

}  // namespace burrowkit::base
