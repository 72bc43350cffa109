// The frames' byte layouts and their readers without std::expected, so that the same
// code builds into the libFuzzer targets (clang 14 cannot compile libstdc++ 12's
// std::expected). Readers fill a plain failure record; the public frame functions turn
// it into their error types. Encoders give the frame's bytes with each byte's writing
// step, so that a failed write names the field it stopped in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/channel/contract.hpp"
#include "burrowkit/channel/helper_failure.hpp"

namespace burrowkit::channel::core {

inline constexpr std::string_view kLocalIpcMagic = "BKIPC\x01";
inline constexpr std::string_view kEnvironmentMagic = "BKENV\x01";
inline constexpr std::string_view kSetupMagic = "BKSETUP\x01";
inline constexpr std::string_view kStatusMagic = "BKSTATUS\x02";
inline constexpr std::string_view kReleaseMarker = "run";

// Why a read stopped: the stream ended inside the field, or an error number.
struct ReadFailure {
  bool end = false;
  int errnum = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Fills `size` bytes, or fails. Interrupted reads are retried by the source.
  virtual bool read_exact(std::uint8_t* data, std::size_t size, ReadFailure* failure) = 0;
};

// A fixed buffer; reports the end of the stream past it.
class SpanSource final : public Source {
 public:
  explicit SpanSource(std::string_view bytes) : bytes_(bytes) {}
  bool read_exact(std::uint8_t* data, std::size_t size, ReadFailure* failure) override;
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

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

// A frame's bytes, each run tagged with the step (the caller's index) that writes it.
class Frame {
 public:
  void begin(int step) {
    if (marks_.empty() || marks_.back().step != step) marks_.push_back({bytes_.size(), step});
  }
  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }
  // The step of the byte at `offset` (the first byte not written).
  int step_at(std::size_t offset) const;

 private:
  struct Mark {
    std::size_t offset;
    int step;
  };
  std::string bytes_;
  std::vector<Mark> marks_;
};

// ---- BKIPC

struct LocalIpcFailure {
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
  Kind kind = Kind::Io;
  const char* operation = "";  // Io
  ReadFailure io;
  std::uint64_t value = 0;  // the count or the length
  std::uint64_t maximum = 0;
  std::uint8_t mode = 0;
};

struct LocalIpcLists {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  bool default_allow = true;
};

// Empty, NUL, not absolute, too long: in that order.
bool check_local_ipc_path(std::string_view path, LocalIpcFailure* failure);
// Total count, then each path of `allowed` and of `denied`, duplicates across both.
bool check_local_ipc_lists(const std::vector<std::string>& allowed,
                           const std::vector<std::string>& denied, LocalIpcFailure* failure);
bool decode_local_ipc_rules(Source& source, std::vector<std::string>* paths,
                            LocalIpcFailure* failure);
bool decode_local_ipc(Source& source, LocalIpcLists* lists, LocalIpcFailure* failure);

enum LocalIpcWriteStep { kIpcHeader, kIpcRuleCount, kIpcRule };
// The lists as written; they must have been checked.
Frame encode_local_ipc(const LocalIpcLists& lists);

// ---- BKENV

struct EnvironmentFailure {
  enum class Kind {
    Io,
    LengthLimitExceeded,
    FrameLimitExceeded,
    EntryLimitExceeded,
    InvalidName,
    InvalidValue,
    DuplicateVariable,
    InvalidMagic,
  };
  Kind kind = Kind::Io;
  const char* operation = "";  // Io: "magic read", "length read", "value read"
  ReadFailure io;
  std::uint64_t value = 0;  // the length or the count
  std::uint64_t maximum = 0;
};

using Variables = std::map<std::string, std::string>;

bool check_environment_entry(std::string_view name, std::string_view value,
                             EnvironmentFailure* failure);
bool decode_os_string(Source& source, std::string* out, EnvironmentFailure* failure);
bool decode_environment(Source& source, Variables* out, EnvironmentFailure* failure);
// The count, the total and every length, in writing order; nothing written on failure.
bool check_environment_limits(const Variables& variables, EnvironmentFailure* failure);

enum EnvironmentWriteStep { kEnvMagic, kEnvLength, kEnvValue };
Frame encode_environment(const Variables& variables);

// ---- BKSETUP

struct SetupOutcome {
  enum class Kind { Ready, Rejected, Io, InvalidReady, InvalidResultTag, InvalidFailureCode };
  Kind kind = Kind::Io;
  ReadFailure io;
  std::uint8_t tag = 0;
  std::uint16_t code = 0;                    // Rejected, InvalidFailureCode
  std::optional<std::int32_t> raw_os_error;  // Rejected
};

SetupOutcome decode_setup(Source& source);
// After the tag 1.
SetupOutcome decode_setup_failure(Source& source);
std::string encode_setup_ready();
std::string encode_setup_failure(std::uint16_t code, std::optional<std::int32_t> raw_os_error);

// ---- BKSTATUS

struct StatusOutcome {
  enum class Kind {
    WaitStatus,
    RuntimeFailure,
    Io,
    MissingFrame,
    InvalidMagic,
    InvalidResultTag,
    InvalidFailureCode,
  };
  Kind kind = Kind::Io;
  const char* operation = "";  // Io
  ReadFailure io;
  std::int32_t status = 0;  // WaitStatus
  std::uint8_t tag = 0;
  std::uint16_t code = 0;                    // RuntimeFailure, InvalidFailureCode
  std::optional<std::int32_t> raw_os_error;  // RuntimeFailure
};

StatusOutcome decode_status(Source& source);
// After the tag 1.
StatusOutcome decode_runtime_failure(Source& source);
std::string encode_status(std::int32_t raw_status);
std::string encode_runtime_failure(std::uint16_t code, std::optional<std::int32_t> raw_os_error);

}  // namespace burrowkit::channel::core
