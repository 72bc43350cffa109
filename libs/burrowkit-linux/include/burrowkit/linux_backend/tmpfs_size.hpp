// The sizes of the tmpfs mounts a view makes, whether Bubblewrap makes them
// (filesystem_plan.hpp) or a view step does (view_steps.hpp).
#pragma once

#include <cstdint>

namespace burrowkit::linux_backend::filesystem {

// Pages in a tmpfs belong to no process: the out-of-memory killer cannot free them by
// ending the command, so every tmpfs of a view has a fixed size.
//
// The restricted view's own /dev/shm: POSIX shared memory and semaphores (Python's
// `multiprocessing`), and the buffers a browser's processes share, which outgrow 64 MiB
// on large pages. Each running sandbox can hold this much of the host's memory.
inline constexpr std::uint64_t kSharedMemoryBytes = std::uint64_t{256} << 20;
// Every other tmpfs (the root, directory masks, the hidden state root) holds only the
// mount points Bubblewrap makes in it and is read-only before the command runs.
inline constexpr std::uint64_t kMountPointTmpfsBytes = std::uint64_t{64} << 10;

}  // namespace burrowkit::linux_backend::filesystem
