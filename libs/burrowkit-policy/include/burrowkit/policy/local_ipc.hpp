// Local inter-process endpoints a sandboxed command may be allowed or denied to reach:
// a pathname Unix socket, or a Windows named pipe in the local pipe namespace. Pipes
// are checked on every platform so that one configuration means the same everywhere;
// which kinds a backend can enforce is a backend capability.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "burrowkit/policy/policy_error.hpp"

namespace burrowkit::policy {

class LocalIpcEndpoint {
 public:
  enum class Kind { UnixSocket, WindowsNamedPipe };

  // An absolute path without "..", kept exactly as given. Fails, in this order, with
  // EmptyPath, PathContainsNul, ExpectedAbsolute or ParentTraversal.
  static std::expected<LocalIpcEndpoint, PolicyError> unix_socket(std::string path);
  // `\\.\pipe\<name>` (prefix in any ASCII case) in canonical lower case, or
  // InvalidLocalIpcEndpoint naming the text as given.
  static std::expected<LocalIpcEndpoint, PolicyError> windows_named_pipe(std::string_view name);

  // Checks the stored endpoint again (a pipe text as its constructor does; a socket
  // path for ".." components).
  std::expected<void, PolicyError> validate() const;

  Kind kind() const { return kind_; }
  // The socket path or the canonical pipe text.
  const std::string& text() const { return text_; }

  // Socket paths compare by lexical components (so /run//a.sock/ equals /run/a.sock);
  // pipe texts byte for byte.
  friend bool operator==(const LocalIpcEndpoint& a, const LocalIpcEndpoint& b);
  std::size_t hash() const;

 private:
  LocalIpcEndpoint(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace burrowkit::policy

template <>
struct std::hash<burrowkit::policy::LocalIpcEndpoint> {
  std::size_t operator()(const burrowkit::policy::LocalIpcEndpoint& e) const { return e.hash(); }
};
