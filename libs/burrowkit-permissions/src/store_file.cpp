#include "burrowkit/permissions/store_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <span>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/permissions/json_pretty.hpp"

namespace burrowkit::permissions {

namespace {

// Process-wide: with the process id it makes temporary names unique across threads and
// processes. Every write takes a value, also one that fails later.
std::atomic<std::uint64_t> temp_counter{0};

// Creating the temporary file never opens an existing one. A name can only be taken by a
// leftover of a crashed process with a recycled id or by someone planting files, so a
// bounded number of fresh names is plenty.
constexpr int kTemporaryNameAttempts = 64;

// ---------------------------------------------------------------------------------------
// Writing (one record writer for the compact snapshot form and the indented file form).

void write_set(CompactJsonWriter& writer, const PermissionSet& set) { write_json(writer, set); }

void write_set(PrettyJsonWriter& writer, const PermissionSet& set) {
  writer.begin_object();
  writer.key("filesystem");
  writer.begin_array();
  for (const auto& capability : set.filesystem) {
    writer.begin_object();
    writer.key("operation");
    writer.string(to_string(capability.operation));
    writer.key("path");
    writer.string(capability.path);
    writer.end_object();
  }
  writer.end_array();
  writer.key("network");
  writer.begin_array();
  for (const auto& capability : set.network) {
    writer.begin_object();
    writer.key("endpoint");
    writer.string(capability.endpoint);
    writer.end_object();
  }
  writer.end_array();
  writer.key("child_processes");
  writer.begin_array();
  for (const auto& capability : set.child_processes) {
    writer.begin_object();
    writer.key("program");
    writer.string(capability.program);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
}

template <class Writer>
void write_grant(Writer& writer, const StoredGrant& grant) {
  writer.begin_object();
  writer.key("request_digest");
  writer.string(grant.request_digest);
  writer.key("tool_id");
  writer.string(grant.tool_id);
  writer.key("tool_version");
  writer.string(grant.tool_version);
  writer.key("manifest_digest");
  writer.string(grant.manifest_digest);
  writer.key("config_digest");
  writer.string(grant.config_digest);
  writer.key("platform");
  writer.string(to_string(grant.platform));
  writer.key("architecture");
  writer.string(grant.architecture);
  writer.key("approved");
  write_set(writer, grant.approved);
  writer.key("scope");
  writer.string(to_string(grant.scope));
  writer.key("expires_at");
  if (grant.expires_at) {
    writer.unsigned_integer(*grant.expires_at);
  } else {
    writer.null();
  }
  writer.key("issued_at");
  writer.unsigned_integer(grant.issued_at);
  writer.end_object();
}

template <class Writer>
void write_document_json(Writer& writer, const StoreDocument& document) {
  writer.begin_object();
  writer.key("schema_version");
  writer.unsigned_integer(document.schema_version);
  writer.key("grants");
  writer.begin_object();
  for (const auto& [key, grant] : document.grants) {
    writer.key(key);
    write_grant(writer, grant);
  }
  writer.end_object();
  writer.end_object();
}

// ---------------------------------------------------------------------------------------
// Reading.

// A record is accepted as an object (members in any order, unknown ones skipped, known
// ones at most once) or as an array of its member values in declaration order.
template <std::size_t N>
struct RecordShape {
  std::string_view description;
  std::string_view array_description;
  std::array<std::string_view, N> names;
  // Members that may be missing from the object form (their default stays).
  std::array<bool, N> optional{};
  // Elements the array form needs at least; the rest keep their defaults.
  std::size_t min_elements = N;
};

template <std::size_t N, class ReadMember>
bool read_record(JsonReader& reader, const RecordShape<N>& shape, ReadMember&& read_member) {
  JsonKind kind;
  if (!reader.peek(kind)) return false;
  if (kind == JsonKind::Object) {
    if (!reader.begin_object()) return false;
    std::array<bool, N> seen{};
    std::string name;
    while (reader.next_member(name)) {
      auto found = std::find(shape.names.begin(), shape.names.end(), name);
      if (found == shape.names.end()) {
        if (!reader.skip_value()) return false;
        continue;
      }
      auto index = static_cast<std::size_t>(found - shape.names.begin());
      if (seen[index]) return reader.fail("duplicate field `" + name + "`", reader.member_offset());
      seen[index] = true;
      if (!read_member(index)) return false;
    }
    if (reader.failed()) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !shape.optional[i]) {
        return reader.fail("missing field `" + std::string(shape.names[i]) + "`",
                           reader.close_offset());
      }
    }
    return true;
  }
  if (kind == JsonKind::Array) {
    if (!reader.begin_array()) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!reader.next_element()) {
        if (reader.failed()) return false;
        if (i >= shape.min_elements) return true;
        return reader.fail("invalid length " + std::to_string(i) + ", expected " +
                               std::string(shape.array_description),
                           reader.close_offset());
      }
      if (!read_member(i)) return false;
    }
    if (reader.next_element()) return reader.fail("trailing characters", reader.offset());
    return !reader.failed();
  }
  return reader.fail_invalid_type(shape.description);
}

