// Starting the sandboxed command: fork, an optional step in the child before it executes
// the program, then exec with exactly the given environment. A failure in the child
// (its step or the exec) reaches the parent as the start's error number.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "burrowkit/helper/error.hpp"

namespace burrowkit::helper {

struct CommandToRun {
  std::string program;                 // a path, or a name looked up in PATH
  std::vector<std::string> arguments;  // after the program
  std::map<std::string, std::string> environment;
};

// Runs in the forked child; returns 0 or an error number that fails the start.
using ChildStep = std::function<int()>;

// The started process's id. Descriptors without close-on-exec are inherited unchanged, and
// so are standard streams, but one that is a host device node such as /dev/null, which the
// command could change through the descriptor, is opened again through the sandbox's /dev.
std::expected<pid_t, IoError> start_command(const CommandToRun& command,
                                            const ChildStep& child_step = {});

// Waits for `pid`, retrying interruptions; the raw wait status.
std::expected<int, IoError> wait_for(pid_t pid);

}  // namespace burrowkit::helper
