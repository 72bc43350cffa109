/*
 * Encodes and decodes a map of environment variables as one framed message over a byte channel,
 * and builds the errors both sides report. The writer checks every limit before producing any
 * bytes, then assembles the whole frame in memory and sends it with one write. The reader checks a
 * six-byte magic, then a 64-bit entry count, then reads length-prefixed name and value strings,
 * enforcing the same limits as it goes. Both sides share one layout: magic, count, then for each
 * entry the name's length and bytes followed by the value's length and bytes.
 */
#include "burrowkit/channel/environment_frame.hpp"

#include "wire.hpp"

namespace burrowkit::channel {

namespace {

// Six bytes long; read_environment reads exactly six bytes, so the two lengths must stay equal.
constexpr std::string_view kMagic = "BKENV\x01";

}  // namespace

// The source is held through a shared pointer to const, so copies of the error share it. message()
// dereferences it only for Kind::Io, the only kind whose factory sets it.
EnvironmentFrameError EnvironmentFrameError::io(std::string operation, IoError source) {
  EnvironmentFrameError error(Kind::Io);
  error.operation_ = std::move(operation);
  error.source_ = std::make_shared<const IoError>(std::move(source));
  return error;
}

// value_ holds the offending string length and maximum_ holds the limit it broke.
EnvironmentFrameError EnvironmentFrameError::length_limit_exceeded(std::uint64_t length,
                                                                   std::uint64_t maximum) {
  EnvironmentFrameError error(Kind::LengthLimitExceeded);
  error.value_ = length;
  error.maximum_ = maximum;
  return error;
}

// Only the limit is kept; the running total at the point of failure is not reported.
EnvironmentFrameError EnvironmentFrameError::frame_limit_exceeded(std::uint64_t maximum) {
  EnvironmentFrameError error(Kind::FrameLimitExceeded);
  error.maximum_ = maximum;
  return error;
}

EnvironmentFrameError EnvironmentFrameError::entry_limit_exceeded(std::uint64_t count,
                                                                  std::uint64_t maximum) {
  EnvironmentFrameError error(Kind::EntryLimitExceeded);
  error.value_ = count;
  error.maximum_ = maximum;
  return error;
}

// Every kind has a case, so the trailing empty string is reached only by a value outside the
// enumerators.
std::string EnvironmentFrameError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "environment frame " + operation_ + " failed: " + source_->message();
    case Kind::LengthLimitExceeded:
      return "environment frame length " + std::to_string(value_) + " exceeds the " +
             std::to_string(maximum_) + "-byte limit";
    case Kind::FrameLimitExceeded:
      return "environment frame exceeds the " + std::to_string(maximum_) + "-byte limit";
    case Kind::EntryLimitExceeded:
      return "environment frame contains " + std::to_string(value_) + " entries, exceeding the " +
             std::to_string(maximum_) + "-entry limit";
    case Kind::InvalidName:
      return "environment frame contains an invalid variable name";
    case Kind::InvalidValue:
      return "environment frame contains an invalid variable value";
    case Kind::DuplicateVariable:
      return "environment frame contains a duplicate variable";
    case Kind::InvalidMagic:
      return "environment frame magic did not match";
  }
  return {};
}

namespace environment_transport {

namespace {

// Each step tags the bytes added after frame.begin, so a failed write can name the step it failed
// in. The enum values index kWriteSteps, so the two must keep the same order.
enum Step { kMagicWrite, kLengthWrite, kValueWrite };
constexpr std::string_view kWriteSteps[] = {"magic write", "length write", "value write"};

// Appends a 64-bit length and then the raw bytes, each under its own step. For example, the name
// "HOME" adds 8 length bytes and 4 value bytes.
void put_string(wire::Frame& frame, std::string_view bytes) {
  frame.begin(kLengthWrite);
  wire::put_be<std::uint64_t>(frame.bytes(), bytes.size());
  frame.begin(kValueWrite);
  frame.bytes() += bytes;
}

}  // namespace

// Checks run in this order: entry count, then combined size, then each string's length. An input
// that breaks several limits reports the first of these, and nothing is written unless all of them
// pass.
std::expected<void, EnvironmentFrameError> write_environment(ByteWriter& writer,
                                                             const EnvironmentMap& variables) {
  if (variables.size() > kMaxEnvironmentEntries) {
    return std::unexpected(
        EnvironmentFrameError::entry_limit_exceeded(variables.size(), kMaxEnvironmentEntries));
  }
  std::uint64_t total = 0;
  for (const auto& [name, value] : variables) {
    // The overflow builtins turn a wraparound of the running sum into the frame-limit error,
    // rather than letting it pass as a small total.
    if (__builtin_add_overflow(total, name.size(), &total) ||
        __builtin_add_overflow(total, value.size(), &total) || total > kMaxEnvironmentFrameBytes) {
      return std::unexpected(
          EnvironmentFrameError::frame_limit_exceeded(kMaxEnvironmentFrameBytes));
    }
  }
  // The first over-long string in writing order; checked up front so that a refused
  // frame leaves nothing on the wire.
  for (const auto& [name, value] : variables) {
    // The name is checked before the value within each entry, matching the order they are written
    // in.
    for (const std::string* text : {&name, &value}) {
      if (text->size() > kMaxEnvironmentStringLength) {
        return std::unexpected(EnvironmentFrameError::length_limit_exceeded(
            text->size(), kMaxEnvironmentStringLength));
      }
    }
  }

  wire::Frame frame;
  // 14 is the 6 magic bytes plus the 8-byte count, and each entry adds 16 for its two 8-byte
  // lengths. For example, two entries holding 20 bytes of text in total reserve 14 + 20 + 32 = 66.
  frame.bytes().reserve(14 + total + 16 * variables.size());
  frame.begin(kMagicWrite);
  frame.bytes() += kMagic;
  frame.begin(kLengthWrite);
  wire::put_be<std::uint64_t>(frame.bytes(), variables.size());
  for (const auto& [name, value] : variables) {
    put_string(frame, name);
    put_string(frame, value);
  }
  // The whole frame goes out in one call, and a failure is reported with the name of the step
  // being written.
  if (auto written = frame.write(writer); !written) {
    return std::unexpected(EnvironmentFrameError::io(std::string(kWriteSteps[written.error().step]),
                                                     written.error().error));
  }
  return {};
}

}  // namespace environment_transport

