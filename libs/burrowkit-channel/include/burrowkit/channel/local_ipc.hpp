// The pathname Unix sockets a traced command may connect to or bind, as the helper
// enforces them, and their frame BKIPC. The module builds the policy from the
// effective network policy and writes the frame; the helper reads it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/base/error.hpp"
#include "burrowkit/channel/contract.hpp"
#include "burrowkit/channel/io.hpp"

namespace burrowkit::channel {

class LocalIpcFrameError final : public base::Error {
 public:
  enum class Kind {
    Io,
    InvalidMagic,
    InvalidDefaultMode,
    RuleLimitExceeded,
    PathLengthExceeded,
    PathContainsNul,
    DuplicatePath,
    EmptyPath,
    PathNotAbsolute,
  };

  static LocalIpcFrameError io(std::string operation, IoError source);
  static LocalIpcFrameError invalid_magic() { return LocalIpcFrameError(Kind::InvalidMagic); }
  static LocalIpcFrameError invalid_default_mode(std::uint8_t mode);
  static LocalIpcFrameError rule_limit_exceeded(std::uint64_t count, std::uint64_t maximum);
  static LocalIpcFrameError path_length_exceeded(std::uint64_t length, std::uint64_t maximum);
  static LocalIpcFrameError path_contains_nul() {
    return LocalIpcFrameError(Kind::PathContainsNul);
  }
  static LocalIpcFrameError duplicate_path() { return LocalIpcFrameError(Kind::DuplicatePath); }
  static LocalIpcFrameError empty_path() { return LocalIpcFrameError(Kind::EmptyPath); }
  static LocalIpcFrameError path_not_absolute() {
    return LocalIpcFrameError(Kind::PathNotAbsolute);
  }

  Kind kind() const { return kind_; }
  const std::string& operation() const { return operation_; }
  std::uint8_t mode() const { return mode_; }
  // RuleLimitExceeded: the count; PathLengthExceeded: the length.
  std::uint64_t count() const { return value_; }
  std::uint64_t length() const { return value_; }
  std::uint64_t maximum() const { return maximum_; }

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }

 private:
  explicit LocalIpcFrameError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string operation_;
  std::uint8_t mode_ = 0;
  std::uint64_t value_ = 0;
  std::uint64_t maximum_ = 0;
  std::shared_ptr<const IoError> source_;
};

// How one side of the effective network policy treats pathname Unix sockets: the
// input of `LocalIpcPolicy::from_sides`, kept free of the policy model's types so
// that the helper, which links this code, needs none of them.
struct UnixSocketSide {
  enum class Mode { Disabled, Enabled, Restricted };
  struct Rule {
    std::string path;
    bool allow;
  };
  bool network_enabled = false;
  Mode mode = Mode::Disabled;
  std::vector<Rule> rules;
};

struct LocalIpcPolicy {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  // True: allowed unless denied. False: denied unless allowed.
  bool default_allow = true;

  // The policy of the requested and the ceiling side, or nothing when no path-based
  // Unix-socket isolation applies (then no frame is sent).
  static std::expected<std::optional<LocalIpcPolicy>, LocalIpcFrameError> from_sides(
      const UnixSocketSide& requested, const UnixSocketSide& ceiling);

  // At most 64 paths together; each non-empty, without NUL, absolute, at most 107
  // bytes; none twice across both lists.
  std::expected<void, LocalIpcFrameError> validate() const;
  // Exact byte comparison: an allowed entry wins, then the default decides, and the
  // denied list counts only when the default allows.
  bool allows(std::string_view path) const;

  friend bool operator==(const LocalIpcPolicy&, const LocalIpcPolicy&) = default;
};

namespace local_ipc {

// Empty, NUL, not absolute, too long: in that order.
std::expected<void, LocalIpcFrameError> validate_path_bytes(std::string_view path);

// Validates, then writes BKIPC; an invalid policy writes nothing.
std::expected<void, LocalIpcFrameError> write_frame(ByteWriter& writer,
                                                    const LocalIpcPolicy& policy);
// One list: its count, then each path.
std::expected<std::vector<std::string>, LocalIpcFrameError> read_rules(ByteReader& reader);
std::expected<LocalIpcPolicy, LocalIpcFrameError> read_frame(ByteReader& reader);

}  // namespace local_ipc

}  // namespace burrowkit::channel
