// The one error of every policy type (paths, selectors, patterns, filesystem and
// network rules, hosts, local IPC endpoints). Callers wrap it whole, so its messages
// reach users verbatim.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "burrowkit/base/error.hpp"
#include "burrowkit/policy/access_mode.hpp"

namespace burrowkit::policy {

class PolicyError final : public base::Error {
 public:
  enum class Kind {
    EmptyPath,
    ExpectedAbsolute,
    ExpectedRelative,
    PathContainsNul,
    ParentTraversal,
    InvalidDomainPattern,
    ResolvedAddressMismatch,
    InvalidGlobPattern,
    UnsupportedGlobAccess,
    InvalidProtectedPath,
    InvalidContext,
    InvalidRule,
    InvalidLocalIpcEndpoint,
  };

  // Paths are byte strings; messages show them with invalid UTF-8 as U+FFFD.
  static PolicyError empty_path();
  static PolicyError expected_absolute(std::string path);
  static PolicyError expected_relative(std::string path);
  static PolicyError path_contains_nul(std::string path);
  // Same message for absolute and workspace-relative paths.
  static PolicyError parent_traversal(std::string path);
  static PolicyError invalid_domain_pattern(std::string pattern);
  // `address` is the socket address already in standard notation ("1.2.3.4:80",
  // "[::1]:443"), so this header does not depend on the address types.
  static PolicyError resolved_address_mismatch(std::string literal, std::string address);
  // The pattern is shown in quoted debug form.
  static PolicyError invalid_glob_pattern(std::string pattern, std::string reason);
  static PolicyError unsupported_glob_access(AccessMode access);
  // The path is shown in quoted debug form.
  static PolicyError invalid_protected_path(std::string path, std::string reason);
  static PolicyError invalid_context(std::string message);
  static PolicyError invalid_rule(std::string message);
  // The endpoint is shown in quoted debug form.
  static PolicyError invalid_local_ipc_endpoint(std::string endpoint, std::string reason);

  Kind kind() const { return kind_; }

  // Field accessors; each returns the empty value for variants without that field.
  // `path`: ExpectedAbsolute, ExpectedRelative, PathContainsNul, ParentTraversal,
  // InvalidProtectedPath.
  const std::string& path() const;
  // `pattern`: InvalidDomainPattern, InvalidGlobPattern.
  const std::string& pattern() const;
  const std::string& literal() const;   // ResolvedAddressMismatch
  const std::string& address() const;   // ResolvedAddressMismatch
  const std::string& endpoint() const;  // InvalidLocalIpcEndpoint
  // `reason`: InvalidGlobPattern, InvalidProtectedPath, InvalidLocalIpcEndpoint.
  const std::string& reason() const;
  // The own text of InvalidContext and InvalidRule.
  const std::string& text() const;
  AccessMode access() const { return access_; }  // UnsupportedGlobAccess

  std::string message() const override;
  // The lower failure behind the error (the `GlobError` of a glob that did not
  // compile), or null. It adds nothing to the message and takes no part in equality.
  std::shared_ptr<const base::Error> source() const override { return cause_; }
  PolicyError with_source(std::shared_ptr<const base::Error> cause) && {
    cause_ = std::move(cause);
    return std::move(*this);
  }
  // The variant and its fields by name, e.g. `ExpectedAbsolute { path: "rel/x" }`.
  std::string debug() const;

  friend bool operator==(const PolicyError& a, const PolicyError& b) {
    return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_ &&
           a.access_ == b.access_;
  }

 private:
  PolicyError(Kind kind, std::string first, std::string second, AccessMode access)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)), access_(access) {}

  Kind kind_;
  // The first and second field of the variant, in the order of the factory arguments.
  std::string first_;
  std::string second_;
  AccessMode access_ = AccessMode::Read;
  std::shared_ptr<const base::Error> cause_;
};

// The variant name of a kind, as `debug()` shows it.
std::string_view debug_name(PolicyError::Kind kind);

}  // namespace burrowkit::policy
