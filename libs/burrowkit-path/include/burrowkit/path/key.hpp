// Path comparison keys. `NativePathKey` is the byte-exact key of a Linux path, used to
// de-duplicate and hash paths; `PlatformPathKey` compares configuration path text under
// POSIX or Windows semantics, so that duplicates spelled differently for another
// platform (C:\Users\X and c:/users/x) are found.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace burrowkit::path {

// One component of a `NativePathKey`. Prefix and CurrentDirectory never arise on
// Linux; they keep the key's shape identical to the other platforms'.
struct NativeComponentKey {
  enum class Kind { Prefix, Root, CurrentDirectory, Parent, Normal };
  Kind kind;
  std::string bytes;  // Prefix and Normal only

  friend auto operator<=>(const NativeComponentKey&, const NativeComponentKey&) = default;
};

class NativePathKey {
 public:
  // Two paths have equal keys exactly when `paths_equal` holds for them.
  static NativePathKey create(std::string_view path);

  const std::vector<NativeComponentKey>& components() const { return components_; }
  std::size_t hash() const;

  friend auto operator<=>(const NativePathKey&, const NativePathKey&) = default;

 private:
  std::vector<NativeComponentKey> components_;
};

// Whether path text is absolute under POSIX (`windows` false) or Windows semantics.
// Windows: two leading backslashes or two leading slashes, or a drive letter, ':' and
// a separator; "C:", "C:x" and "/x" are relative.
bool is_absolute_text(std::string_view text, bool windows);

// True when a segment between separators ('/', and '\' too under Windows semantics),
// the last included, is exactly "..".
bool contains_parent_traversal_text(std::string_view text, bool windows);

struct PlatformComponentKey {
  enum class Kind { Prefix, Root, Parent, Normal };
  Kind kind;
  std::string text;  // Prefix and Normal only

  friend auto operator<=>(const PlatformComponentKey&, const PlatformComponentKey&) = default;
};

class PlatformPathKey {
 public:
  // POSIX semantics keep every byte as written. Windows semantics read '\' as '/',
  // strip verbatim prefixes (\\?\, \\.\, \\?\UNC\), key a drive as a lower-case prefix
  // and lower-case every other segment as a whole (Unicode, final sigma included).
  // Keys built under different semantics are never equal.
  static PlatformPathKey create(std::string_view text, bool windows);

  bool windows() const { return windows_; }
  const std::vector<PlatformComponentKey>& components() const { return components_; }
  std::size_t hash() const;

  friend auto operator<=>(const PlatformPathKey&, const PlatformPathKey&) = default;

 private:
  bool windows_ = false;
  std::vector<PlatformComponentKey> components_;
};

}  // namespace burrowkit::path

template <>
struct std::hash<burrowkit::path::NativePathKey> {
  std::size_t operator()(const burrowkit::path::NativePathKey& key) const { return key.hash(); }
};

template <>
struct std::hash<burrowkit::path::PlatformPathKey> {
  std::size_t operator()(const burrowkit::path::PlatformPathKey& key) const { return key.hash(); }
};