// A string holding one of `texts`, or an object whose single member is named so and holds
// null.
template <class Enum, std::size_t N>
bool read_enum(JsonReader& reader, const std::array<std::string_view, N>& texts,
               std::string_view description, Enum& out) {
  auto unknown = [&](const std::string& text, std::size_t offset) {
    return reader.fail("unknown variant `" + text + "`, expected " +
                           expected_variants(std::span<const std::string_view>(texts)),
                       offset);
  };
  auto lookup = [&](const std::string& text) -> std::optional<Enum> {
    auto found = std::find(texts.begin(), texts.end(), text);
    if (found == texts.end()) return std::nullopt;
    return static_cast<Enum>(found - texts.begin());
  };
  JsonKind kind;
  if (!reader.peek(kind)) return false;
  std::string text;
  if (kind == JsonKind::String) {
    std::size_t offset = reader.offset();
    if (!reader.read_string(text)) return false;
    auto value = lookup(text);
    if (!value) return unknown(text, offset);
    out = *value;
    return true;
  }
  if (kind != JsonKind::Object) return reader.fail_invalid_type(description);
  if (!reader.begin_object()) return false;
  if (!reader.next_member(text)) {
    if (reader.failed()) return false;
    return reader.fail(
        "invalid length 0, expected " + std::string(description) + " as an object with one member",
        reader.close_offset());
  }
  auto value = lookup(text);
  if (!value) return unknown(text, reader.member_offset());
  if (!reader.read_null()) return false;
  std::string extra;
  if (reader.next_member(extra)) {
    return reader.fail("expected " + std::string(description) + " as an object with one member",
                       reader.member_offset());
  }
  if (reader.failed()) return false;
  out = *value;
  return true;
}

template <class T, class ReadItem>
bool read_list(JsonReader& reader, std::vector<T>& out, ReadItem&& read_item) {
  if (!reader.begin_array()) return false;
  while (reader.next_element()) {
    T item{};
    if (!read_item(item)) return false;
    out.push_back(std::move(item));
  }
  return !reader.failed();
}

const RecordShape<2> kFilesystemCapabilityShape{"struct FilesystemCapability",
                                                "struct FilesystemCapability with 2 elements",
                                                {"operation", "path"}};
const RecordShape<1> kNetworkCapabilityShape{
    "struct NetworkCapability", "struct NetworkCapability with 1 element", {"endpoint"}};
const RecordShape<1> kProcessCapabilityShape{
    "struct ProcessCapability", "struct ProcessCapability with 1 element", {"program"}};
const RecordShape<3> kPermissionSetShape{"struct PermissionSet",
                                         "struct PermissionSet with 3 elements",
                                         {"filesystem", "network", "child_processes"}};
const RecordShape<11> kStoredGrantShape{
    "struct StoredGrant",
    "struct StoredGrant with 11 elements",
    {"request_digest", "tool_id", "tool_version", "manifest_digest", "config_digest", "platform",
     "architecture", "approved", "scope", "expires_at", "issued_at"},
    {false, false, false, false, false, false, false, false, false, true, false}};
