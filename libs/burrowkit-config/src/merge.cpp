// Profile merging: the key functions and the section steps of `ProfileMerger`.
#include "burrowkit/config/merge.hpp"

#include <functional>
#include <vector>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/policy/domain.hpp"
#include "burrowkit/policy/pattern.hpp"
#include "burrowkit/policy/selector.hpp"
#include "text_scan.hpp"

namespace burrowkit::config {

namespace {

std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The keyed list rule: an entry whose key is known replaces the merged entry in place,
// a new one is appended and its position recorded.
template <class Entry, class Index, class KeyOf>
void merge_keyed(std::vector<Entry>& merged, Index& index, const std::vector<Entry>& incoming,
                 KeyOf key_of) {
  for (const Entry& entry : incoming) {
    auto [slot, inserted] = index.try_emplace(key_of(entry), merged.size());
    if (inserted) {
      merged.push_back(entry);
    } else {
      merged[slot->second] = entry;
    }
  }
}

template <class T>
T& ensure(std::optional<T>& section) {
  if (!section) section.emplace();
  return *section;
}

template <class T>
void replace_if_given(std::optional<T>& merged, const std::optional<T>& given) {
  if (given) merged = given;
}

}  // namespace

std::size_t FilesystemRuleKey::hash() const {
  std::size_t seed = combine(static_cast<std::size_t>(kind), static_cast<std::size_t>(target));
  seed = combine(seed, static_cast<std::size_t>(state));
  seed = combine(seed, payload.index());
  if (const auto* native = std::get_if<burrowkit::path::NativePathKey>(&payload)) {
    seed = combine(seed, native->hash());
  } else if (const auto* platform = std::get_if<burrowkit::path::PlatformPathKey>(&payload)) {
    seed = combine(seed, platform->hash());
  }
  return seed;
}

namespace merge {

std::string domain_rule_key(std::string_view pattern) {
  if (auto normalized = policy::network::normalize_domain_pattern(pattern)) {
    if (policy::network::compile_domain_matcher(*normalized)) {
      return std::move(*normalized);
    }
  }
  std::string_view text = text_scan::trimmed(pattern);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return ascii_lower(text);
}

FilesystemRuleKey filesystem_rule_key(const RawFilesystemRule& rule, bool windows) {
  using State = FilesystemRuleKey::State;
  FilesystemRuleKey key;
  key.target = rule.target;
  auto invalid = [&](const std::string& text) {
    key.state = State::Invalid;
    key.payload = burrowkit::path::PlatformPathKey::create(text, windows);
  };
  switch (rule.target) {
    case RawFilesystemTarget::Absolute:
      if (!rule.path) break;
      if (auto valid = policy::validated_absolute(*rule.path)) {
        key.state = State::Valid;
        key.payload = burrowkit::path::NativePathKey::create(*valid);
      } else {
        invalid(*rule.path);
      }
      break;
    case RawFilesystemTarget::Workspace:
      if (!rule.path) break;
      if (auto selector = policy::PathSelector::workspace(*rule.path)) {
        key.state = State::Valid;
        key.payload = burrowkit::path::NativePathKey::create(selector->path());
      } else {
        invalid(*rule.path);
      }
      break;
    case RawFilesystemTarget::AbsoluteGlob:
    case RawFilesystemTarget::WorkspaceGlob: {
      key.kind = FilesystemRuleKey::Kind::Glob;
      if (!rule.pattern) break;
      const bool absolute = rule.target == RawFilesystemTarget::AbsoluteGlob;
      key.state =
          policy::PathPattern::create(*rule.pattern, absolute) ? State::Valid : State::Invalid;
      key.payload = burrowkit::path::PlatformPathKey::create(*rule.pattern, windows);
      break;
    }
    case RawFilesystemTarget::WorkspaceRoot:
    case RawFilesystemTarget::Root:
    case RawFilesystemTarget::Minimal:
    case RawFilesystemTarget::Tmpdir:
    case RawFilesystemTarget::SlashTmp:
      // A location names itself; a stray path is refused later and does not split it.
      break;
  }
  return key;
}

EnvironmentFilterKey environment_filter_key(std::string_view pattern) {
  if (auto valid = command::EnvironmentPattern::create(std::string(pattern))) {
    return EnvironmentFilterKey{std::move(*valid)};
  }
  return EnvironmentFilterKey{base::to_lower_text(base::to_utf8_lossy(pattern))};
}

}  // namespace merge

std::string MergeKeys::rule_text(const RawFilesystemRule& rule, bool windows) {
  std::string text;
  text += windows ? 'w' : 'p';
  text += static_cast<char>(rule.target);
  for (const std::optional<std::string>* part : {&rule.path, &rule.pattern}) {
    if (*part) {
      text += std::to_string((*part)->size());
      text += ':';
      text += **part;
    } else {
      text += '-';
    }
  }
  return text;
}

const std::string& MergeKeys::add_domain(std::string_view pattern) {
  auto [slot, inserted] = domains_.try_emplace(std::string(pattern));
  if (inserted) slot->second = merge::domain_rule_key(pattern);
  return slot->second;
}

const FilesystemRuleKey& MergeKeys::add_filesystem_rule(const RawFilesystemRule& rule,
                                                        bool windows) {
  auto [slot, inserted] = filesystem_rules_.try_emplace(rule_text(rule, windows));
  if (inserted) slot->second = merge::filesystem_rule_key(rule, windows);
  return slot->second;
}

const EnvironmentFilterKey& MergeKeys::add_environment_filter(std::string_view pattern) {
  const auto found = environment_filters_.find(std::string(pattern));
  if (found != environment_filters_.end()) return found->second;
  return environment_filters_.emplace(std::string(pattern), merge::environment_filter_key(pattern))
      .first->second;
}

const command::EnvironmentNameKey& MergeKeys::add_environment_name(std::string_view name) {
  const auto found = environment_names_.find(std::string(name));
  if (found != environment_names_.end()) return found->second;
  return environment_names_
      .emplace(std::string(name), command::EnvironmentNameKey::create(std::string(name)))
      .first->second;
}

std::string MergeKeys::domain(std::string_view pattern) const {
  const auto found = domains_.find(std::string(pattern));
  return found != domains_.end() ? found->second : merge::domain_rule_key(pattern);
}

FilesystemRuleKey MergeKeys::filesystem_rule(const RawFilesystemRule& rule, bool windows) const {
  const auto found = filesystem_rules_.find(rule_text(rule, windows));
  return found != filesystem_rules_.end() ? found->second
                                          : merge::filesystem_rule_key(rule, windows);
}

EnvironmentFilterKey MergeKeys::environment_filter(std::string_view pattern) const {
  const auto found = environment_filters_.find(std::string(pattern));
  return found != environment_filters_.end() ? found->second
                                             : merge::environment_filter_key(pattern);
}

command::EnvironmentNameKey MergeKeys::environment_name(std::string_view name) const {
  const auto found = environment_names_.find(std::string(name));
  return found != environment_names_.end() ? found->second
                                           : command::EnvironmentNameKey::create(std::string(name));
}

template <class Sections>
void ProfileMerger::apply_sections(const Sections& sections) {
  replace_if_given(merged_.description, sections.description);
  merge_workspace_roots(sections.workspace_roots);
  if (sections.filesystem) merge_filesystem(*sections.filesystem);
  if (sections.network) merge_network(*sections.network);
  if (sections.local_ipc) merge_local_ipc(*sections.local_ipc);
  if (sections.command) merge_command(*sections.command);
  if (sections.approval) {
    RawApproval& approval = ensure(merged_.approval);
    replace_if_given(approval.mode, sections.approval->mode);
    replace_if_given(approval.timeout_ms, sections.approval->timeout_ms);
    replace_if_given(approval.on_timeout, sections.approval->on_timeout);
    replace_if_given(approval.persistence, sections.approval->persistence);
  }
  if (sections.runtime) merge_runtime(*sections.runtime);
}

void ProfileMerger::apply(const RawProfile& profile,
                          std::optional<permissions::PlatformId> platform) {
  apply_sections(profile);
  if (!platform) return;
  if (auto found = profile.platforms.find(*platform); found != profile.platforms.end()) {
    apply_sections(found->second);
  }
}

void ProfileMerger::merge_workspace_roots(const std::map<std::string, bool>& roots) {
  for (const auto& [path, enabled] : roots) {
    auto [slot, inserted] = workspace_root_keys_.try_emplace(path_key(path), path);
    if (!inserted) {
      merged_.workspace_roots.erase(slot->second);
      slot->second = path;
    }
    merged_.workspace_roots.insert_or_assign(path, enabled);
  }
}

void ProfileMerger::merge_filesystem(const RawFilesystem& filesystem) {
  RawFilesystem& merged = ensure(merged_.filesystem);
  if (filesystem.mode) {
    if (*filesystem.mode != policy::FilesystemMode::Restricted) {
      // Rules and protections belong to a restricted view only; an inherited rule would
      // make the unrestricted policy invalid.
      merged.rules.clear();
      merged.additional_protected_paths.clear();
      merged.glob_scan_max_depth.reset();
      merged.security.reset();
      filesystem_rule_keys_.clear();
      protected_path_keys_.clear();
    }
    merged.mode = filesystem.mode;
  }
  replace_if_given(merged.glob_scan_max_depth, filesystem.glob_scan_max_depth);
  for (const std::string& path : filesystem.additional_protected_paths) {
    if (protected_path_keys_.insert(path_key(path)).second) {
      merged.additional_protected_paths.push_back(path);
    }
  }
  if (filesystem.security) {
    RawFilesystemSecurity& security = ensure(merged.security);
    replace_if_given(security.dangerously_allow_git_write,
                     filesystem.security->dangerously_allow_git_write);
  }
  merge_keyed(merged.rules, filesystem_rule_keys_, filesystem.rules,
              [this](const RawFilesystemRule& rule) {
                return keys_ ? keys_->filesystem_rule(rule, windows_)
                             : merge::filesystem_rule_key(rule, windows_);
              });
}

void ProfileMerger::merge_network(const RawNetwork& network) {
  RawNetwork& merged = ensure(merged_.network);
  if (network.mode) {
    if (*network.mode == policy::NetworkMode::External) {
      // An outside party owns the network: local rules would make the policy invalid.
      // Gateway limits stay, since they describe no access.
      merged.domains.clear();
      merged.unix_sockets.clear();
      merged.domain_mode.reset();
      merged.unix_socket_mode.reset();
      merged.local_network_access.reset();
      merged_.local_ipc.reset();
      domain_keys_.clear();
      network_socket_keys_.clear();
      local_socket_keys_.clear();
      pipe_keys_.clear();
    }
    merged.mode = network.mode;
  }
  replace_if_given(merged.domain_mode, network.domain_mode);
  replace_if_given(merged.unix_socket_mode, network.unix_socket_mode);
  replace_if_given(merged.local_network_access, network.local_network_access);
  if (network.gateway) {
    RawGatewayConfig& gateway = ensure(merged.gateway);
    const RawGatewayConfig& given = *network.gateway;
    replace_if_given(gateway.handshake_timeout_ms, given.handshake_timeout_ms);
    replace_if_given(gateway.dns_timeout_ms, given.dns_timeout_ms);
    replace_if_given(gateway.connect_timeout_ms, given.connect_timeout_ms);
    replace_if_given(gateway.response_header_timeout_ms, given.response_header_timeout_ms);
    replace_if_given(gateway.relay_idle_timeout_ms, given.relay_idle_timeout_ms);
    replace_if_given(gateway.max_concurrent_connections, given.max_concurrent_connections);
    replace_if_given(gateway.max_requests_per_connection, given.max_requests_per_connection);
    replace_if_given(gateway.max_resolved_addresses, given.max_resolved_addresses);
    replace_if_given(gateway.http_header_bytes, given.http_header_bytes);
    replace_if_given(gateway.relay_byte_limit, given.relay_byte_limit);
  }
  merge_keyed(merged.domains, domain_keys_, network.domains, [this](const RawDomainRule& rule) {
    return keys_ ? keys_->domain(rule.pattern) : merge::domain_rule_key(rule.pattern);
  });
  merge_keyed(merged.unix_sockets, network_socket_keys_, network.unix_sockets,
              [this](const RawUnixSocketRule& rule) { return path_key(rule.path); });
}

void ProfileMerger::merge_local_ipc(const RawLocalIpc& local_ipc) {
  RawLocalIpc& merged = ensure(merged_.local_ipc);
  merge_keyed(merged.unix_sockets, local_socket_keys_, local_ipc.unix_sockets,
              [this](const std::string& path) { return path_key(path); });
  merge_keyed(merged.named_pipes, pipe_keys_, local_ipc.named_pipes,
              [](const std::string& name) { return ascii_lower(name); });
}

void ProfileMerger::merge_command(const RawCommand& command) {
  RawCommand& merged = ensure(merged_.command);
  replace_if_given(merged.program, command.program);
  replace_if_given(merged.args, command.args);
  replace_if_given(merged.working_directory, command.working_directory);
  if (command.environment) {
    RawEnvironment& environment = ensure(merged.environment);
    replace_if_given(environment.inherit, command.environment->inherit);
    for (const auto& [pattern, action] : command.environment->filters) {
      auto [slot, inserted] = environment_filter_keys_.try_emplace(
          keys_ ? keys_->environment_filter(pattern) : merge::environment_filter_key(pattern),
          pattern);
      if (!inserted) {
        environment.filters.erase(slot->second);
        slot->second = pattern;
      }
      environment.filters.insert_or_assign(pattern, action);
    }
    // Set and remove share one map so that a later removal cancels an earlier setting of
    // the same variable in any spelling, and the other way round.
    for (const auto& [name, value] : command.environment->set) {
      environment_entries_.insert_or_assign(environment_name_key(name),
                                            EnvironmentEntry{name, value});
    }
    for (const std::string& name : command.environment->remove) {
      environment_entries_.insert_or_assign(environment_name_key(name),
                                            EnvironmentEntry{name, std::nullopt});
    }
  }
  if (command.stdio) {
    RawStdio& stdio = ensure(merged.stdio);
    replace_if_given(stdio.stdin, command.stdio->stdin);
    replace_if_given(stdio.stdout, command.stdio->stdout);
    replace_if_given(stdio.stderr, command.stdio->stderr);
  }
  if (command.timeout) {
    RawTimeout& timeout = ensure(merged.timeout);
    const RawTimeout& given = *command.timeout;
    if (given.mode) {
      timeout.mode = given.mode;
      // An inherited limit means nothing to another mode, and would be refused there.
      if (*given.mode != command::TimeoutPolicy::Kind::Limit && !given.milliseconds) {
        timeout.milliseconds.reset();
      }
    }
    replace_if_given(timeout.milliseconds, given.milliseconds);
  }
}

void ProfileMerger::merge_runtime(const RawRuntime& runtime) {
  RawRuntime& merged = ensure(merged_.runtime);
  merge_keyed(merged.executable_roots, executable_root_keys_, runtime.executable_roots,
              [this](const std::string& path) { return path_key(path); });
}

RawPlatformProfile ProfileMerger::finish() && {
  if (merged_.command && merged_.command->environment) {
    RawEnvironment& environment = *merged_.command->environment;
    environment.set.clear();
    environment.remove.clear();
    for (auto& [key, entry] : environment_entries_) {
      if (entry.value) {
        environment.set.insert_or_assign(std::move(entry.name), std::move(*entry.value));
      } else {
        environment.remove.push_back(std::move(entry.name));
      }
    }
  }
  return std::move(merged_);
}

}  // namespace burrowkit::config
