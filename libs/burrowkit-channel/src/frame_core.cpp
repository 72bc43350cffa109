/*
 * Encodes and decodes the four channel frames: the local IPC policy, the environment, the setup
 * result and the command status. Every multi-byte integer goes through put_be and get_be, so it is
 * big-endian. Decoders pull one field at a time with read_exact, check each field as soon as it
 * arrives and stop at the first problem, leaving its kind, the operation text and any count or
 * limit in a plain record. The IPC and environment encoders return a Frame whose marks map the
 * offset of the first unwritten byte back to the field being written.
 */
#include "frame_core.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "burrowkit/channel/helper_failure.hpp"

namespace burrowkit::channel::core {

// On a short buffer the remaining bytes are consumed and the failure is marked as end of stream
// with no error number, so a later read also fails.
bool SpanSource::read_exact(std::uint8_t* data, std::size_t size, ReadFailure* failure) {
  if (size > remaining()) {
    // The stream ends inside the field: what there was is consumed.
    position_ = bytes_.size();
    *failure = ReadFailure{true, 0};
    return false;
  }
  // Skipping memcpy for zero bytes avoids handing it a possibly null pointer from an empty view or
  // buffer.
  if (size > 0) std::memcpy(data, bytes_.data() + position_, size);
  position_ += size;
  return true;
}

// Returns the step of the last mark at or before offset. Example: marks {0: magic, 6: length, 22:
// value}; offset 10 gives length, and offset 22 gives value. Two marks at one offset, left by an
// empty field, resolve to the later one, which is the field actually being written.
int Frame::step_at(std::size_t offset) const {
  int step = marks_.empty() ? 0 : marks_.front().step;
  for (const auto& mark : marks_) {
    if (mark.offset > offset) break;
    step = mark.step;
  }
  return step;
}

namespace {

// The four bytes are read as an unsigned big-endian value and reinterpreted as signed; kNoOsError
// on the wire means no error number.
std::optional<std::int32_t> os_error_of(const std::uint8_t* bytes) {
  auto raw = static_cast<std::int32_t>(get_be<std::uint32_t>(bytes));
  if (raw == kNoOsError) return std::nullopt;
  return raw;
}

// Gives a writable byte pointer into a string that was already sized, so read_exact can fill it
// directly.
std::uint8_t* as_bytes(std::string& text) { return reinterpret_cast<std::uint8_t*>(text.data()); }

}  // namespace

// ---- BKIPC

bool check_local_ipc_path(std::string_view path, LocalIpcFailure* failure) {
  using K = LocalIpcFailure::Kind;
  // Emptiness is tested first because path.front() on an empty view would be undefined.
  if (path.empty()) {
    failure->kind = K::EmptyPath;
  } else if (path.find('\0') != std::string_view::npos) {
    failure->kind = K::PathContainsNul;
  } else if (path.front() != '/') {
    failure->kind = K::PathNotAbsolute;
  } else if (path.size() > kMaxLocalIpcPathLength) {
    // Only this kind sets value and maximum; the other kinds leave them as they were.
    failure->kind = K::PathLengthExceeded;
    failure->value = path.size();
    failure->maximum = kMaxLocalIpcPathLength;
  } else {
    return true;
  }
  return false;
}

bool check_local_ipc_lists(const std::vector<std::string>& allowed,
                           const std::vector<std::string>& denied, LocalIpcFailure* failure) {
  // The combined count is checked first, so an oversized policy is refused before any path is
  // examined.
  std::size_t total = allowed.size() + denied.size();
  if (total > kMaxLocalIpcRules) {
    failure->kind = LocalIpcFailure::Kind::RuleLimitExceeded;
    failure->value = total;
    failure->maximum = kMaxLocalIpcRules;
    return false;
  }
  // The set holds views into the vectors' strings, which stay valid because neither vector changes
  // during the call.
  std::set<std::string_view> seen;
  for (const auto* list : {&allowed, &denied}) {
    for (const auto& path : *list) {
      if (!check_local_ipc_path(path, failure)) return false;
      // One set spans both lists, so a path that is both allowed and denied counts as a duplicate.
      if (!seen.insert(path).second) {
        failure->kind = LocalIpcFailure::Kind::DuplicatePath;
        return false;
      }
    }
  }
  return true;
}

namespace {

// The operation must be a string literal or other static text: the record keeps only the pointer.
bool read_ipc(Source& source, std::uint8_t* data, std::size_t size, const char* operation,
              LocalIpcFailure* failure) {
  if (source.read_exact(data, size, &failure->io)) return true;
  failure->kind = LocalIpcFailure::Kind::Io;
  failure->operation = operation;
  return false;
}

}  // namespace

bool decode_local_ipc_rules(Source& source, std::vector<std::string>* paths,
                            LocalIpcFailure* failure) {
  std::uint8_t count_bytes[4];
  if (!read_ipc(source, count_bytes, 4, "reading rule count", failure)) return false;
  auto count = get_be<std::uint32_t>(count_bytes);
  // The count is checked before reserve, so a huge value from the stream cannot force a large
  // allocation.
  if (count > kMaxLocalIpcRules) {
    failure->kind = LocalIpcFailure::Kind::RuleLimitExceeded;
    failure->value = count;
    failure->maximum = kMaxLocalIpcRules;
    return false;
  }
  // Clearing first means a reused vector never mixes old rules with new ones.
  paths->clear();
  paths->reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t length_bytes[2];
    if (!read_ipc(source, length_bytes, 2, "reading rule length", failure)) return false;
    auto length = get_be<std::uint16_t>(length_bytes);
    // The length is checked before the string is allocated, for the same reason as the count.
    if (length > kMaxLocalIpcPathLength) {
      failure->kind = LocalIpcFailure::Kind::PathLengthExceeded;
      failure->value = length;
      failure->maximum = kMaxLocalIpcPathLength;
      return false;
    }
    std::string path(length, '\0');
    if (!read_ipc(source, as_bytes(path), length, "reading rule", failure)) return false;
    // NUL, emptiness and absoluteness can only be checked once the bytes are in.
    if (!check_local_ipc_path(path, failure)) return false;
    paths->push_back(std::move(path));
  }
  return true;
}

