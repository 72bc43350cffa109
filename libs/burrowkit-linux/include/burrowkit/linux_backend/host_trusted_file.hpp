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
  // Makes the file where it is missing; none when only the host may make it. A view keeps
  // a missing file from the command with an empty placeholder the host would meet too
  // while the command runs; a file made first is kept as it is.
  std::function<void()> create = {};
};

}  // namespace burrowkit::linux_backend