namespace environment {

// The length is checked before the buffer is allocated, so a corrupt length cannot cause an
// allocation beyond kMaxEnvironmentStringLength. A zero length yields an empty string after an
// empty read.
std::expected<std::string, EnvironmentFrameError> read_os_string(ByteReader& reader) {
  auto length = wire::read_be<std::uint64_t>(reader);
  if (!length) return std::unexpected(EnvironmentFrameError::io("length read", length.error()));
  if (*length > kMaxEnvironmentStringLength) {
    return std::unexpected(
        EnvironmentFrameError::length_limit_exceeded(*length, kMaxEnvironmentStringLength));
  }
  std::string bytes(*length, '\0');
  if (auto read = read_exact(
          reader, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
      !read) {
    return std::unexpected(EnvironmentFrameError::io("value read", read.error()));
  }
  return bytes;
}

// The explicit length 2 is needed because a plain literal would end at its NUL, leaving only '='
// to be searched for. A name is rejected if it is empty or contains NUL or '='. A value may be
// empty or contain '=' but not NUL; for example, name "A" with value "B=C" passes, while the name
// "A=B" fails.
std::expected<void, EnvironmentFrameError> validate_environment_entry(std::string_view name,
                                                                      std::string_view value) {
  if (name.empty() || name.find_first_of(std::string_view("\0=", 2)) != std::string_view::npos) {
    return std::unexpected(EnvironmentFrameError::invalid_name());
  }
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(EnvironmentFrameError::invalid_value());
  }
  return {};
}

// Stops at the first problem and returns only the error, so the reader may be left partway through
// the frame.
std::expected<EnvironmentMap, EnvironmentFrameError> read_environment(ByteReader& reader) {
  std::uint8_t magic[6];
  if (auto read = read_exact(reader, magic); !read) {
    return std::unexpected(EnvironmentFrameError::io("magic read", read.error()));
  }
  if (std::string_view(reinterpret_cast<const char*>(magic), sizeof magic) != kMagic) {
    return std::unexpected(EnvironmentFrameError::invalid_magic());
  }
  auto count = wire::read_be<std::uint64_t>(reader);
  if (!count) return std::unexpected(EnvironmentFrameError::io("length read", count.error()));
  // Checked before any entry is read, so an oversized count fails at once instead of reading
  // entries up to it.
  if (*count > kMaxEnvironmentEntries) {
    return std::unexpected(
        EnvironmentFrameError::entry_limit_exceeded(*count, kMaxEnvironmentEntries));
  }

  EnvironmentMap variables;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto name = read_os_string(reader);
    if (!name) return std::unexpected(name.error());
    auto value = read_os_string(reader);
    if (!value) return std::unexpected(value.error());
    // Each length is at most 1 MiB, so the sum cannot overflow before the check.
    total += name->size() + value->size();
    // The frame limit is checked before validation, so an entry that is both too large and invalid
    // reports the size error.
    if (total > kMaxEnvironmentFrameBytes) {
      return std::unexpected(
          EnvironmentFrameError::frame_limit_exceeded(kMaxEnvironmentFrameBytes));
    }
    if (auto valid = validate_environment_entry(*name, *value); !valid) {
      return std::unexpected(valid.error());
    }
    // try_emplace leaves the map unchanged and reports false when the name already exists, so an
    // earlier entry is never overwritten.
    if (!variables.try_emplace(std::move(*name), std::move(*value)).second) {
      return std::unexpected(EnvironmentFrameError::duplicate_variable());
    }
  }
  return variables;
}

}  // namespace environment

}  // namespace burrowkit::channel
