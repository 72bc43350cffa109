// The field table of every record of the document. The order of each table is the
// declaration order: the positional order, the order of names in "unknown field" messages
// and the order in which absent required keys are reported. Records are listed before the
// records that contain them.
#include "reader.hpp"

namespace burrowkit::config::detail {
namespace {

using P = Presence;
using permissions::ApprovalPersistence;
using permissions::ApprovalTimeoutAction;
using permissions::PermissionMode;
using permissions::PlatformId;

using TextList = ListReader<TextReader>;

}  // namespace

template <>
struct RecordDesc<RawSelector> {
  static constexpr std::string_view name = "RawSelector";
  // Keyed, an empty table fails with "missing field `target`"; positional, a one-element array
  // holding a valid target still fails at the Optional path with "invalid length 1, expected
  // struct RawSelector with 2 elements", so the array form needs both.
  static constexpr std::array fields = {
      field<&RawSelector::target, EnumReader<RawFilesystemTarget>>("target", P::Required),
      field<&RawSelector::path, TextReader>("path", P::Optional),
  };
};

template <>
struct RecordDesc<RawFilesystemSecurity> {
  static constexpr std::string_view name = "RawFilesystemSecurity";
  // The single field is Defaulted, so an empty table or empty array reads as the record's initial
  // value, and any other key fails as an unknown field whose list is this one ticked name without
  // "one of".
  static constexpr std::array fields = {
      field<&RawFilesystemSecurity::dangerously_allow_git_write, BoolReader>(
          "dangerously_allow_git_write", P::Defaulted),
  };
};

template <>
struct RecordDesc<RawFilesystemRule> {
  static constexpr std::string_view name = "RawFilesystemRule";
  // Positional order is target, path, pattern, access, missing_path, read_only_subpaths; only the
  // last is Defaulted, so an array needs five elements, and four fail with "invalid length 4,
  // expected struct RawFilesystemRule with 6 elements". In the keyed form, errors inside a
  // selector get "read_only_subpaths" prepended to their key path.
  static constexpr std::array fields = {
      field<&RawFilesystemRule::target, EnumReader<RawFilesystemTarget>>("target", P::Required),
      field<&RawFilesystemRule::path, TextReader>("path", P::Optional),
      field<&RawFilesystemRule::pattern, TextReader>("pattern", P::Optional),
      field<&RawFilesystemRule::access, EnumReader<policy::AccessMode>>("access", P::Required),
      field<&RawFilesystemRule::missing_path, EnumReader<policy::MissingPathBehavior>>(
          "missing_path", P::Optional),
      field<&RawFilesystemRule::read_only_subpaths, ListReader<RecordReader<RawSelector>>>(
          "read_only_subpaths", P::Defaulted),
  };
};

template <>
struct RecordDesc<RawFilesystem> {
  static constexpr std::string_view name = "RawFilesystem";
  // Every field is Optional or Defaulted, so an empty table is valid; the array form still needs
  // four elements because security, at index 3, is Optional and only rules may be left out.
  static constexpr std::array fields = {
      field<&RawFilesystem::mode, EnumReader<policy::FilesystemMode>>("mode", P::Optional),
      field<&RawFilesystem::glob_scan_max_depth, SizeReader>("glob_scan_max_depth", P::Optional),
      field<&RawFilesystem::additional_protected_paths, TextList>("additional_protected_paths",
                                                                  P::Defaulted),
      field<&RawFilesystem::security, RecordReader<RawFilesystemSecurity>>("security", P::Optional),
      field<&RawFilesystem::rules, ListReader<RecordReader<RawFilesystemRule>>>("rules",
                                                                                P::Defaulted),
  };
};

template <>
struct RecordDesc<RawGatewayConfig> {
  static constexpr std::string_view name = "RawGatewayConfig";
  // Ten Optional fields: the keyed form may give any subset, while the positional form needs all
  // ten. Nine read unsigned integers and report "u64" in their errors; relay_byte_limit alone also
  // takes a mode text.
  static constexpr std::array fields = {
      field<&RawGatewayConfig::handshake_timeout_ms, U64Reader>("handshake_timeout_ms",
                                                                P::Optional),
      field<&RawGatewayConfig::dns_timeout_ms, U64Reader>("dns_timeout_ms", P::Optional),
      field<&RawGatewayConfig::connect_timeout_ms, U64Reader>("connect_timeout_ms", P::Optional),
      field<&RawGatewayConfig::response_header_timeout_ms, U64Reader>("response_header_timeout_ms",
                                                                      P::Optional),
      field<&RawGatewayConfig::relay_idle_timeout_ms, U64Reader>("relay_idle_timeout_ms",
                                                                 P::Optional),
      field<&RawGatewayConfig::max_concurrent_connections, U64Reader>("max_concurrent_connections",
                                                                      P::Optional),
      field<&RawGatewayConfig::max_requests_per_connection, U64Reader>(
          "max_requests_per_connection", P::Optional),
      field<&RawGatewayConfig::max_resolved_addresses, U64Reader>("max_resolved_addresses",
                                                                  P::Optional),
      field<&RawGatewayConfig::http_header_bytes, U64Reader>("http_header_bytes", P::Optional),
      field<&RawGatewayConfig::relay_byte_limit, RelayByteLimitReader>("relay_byte_limit",
                                                                       P::Optional),
  };
};

template <>
struct RecordDesc<RawDomainRule> {
  static constexpr std::string_view name = "RawDomainRule";
  // Both fields are required; with both keys absent the check runs in declaration order, so
  // "missing field `pattern`" is the one reported.
  static constexpr std::array fields = {
      field<&RawDomainRule::pattern, TextReader>("pattern", P::Required),
      field<&RawDomainRule::access, EnumReader<policy::NetworkAccess>>("access", P::Required),
  };
};

template <>
struct RecordDesc<RawUnixSocketRule> {
  static constexpr std::string_view name = "RawUnixSocketRule";
  // Same shape as RawDomainRule with path in place of pattern; a missing path is reported before a
  // missing access.
  static constexpr std::array fields = {
      field<&RawUnixSocketRule::path, TextReader>("path", P::Required),
      field<&RawUnixSocketRule::access, EnumReader<policy::NetworkAccess>>("access", P::Required),
  };
};

template <>
struct RecordDesc<RawNetwork> {
  static constexpr std::string_view name = "RawNetwork";
  // The four mode fields and gateway are Optional and the two rule lists Defaulted, so a
  // positional array needs five elements. An error inside a list element carries the list's key,
  // such as "domains", but no index.
  static constexpr std::array fields = {
      field<&RawNetwork::mode, EnumReader<policy::NetworkMode>>("mode", P::Optional),
      field<&RawNetwork::domain_mode, EnumReader<policy::DomainMode>>("domain_mode", P::Optional),
      field<&RawNetwork::unix_socket_mode, EnumReader<policy::UnixSocketMode>>("unix_socket_mode",
                                                                               P::Optional),
      field<&RawNetwork::local_network_access, EnumReader<policy::NetworkAccess>>(
          "local_network_access", P::Optional),
      field<&RawNetwork::gateway, RecordReader<RawGatewayConfig>>("gateway", P::Optional),
      field<&RawNetwork::domains, ListReader<RecordReader<RawDomainRule>>>("domains", P::Defaulted),
      field<&RawNetwork::unix_sockets, ListReader<RecordReader<RawUnixSocketRule>>>("unix_sockets",
                                                                                    P::Defaulted),
  };
};

template <>
struct RecordDesc<RawLocalIpc> {
  static constexpr std::string_view name = "RawLocalIpc";
  // Both lists are Defaulted, so an empty table and an empty array each give two empty lists.
  static constexpr std::array fields = {
      field<&RawLocalIpc::unix_sockets, TextList>("unix_sockets", P::Defaulted),
      field<&RawLocalIpc::named_pipes, TextList>("named_pipes", P::Defaulted),
  };
};

template <>
struct RecordDesc<RawEnvironment> {
  static constexpr std::string_view name = "RawEnvironment";
  // A filter key may be any text; only its value is read as a filter action, and a bad action
  // reports the variable name under "filters" in its key path.
  static constexpr std::array fields = {
      field<&RawEnvironment::inherit, EnumReader<command::EnvironmentBase>>("inherit", P::Optional),
      field<&RawEnvironment::filters,
            TextMapReader<EnumReader<command::EnvironmentFilterAction>, false>>("filters",
                                                                                P::Defaulted),
      // A date-time here is a type error: read as a one-entry table it would set a
      // variable named after the internal date-time marker.
      field<&RawEnvironment::set, TextMapReader<TextReader, false>>("set", P::Defaulted),
      field<&RawEnvironment::remove, TextList>("remove", P::Defaulted),
  };
};

template <>
struct RecordDesc<RawStdio> {
  static constexpr std::string_view name = "RawStdio";
  // The three streams share one enumeration and are each Optional, so a positional array needs all
  // three.
  static constexpr std::array fields = {
      field<&RawStdio::stdin, EnumReader<command::StdioMode>>("stdin", P::Optional),
      field<&RawStdio::stdout, EnumReader<command::StdioMode>>("stdout", P::Optional),
      field<&RawStdio::stderr, EnumReader<command::StdioMode>>("stderr", P::Optional),
  };
};

template <>
struct RecordDesc<RawTimeout> {
  static constexpr std::string_view name = "RawTimeout";
  // Both fields are Optional and read independently: milliseconds without a mode, or a mode
  // without milliseconds, is accepted here.
  static constexpr std::array fields = {
      field<&RawTimeout::mode, EnumReader<command::TimeoutPolicy::Kind>>("mode", P::Optional),
      field<&RawTimeout::milliseconds, U64Reader>("milliseconds", P::Optional),
  };
};

template <>
struct RecordDesc<RawCommand> {
  static constexpr std::string_view name = "RawCommand";
  // args is Optional rather than Defaulted, unlike the other lists in the document; since every
  // field here is Optional, the positional form needs all six elements.
  static constexpr std::array fields = {
      field<&RawCommand::program, TextReader>("program", P::Optional),
      field<&RawCommand::args, TextList>("args", P::Optional),
      field<&RawCommand::working_directory, TextReader>("working_directory", P::Optional),
      field<&RawCommand::environment, RecordReader<RawEnvironment>>("environment", P::Optional),
      field<&RawCommand::stdio, RecordReader<RawStdio>>("stdio", P::Optional),
      field<&RawCommand::timeout, RecordReader<RawTimeout>>("timeout", P::Optional),
  };
};

template <>
struct RecordDesc<RawApproval> {
  static constexpr std::string_view name = "RawApproval";
  // All four are Optional; timeout_ms goes through the u64 reader, so a negative value is an
  // invalid value rather than a type error.
  static constexpr std::array fields = {
      field<&RawApproval::mode, EnumReader<PermissionMode>>("mode", P::Optional),
      field<&RawApproval::timeout_ms, U64Reader>("timeout_ms", P::Optional),
      field<&RawApproval::on_timeout, EnumReader<ApprovalTimeoutAction>>("on_timeout", P::Optional),
      field<&RawApproval::persistence, EnumReader<ApprovalPersistence>>("persistence", P::Optional),
  };
};

template <>
struct RecordDesc<RawRuntime> {
  static constexpr std::string_view name = "RawRuntime";
  // A single Defaulted list, so both [] and {} read as an empty executable_roots.
  static constexpr std::array fields = {
      field<&RawRuntime::executable_roots, TextList>("executable_roots", P::Defaulted),
  };
};

namespace {

// A profile's workspace roots: path text to true (add) or false (remove).
using WorkspaceRoots = TextMapReader<BoolReader, true>;

}  // namespace

template <>
struct RecordDesc<RawPlatformProfile> {
  static constexpr std::string_view name = "RawPlatformProfile";
  // The profile fields without inherits and platforms, so either key inside a platform override is
  // an unknown field and overrides do not nest. A date-time under workspace_roots reaches the
  // boolean reader as its text and fails as "invalid type: string ..., expected a boolean".
  static constexpr std::array fields = {
      field<&RawPlatformProfile::description, TextReader>("description", P::Defaulted),
      field<&RawPlatformProfile::workspace_roots, WorkspaceRoots>("workspace_roots", P::Defaulted),
      field<&RawPlatformProfile::filesystem, RecordReader<RawFilesystem>>("filesystem",
                                                                          P::Optional),
      field<&RawPlatformProfile::network, RecordReader<RawNetwork>>("network", P::Optional),
      field<&RawPlatformProfile::local_ipc, RecordReader<RawLocalIpc>>("local_ipc", P::Optional),
      field<&RawPlatformProfile::command, RecordReader<RawCommand>>("command", P::Optional),
      field<&RawPlatformProfile::approval, RecordReader<RawApproval>>("approval", P::Optional),
      field<&RawPlatformProfile::runtime, RecordReader<RawRuntime>>("runtime", P::Optional),
  };
};

namespace {

// The per-platform overrides of a profile. Each key must name a platform; it is read
// before its value, so a bad key is reported even when the value is bad as well.
struct PlatformMapReader {
  using type = std::map<PlatformId, RawPlatformProfile>;
  static Read<type> read(const toml::Value& value) {
    // Platform names in declaration order, used both to match keys and to list the choices in the
    // error.
    const auto names = EnumTexts<PlatformId>::get();
    if (value.is_datetime()) {
      // Offered as a one-entry table keyed by the date-time marker, which is no platform.
      auto index = match_variant(toml::kDateTimeMarker, names);
      // match_variant leaves its error unlocated; read_value in the calling field reader then
      // places it at the date-time value.
      return std::unexpected(std::move(index.error()));
    }
    const toml::Table* table = value.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(value, "a map"));
    type map;
    for (const auto& [key, entry] : *table) {
      // Keys are matched in table order, which is sorted by key bytes, so of two bad keys the
      // lower one in byte order is reported.
      auto index = match_variant(key, names);
      if (!index) {
        // The key is not added to the key path: it is the key itself that is wrong.
        index.error().set_span_if_absent(to_span(entry.key_span));
        return std::unexpected(std::move(index.error()));
      }
      // The value is read only after its key matched; its errors carry the platform key in their
      // path.
      auto profile = read_value<RecordReader<RawPlatformProfile>>(entry.value);
      if (!profile) {
        profile.error().prepend_key(key);
        return std::unexpected(std::move(profile.error()));
      }
      // The map is keyed by the enumerator, so entries are ordered by enumerator value, not by key
      // text.
      map.emplace(static_cast<PlatformId>(*index), std::move(*profile));
    }
    return map;
  }
};

}  // namespace