// Layout: the six-byte magic, one default-mode byte, then the allowed rules and the denied rules,
// each as a four-byte count followed by entries of a two-byte length and the path bytes.
bool decode_local_ipc(Source& source, LocalIpcLists* lists, LocalIpcFailure* failure) {
  std::uint8_t magic[6];
  if (!read_ipc(source, magic, 6, "reading magic", failure)) return false;
  if (std::memcmp(magic, kLocalIpcMagic.data(), 6) != 0) {
    failure->kind = LocalIpcFailure::Kind::InvalidMagic;
    return false;
  }
  std::uint8_t mode;
  if (!read_ipc(source, &mode, 1, "reading default mode", failure)) return false;
  // Only 0 (default allow) and 1 are accepted; the rejected byte is kept in mode for the error.
  if (mode > 1) {
    failure->kind = LocalIpcFailure::Kind::InvalidDefaultMode;
    failure->mode = mode;
    return false;
  }
  lists->default_allow = mode == 0;
  // Short-circuits at the first failure. The final check catches what each list passes alone: a
  // path in both lists, or two lists whose counts are each within the limit but whose sum is not.
  return decode_local_ipc_rules(source, &lists->allowed, failure) &&
         decode_local_ipc_rules(source, &lists->denied, failure) &&
         check_local_ipc_lists(lists->allowed, lists->denied, failure);
}

Frame encode_local_ipc(const LocalIpcLists& lists) {
  Frame frame;
  frame.begin(kIpcHeader);
  frame.bytes() += kLocalIpcMagic;
  // 0 means default allow, the same mapping decode_local_ipc applies.
  frame.bytes().push_back(lists.default_allow ? '\0' : '\1');
  for (const auto* paths : {&lists.allowed, &lists.denied}) {
    // begin adds a mark only when the step changes, so the count of the denied list gets its own
    // mark while consecutive rules share one kIpcRule run.
    frame.begin(kIpcRuleCount);
    put_be<std::uint32_t>(frame.bytes(), static_cast<std::uint32_t>(paths->size()));
    for (const auto& path : *paths) {
      frame.begin(kIpcRule);
      put_be<std::uint16_t>(frame.bytes(), static_cast<std::uint16_t>(path.size()));
      frame.bytes() += path;
    }
  }
  return frame;
}

