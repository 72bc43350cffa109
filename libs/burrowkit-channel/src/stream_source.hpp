// The frame core's reads and writes over the public byte streams.
#pragma once

#include <expected>

#include "burrowkit/channel/io.hpp"
#include "frame_core.hpp"

namespace burrowkit::channel {

inline IoError to_io_error(const core::ReadFailure& failure) {
  return failure.end ? IoError::unexpected_end() : IoError::os(failure.errnum);
}

class ReaderSource final : public core::Source {
 public:
  explicit ReaderSource(ByteReader& reader) : reader_(reader) {}
  bool read_exact(std::uint8_t* data, std::size_t size, core::ReadFailure* failure) override {
    auto read = channel::read_exact(reader_, std::span(data, size));
    if (read) return true;
    *failure = core::ReadFailure{read.error().kind() == IoError::Kind::UnexpectedEnd,
                                 read.error().raw_os_error().value_or(0)};
    return false;
  }

 private:
  ByteReader& reader_;
};

struct FrameWriteFailure {
  int step;
  IoError error;
};

// Writes the whole frame at once; a failure names the step of the first byte not
// written, as if each field had been written on its own.
inline std::expected<void, FrameWriteFailure> write_frame_bytes(ByteWriter& writer,
                                                                const core::Frame& frame) {
  std::size_t written = 0;
  auto result = write_all(writer, frame.bytes(), &written);
  if (result) return {};
  return std::unexpected(FrameWriteFailure{frame.step_at(written), result.error()});
}

}  // namespace burrowkit::channel
