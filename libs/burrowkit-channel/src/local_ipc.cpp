/*
 * Builds, checks, encodes and decodes the local IPC policy: the Unix socket paths a command may
 * use, plus a flag for paths in neither list. from_sides merges a requested side and a ceiling
 * side into one policy or none. validate, write_frame and read_frame hand the lists to the frame
 * core, and from_core turns the core's failure records into LocalIpcFrameError values. Path rules
 * run on each rule during merging and again on the final lists before writing, so an invalid
 * policy is never encoded.
 */
#include "burrowkit/channel/local_ipc.hpp"

#include <algorithm>
#include <set>

#include "stream_source.hpp"

namespace burrowkit::channel {

// The I/O cause is kept behind a shared pointer to const, next to the name of the step that was
// running.
LocalIpcFrameError LocalIpcFrameError::io(std::string operation, IoError source) {
  LocalIpcFrameError error(Kind::Io);
  error.operation_ = std::move(operation);
  error.source_ = std::make_shared<const IoError>(std::move(source));
  return error;
}

LocalIpcFrameError LocalIpcFrameError::invalid_default_mode(std::uint8_t mode) {
  LocalIpcFrameError error(Kind::InvalidDefaultMode);
  error.mode_ = mode;
  return error;
}

LocalIpcFrameError LocalIpcFrameError::rule_limit_exceeded(std::uint64_t count,
                                                           std::uint64_t maximum) {
  LocalIpcFrameError error(Kind::RuleLimitExceeded);
  error.value_ = count;
  error.maximum_ = maximum;
  return error;
}

LocalIpcFrameError LocalIpcFrameError::path_length_exceeded(std::uint64_t length,
                                                            std::uint64_t maximum) {
  LocalIpcFrameError error(Kind::PathLengthExceeded);
  error.value_ = length;
  error.maximum_ = maximum;
  return error;
}

// A value outside the listed kinds falls out of the switch and gets an empty message.
std::string LocalIpcFrameError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "local IPC frame I/O failed while " + operation_ + ": " + source_->message();
    case Kind::InvalidMagic:
      return "local IPC frame magic did not match";
    case Kind::InvalidDefaultMode:
      return "local IPC frame has unknown default mode " + std::to_string(mode_);
    case Kind::RuleLimitExceeded:
      return "local IPC frame contains " + std::to_string(value_) + " rules, exceeding " +
             std::to_string(maximum_);
    case Kind::PathLengthExceeded:
      return "local IPC path is " + std::to_string(value_) + " bytes, exceeding " +
             std::to_string(maximum_);
    case Kind::PathContainsNul:
      return "local IPC path contains NUL";
    case Kind::DuplicatePath:
      return "local IPC frame contains a duplicate path";
    case Kind::EmptyPath:
      return "local IPC frame contains an empty path";
    case Kind::PathNotAbsolute:
      return "local IPC frame contains a non-absolute path";
  }
  return {};
}

namespace {

// PathNotAbsolute, and any kind not listed, end at the final return.
LocalIpcFrameError from_core(const core::LocalIpcFailure& failure) {
  using K = core::LocalIpcFailure::Kind;
  switch (failure.kind) {
    case K::Io:
      return LocalIpcFrameError::io(failure.operation, to_io_error(failure.io));
    case K::InvalidMagic:
      return LocalIpcFrameError::invalid_magic();
    case K::InvalidDefaultMode:
      return LocalIpcFrameError::invalid_default_mode(failure.mode);
    case K::RuleLimitExceeded:
      return LocalIpcFrameError::rule_limit_exceeded(failure.value, failure.maximum);
    case K::PathLengthExceeded:
      return LocalIpcFrameError::path_length_exceeded(failure.value, failure.maximum);
    case K::PathContainsNul:
      return LocalIpcFrameError::path_contains_nul();
    case K::DuplicatePath:
      return LocalIpcFrameError::duplicate_path();
    case K::EmptyPath:
      return LocalIpcFrameError::empty_path();
    case K::PathNotAbsolute:
      break;
  }
  return LocalIpcFrameError::path_not_absolute();
}

}  // namespace

namespace local_ipc {

// Checks one path against the core's rules; the failure record is read only when the check fails.
std::expected<void, LocalIpcFrameError> validate_path_bytes(std::string_view path) {
  core::LocalIpcFailure failure;
  if (!core::check_local_ipc_path(path, &failure)) return std::unexpected(from_core(failure));
  return {};
}

}  // namespace local_ipc