// ---- BKENV

bool check_environment_entry(std::string_view name, std::string_view value,
                             EnvironmentFailure* failure) {
  // The explicit length 2 makes NUL part of the searched set; built from a plain literal, the view
  // would stop at the NUL and search only for nothing.
  if (name.empty() || name.find_first_of(std::string_view("\0=", 2)) != std::string_view::npos) {
    failure->kind = EnvironmentFailure::Kind::InvalidName;
    return false;
  }
  if (value.find('\0') != std::string_view::npos) {
    failure->kind = EnvironmentFailure::Kind::InvalidValue;
    return false;
  }
  return true;
}

namespace {

// As with read_ipc, the operation pointer must outlive the record.
bool read_env(Source& source, std::uint8_t* data, std::size_t size, const char* operation,
              EnvironmentFailure* failure) {
  if (source.read_exact(data, size, &failure->io)) return true;
  failure->kind = EnvironmentFailure::Kind::Io;
  failure->operation = operation;
  return false;
}

}  // namespace

// Layout: an eight-byte length, then that many bytes. The limit is applied before assign, so the
// allocation is bounded by it.
bool decode_os_string(Source& source, std::string* out, EnvironmentFailure* failure) {
  std::uint8_t length_bytes[8];
  if (!read_env(source, length_bytes, 8, "length read", failure)) return false;
  auto length = get_be<std::uint64_t>(length_bytes);
  if (length > kMaxEnvironmentStringLength) {
    failure->kind = EnvironmentFailure::Kind::LengthLimitExceeded;
    failure->value = length;
    failure->maximum = kMaxEnvironmentStringLength;
    return false;
  }
  out->assign(length, '\0');
  return read_env(source, as_bytes(*out), length, "value read", failure);
}

// Layout: the six-byte magic, an eight-byte entry count, then each entry as a name string and a
// value string. A failed count read is reported as "length read", as for a string length.
bool decode_environment(Source& source, Variables* out, EnvironmentFailure* failure) {
  using K = EnvironmentFailure::Kind;
  std::uint8_t magic[6];
  if (!read_env(source, magic, 6, "magic read", failure)) return false;
  if (std::memcmp(magic, kEnvironmentMagic.data(), 6) != 0) {
    failure->kind = K::InvalidMagic;
    return false;
  }
  std::uint8_t count_bytes[8];
  if (!read_env(source, count_bytes, 8, "length read", failure)) return false;
  auto count = get_be<std::uint64_t>(count_bytes);
  if (count > kMaxEnvironmentEntries) {
    failure->kind = K::EntryLimitExceeded;
    failure->value = count;
    failure->maximum = kMaxEnvironmentEntries;
    return false;
  }
  // Cleared only after the count passed, so an early failure leaves the map untouched; later
  // failures leave it partly filled.
  out->clear();
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string name, value;
    if (!decode_os_string(source, &name, failure) || !decode_os_string(source, &value, failure)) {
      return false;
    }
    // Each length is at most 1 MiB, so the sum cannot overflow before the check.
    total += name.size() + value.size();
    if (total > kMaxEnvironmentFrameBytes) {
      failure->kind = K::FrameLimitExceeded;
      failure->maximum = kMaxEnvironmentFrameBytes;
      return false;
    }
    // The name and value rules run after the size checks, so an oversized entry is reported as a
    // limit error first.
    if (!check_environment_entry(name, value, failure)) return false;
    // try_emplace keeps the first entry and refuses a repeated name instead of overwriting it.
    if (!out->try_emplace(std::move(name), std::move(value)).second) {
      failure->kind = K::DuplicateVariable;
      return false;
    }
  }
  return true;
}

