// Messages of `PolicyError`. Each text reaches users verbatim inside wrapping errors.
#include "burrowkit/policy/policy_error.hpp"

#include "burrowkit/base/quote.hpp"
#include "burrowkit/base/utf8.hpp"

namespace burrowkit::policy {

namespace {

// Shared empty string that the accessors return for kinds that lack the asked-for field; its
// static storage keeps the returned reference valid.
const std::string kEmpty;

// Kinds whose first_ slot holds a path, as read by path(); EmptyPath is left out because its
// first_ is empty.
bool has_path(PolicyError::Kind kind) {
  using K = PolicyError::Kind;
  return kind == K::ExpectedAbsolute || kind == K::ExpectedRelative || kind == K::PathContainsNul ||
         kind == K::ParentTraversal || kind == K::InvalidProtectedPath;
}

}  // namespace

// Each name is spelled like its enumerator and starts the debug() text.
std::string_view debug_name(PolicyError::Kind kind) {
  using K = PolicyError::Kind;
  switch (kind) {
    case K::EmptyPath:
      return "EmptyPath";
    case K::ExpectedAbsolute:
      return "ExpectedAbsolute";
    case K::ExpectedRelative:
      return "ExpectedRelative";
    case K::PathContainsNul:
      return "PathContainsNul";
    case K::ParentTraversal:
      return "ParentTraversal";
    case K::InvalidDomainPattern:
      return "InvalidDomainPattern";
    case K::ResolvedAddressMismatch:
      return "ResolvedAddressMismatch";
    case K::InvalidGlobPattern:
      return "InvalidGlobPattern";
    case K::UnsupportedGlobAccess:
      return "UnsupportedGlobAccess";
    case K::InvalidProtectedPath:
      return "InvalidProtectedPath";
    case K::InvalidContext:
      return "InvalidContext";
    case K::InvalidRule:
      return "InvalidRule";
    case K::InvalidLocalIpcEndpoint:
      return "InvalidLocalIpcEndpoint";
  }
  // Reached only for a value outside the enumerators.
  return "InvalidRule";
}

// Each factory fills the same two string slots, first_ and second_, plus an access mode. Only
// unsupported_glob_access passes on its caller's mode; the rest store Read, which only that kind's
// message and debug text read.
PolicyError PolicyError::empty_path() { return {Kind::EmptyPath, {}, {}, AccessMode::Read}; }
PolicyError PolicyError::expected_absolute(std::string path) {
  return {Kind::ExpectedAbsolute, std::move(path), {}, AccessMode::Read};
}
PolicyError PolicyError::expected_relative(std::string path) {
  return {Kind::ExpectedRelative, std::move(path), {}, AccessMode::Read};
}
PolicyError PolicyError::path_contains_nul(std::string path) {
  return {Kind::PathContainsNul, std::move(path), {}, AccessMode::Read};
}
PolicyError PolicyError::parent_traversal(std::string path) {
  return {Kind::ParentTraversal, std::move(path), {}, AccessMode::Read};
}
PolicyError PolicyError::invalid_domain_pattern(std::string pattern) {
  return {Kind::InvalidDomainPattern, std::move(pattern), {}, AccessMode::Read};
}
// The literal goes to first_ and the resolved address to second_, the reverse of their order in
// message().
PolicyError PolicyError::resolved_address_mismatch(std::string literal, std::string address) {
  return {Kind::ResolvedAddressMismatch, std::move(literal), std::move(address), AccessMode::Read};
}
// Pattern in first_ and reason in second_; invalid_protected_path and invalid_local_ipc_endpoint
// use the same layout with path and endpoint.
PolicyError PolicyError::invalid_glob_pattern(std::string pattern, std::string reason) {
  return {Kind::InvalidGlobPattern, std::move(pattern), std::move(reason), AccessMode::Read};
}
PolicyError PolicyError::unsupported_glob_access(AccessMode access) {
  return {Kind::UnsupportedGlobAccess, {}, {}, access};
}
PolicyError PolicyError::invalid_protected_path(std::string path, std::string reason) {
  return {Kind::InvalidProtectedPath, std::move(path), std::move(reason), AccessMode::Read};
}
// The whole message is kept in first_ and returned as it is by message() and text().
PolicyError PolicyError::invalid_context(std::string message) {
  return {Kind::InvalidContext, std::move(message), {}, AccessMode::Read};
}
PolicyError PolicyError::invalid_rule(std::string message) {
  return {Kind::InvalidRule, std::move(message), {}, AccessMode::Read};
}
PolicyError PolicyError::invalid_local_ipc_endpoint(std::string endpoint, std::string reason) {
  return {Kind::InvalidLocalIpcEndpoint, std::move(endpoint), std::move(reason), AccessMode::Read};
}

// Each accessor checks the kind before returning a slot, so pattern() of a ParentTraversal error
// gives the empty string, not its path.
const std::string& PolicyError::path() const { return has_path(kind_) ? first_ : kEmpty; }
const std::string& PolicyError::pattern() const {
  return kind_ == Kind::InvalidDomainPattern || kind_ == Kind::InvalidGlobPattern ? first_ : kEmpty;
}
const std::string& PolicyError::literal() const {
  return kind_ == Kind::ResolvedAddressMismatch ? first_ : kEmpty;
}
const std::string& PolicyError::address() const {
  return kind_ == Kind::ResolvedAddressMismatch ? second_ : kEmpty;
}
const std::string& PolicyError::endpoint() const {
  return kind_ == Kind::InvalidLocalIpcEndpoint ? first_ : kEmpty;
}
// Only the three kinds built with a reason expose second_ here; ResolvedAddressMismatch also fills
// second_, but that slot is read through address().
const std::string& PolicyError::reason() const {
  return kind_ == Kind::InvalidGlobPattern || kind_ == Kind::InvalidProtectedPath ||
                 kind_ == Kind::InvalidLocalIpcEndpoint
             ? second_
             : kEmpty;
}
const std::string& PolicyError::text() const {
  return kind_ == Kind::InvalidContext || kind_ == Kind::InvalidRule ? first_ : kEmpty;
}

// Path-carrying kinds pass the path through to_utf8_lossy because paths may hold bytes that are
// not valid UTF-8; patterns, addresses and reasons are appended as stored.
std::string PolicyError::message() const {
  switch (kind_) {
    case Kind::EmptyPath:
      return "path cannot be empty";
    case Kind::ExpectedAbsolute:
      return "path must be absolute: " + base::to_utf8_lossy(first_);
    case Kind::ExpectedRelative:
      return "path must be workspace-relative: " + base::to_utf8_lossy(first_);
    case Kind::PathContainsNul:
      return "path must not contain a NUL character: " + base::to_utf8_lossy(first_);
    case Kind::ParentTraversal:
      return "workspace-relative path cannot contain parent traversal: " +
             base::to_utf8_lossy(first_);
    case Kind::InvalidDomainPattern:
      return "invalid domain pattern: " + first_;
    case Kind::ResolvedAddressMismatch:
      return "resolved address " + second_ + " does not match IP literal " + first_;
    case Kind::InvalidGlobPattern:
      // Patterns, protected paths and endpoints are wrapped by base::quoted, then a colon and the
      // stored reason follow.
      return "invalid glob pattern " + base::quoted(first_) + ": " + second_;
    case Kind::UnsupportedGlobAccess:
      // Names the rejected mode through debug_name of the AccessMode.
      return "filesystem glob rules support only deny access; requested " +
             std::string(debug_name(access_));
    case Kind::InvalidProtectedPath:
      return "invalid protected relative path " + base::quoted(first_) + ": " + second_;
    case Kind::InvalidContext:
    case Kind::InvalidRule:
      return first_;
    case Kind::InvalidLocalIpcEndpoint:
      return "invalid local-IPC endpoint " + base::quoted(first_) + ": " + second_;
  }
  // Reached only for an out-of-range kind, which then shows its raw first slot.
  return first_;
}

// Builds text like "Kind { name: value, ... }": the lambda writes " { " before the first field and
// ", " before later ones, quoting each value. An InvalidGlobPattern gives its name, then the
// quoted pattern and reason fields inside braces.
std::string PolicyError::debug() const {
  std::string out(debug_name(kind_));
  auto field = [&out](std::string_view name, const std::string& value, bool first) {
    out += first ? " { " : ", ";
    out += name;
    out += ": ";
    out += base::quoted(value);
  };
  switch (kind_) {
    case Kind::EmptyPath:
      // EmptyPath carries no fields and returns the bare name with no braces.
      return out;
    case Kind::ExpectedAbsolute:
    case Kind::ExpectedRelative:
    case Kind::PathContainsNul:
    case Kind::ParentTraversal:
      field("path", first_, true);
      break;
    case Kind::InvalidDomainPattern:
      field("pattern", first_, true);
      break;
    case Kind::ResolvedAddressMismatch:
      field("literal", first_, true);
      // The address is appended without base::quoted, unlike the other fields.
      out += ", address: " + second_;
      break;
    case Kind::InvalidGlobPattern:
      field("pattern", first_, true);
      field("reason", second_, false);
      break;
    case Kind::UnsupportedGlobAccess:
      // The access mode is written by name and is not quoted; the closing brace comes from the
      // shared tail below.
      out += " { access: ";
      out += debug_name(access_);
      break;
    case Kind::InvalidProtectedPath:
      field("path", first_, true);
      field("reason", second_, false);
      break;
    case Kind::InvalidContext:
    case Kind::InvalidRule:
      field("message", first_, true);
      break;
    case Kind::InvalidLocalIpcEndpoint:
      field("endpoint", first_, true);
      field("reason", second_, false);
      break;
  }
  // Every kind except EmptyPath reaches this line and gets its braces closed.
  out += " }";
  return out;
}

}  // namespace burrowkit::policy
