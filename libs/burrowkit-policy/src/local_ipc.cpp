// Local IPC endpoints: Unix socket paths and canonical named-pipe texts.
#include "burrowkit/policy/local_ipc.hpp"

#include <optional>

#include "burrowkit/path/key.hpp"
#include "burrowkit/path/lexical.hpp"

namespace burrowkit::policy {

namespace {

// The prefix is nine bytes, a double backslash, a dot, a backslash, "pipe" and a backslash, all
// lowercase, so a refused or accepted text is always judged on its first nine bytes and the name
// starts at offset 9.
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::size_t kMaxPipeText = 256;

constexpr std::string_view kOutsideNamespace =
    "named pipe must use the local \\\\.\\pipe\\ namespace";
constexpr std::string_view kUnsafeName = "named pipe name is empty or contains an unsafe component";
constexpr std::string_view kTooLong = "named pipe name exceeds the supported length";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The reason a pipe text is refused, or nothing when it is acceptable.
std::optional<std::string_view> pipe_problem(std::string_view text) {
  // If byte 9 is a UTF-8 continuation byte, offset 9 is not the start of a character, and the text
  // is reported as outside the namespace rather than as a bad name.
  const bool boundary_in_char =
      text.size() > 9 && (static_cast<unsigned char>(text[9]) & 0xC0) == 0x80;
  if (text.size() < 9 || boundary_in_char) return kOutsideNamespace;
  // The first eight bytes are compared case-insensitively, so a text spelling "PIPE" in capitals
  // passes; byte 8 must then be exactly a backslash.
  for (std::size_t i = 0; i < 8; ++i) {
    if (ascii_lower(text[i]) != kPipePrefix[i]) return kOutsideNamespace;
  }
  if (text[8] != '\\') return kOutsideNamespace;
  const std::string_view name = text.substr(9);
  if (name.empty()) return kUnsafeName;
  // The explicit length 3 keeps the NUL inside the set, so NUL, '/' and '\\' are all refused; one
  // backslash-free component means no nested path, and ".", ".." and ':' are refused as well.
  if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos || name == "." ||
      name == ".." || name.find(':') != std::string_view::npos) {
    return kUnsafeName;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return kUnsafeName;
  }
  // All ASCII by now, so bytes are also UTF-16 code units.
  if (text.size() > kMaxPipeText) return kTooLong;
  return std::nullopt;
}

}  // namespace

// Checks run in a fixed order (empty, NUL, relative, parent traversal), so an input breaking
// several rules always reports the first; the path is then stored unchanged.
std::expected<LocalIpcEndpoint, PolicyError> LocalIpcEndpoint::unix_socket(std::string path) {
  if (path.empty()) return std::unexpected(PolicyError::empty_path());
  if (path::contains_nul(path)) return std::unexpected(PolicyError::path_contains_nul(path));
  if (path.front() != '/') return std::unexpected(PolicyError::expected_absolute(path));
  if (path::contains_parent_traversal(path)) {
    return std::unexpected(PolicyError::parent_traversal(path));
  }
  return LocalIpcEndpoint(Kind::UnixSocket, std::move(path));
}

std::expected<LocalIpcEndpoint, PolicyError> LocalIpcEndpoint::windows_named_pipe(
    std::string_view name) {
  if (auto problem = pipe_problem(name)) {
    return std::unexpected(
        PolicyError::invalid_local_ipc_endpoint(std::string(name), std::string(*problem)));
  }
  // The canonical text uses the lowercase prefix and a lowercased name, so the prefix in capitals
  // followed by "Foo" is stored with "pipe" and "foo"; the name is ASCII by now, so this
  // lowercasing covers every character.
  std::string text(kPipePrefix);
  for (char c : name.substr(9)) text += ascii_lower(c);
  return LocalIpcEndpoint(Kind::WindowsNamedPipe, std::move(text));
}

std::expected<void, PolicyError> LocalIpcEndpoint::validate() const {
  if (kind_ == Kind::WindowsNamedPipe) {
    // A stored pipe text is checked again by the same rules as at creation; a Unix socket path is
    // only checked for parent traversal here, not for emptiness or being absolute.
    if (auto problem = pipe_problem(text_)) {
      return std::unexpected(PolicyError::invalid_local_ipc_endpoint(text_, std::string(*problem)));
    }
    return {};
  }
  if (path::contains_parent_traversal(text_)) {
    return std::unexpected(
        PolicyError::invalid_local_ipc_endpoint(text_, "parent traversal is not allowed"));
  }
  return {};
}

bool operator==(const LocalIpcEndpoint& a, const LocalIpcEndpoint& b) {
  if (a.kind_ != b.kind_) return false;
  // Socket paths compare through the path library, while pipe texts were already lowercased at
  // creation and so compare byte for byte.
  if (a.kind_ == LocalIpcEndpoint::Kind::UnixSocket) return path::paths_equal(a.text_, b.text_);
  return a.text_ == b.text_;
}

std::size_t LocalIpcEndpoint::hash() const {
  // Different seeds per kind keep a socket and a pipe with the same text from hashing alike; the
  // body hash is then mixed with the seed by shifts and an added constant.
  const std::size_t seed = kind_ == Kind::UnixSocket ? 0x51 : 0x9e;
  const std::size_t body = kind_ == Kind::UnixSocket ? path::NativePathKey::create(text_).hash()
                                                     : std::hash<std::string>{}(text_);
  return seed ^ (body + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace burrowkit::policy
