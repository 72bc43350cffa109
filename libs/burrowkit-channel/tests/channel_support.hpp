// Helpers shared by the channel tests: byte-string literals and a writer that fails
// after a given number of bytes.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "burrowkit/channel/io.hpp"

namespace burrowkit::channel::testing {

inline std::string bytes(std::string_view text) { return std::string(text); }

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
inline std::string be16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string be64(std::uint64_t v) {
  return be32(v >> 32) + be32(static_cast<std::uint32_t>(v));
}

// Accepts `capacity` bytes (a few at a time, as a socket might), then fails with EPIPE.
class FailingWriter final : public ByteWriter {
 public:
  explicit FailingWriter(std::size_t capacity) : capacity_(capacity) {}
  std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> data) override {
    if (accepted_.size() >= capacity_) return std::unexpected(IoError::os(EPIPE));
    std::size_t n = std::min({data.size(), capacity_ - accepted_.size(), std::size_t{3}});
    accepted_.append(reinterpret_cast<const char*>(data.data()), n);
    return n;
  }
  const std::string& accepted() const { return accepted_; }

 private:
  std::size_t capacity_;
  std::string accepted_;
};

}  // namespace burrowkit::channel::testing
