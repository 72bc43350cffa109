// Profile resolution: the inheritance walk, merging, building and the source context.
#include "burrowkit/config/resolve.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "burrowkit/base/utf8.hpp"
#include "burrowkit/config/build_command.hpp"
#include "burrowkit/config/build_gateway.hpp"
#include "burrowkit/config/build_policy.hpp"
#include "burrowkit/config/merge.hpp"
#include "config_state.hpp"
#include "merge_ids.hpp"
#include "merged_builders.hpp"
#include "source_location_search.hpp"

namespace burrowkit::config {

namespace {

using permissions::PlatformId;

constexpr std::uint64_t kDefaultApprovalTimeoutMs = 10000;

// The fields whose locations a resolved profile records for later failure reports, in
// the order of their bytes, so that each goes in at the end of the map.
constexpr std::string_view kLocatedFields[] = {
    "approval",  "command", "command.program",          "filesystem",
    "local_ipc", "network", "runtime.executable_roots", "workspace_roots",
};
constexpr LocatedFields kLocated{kLocatedFields};

// The profiles being walked, root first, with a profile's place on the path found by
// scanning while the path is short and through an index once it is long.
class InheritancePath {
 public:
  InheritancePath(std::uint32_t root, std::size_t capacity) {
    path_.reserve(capacity);
    path_.push_back(root);
  }

  std::size_t size() const { return path_.size(); }
  std::uint32_t operator[](std::size_t i) const { return path_[i]; }
  std::optional<std::size_t> find(std::uint32_t profile) const {
    if (path_.size() <= kScanned) {
      for (std::size_t i = 0; i < path_.size(); ++i) {
        if (path_[i] == profile) return i;
      }
      return std::nullopt;
    }
    const auto found = positions_.find(profile);
    if (found == positions_.end()) return std::nullopt;
    return found->second;
  }
  void push(std::uint32_t profile) {
    path_.push_back(profile);
    if (path_.size() == kScanned + 1) {
      for (std::size_t i = 0; i < path_.size(); ++i) positions_.emplace(path_[i], i);
    } else if (path_.size() > kScanned + 1) {
      positions_.emplace(profile, path_.size() - 1);
    }
  }
  void pop() {
    if (path_.size() > kScanned) positions_.erase(path_.back());
    if (path_.size() == kScanned + 1) positions_.clear();
    path_.pop_back();
  }