// Applies, in order, the entry count, the total size and then each string's length, so the first
// limit crossed decides the error.
bool check_environment_limits(const Variables& variables, EnvironmentFailure* failure) {
  using K = EnvironmentFailure::Kind;
  if (variables.size() > kMaxEnvironmentEntries) {
    failure->kind = K::EntryLimitExceeded;
    failure->value = variables.size();
    failure->maximum = kMaxEnvironmentEntries;
    return false;
  }
  std::uint64_t total = 0;
  for (const auto& [name, value] : variables) {
    // The builtin returns true when the sum wraps, so an overflowing total is also reported as
    // FrameLimitExceeded.
    if (__builtin_add_overflow(total, name.size(), &total) ||
        __builtin_add_overflow(total, value.size(), &total) || total > kMaxEnvironmentFrameBytes) {
      failure->kind = K::FrameLimitExceeded;
      failure->maximum = kMaxEnvironmentFrameBytes;
      return false;
    }
  }
  // The first over-long string in writing order; checked before anything is written,
  // so a refused frame leaves nothing on the wire.
  for (const auto& [name, value] : variables) {
    for (const std::string* text : {&name, &value}) {
      if (text->size() > kMaxEnvironmentStringLength) {
        failure->kind = K::LengthLimitExceeded;
        failure->value = text->size();
        failure->maximum = kMaxEnvironmentStringLength;
        return false;
      }
    }
  }
  return true;
}

Frame encode_environment(const Variables& variables) {
  Frame frame;
  // 14 covers the six-byte magic and the eight-byte count, and each entry adds two eight-byte
  // lengths; for {"A": "bc"}, 14 + 16 + 1 + 2 = 33 bytes.
  std::size_t size = 14;
  for (const auto& [name, value] : variables) size += 16 + name.size() + value.size();
  frame.bytes().reserve(size);
  frame.begin(kEnvMagic);
  frame.bytes() += kEnvironmentMagic;
  frame.begin(kEnvLength);
  put_be<std::uint64_t>(frame.bytes(), variables.size());
  // The count and the first name's length share one kEnvLength run, because begin does not repeat
  // a step.
  for (const auto& [name, value] : variables) {
    for (const std::string* text : {&name, &value}) {
      frame.begin(kEnvLength);
      put_be<std::uint64_t>(frame.bytes(), text->size());
      frame.begin(kEnvValue);
      frame.bytes() += *text;
    }
  }
  return frame;
}

// ---- BKSETUP

SetupOutcome decode_setup(Source& source) {
  using K = SetupOutcome::Kind;
  // Layout: the eight-byte magic, then tag 0 for ready or tag 1 with a failure tail. A failed read
  // leaves the default kind Io; unlike decode_status, the end of the stream is not a kind of its
  // own here.
  SetupOutcome outcome;
  std::uint8_t magic[8];
  if (!source.read_exact(magic, 8, &outcome.io)) return outcome;
  if (std::memcmp(magic, kSetupMagic.data(), 8) != 0) {
    // Any magic mismatch, including a stream of other data, counts as an invalid ready report.
    outcome.kind = K::InvalidReady;
    return outcome;
  }
  if (!source.read_exact(&outcome.tag, 1, &outcome.io)) return outcome;
  if (outcome.tag == 0) {
    outcome.kind = K::Ready;
  } else if (outcome.tag == 1) {
    // The tail starts from a fresh outcome whose tag is 0, so the tag is set back to 1 afterwards.
    outcome = decode_setup_failure(source);
    outcome.tag = 1;
  } else {
    outcome.kind = K::InvalidResultTag;
  }
  return outcome;
}

SetupOutcome decode_setup_failure(Source& source) {
  using K = SetupOutcome::Kind;
  SetupOutcome outcome;
  std::uint8_t code_bytes[2];
  if (!source.read_exact(code_bytes, 2, &outcome.io)) return outcome;
  // The code is stored before it is validated, so InvalidFailureCode can carry the unknown value.
  outcome.code = get_be<std::uint16_t>(code_bytes);
  if (!setup_failure_kind_from_code(outcome.code)) {
    outcome.kind = K::InvalidFailureCode;
    return outcome;
  }
  std::uint8_t errno_bytes[4];
  if (!source.read_exact(errno_bytes, 4, &outcome.io)) return outcome;
  outcome.kind = K::Rejected;
  // Rejected is set only once all six tail bytes are in; a short tail leaves the kind Io.
  outcome.raw_os_error = os_error_of(errno_bytes);
  return outcome;
}

// Nine bytes: the magic and tag 0.
std::string encode_setup_ready() {
  std::string frame(kSetupMagic);
  frame.push_back('\0');
  return frame;
}

