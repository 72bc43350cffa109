// Files the host process trusts (a profile it loaded, a permission store it opened): a
// command that could change one would change what the host does next, so no restricted
// view lets it.
#pragma once

#include <functional>
#include <string>

namespace burrowkit::linux_backend {

struct HostTrustedFile {
  // Absolute, as the host names it.
  std::string path;
  // Hidden wherever the view shows it instead of kept read-only: a lock file, whose lock
  // a command could take through a read-only descriptor and hold for ever.
  bool hidden = false;
  // Makes the file, and the directories above it, where the command could otherwise
  // make them first; none when only the host may make the file. Without it a view keeps
  // a missing file from the command with an empty placeholder (which the host would meet
  // too while the command runs), and nothing below a missing directory.
  std::function<void()> create = {};
};

}  // namespace burrowkit::linux_backend