const RecordShape<2> kStoreDocumentShape{"struct StoreDocument",
                                         "struct StoreDocument with 2 elements",
                                         {"schema_version", "grants"},
                                         {false, true},
                                         1};

constexpr std::string_view kU32 = "an unsigned 32-bit integer";
constexpr std::string_view kU64 = "an unsigned 64-bit integer";

bool read_filesystem_capability(JsonReader& reader, FilesystemCapability& out) {
  return read_record(reader, kFilesystemCapabilityShape, [&](std::size_t index) {
    if (index == 0) {
      return read_enum(reader, kFilesystemOperationTexts, "enum FilesystemOperation",
                       out.operation);
    }
    return reader.read_string(out.path);
  });
}

bool read_permission_set(JsonReader& reader, PermissionSet& out) {
  return read_record(reader, kPermissionSetShape, [&](std::size_t index) {
    switch (index) {
      case 0:
        return read_list(reader, out.filesystem, [&](FilesystemCapability& item) {
          return read_filesystem_capability(reader, item);
        });
      case 1:
        return read_list(reader, out.network, [&](NetworkCapability& item) {
          return read_record(reader, kNetworkCapabilityShape,
                             [&](std::size_t) { return reader.read_string(item.endpoint); });
        });
      default:
        return read_list(reader, out.child_processes, [&](ProcessCapability& item) {
          return read_record(reader, kProcessCapabilityShape,
                             [&](std::size_t) { return reader.read_string(item.program); });
        });
    }
  });
}

bool read_stored_grant(JsonReader& reader, StoredGrant& out) {
  return read_record(reader, kStoredGrantShape, [&](std::size_t index) {
    switch (index) {
      case 0:
        return reader.read_string(out.request_digest);
      case 1:
        return reader.read_string(out.tool_id);
      case 2:
        return reader.read_string(out.tool_version);
      case 3:
        return reader.read_string(out.manifest_digest);
      case 4:
        return reader.read_string(out.config_digest);
      case 5:
        return read_enum(reader, kPlatformIdTexts, "enum PlatformId", out.platform);
      case 6:
        return reader.read_string(out.architecture);
      case 7:
        return read_permission_set(reader, out.approved);
      case 8:
        return read_enum(reader, kPermissionScopeTexts, "enum PermissionScope", out.scope);
      case 9: {
        JsonKind kind;
        if (!reader.peek(kind)) return false;
        if (kind == JsonKind::Null) {
          out.expires_at.reset();
          return reader.read_null();
        }
        std::uint64_t value;
        if (!reader.read_unsigned(UINT64_MAX, kU64, value)) return false;
        out.expires_at = value;
        return true;
      }
      default:
        return reader.read_unsigned(UINT64_MAX, kU64, out.issued_at);
    }
  });
}

bool read_grants(JsonReader& reader, std::map<std::string, StoredGrant>& out) {
  JsonKind kind;
  if (!reader.peek(kind)) return false;
  if (kind != JsonKind::Object) return reader.fail_invalid_type("a map of grant ids to grants");
  if (!reader.begin_object()) return false;
  std::string key;
  while (reader.next_member(key)) {
    StoredGrant grant;
    if (!read_stored_grant(reader, grant)) return false;
    // A repeated key replaces the earlier grant; files we write are sorted, so the hint
    // makes the common case linear.
    auto hint = out.empty() || out.rbegin()->first < key ? out.end() : out.lower_bound(key);
    if (hint != out.end() && hint->first == key) {
      hint->second = std::move(grant);
    } else {
      out.emplace_hint(hint, key, std::move(grant));
    }
  }
  return !reader.failed();
}

bool read_document_record(JsonReader& reader, StoreDocument& out) {
  return read_record(reader, kStoreDocumentShape, [&](std::size_t index) {
    if (index == 0) {
      std::uint64_t version;
      if (!reader.read_unsigned(UINT32_MAX, kU32, version)) return false;
      out.schema_version = static_cast<std::uint32_t>(version);
      return true;
    }
    return read_grants(reader, out.grants);
  });
}