template <>
struct RecordDesc<RawProfile> {
  static constexpr std::string_view name = "RawProfile";
  // Keyed, an empty table is a complete profile. Positional arrays need at least nine elements, up
  // to runtime, since only platforms at the end may be left out.
  static constexpr std::array fields = {
      field<&RawProfile::description, TextReader>("description", P::Defaulted),
      field<&RawProfile::inherits, TextList>("inherits", P::Defaulted),
      field<&RawProfile::workspace_roots, WorkspaceRoots>("workspace_roots", P::Defaulted),
      field<&RawProfile::filesystem, RecordReader<RawFilesystem>>("filesystem", P::Optional),
      field<&RawProfile::network, RecordReader<RawNetwork>>("network", P::Optional),
      field<&RawProfile::local_ipc, RecordReader<RawLocalIpc>>("local_ipc", P::Optional),
      field<&RawProfile::command, RecordReader<RawCommand>>("command", P::Optional),
      field<&RawProfile::approval, RecordReader<RawApproval>>("approval", P::Optional),
      field<&RawProfile::runtime, RecordReader<RawRuntime>>("runtime", P::Optional),
      field<&RawProfile::platforms, PlatformMapReader>("platforms", P::Defaulted),
  };
};

template <>
struct RecordDesc<RawConfig> {
  static constexpr std::string_view name = "RawConfig";
  // Both fields are Defaulted, so an empty root table gives an empty default_profile and no
  // profiles. A date-time under profiles reaches the profile reader as its own text and fails as
  // "invalid type: string ..., expected struct RawProfile".
  static constexpr std::array fields = {
      field<&RawConfig::default_profile, TextReader>("default_profile", P::Defaulted),
      field<&RawConfig::profiles, TextMapReader<RecordReader<RawProfile>, true>>("profiles",
                                                                                 P::Defaulted),
  };
};

// The root goes through read_value, so any error still without a location is placed at the root
// value's span.
Read<RawConfig> read_config(const toml::Value& root) {
  return read_value<RecordReader<RawConfig>>(root);
}

}  // namespace burrowkit::config::detail
