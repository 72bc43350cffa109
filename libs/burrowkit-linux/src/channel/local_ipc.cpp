/*
 * Turns two Unix-socket side descriptions into one path policy for local IPC, checks that policy,
 * and carries it over a byte stream in a length-prefixed frame. from_sides merges the two sides'
 * rules and then runs validate. write_frame and read_frame run validate too, so every policy
 * built, sent or received here has passed the same path and count checks. The frame is the magic,
 * one default-mode byte, then the allowed list and the denied list. Each list is a 4-byte
 * big-endian count followed by, for each path, a 2-byte big-endian length and the path bytes.
 * Errors carry a kind plus the numbers or I/O failure that message() reports.
 */
#include "burrowkit/channel/local_ipc.hpp"

#include <algorithm>
#include <set>

#include "wire.hpp"

namespace burrowkit::channel {

namespace {

// Written unchanged at the start of each frame and compared byte for byte against the first six
// bytes of every frame read.
constexpr std::string_view kMagic = "BKIPC\x01";

}  // namespace

LocalIpcFrameError LocalIpcFrameError::io(std::string operation, IoError source) {
  LocalIpcFrameError error(Kind::Io);
  error.operation_ = std::move(operation);
  // Held through a shared_ptr to const, so every copy of this error shares one IoError.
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
  // Reached only for a kind value outside the enumerators above, and then the message is empty.
  return {};
}

namespace local_ipc {

// The checks run in this order: empty, embedded NUL, leading '/', then length. The first rule a
// path breaks names the error, and testing for empty first is what makes front() valid.
std::expected<void, LocalIpcFrameError> validate_path_bytes(std::string_view path) {
  if (path.empty()) return std::unexpected(LocalIpcFrameError::empty_path());
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(LocalIpcFrameError::path_contains_nul());
  }
  if (path.front() != '/') return std::unexpected(LocalIpcFrameError::path_not_absolute());
  if (path.size() > LocalIpcPolicy::kMaxPathLength) {
    return std::unexpected(
        LocalIpcFrameError::path_length_exceeded(path.size(), LocalIpcPolicy::kMaxPathLength));
  }
  return {};
}

}  // namespace local_ipc

// Returns nullopt when path isolation does not apply, and an error when a rule it uses has a bad
// path. Enabled sides add their deny paths to one union. Restricted sides add their allow paths,
// intersected across both sides, and turn the default to deny. Example: requested Restricted
// allowing /a and /b, with ceiling Enabled denying /b, yields allowed {/a}, denied {/b} and
// default deny.
std::expected<std::optional<LocalIpcPolicy>, LocalIpcFrameError> LocalIpcPolicy::from_sides(
    const UnixSocketSide& requested, const UnixSocketSide& ceiling) {
  using Mode = UnixSocketSide::Mode;
  const UnixSocketSide* sides[] = {&requested, &ceiling};

  // Path-based isolation applies only with the network enabled on both sides and
  // sockets not disabled on either; then either every restricted side names at least
  // one allowed path, or both sides are plainly enabled and some path is denied.
  bool any_restricted = false;
  bool every_restricted_allows = true;
  bool any_deny = false;
  for (const UnixSocketSide* side : sides) {
    // Either side having the network off or sockets disabled rules out a policy before any rule is
    // looked at.
    if (!side->network_enabled || side->mode == Mode::Disabled) return std::nullopt;
    bool has_allow = std::ranges::any_of(side->rules, [](const auto& r) { return r.allow; });
    any_deny = any_deny || std::ranges::any_of(side->rules, [](const auto& r) { return !r.allow; });
    if (side->mode == Mode::Restricted) {
      any_restricted = true;
      every_restricted_allows = every_restricted_allows && has_allow;
    }
  }
  // For example, both sides Enabled with only allow rules gives any_deny false and no policy. One
  // Restricted side with no allow rule also gives none.
  bool applies = any_restricted ? every_restricted_allows : any_deny;
  if (!applies) return std::nullopt;

  // std::set keeps paths sorted and drops repeats, so the lists built from it come out ordered and
  // free of duplicates.
  std::set<std::string> denied;
  std::optional<std::set<std::string>> allowed;
  bool default_allow = true;
  for (const UnixSocketSide* side : sides) {
    if (side->mode == Mode::Enabled) {
      for (const auto& rule : side->rules) {
        // Allow rules on an Enabled side are skipped and never validated; likewise deny rules on a
        // restricted side below.
        if (rule.allow) continue;
        if (auto valid = local_ipc::validate_path_bytes(rule.path); !valid) {
          return std::unexpected(valid.error());
        }
        denied.insert(rule.path);
      }
    } else {
      std::set<std::string> paths;
      for (const auto& rule : side->rules) {
        if (!rule.allow) continue;
        if (auto valid = local_ipc::validate_path_bytes(rule.path); !valid) {
          return std::unexpected(valid.error());
        }
        paths.insert(rule.path);
      }
      // The second restricted side narrows the first, so only paths both sides allow survive.
      // Disjoint allow lists leave an empty allowed set under default deny.
      if (allowed) {
        std::erase_if(*allowed, [&](const std::string& p) { return !paths.contains(p); });
      } else {
        allowed = std::move(paths);
      }
      default_allow = false;
    }
  }

  LocalIpcPolicy policy;
  policy.default_allow = default_allow;
  if (allowed) {
    for (const auto& path : *allowed) {
      // A path denied by an Enabled side is dropped from allowed, so it cannot land in both lists
      // and fail validate's duplicate check.
      if (!denied.contains(path)) policy.allowed.push_back(path);
    }
  }
  policy.denied.assign(denied.begin(), denied.end());
  // Applies the rule-count limit to the merged result.
  if (auto valid = policy.validate(); !valid) return std::unexpected(valid.error());
  return policy;
}

