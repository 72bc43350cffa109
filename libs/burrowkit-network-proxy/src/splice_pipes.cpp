// The splice pipes of one gateway thread.
#include "splice_pipes.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace burrowkit::proxy::detail {

std::optional<SplicePipe> SplicePipes::take() {
  if (!idle_.empty()) {
    SplicePipe pipe = std::move(idle_.back());
    idle_.pop_back();
    return pipe;
  }
  auto claim = DescriptorBudget::process().try_claim(2);
  if (!claim) return std::nullopt;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  SplicePipe pipe{base::UniqueFd(ends[0]), base::UniqueFd(ends[1]), 0, std::move(*claim)};
  // Past the user's pipe limits the kernel refuses to grow a pipe (and may have made it
  // smaller than the default): the pipe is then used as it is.
  int size = ::fcntl(pipe.write.get(), F_SETPIPE_SZ, kPipeBytes);
  if (size <= 0) size = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
  if (size <= 0) return std::nullopt;
  pipe.capacity = static_cast<std::size_t>(size);
  return pipe;
}

void SplicePipes::give_back(SplicePipe pipe) {
  if (idle_.size() < kIdlePipes) idle_.push_back(std::move(pipe));
}

}  // namespace burrowkit::proxy::detail
