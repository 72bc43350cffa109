// Path comparison keys for the running system and for configuration text written for
// another platform.
#include "burrowkit/path/key.hpp"

#include <algorithm>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/path/lexical.hpp"

namespace burrowkit::path {

namespace {

// Boost-style mixing; the keys only need a hash consistent with equality.
void mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_drive(std::string_view segment) {
  return segment.size() == 2 && is_ascii_letter(segment[0]) && segment[1] == ':';
}

// Letters match in either case, everything else exactly.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// Calls `visit(segment)` for each piece of `text` between separators, empty ones too.
template <class Visit>
void for_each_segment(std::string_view text, char separator, Visit&& visit) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = text.find(separator, pos);
    if (end == std::string_view::npos) {
      visit(text.substr(pos));
      return;
    }
    visit(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Room for a root or prefix and every segment, so the key is built without regrowing.
std::size_t component_bound(std::string_view text, char separator) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), separator)) + 3;
}

// Configuration text is UTF-8, but a key must never fail: bytes that are not valid
// UTF-8 are kept as they are, and the valid runs around them are lower-cased.
std::string lower_segment(std::string_view segment) {
  if (base::is_valid_utf8(segment)) return base::to_lower_text(segment);
  std::string out;
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < segment.size()) {
    base::Utf8Step step = base::decode_utf8_at(segment, pos);
    if (!step.code_point) {
      out += base::to_lower_text(segment.substr(run_start, pos - run_start));
      out += segment.substr(pos, step.length);
      run_start = pos + step.length;
    }
    pos += step.length;
  }
  out += base::to_lower_text(segment.substr(run_start));
  return out;
}

std::vector<PlatformComponentKey> posix_components(std::string_view text) {
  using Kind = PlatformComponentKey::Kind;
  std::vector<PlatformComponentKey> out;
  out.reserve(component_bound(text, '/'));
  if (!text.empty() && text.front() == '/') out.push_back({Kind::Root, {}});
  for_each_segment(text, '/', [&out](std::string_view segment) {
    if (segment.empty() || segment == ".") return;
    if (segment == "..") {
      out.push_back({Kind::Parent, {}});
    } else {
      out.push_back({Kind::Normal, std::string(segment)});
    }
  });
  return out;
}

std::vector<PlatformComponentKey> windows_components(std::string_view input) {
  using Kind = PlatformComponentKey::Kind;
  std::string text(input);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (starts_with_ignoring_ascii_case(text, "//?/unc/") ||
      starts_with_ignoring_ascii_case(text, "//./unc/")) {
    text.erase(2, 6);
  } else if (starts_with_ignoring_ascii_case(text, "//?/") ||
             starts_with_ignoring_ascii_case(text, "//./")) {
    text.erase(0, 4);
  }

  std::vector<PlatformComponentKey> out;
  out.reserve(component_bound(text, '/'));
  const std::string_view front = std::string_view(text).substr(0, text.find('/'));
  const bool drive = is_drive(front);
  if (drive) {
    out.push_back({Kind::Prefix, std::string{ascii_lower(front[0]), ':'}});
    if (text.size() > 2 && text[2] == '/') out.push_back({Kind::Root, {}});
  } else if (text.starts_with("//")) {
    out.push_back({Kind::Root, {}});
    out.push_back({Kind::Prefix, "unc"});
  }

  const bool has_prefix = !out.empty();
  auto visit = [&out, has_prefix](std::string_view segment) {
    if (segment.empty() || segment == ".") return;
    if (has_prefix && is_drive(segment)) return;
    if (segment == "..") {
      out.push_back({Kind::Parent, {}});
    } else {
      out.push_back({Kind::Normal, lower_segment(segment)});
    }
  };
  if (!drive) {
    for_each_segment(text, '/', visit);
  } else if (front.size() < text.size()) {
    // The drive was the first segment.
    for_each_segment(std::string_view(text).substr(front.size() + 1), '/', visit);
  }
  return out;
}

}  // namespace

NativePathKey NativePathKey::create(std::string_view path) {
  NativePathKey key;
  const std::vector<Component> components = split_components(path);
  key.components_.reserve(components.size());
  for (const Component& c : components) {
    switch (c.kind) {
      case Component::Kind::Root:
        key.components_.push_back({NativeComponentKey::Kind::Root, {}});
        break;
      case Component::Kind::Parent:
        key.components_.push_back({NativeComponentKey::Kind::Parent, {}});
        break;
      case Component::Kind::Normal:
        key.components_.push_back({NativeComponentKey::Kind::Normal, std::string(c.bytes)});
        break;
    }
  }
  return key;
}

std::size_t NativePathKey::hash() const {
  std::size_t seed = components_.size();
  for (const NativeComponentKey& c : components_) {
    mix(seed, static_cast<std::size_t>(c.kind));
    mix(seed, std::hash<std::string>{}(c.bytes));
  }
  return seed;
}

bool is_absolute_text(std::string_view text, bool windows) {
  if (!windows) return !text.empty() && text.front() == '/';
  if (text.size() < 2) return false;
  if ((text[0] == '\\' && text[1] == '\\') || (text[0] == '/' && text[1] == '/')) return true;
  return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' &&
         (text[2] == '\\' || text[2] == '/');
}

bool contains_parent_traversal_text(std::string_view text, bool windows) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool boundary = i == text.size() || text[i] == '/' || (windows && text[i] == '\\');
    if (!boundary) continue;
    if (text.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

PlatformPathKey PlatformPathKey::create(std::string_view text, bool windows) {
  PlatformPathKey key;
  key.windows_ = windows;
  key.components_ = windows ? windows_components(text) : posix_components(text);
  return key;
}

std::size_t PlatformPathKey::hash() const {
  std::size_t seed = windows_ ? 1 : 0;
  mix(seed, components_.size());
  for (const PlatformComponentKey& c : components_) {
    mix(seed, static_cast<std::size_t>(c.kind));
    mix(seed, std::hash<std::string>{}(c.text));
  }
  return seed;
}

}  // namespace burrowkit::path