// The duplicate check spans both lists together, so a path is never both allowed and denied. The
// string_views in seen point into the vectors, which are not changed during the loop.
std::expected<void, LocalIpcFrameError> LocalIpcPolicy::validate() const {
  std::size_t total = allowed.size() + denied.size();
  if (total > kMaxRules) {
    return std::unexpected(LocalIpcFrameError::rule_limit_exceeded(total, kMaxRules));
  }
  std::set<std::string_view> seen;
  for (const auto* list : {&allowed, &denied}) {
    for (const auto& path : *list) {
      if (auto valid = local_ipc::validate_path_bytes(path); !valid) return valid;
      if (!seen.insert(path).second) {
        return std::unexpected(LocalIpcFrameError::duplicate_path());
      }
    }
  }
  return {};
}

// An allowed entry wins. Under default deny nothing else passes; under default allow anything not
// in denied passes. Both lookups are linear scans.
bool LocalIpcPolicy::allows(std::string_view path) const {
  if (std::ranges::find(allowed, path) != allowed.end()) return true;
  if (!default_allow) return false;
  return std::ranges::find(denied, path) == denied.end();
}

namespace local_ipc {

namespace {

// These values index kWriteSteps, so the enum and the array must stay in the same order.
enum Step { kHeader, kRuleCount, kRule };
constexpr std::string_view kWriteSteps[] = {"writing header", "writing rule count", "writing rule"};

void put_rules(wire::Frame& frame, const std::vector<std::string>& paths) {
  // Frame::begin records a new mark only when the step changes, so consecutive rules share a
  // single kRule mark.
  frame.begin(kRuleCount);
  wire::put_be<std::uint32_t>(frame.bytes(), static_cast<std::uint32_t>(paths.size()));
  for (const auto& path : paths) {
    frame.begin(kRule);
    // The length is cast to 16 bits. write_frame runs validate before this, which limits each path
    // to kMaxPathLength.
    wire::put_be<std::uint16_t>(frame.bytes(), static_cast<std::uint16_t>(path.size()));
    frame.bytes() += path;
  }
}

std::expected<void, LocalIpcFrameError> read_into(ByteReader& reader, std::span<std::uint8_t> buf,
                                                  std::string_view operation) {
  if (auto read = read_exact(reader, buf); !read) {
    return std::unexpected(LocalIpcFrameError::io(std::string(operation), read.error()));
  }
  return {};
}

}  // namespace

std::expected<void, LocalIpcFrameError> write_frame(ByteWriter& writer,
                                                    const LocalIpcPolicy& policy) {
  // Validation comes first, so nothing is written for a policy that read_frame would reject.
  if (auto valid = policy.validate(); !valid) return valid;
  wire::Frame frame;
  frame.begin(kHeader);
  frame.bytes() += kMagic;
  // Mode byte 0 means default allow and 1 means default deny, matching read_frame.
  frame.bytes().push_back(policy.default_allow ? '\0' : '\1');
  put_rules(frame, policy.allowed);
  put_rules(frame, policy.denied);
  // The frame goes out in one write. On failure, the step of the first unwritten byte picks the
  // operation name; for example, a failure partway through a path reports "writing rule".
  if (auto written = frame.write(writer); !written) {
    return std::unexpected(LocalIpcFrameError::io(std::string(kWriteSteps[written.error().step]),
                                                  written.error().error));
  }
  return {};
}

std::expected<std::vector<std::string>, LocalIpcFrameError> read_rules(ByteReader& reader) {
  std::uint8_t count_bytes[4];
  if (auto read = read_into(reader, count_bytes, "reading rule count"); !read) {
    return std::unexpected(read.error());
  }
  auto count = wire::get_be<std::uint32_t>(count_bytes);
  // The count is checked before reserve, so the reservation never exceeds kMaxRules entries.
  if (count > LocalIpcPolicy::kMaxRules) {
    return std::unexpected(
        LocalIpcFrameError::rule_limit_exceeded(count, LocalIpcPolicy::kMaxRules));
  }
  std::vector<std::string> paths;
  paths.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t length_bytes[2];
    if (auto read = read_into(reader, length_bytes, "reading rule length"); !read) {
      return std::unexpected(read.error());
    }
    auto length = wire::get_be<std::uint16_t>(length_bytes);
    // Checked before the string is allocated. Repeated paths are not caught here but by validate
    // in read_frame.
    if (length > LocalIpcPolicy::kMaxPathLength) {
      return std::unexpected(
          LocalIpcFrameError::path_length_exceeded(length, LocalIpcPolicy::kMaxPathLength));
    }
    std::string path(length, '\0');
    if (auto read =
            read_into(reader, std::span(reinterpret_cast<std::uint8_t*>(path.data()), path.size()),
                      "reading rule");
        !read) {
      return std::unexpected(read.error());
    }
    if (auto valid = validate_path_bytes(path); !valid) return std::unexpected(valid.error());
    paths.push_back(std::move(path));
  }
  return paths;
}

