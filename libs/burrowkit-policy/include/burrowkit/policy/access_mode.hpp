// The access a filesystem rule grants. Separate from the filesystem policy because
// `PolicyError` names it when a glob rule asks for more than denial.
#pragma once

#include <optional>
#include <string_view>

namespace burrowkit::policy {

enum class AccessMode { Read, Write, Deny };

// The variant name ("Read", "Write", "Deny"); this is what messages show.
std::string_view debug_name(AccessMode access);
// "read", "write", "deny": the configuration words.
std::string_view to_string(AccessMode access);
std::optional<AccessMode> parse_access_mode(std::string_view text);

}  // namespace burrowkit::policy