bool is_lower_hex_id(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---------------------------------------------------------------------------------------
// Files.

// The whole file from an open descriptor; `size_hint` is the size its status reported.
std::expected<std::string, base::OsError> read_all(int fd, off_t size_hint,
                                                   const StoreSystem& system) {
  std::string bytes;
  if (size_hint > 0) bytes.reserve(static_cast<std::size_t>(size_hint));
  char buffer[65536];
  while (true) {
    ssize_t n = system.read(fd, buffer, sizeof buffer);
    if (n == -EINTR) continue;
    if (n < 0) return std::unexpected(base::OsError(static_cast<int>(-n)));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, base::OsError> write_all(int fd, std::string_view bytes,
                                             const StoreSystem& system) {
  while (!bytes.empty()) {
    ssize_t n = system.write(fd, bytes.data(), bytes.size());
    if (n == -EINTR) continue;
    if (n < 0) return std::unexpected(base::OsError(static_cast<int>(-n)));
    // A regular file accepts at least one byte or reports an error; guard against a loop.
    if (n == 0) return std::unexpected(base::OsError(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Removes the temporary file unless the rename has consumed it, so that a failed write
// leaves no second copy of the grants (some of which a revoke may have meant to remove).
class TemporaryFileGuard {
 public:
  TemporaryFileGuard(const std::string& path, const StoreSystem& system)
      : path_(path), system_(system) {}
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  ~TemporaryFileGuard() {
    if (armed_) system_.unlink(path_.c_str());
  }
  void release() { armed_ = false; }

 private:
  const std::string& path_;
  const StoreSystem& system_;
  bool armed_ = true;
};

// After the rename only the directory entry is missing from the disk; without this a
// crash could bring back the old document after `put` reported success.
std::expected<void, base::OsError> sync_directory(const std::string& directory,
                                                  const StoreSystem& system) {
  int fd = system.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::OsError(-fd));
  base::UniqueFd dir(fd);
  int rc = system.fsync(dir.get());
  // EINVAL: a file system that cannot flush directories has nothing to flush.
  if (rc < 0 && rc != -EINVAL) return std::unexpected(base::OsError(-rc));
  return {};
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is "<prefix><pid>.<counter>".
bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const std::size_t dot = name.find('.');
  return dot != std::string_view::npos && all_digits(name.substr(0, dot)) &&
         all_digits(name.substr(dot + 1));
}

// A writer killed between creating its temporary file and the rename leaves a whole copy
// of the grants behind (possibly of grants that a revoke meant to remove). Temporary files
// exist only while their writer holds the lock, so the lock holder may remove every one
// it finds in `directory` named "<prefix><pid>.<counter>". Best effort: a leftover that
// cannot be removed does not stop the write.
void remove_stale_temporary_files(const std::string& directory, std::string_view prefix,
                                  const StoreSystem& system) {
  int fd = system.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_temporary_name(entry->d_name, prefix)) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  const std::string base = directory == "/" ? "/" : directory + "/";
  for (const std::string& name : stale) system.unlink((base + name).c_str());
}

// Earlier versions wrote "<name>.json.tmp.<pid>.<counter>" beside the store, where a
// command allowed to write there could open one before the rename and write the store
// through it afterwards.
void remove_stale_files_of_earlier_versions(const std::string& path, const std::string& directory,
                                            const StoreSystem& system) {
  std::string prefix = store_sibling_path(path, "json.tmp.");
  prefix.erase(0, prefix.rfind('/') + 1);  // npos + 1 is 0: nothing to erase
  remove_stale_temporary_files(directory, prefix, system);
}

}  // namespace

void write_json(CompactJsonWriter& writer, const StoredGrant& grant) { write_grant(writer, grant); }

void write_json(CompactJsonWriter& writer, const StoreDocument& document) {
  write_document_json(writer, document);
}

std::expected<std::string, JsonWriteError> format_store_document(const StoreDocument& document) {
  std::string text;
  PrettyJsonWriter writer(text);
  write_document_json(writer, document);
  if (auto result = writer.result(); !result) return std::unexpected(result.error());
  return text;
}

std::expected<StoreDocument, JsonError> parse_store_document(std::string_view text) {
  JsonReader reader(text);
  StoreDocument document;
  document.schema_version = 0;
  if (!read_document_record(reader, document) || !reader.finish()) {
    return std::unexpected(reader.error());
  }
  return document;
}

std::expected<void, StoreError> validate_store_document(const StoreDocument& document) {
  if (document.schema_version != kStoreSchemaVersion) {
    return std::unexpected(StoreError::unsupported_schema_version(document.schema_version));
  }
  for (const auto& [key, grant] : document.grants) {
    if (!is_lower_hex_id(key)) return std::unexpected(StoreError::invalid_grant_id());
    if (grant.request_digest != key) {
      return std::unexpected(StoreError::invalid_store("grant key does not match request digest"));
    }
  }
  return {};
}

std::string store_sibling_path(std::string_view store_path, std::string_view extension) {
  std::size_t name_start = store_path.rfind('/');
  name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
  std::size_t dot = store_path.rfind('.');
  std::string out;
  // A dot that starts the name (".grants") marks a hidden file, not an extension.
  if (dot != std::string_view::npos && dot > name_start) {
    out.assign(store_path.substr(0, dot + 1));
  } else {
    out.assign(store_path);
    out.push_back('.');
  }
  out.append(extension);
  return out;
}

std::string store_lock_path(std::string_view store_path) {
  return store_sibling_path(store_path, "json.lock");
}

std::string store_temporary_directory(std::string_view store_path) {
  return store_sibling_path(store_path, "json.tmp");
}

std::string store_temporary_path(std::string_view store_path, std::uint64_t pid,
                                 std::uint64_t counter) {
  return store_temporary_directory(store_path) + "/" + std::to_string(pid) + "." +
         std::to_string(counter);
}

std::expected<void, base::OsError> create_temporary_directory(const std::string& store_path,
                                                              const StoreSystem& system) {
  const std::string directory = store_temporary_directory(store_path);
  const int made = system.mkdir(directory.c_str(), 0700);
  if (made < 0 && made != -EEXIST) return std::unexpected(base::OsError(-made));
  // Not through a link, and not one that others could enter: anyone who can open a
  // temporary file before the rename can write the store through it afterwards.
  int fd = system.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::OsError(-fd));
  base::UniqueFd opened(fd);
  // The umask may have taken the owner's own bits.
  if (made == 0) {
    if (int rc = system.fchmod(opened.get(), 0700); rc < 0) {
      return std::unexpected(base::OsError(-rc));
    }
  }
  return ensure_owner_only_descriptor(opened.get(), system);
}

std::string parent_directory(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::expected<void, base::OsError> create_directories(const std::string& directory,
                                                      const StoreSystem& system) {
  struct ::stat status {};
  if (system.stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  // Create each prefix in turn; an existing one (EEXIST) is fine.
  for (std::size_t end = directory.find('/', 1);; end = directory.find('/', end + 1)) {
    std::string prefix = directory.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/') {
      int rc = system.mkdir(prefix.c_str(), 0777);
      if (rc < 0 && rc != -EEXIST) return std::unexpected(base::OsError(-rc));
    }
    if (end == std::string::npos) break;
  }
  int rc = system.stat(directory.c_str(), &status);
  if (rc < 0) return std::unexpected(base::OsError(-rc));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(base::OsError(ENOTDIR));
  return {};
}

std::expected<void, base::OsError> ensure_owner_only_permissions(const std::string& path,
                                                                 const StoreSystem& system) {
  struct ::stat status {};
  int rc = system.stat(path.c_str(), &status);
  if (rc < 0) return std::unexpected(base::OsError(-rc));
  if ((status.st_mode & 077) != 0) return std::unexpected(accessible_by_others());
  return {};
}

std::expected<void, base::OsError> ensure_owner_only_descriptor(int fd, const StoreSystem& system) {
  struct ::stat status {};
  if (int rc = system.fstat(fd, &status); rc < 0) {
    return std::unexpected(base::OsError(-rc));
  }
  if ((status.st_mode & 077) != 0) return std::unexpected(accessible_by_others());
  return {};
}

std::expected<StoreDocument, StoreError> read_document(const std::string& path,
                                                       const StoreSystem& system) {
  // One descriptor for the owner-only check and the read, so that the file checked is
  // the file read: a path checked and then opened again may lead elsewhere by then.
  // Opening, like every status query, is a failure to use the store's files (the write
  // variant); only reading the bytes is a read failure.
  int fd = system.open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(StoreError::write(base::OsError(-fd)));
  base::UniqueFd file(fd);
  struct ::stat status {};
  if (int rc = system.fstat(file.get(), &status); rc < 0) {
    return std::unexpected(StoreError::write(base::OsError(-rc)));
  }
  if ((status.st_mode & 077) != 0) {
    return std::unexpected(StoreError::write(accessible_by_others()));
  }
  auto bytes = read_all(file.get(), status.st_size, system);
  if (!bytes) return std::unexpected(StoreError::read(bytes.error()));
  file.reset();
  auto document = parse_store_document(*bytes);
  if (!document) return std::unexpected(StoreError::format(document.error()));
  if (auto valid = validate_store_document(*document); !valid) {
    return std::unexpected(valid.error());
  }
  return std::move(*document);
}

std::expected<void, StoreError> write_document(const std::string& path,
                                               const StoreDocument& document,
                                               const StoreSystem& system) {
  const std::string directory = parent_directory(path);
  if (auto created = create_directories(directory, system); !created) {
    return std::unexpected(StoreError::write(created.error()));
  }
  if (auto created = create_temporary_directory(path, system); !created) {
    return std::unexpected(StoreError::write(created.error()));
  }
  const std::string temporary_directory = store_temporary_directory(path);
  remove_stale_temporary_files(temporary_directory, "", system);
  remove_stale_files_of_earlier_versions(path, directory, system);
  const auto pid = static_cast<std::uint64_t>(system.getpid());
  std::string temporary = store_temporary_path(path, pid, temp_counter.fetch_add(1));

  auto text = format_store_document(document);
  if (!text) return std::unexpected(StoreError::format(text.error()));

  // Exclusive creation with the final mode: the file is never open to others, and a
  // planted file or symbolic link under the name is refused instead of written through.
  int fd = -EEXIST;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd == -EEXIST; ++attempt) {
    if (attempt > 0) temporary = store_temporary_path(path, pid, temp_counter.fetch_add(1));
    fd = system.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return std::unexpected(StoreError::write(base::OsError(-fd)));
  base::UniqueFd file(fd);
  TemporaryFileGuard guard(temporary, system);

  // The umask may have taken bits away; set the exact mode on the descriptor we write, and
  // check it there before the file holds a single grant.
  if (int rc = system.fchmod(file.get(), 0600); rc < 0) {
    return std::unexpected(StoreError::write(base::OsError(-rc)));
  }
  if (auto owner_only = ensure_owner_only_descriptor(file.get(), system); !owner_only) {
    return std::unexpected(StoreError::write(owner_only.error()));
  }
  if (auto written = write_all(file.get(), *text, system); !written) {
    return std::unexpected(StoreError::write(written.error()));
  }
  if (int rc = system.fsync(file.get()); rc < 0) {
    return std::unexpected(StoreError::write(base::OsError(-rc)));
  }
  if (int rc = system.rename(temporary.c_str(), path.c_str()); rc < 0) {
    return std::unexpected(StoreError::write(base::OsError(-rc)));
  }
  guard.release();

  // The rename changed both directories: the store's holds the new file, and the private
  // one must not bring the temporary name back after a crash.
  for (const std::string* changed : {&directory, &temporary_directory}) {
    if (auto synced = sync_directory(*changed, system); !synced) {
      return std::unexpected(StoreError::write(synced.error()));
    }
  }
  // The descriptor now names the store file itself.
  if (auto owner_only = ensure_owner_only_descriptor(file.get(), system); !owner_only) {
    return std::unexpected(StoreError::write(owner_only.error()));
  }
  return {};
}

}  // namespace burrowkit::permissions
