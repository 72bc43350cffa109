// Files the host process trusts (a profile it loaded, a permission store it opened) and
// the directories its own code runs from (the package, the interpreter's environment): a
// command that could change one would change what the host does next, so no restricted
// view lets it.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "burrowkit/base/error.hpp"

namespace burrowkit::linux_backend {

struct HostTrustedFile {
  // Absolute, as the host names it.
  std::string path;
  // Hidden wherever the view shows it instead of kept read-only: a lock file, whose lock
  // a command could take through a read-only descriptor and hold for ever.
  bool hidden = false;
  // A directory kept read-only with everything below it. Nothing is kept where it is
  // missing and no `create` makes it, and a view in which a writable area lies inside it
  // (or is it) is refused: the command could change the host's code there.
  bool directory = false;
  // Makes the file, and the directories above it, where the command could otherwise
  // make them first; none when only the host may make the file. Without it a view keeps
  // a missing file from the command with an empty placeholder (which the host would meet
  // too while the command runs), and nothing below a missing directory. Its failure
  // fails the launch.
  std::function<std::expected<void, base::ErrorPtr>()> create = {};
};

}  // namespace burrowkit::linux_backend
