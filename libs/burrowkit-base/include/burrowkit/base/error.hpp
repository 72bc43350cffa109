// Root of every error type: a fixed English message and an optional cause, so a
// wrapper's text carries its whole chain and callers can search the chain by type.
#pragma once

#include <memory>
#include <string>

namespace burrowkit::base {

class Error {
 public:
  virtual ~Error() = default;
  virtual std::string message() const = 0;
  // The wrapped failure, or null.
  virtual std::shared_ptr<const Error> source() const { return nullptr; }
};

using ErrorPtr = std::shared_ptr<const Error>;

// The first error of type T in the chain that starts at `error` itself.
template <class T>
const T* find_in_chain(const Error& error) {
  const Error* current = &error;
  std::shared_ptr<const Error> keep;
  while (current != nullptr) {
    if (auto* found = dynamic_cast<const T*>(current)) return found;
    keep = current->source();
    current = keep.get();
  }
  return nullptr;
}

}  // namespace burrowkit::base
