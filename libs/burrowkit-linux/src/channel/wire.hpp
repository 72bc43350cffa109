// Big-endian fields and frames assembled in memory: a frame is written with one
// write_all, and a failed write is traced back to the field it stopped in, so the
// error names the same step as if each field had been written on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/channel/io.hpp"

namespace burrowkit::channel::wire {

template <class T>
void put_be(std::string& out, T value) {
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> shift)));
  }
}

template <class T>
T get_be(const std::uint8_t* bytes) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | bytes[i]);
  return value;
}

// Reads one big-endian unsigned field.
template <class T>
std::expected<T, IoError> read_be(ByteReader& reader) {
  std::uint8_t bytes[sizeof(T)];
  if (auto read = read_exact(reader, bytes); !read) return std::unexpected(read.error());
  return get_be<T>(bytes);
}

// A frame under construction whose bytes are tagged with the step (an index into the
// caller's list of operation names) that writes them.
class Frame {
 public:
  void begin(int step) {
    if (steps_.empty() || steps_.back().step != step) steps_.push_back({bytes_.size(), step});
  }
  std::string& bytes() { return bytes_; }

  // Writes the whole frame; a failure yields the step of the first byte not written.
  struct Failure {
    int step;
    IoError error;
  };
  std::expected<void, Failure> write(ByteWriter& writer) const {
    std::size_t written = 0;
    auto result = write_all(writer, bytes_, &written);
    if (result) return {};
    int step = steps_.empty() ? 0 : steps_.front().step;
    for (const auto& mark : steps_) {
      if (mark.offset > written) break;
      step = mark.step;
    }
    return std::unexpected(Failure{step, result.error()});
  }

 private:
  struct Mark {
    std::size_t offset;
    int step;
  };
  std::string bytes_;
  std::vector<Mark> steps_;
};

}  // namespace burrowkit::channel::wire
