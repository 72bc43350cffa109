// The error of every permission store operation, and the system failure that several of
// its variants carry as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "burrowkit/base/error.hpp"

namespace burrowkit::permissions {

class JsonError;
class JsonWriteError;

// A failed system call, or the owner-only refusal, which is reported like a
// permission-denied error but with its own text.
class SystemError final : public base::Error {
 public:
  // "<strerror text> (os error N)".
  static SystemError from_errno(int errnum);
  // EACCES with the text "permission store is accessible by group or other users".
  static SystemError accessible_by_others();

  int code() const { return code_; }
  std::string message() const override { return text_; }

 private:
  SystemError(int code, std::string text) : code_(code), text_(std::move(text)) {}

  int code_;
  std::string text_;
};

// A lower failure (system or JSON) is kept only as its message text, so the error copies
// cheaply and carries no cause.
class StoreError final : public base::Error {
 public:
  // In this order; the Python module picks its exception class by kind.
  enum class Kind {
    PathNotAbsolute,           // path
    ReadFailure,               // system error text
    InvalidStore,              // JSON error text or fixed reason
    UnsupportedSchemaVersion,  // version
    LockPoisoned,
    GrantDoesNotMatchRequest,
    GrantNotPersistent,
    WriteFailure,  // system error text
    InvalidGrantId,
    GrantNotFound,
    SnapshotExpired,
    InvalidPageSize,  // requested size, maximum
    InvalidCursor,
    LockFailed,  // system error text
  };

  static StoreError path_not_absolute(std::string path);
  static StoreError read(const SystemError& cause);
  static StoreError invalid_store(std::string reason);
  // A JSON reading failure ("<message> at line L column C") or a serialization failure.
  static StoreError format(const JsonError& cause);
  static StoreError format(const JsonWriteError& cause);
  static StoreError unsupported_schema_version(std::uint32_t version);
  static StoreError lock_poisoned();
  static StoreError grant_does_not_match_request();
  static StoreError grant_not_persistent();
  static StoreError write(const SystemError& cause);
  static StoreError invalid_grant_id();
  static StoreError grant_not_found();
  static StoreError snapshot_expired();
  static StoreError invalid_page_size(std::size_t requested, std::size_t maximum);
  static StoreError invalid_cursor();
  static StoreError lock_failed(const SystemError& cause);

  Kind kind() const { return kind_; }
  // The path (PathNotAbsolute) or the cause text (ReadFailure, InvalidStore, WriteFailure,
  // LockFailed); empty otherwise.
  const std::string& text() const { return text_; }
  // The version read (UnsupportedSchemaVersion); 0 otherwise.
  std::uint32_t schema_version() const { return static_cast<std::uint32_t>(first_); }
  // The requested and the maximum page size (InvalidPageSize); 0 otherwise.
  std::size_t requested_page_size() const { return static_cast<std::size_t>(first_); }
  std::size_t maximum_page_size() const { return static_cast<std::size_t>(second_); }

  std::string message() const override;

 private:
  explicit StoreError(Kind kind, std::string text = {}, std::uint64_t first = 0,
                      std::uint64_t second = 0)
      : kind_(kind), text_(std::move(text)), first_(first), second_(second) {}

  Kind kind_;
  std::string text_;
  std::uint64_t first_;
  std::uint64_t second_;
};

}  // namespace burrowkit::permissions