 private:
  static constexpr std::size_t kScanned = 16;
  std::vector<std::uint32_t> path_;
  std::unordered_map<std::uint32_t, std::size_t> positions_;  // while longer than kScanned
};

struct ResolveFrame {
  std::uint32_t profile;  // position in the loaded profiles
  std::size_t next_parent = 0;
};

}  // namespace

namespace resolve {

std::string display_command(const command::CommandSpec& command) {
  // Valid UTF-8, the usual text, is shown as it is without a converted copy.
  auto append = [](std::string& out, const std::string& text) {
    if (base::is_valid_utf8(text)) {
      out += text;
    } else {
      out += base::to_utf8_lossy(text);
    }
  };
  std::size_t size = command.program().size();
  for (const std::string& arg : command.args()) size += 1 + arg.size();
  std::string out;
  out.reserve(size);
  append(out, command.program());
  for (const std::string& arg : command.args()) {
    out += ' ';
    append(out, arg);
  }
  return out;
}

}  // namespace resolve

std::expected<ResolvedProfile, ConfigError> Config::resolve_for_platform(
    std::string_view name, PlatformId platform) const {
  return resolve_with_platform(name, platform);
}

std::expected<ResolvedProfile, ConfigError> Config::resolve_default_for_platform(
    PlatformId platform) const {
  if (!state_->default_profile) {
    return std::unexpected(decorate(ConfigError::missing_default_profile(), platform));
  }
  return resolve_with_platform(*state_->default_profile, platform);
}

std::expected<ResolvedProfile, ConfigError> Config::resolve_with_platform(
    std::string_view name, std::optional<PlatformId> platform) const {
  auto resolved = resolve_with_platform_inner(name, platform);
  if (!resolved) return std::unexpected(decorate(std::move(resolved.error()), platform));
  return resolved;
}

std::expected<ResolvedProfile, ConfigError> Config::resolve_with_platform_inner(
    std::string_view name, std::optional<PlatformId> platform) const {
  const State& state = *state_;
  const std::uint32_t root = state.find(name);
  if (root == LoadedProfile::kUnknown) {
    return std::unexpected(ConfigError::unknown_profile(std::string(name)));
  }

  // Depth-first post-order walk with an explicit stack, so a long chain cannot exhaust
  // the call stack.
  // Chains are short: room for a usual one up front, so that the walk does not grow
  // its lists step by step.
  constexpr std::size_t kUsualDepth = 8;
  std::vector<ResolveFrame> stack;
  stack.reserve(kUsualDepth);
  stack.push_back({root, 0});
  InheritancePath path(root, kUsualDepth);
  detail::KeyPositions done;  // profiles applied, as a set
  std::vector<std::uint32_t> order;
  order.reserve(kUsualDepth);
  while (!stack.empty()) {
    ResolveFrame& frame = stack.back();
    const LoadedProfile& profile = state.loaded[frame.profile];
    if (frame.next_parent < profile.parents.size()) {
      const std::size_t at = frame.next_parent++;
      const std::uint32_t parent = profile.parents[at];
      if (parent == LoadedProfile::kUnknown) {
        return std::unexpected(ConfigError::unknown_profile(profile.profile->inherits[at]));
      }
      if (done.contains(parent)) continue;  // a diamond applies its shared ancestor once
      if (auto cycle_start = path.find(parent)) {
        std::vector<std::string> cycle;
        cycle.reserve(path.size() - *cycle_start + 1);
        for (std::size_t i = *cycle_start; i < path.size(); ++i) {
          cycle.push_back(*state.loaded[path[i]].name);
        }
        cycle.push_back(*state.loaded[parent].name);
        return std::unexpected(ConfigError::profile_inheritance_cycle(std::move(cycle)));
      }
      path.push(parent);
      stack.push_back(ResolveFrame{parent, 0});
    } else {
      path.pop();
      done.find_or_add(frame.profile);
      order.push_back(frame.profile);
      stack.pop_back();
    }
  }

  // Outside Windows the keys numbered while loading apply; Windows path semantics key
  // paths differently, so there they are made on the spot. Either way the merged
  // sections are views of the loaded profiles, which outlive this call.
  const bool windows = platform == PlatformId::Windows;
  ProfileMerger merger =
      windows ? ProfileMerger::create_borrowing(true) : ProfileMerger::create_numbered();
  // A profile's override for the platform, with its numbered keys.
  auto override_of = [&](const LoadedProfile& loaded)
      -> std::pair<const RawPlatformProfile*, const detail::SectionIds*> {
    if (!platform) return {nullptr, nullptr};
    const auto found = loaded.profile->platforms.find(*platform);
    if (found == loaded.profile->platforms.end()) return {nullptr, nullptr};
    return {&found->second, &loaded.override_ids[static_cast<std::size_t>(*platform)]};
  };
  if (windows) {
    for (std::uint32_t position : order) merger.apply(*state.loaded[position].profile, platform);
  } else {
    for (std::uint32_t position : order) {
      const LoadedProfile& loaded = state.loaded[position];
      merger.reserve(loaded.ids);
      if (const auto [sections, ids] = override_of(loaded); ids != nullptr) merger.reserve(*ids);
    }
    for (std::uint32_t position : order) {
      const LoadedProfile& loaded = state.loaded[position];
      const auto [override_sections, override_ids] = override_of(loaded);
      merger.apply_numbered(*loaded.profile, loaded.ids, override_sections, override_ids);
    }
  }
  const detail::MergedProfile& merged = merger.view();

  // The merged domain rules are the document's own, compiled while loading.
  auto sandbox_policy = policy_builder::build_policy(merged, name, &state.domain_rules);
  if (!sandbox_policy) return std::unexpected(std::move(sandbox_policy.error()));
  auto built_command = command_builder::build_command(merged, name);
  if (!built_command) return std::unexpected(std::move(built_command.error()));
  const std::optional<RawGatewayConfig> no_gateway;
  auto gateway_config = gateway_builder::build_gateway_config(
      merged.network ? merged.network->gateway : no_gateway, name);
  if (!gateway_config) return std::unexpected(std::move(gateway_config.error()));

  ResolvedProfile resolved{
      .source = {},
      .workspace_roots = {},
      .executable_roots = {},
      .policy = std::move(*sandbox_policy),
      .description = merged.description ? std::optional(*merged.description) : std::nullopt,
      .command = std::move(*built_command),
      .gateway = *gateway_config,
  };
  resolved.workspace_roots.reserve(static_cast<std::size_t>(
      std::count_if(merged.workspace_roots.begin(), merged.workspace_roots.end(),
                    [](const auto& root) { return root.second; })));
  for (const auto& [root, enabled] : merged.workspace_roots) {
    if (enabled) resolved.workspace_roots.push_back(*root);
  }
  if (merged.runtime) {
    resolved.executable_roots.reserve(merged.runtime->executable_roots.size());
    for (const std::string* root : merged.runtime->executable_roots) {
      resolved.executable_roots.push_back(*root);
    }
  }
  if (merged.approval) {
    const RawApproval& approval = *merged.approval;
    if (approval.timeout_ms == 0u) {
      return std::unexpected(error::invalid_value(
          name, "approval", permissions::PermissionError::zero_approval_timeout().message()));
    }
    resolved.approval_mode = approval.mode.value_or(permissions::PermissionMode::Disabled);
    resolved.approval_timeout_ms = approval.timeout_ms.value_or(kDefaultApprovalTimeoutMs);
    resolved.approval_persistence =
        approval.persistence.value_or(permissions::ApprovalPersistence::Session);
  }
  resolved.source = source_context(name, platform, resolved.command ? &*resolved.command : nullptr);
  return resolved;
}

ProfileSourceContext Config::source_context(std::string_view name,
                                            std::optional<PlatformId> platform,
                                            const command::CommandRequest* command) const {
  ProfileSourceContext context;
  context.profile = std::string(name);
  // One pass over the profile's headers serves every field and the header location.
  const SourceDocument& document = state_->document;
  ProfileLocator locator(document.text(), document.header_index(), name, platform, kLocated);
  for (std::size_t i = 0; i < std::size(kLocatedFields); ++i) {
    if (auto location = locator.field_location(i)) {
      context.field_locations.emplace_hint(context.field_locations.end(), kLocatedFields[i],
                                           *location);
    }
  }
  context.path = document.path();
  context.location = locator.header_location();
  if (command != nullptr) context.command = resolve::display_command(command->command());
  context.platform = platform;
  return context;
}

}  // namespace burrowkit::config