std::expected<LocalIpcPolicy, LocalIpcFrameError> read_frame(ByteReader& reader) {
  std::uint8_t magic[6];
  if (auto read = read_into(reader, magic, "reading magic"); !read) {
    return std::unexpected(read.error());
  }
  if (std::string_view(reinterpret_cast<const char*>(magic), sizeof magic) != kMagic) {
    return std::unexpected(LocalIpcFrameError::invalid_magic());
  }
  std::uint8_t mode;
  if (auto read = read_into(reader, std::span(&mode, 1), "reading default mode"); !read) {
    return std::unexpected(read.error());
  }
  // Only 0 and 1 are defined. Any other byte ends the read before any rule is read.
  if (mode > 1) return std::unexpected(LocalIpcFrameError::invalid_default_mode(mode));

  LocalIpcPolicy policy;
  policy.default_allow = mode == 0;
  auto allowed = read_rules(reader);
  if (!allowed) return std::unexpected(allowed.error());
  policy.allowed = std::move(*allowed);
  auto denied = read_rules(reader);
  if (!denied) return std::unexpected(denied.error());
  policy.denied = std::move(*denied);
  // Catches paths repeated within or across the two lists, which read_rules does not check, and
  // applies the combined rule limit.
  if (auto valid = policy.validate(); !valid) return std::unexpected(valid.error());
  return policy;
}

}  // namespace local_ipc

}  // namespace burrowkit::channel