// Fifteen bytes: the magic, tag 1, a two-byte code and four bytes of error number. With code 3 and
// no error number, the bytes after the tag are 00 03 followed by kNoOsError's four bytes.
std::string encode_setup_failure(std::uint16_t code, std::optional<std::int32_t> raw_os_error) {
  std::string frame(kSetupMagic);
  frame.push_back('\1');
  put_be<std::uint16_t>(frame, code);
  put_be<std::uint32_t>(frame, static_cast<std::uint32_t>(raw_os_error.value_or(kNoOsError)));
  return frame;
}

// ---- BKSTATUS

namespace {

bool read_status_field(Source& source, std::uint8_t* data, std::size_t size, const char* operation,
                       StatusOutcome* outcome) {
  if (source.read_exact(data, size, &outcome->io)) return true;
  outcome->kind = StatusOutcome::Kind::Io;
  outcome->operation = operation;
  return false;
}

}  // namespace

// Layout: the nine-byte magic, then tag 0 with a four-byte wait status or tag 1 with a runtime
// failure tail.
StatusOutcome decode_status(Source& source) {
  using K = StatusOutcome::Kind;
  StatusOutcome outcome;
  std::uint8_t magic[9];
  // The first byte alone: the end of the stream here means the helper never reported.
  if (!source.read_exact(magic, 1, &outcome.io)) {
    // Only the end of the stream at the very first byte means the helper never reported; an end
    // anywhere later is an Io failure of that field.
    outcome.kind = outcome.io.end ? K::MissingFrame : K::Io;
    outcome.operation = "prefix read";
    return outcome;
  }
  if (!read_status_field(source, magic + 1, 8, "magic read", &outcome)) return outcome;
  // All nine bytes are compared, including the one read alone.
  if (std::memcmp(magic, kStatusMagic.data(), 9) != 0) {
    outcome.kind = K::InvalidMagic;
    return outcome;
  }
  if (!read_status_field(source, &outcome.tag, 1, "result tag read", &outcome)) return outcome;
  if (outcome.tag == 0) {
    std::uint8_t status[4];
    if (!read_status_field(source, status, 4, "status read", &outcome)) return outcome;
    outcome.kind = K::WaitStatus;
    // The cast keeps the bit pattern, so a negative status survives the trip through the unsigned
    // wire field.
    outcome.status = static_cast<std::int32_t>(get_be<std::uint32_t>(status));
  } else if (outcome.tag == 1) {
    // As in decode_setup, the fresh tail outcome has tag 0, so the tag is restored.
    outcome = decode_runtime_failure(source);
    outcome.tag = 1;
  } else {
    outcome.kind = K::InvalidResultTag;
  }
  return outcome;
}

StatusOutcome decode_runtime_failure(Source& source) {
  using K = StatusOutcome::Kind;
  StatusOutcome outcome;
  std::uint8_t code_bytes[2];
  if (!read_status_field(source, code_bytes, 2, "failure code read", &outcome)) return outcome;
  // Stored before validation so InvalidFailureCode can report the unknown code.
  outcome.code = get_be<std::uint16_t>(code_bytes);
  if (!runtime_failure_kind_from_code(outcome.code)) {
    outcome.kind = K::InvalidFailureCode;
    return outcome;
  }
  std::uint8_t errno_bytes[4];
  if (!read_status_field(source, errno_bytes, 4, "failure errno read", &outcome)) return outcome;
  outcome.kind = K::RuntimeFailure;
  outcome.raw_os_error = os_error_of(errno_bytes);
  return outcome;
}

// Fourteen bytes: the magic, tag 0 and the status; -1 is written as FF FF FF FF and read back by
// decode_status as -1.
std::string encode_status(std::int32_t raw_status) {
  std::string frame(kStatusMagic);
  frame.push_back('\0');
  put_be<std::uint32_t>(frame, static_cast<std::uint32_t>(raw_status));
  return frame;
}

// Sixteen bytes, the same tail shape as encode_setup_failure but after the status magic.
std::string encode_runtime_failure(std::uint16_t code, std::optional<std::int32_t> raw_os_error) {
  std::string frame(kStatusMagic);
  frame.push_back('\1');
  put_be<std::uint16_t>(frame, code);
  put_be<std::uint32_t>(frame, static_cast<std::uint32_t>(raw_os_error.value_or(kNoOsError)));
  return frame;
}

}  // namespace burrowkit::channel::core
