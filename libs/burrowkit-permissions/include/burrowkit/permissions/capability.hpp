// The three kinds of capability record and the text rule their texts obey.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/permissions/permission_error.hpp"

namespace burrowkit::permissions {

class CompactJsonWriter;

// The rule for identity texts (paths, endpoints, programs, tool identity, reasons): at
// least one character that is not Unicode white space, no zero byte, and valid UTF-8, so
// that the text can be written to the request JSON and the store file. Accepted texts
// are kept exactly as given.
bool satisfies_text_rule(std::string_view text);

// Checks a filesystem capability's path before the caller forms the record.
std::expected<void, PermissionError> validate_path(std::string_view path);

// Records compare field by field in declaration order; texts by their unsigned bytes.
struct FilesystemCapability {
  FilesystemOperation operation;
  std::string path;

  friend auto operator<=>(const FilesystemCapability&, const FilesystemCapability&) = default;
};

// A domain pattern or one of the entry texts ("network://enabled", "unix:..." and so
// on); not interpreted here.
struct NetworkCapability {
  std::string endpoint;

  static std::expected<NetworkCapability, PermissionError> create(std::string endpoint);
  friend auto operator<=>(const NetworkCapability&, const NetworkCapability&) = default;
};

// A program the tool may start as a child process.
struct ProcessCapability {
  std::string program;

  static std::expected<ProcessCapability, PermissionError> create(std::string program);
  friend auto operator<=>(const ProcessCapability&, const ProcessCapability&) = default;
};

// {"operation":...,"path":...}, {"endpoint":...}, {"program":...}
void write_json(CompactJsonWriter& writer, const FilesystemCapability& capability);
void write_json(CompactJsonWriter& writer, const NetworkCapability& capability);
void write_json(CompactJsonWriter& writer, const ProcessCapability& capability);

}  // namespace burrowkit::permissions
