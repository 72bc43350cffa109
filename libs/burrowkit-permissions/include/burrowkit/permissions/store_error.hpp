// The error of every permission store operation, and the system failure that several of
// its variants carry as text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "burrowkit/base/error.hpp"
#include "burrowkit/base/os_error.hpp"

namespace burrowkit::permissions {

class JsonError;
class JsonWriteError;

// The refusal of a store file that group or other users may access: reported like a
// permission-denied system error (EACCES), with the text "permission store is accessible
// by group or other users".
base::OsError accessible_by_others();

// A lower failure (system or JSON) is kept as the cause, so a caller can walk the chain;
// the error copies cheaply since causes are shared.
class StoreError final : public base::Error {
 public:
  // In this order; the Python module picks its exception class by kind.
  enum class Kind {
    PathNotAbsolute,           // path
    ReadFailure,               // system error
    InvalidStore,              // JSON error or fixed reason
    UnsupportedSchemaVersion,  // version
    LockPoisoned,
    GrantDoesNotMatchRequest,
    GrantNotPersistent,
    WriteFailure,  // system error
    InvalidGrantId,
    GrantNotFound,
    SnapshotExpired,
    InvalidPageSize,  // requested size, maximum
    InvalidCursor,
    LockFailed,  // system error
  };

  static StoreError path_not_absolute(std::string path);
  static StoreError read(const base::OsError& cause);
  static StoreError invalid_store(std::string reason);
  // A JSON reading failure ("<message> at line L column C") or a serialization failure.
  static StoreError format(const JsonError& cause);
  static StoreError format(const JsonWriteError& cause);
  static StoreError unsupported_schema_version(std::uint32_t version);
  static StoreError lock_poisoned();
  static StoreError grant_does_not_match_request();
  static StoreError grant_not_persistent();
  static StoreError write(const base::OsError& cause);
  static StoreError invalid_grant_id();
  static StoreError grant_not_found();
  static StoreError snapshot_expired();
  static StoreError invalid_page_size(std::size_t requested, std::size_t maximum);
  static StoreError invalid_cursor();
  static StoreError lock_failed(const base::OsError& cause);
  // A bounded wait for the lock that ran out (LockFailed).
  static StoreError lock_timed_out(std::chrono::milliseconds timeout);

  Kind kind() const { return kind_; }
  // The path (PathNotAbsolute), the fixed reason (InvalidStore without a cause) or the
  // cause's message (ReadFailure, InvalidStore, WriteFailure, LockFailed), or the
  // timeout of a bounded wait (LockFailed); empty otherwise.
  std::string text() const { return cause_ ? cause_->message() : text_; }
  // The version read (UnsupportedSchemaVersion); 0 otherwise.
  std::uint32_t schema_version() const { return static_cast<std::uint32_t>(first_); }
  // The requested and the maximum page size (InvalidPageSize); 0 otherwise.
  std::size_t requested_page_size() const { return static_cast<std::size_t>(first_); }
  std::size_t maximum_page_size() const { return static_cast<std::size_t>(second_); }

  std::string message() const override;
  // The system or JSON error this one wraps, or null.
  std::shared_ptr<const base::Error> source() const override { return cause_; }

 private:
  explicit StoreError(Kind kind, std::string text = {}, std::uint64_t first = 0,
                      std::uint64_t second = 0)
      : kind_(kind), text_(std::move(text)), first_(first), second_(second) {}
  StoreError(Kind kind, std::shared_ptr<const base::Error> cause)
      : kind_(kind), cause_(std::move(cause)), first_(0), second_(0) {}

  Kind kind_;
  std::string text_;
  std::shared_ptr<const base::Error> cause_;
  std::uint64_t first_;
  std::uint64_t second_;
};

}  // namespace burrowkit::permissions
