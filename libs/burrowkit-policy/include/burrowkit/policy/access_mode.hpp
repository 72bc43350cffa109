// The access a filesystem rule grants. Separate from the filesystem policy because
// `PolicyError` names it when a glob rule asks for more than denial.
#pragma once

#include <string_view>

namespace burrowkit::policy {

enum class AccessMode { Read, Write, Deny };

// The variant name ("Read", "Write", "Deny"); this is what messages show.
std::string_view debug_name(AccessMode access);

}  // namespace burrowkit::policy