std::expected<std::optional<LocalIpcPolicy>, LocalIpcFrameError> LocalIpcPolicy::from_sides(
    const UnixSocketSide& requested, const UnixSocketSide& ceiling) {
  using Mode = UnixSocketSide::Mode;
  // Both sides go through the same loops. Requested is handled first, which only decides which
  // invalid path is reported when both sides have one.
  const UnixSocketSide* sides[] = {&requested, &ceiling};

  // Path-based isolation applies only with the network enabled on both sides and
  // sockets not disabled on either; then either every restricted side names at least
  // one allowed path, or both sides are plainly enabled and some path is denied.
  bool any_restricted = false;
  bool every_restricted_allows = true;
  bool any_deny = false;
  for (const UnixSocketSide* side : sides) {
    if (!side->network_enabled || side->mode == Mode::Disabled) return std::nullopt;
    bool has_allow = std::ranges::any_of(side->rules, [](const auto& r) { return r.allow; });
    any_deny = any_deny || std::ranges::any_of(side->rules, [](const auto& r) { return !r.allow; });
    if (side->mode == Mode::Restricted) {
      any_restricted = true;
      every_restricted_allows = every_restricted_allows && has_allow;
    }
  }
  // Example: a Restricted requested side that allows /a, with an Enabled ceiling that has no
  // rules, applies. Two Enabled sides with only allow rules do not apply, since nothing is denied.
  bool applies = any_restricted ? every_restricted_allows : any_deny;
  if (!applies) return std::nullopt;

  // std::set keeps the paths sorted and drops duplicates, so each emitted list holds every path
  // once, in byte order.
  std::set<std::string> denied;
  std::optional<std::set<std::string>> allowed;
  bool default_allow = true;
  for (const UnixSocketSide* side : sides) {
    // An Enabled side adds only its deny rules; its allow rules are ignored and not validated.
    if (side->mode == Mode::Enabled) {
      for (const auto& rule : side->rules) {
        if (rule.allow) continue;
        if (auto valid = local_ipc::validate_path_bytes(rule.path); !valid) {
          return std::unexpected(valid.error());
        }
        denied.insert(rule.path);
      }
    } else {
      // A Restricted side adds only its allow rules; its deny rules are ignored and not validated.
      std::set<std::string> paths;
      for (const auto& rule : side->rules) {
        if (!rule.allow) continue;
        if (auto valid = local_ipc::validate_path_bytes(rule.path); !valid) {
          return std::unexpected(valid.error());
        }
        paths.insert(rule.path);
      }
      // allowed becomes the intersection of every Restricted side: a path stays only if each such
      // side allows it. Two sides with no common path leave allowed empty.
      if (allowed) {
        std::erase_if(*allowed, [&](const std::string& p) { return !paths.contains(p); });
      } else {
        allowed = std::move(paths);
      }
      // Any Restricted side turns the default to deny for paths that are in neither list.
      default_allow = false;
    }
  }

  LocalIpcPolicy policy;
  policy.default_allow = default_allow;
  // Denied paths are dropped from allowed, so no path ends up in both lists. Example: a Restricted
  // requested side allowing /a and /b, with an Enabled ceiling denying /b, gives allowed /a,
  // denied /b and default deny.
  if (allowed) {
    for (const auto& path : *allowed) {
      if (!denied.contains(path)) policy.allowed.push_back(path);
    }
  }
  policy.denied.assign(denied.begin(), denied.end());
  // The merged lists are checked once more as a whole by the core.
  if (auto valid = policy.validate(); !valid) return std::unexpected(valid.error());
  return policy;
}

std::expected<void, LocalIpcFrameError> LocalIpcPolicy::validate() const {
  core::LocalIpcFailure failure;
  if (!core::check_local_ipc_lists(allowed, denied, &failure)) {
    return std::unexpected(from_core(failure));
  }
  return {};
}

// A match in allowed wins first. Without a default allow, every other path is refused; with one,
// only the denied paths are refused.
bool LocalIpcPolicy::allows(std::string_view path) const {
  if (std::ranges::find(allowed, path) != allowed.end()) return true;
  if (!default_allow) return false;
  return std::ranges::find(denied, path) == denied.end();
}

namespace local_ipc {

std::expected<void, LocalIpcFrameError> write_frame(ByteWriter& writer,
                                                    const LocalIpcPolicy& policy) {
  // Validation runs first, so a rejected policy writes no bytes.
  if (auto valid = policy.validate(); !valid) return valid;
  // Indexed by the step the core reports for the first byte that was not written.
  static constexpr const char* kSteps[] = {"writing header", "writing rule count", "writing rule"};
  auto frame = core::encode_local_ipc({policy.allowed, policy.denied, policy.default_allow});
  if (auto written = write_frame_bytes(writer, frame); !written) {
    return std::unexpected(
        LocalIpcFrameError::io(kSteps[written.error().step], written.error().error));
  }
  return {};
}

// Decodes a bare list of rule paths; any core failure, including a short stream, comes back
// through from_core.
std::expected<std::vector<std::string>, LocalIpcFrameError> read_rules(ByteReader& reader) {
  ReaderSource source(reader);
  std::vector<std::string> paths;
  core::LocalIpcFailure failure;
  if (!core::decode_local_ipc_rules(source, &paths, &failure)) {
    return std::unexpected(from_core(failure));
  }
  return paths;
}

// Decodes a full frame and returns the core's lists as decoded, with no separate validate call
// here.
std::expected<LocalIpcPolicy, LocalIpcFrameError> read_frame(ByteReader& reader) {
  ReaderSource source(reader);
  core::LocalIpcLists lists;
  core::LocalIpcFailure failure;
  if (!core::decode_local_ipc(source, &lists, &failure)) return std::unexpected(from_core(failure));
  return LocalIpcPolicy{std::move(lists.allowed), std::move(lists.denied), lists.default_allow};
}

}  // namespace local_ipc

}  // namespace burrowkit::channel
