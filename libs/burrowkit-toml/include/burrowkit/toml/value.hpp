// The located value tree of a TOML document: every value and every key carries its byte
// span in the source text, tables are sorted by key bytes, and numbers keep what a
// 64-bit type would lose (128-bit integers, an overflow marker on integers and floats)
// so that the configuration readers can word their own range errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace burrowkit::toml {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Arrays, tables and inline tables nest at most this deep below the root; the parser
// refuses more, so that a hostile document cannot exhaust the stack of the parser or of
// a recursive reader of the tree.
inline constexpr std::size_t kMaxNestingDepth = 128;

// Byte range in the source text: `start` inclusive, `end` exclusive.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  std::size_t length() const { return end - start; }
  friend bool operator==(const Span&, const Span&) = default;
};

// An integer literal, exact from the signed 128-bit minimum to the unsigned 128-bit
// maximum. Beyond that range the literal still parses (a reader decides whether that is
// an error) and only its sign is kept.
class Integer {
 public:
  Integer() = default;
  // `negative` with `magnitude` 0 is plain 0; a negative magnitude beyond 2^127 overflows.
  static Integer from_magnitude(bool negative, UInt128 magnitude);
  static Integer overflowed(bool negative);
  static Integer from_i64(std::int64_t value);
  static Integer from_u64(std::uint64_t value);

  bool overflow() const { return overflow_; }
  bool negative() const { return negative_; }
  // The absolute value; 0 when overflow().
  UInt128 magnitude() const { return magnitude_; }

  // The value when it fits the type, else nothing (always nothing when overflow()).
  std::optional<std::uint64_t> to_u64() const;
  std::optional<std::int64_t> to_i64() const;
  std::optional<Int128> to_i128() const;
  std::optional<UInt128> to_u128() const;

  // Decimal text with a leading "-" when negative; empty when overflow().
  std::string to_string() const;

  friend bool operator==(const Integer&, const Integer&) = default;

 private:
  bool negative_ = false;
  bool overflow_ = false;
  UInt128 magnitude_ = 0;
};

// A float literal. `overflow` marks a finite literal too large for a double (1e400);
// its `value` is then the infinity of its sign. The literals inf and nan are no overflow.
struct Float {
  double value = 0.0;
  bool overflow = false;
};

// Date-times are kept as text, never interpreted beyond validation. `text` is the
// RFC 3339 form of the literal: "T" between date and time, "Z" upper case, seconds
// written out (":00" when the document omits them); a fraction is kept as written.
struct DateTime {
  enum class Kind { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };
  Kind kind = Kind::OffsetDateTime;
  std::string text;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A key that no record declares, under which a reader may present a date-time as a
// one-entry table (the entry's value being the date-time's text). Messages about a
// date-time show this name, so readers take it from here rather than spelling their own.
inline constexpr std::string_view kDateTimeMarker = "$__toml_private_datetime";

class Value;
struct Entry;

namespace detail {

// Memory for the nodes of one parsed document's tables. A document has a table entry for
// every key it writes; the parser takes them from a few large blocks here instead of one
// heap allocation each, and the blocks go once no table of the document is left. When
// the parser is done it seals the arena: a table changed after that, on whatever thread,
// allocates on the heap, so the arena is only ever used by the thread that parses.
class TableArena {
 public:
  // `first_block` bytes are reserved up front; later blocks double.
  explicit TableArena(std::size_t first_block);
  TableArena(const TableArena&) = delete;
  TableArena& operator=(const TableArena&) = delete;
  ~TableArena();

  // Room for `bytes` aligned to `align`, or null once sealed (or for an alignment that
  // the heap's blocks do not give).
  void* allocate(std::size_t bytes, std::size_t align) {
    if (sealed_ || align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return nullptr;
    const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(next_) + align - 1) & ~(align - 1);
    if (next_ == nullptr || bytes > reinterpret_cast<std::uintptr_t>(end_) - at) {
      return grow(bytes);
    }
    next_ = reinterpret_cast<std::byte*>(at + bytes);
    return reinterpret_cast<void*>(at);
  }
  // Whether `p` lies in one of this arena's blocks.
  bool owns(const void* p) const;
  void seal() { sealed_ = true; }

 private:
  void* grow(std::size_t bytes);

  struct Block {
    std::byte* data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  std::size_t next_size_;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  bool sealed_ = false;
};

}  // namespace detail

// The allocator of tables: the heap, or for the tables of a parsed document that
// document's arena (see detail::TableArena), which each of its tables keeps alive. A copy
// of a table uses the heap, so it never holds on to the document it came from.
template <typename T>
class TableAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  TableAllocator() noexcept = default;
  explicit TableAllocator(std::shared_ptr<detail::TableArena> arena) noexcept
      : arena_(std::move(arena)) {}
  template <typename U>
  TableAllocator(const TableAllocator<U>& other) noexcept : arena_(other.arena_) {}

  T* allocate(std::size_t n) {
    if (arena_ && n == 1) {
      if (void* p = arena_->allocate(sizeof(T), alignof(T))) return static_cast<T*>(p);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    // Arena memory is released with the arena.
    if (arena_ && arena_->owns(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  TableAllocator select_on_container_copy_construction() const noexcept { return {}; }

  template <typename U>
  friend bool operator==(const TableAllocator& a, const TableAllocator<U>& b) noexcept {
    return a.arena_ == b.arena_;
  }

 private:
  template <typename>
  friend class TableAllocator;
  std::shared_ptr<detail::TableArena> arena_;
};

// Elements in document order.
using Array = std::vector<Value>;
// Entries sorted by the unsigned bytes of the decoded key; std::less<> allows lookups by
// std::string_view.
using Table =
    std::map<std::string, Entry, std::less<>, TableAllocator<std::pair<const std::string, Entry>>>;

enum class ValueKind { String, Integer, Float, Boolean, DateTime, Array, Table };
// "string", "integer", "float", "boolean", "datetime", "array", "table".
std::string_view to_string(ValueKind kind);

class Value {
 public:
  // An empty table spanning nothing.
  Value();
  ~Value();
  Value(const Value& other);
  // Moves are defined here so that they inline: the reader moves array elements into
  // place, and readers of the tree move texts and containers out of it.
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept = default;

  static Value of_string(std::string text, Span span) {
    return Value(std::in_place_index<0>, span, std::move(text));
  }
  static Value of_integer(Integer integer, Span span) {
    return Value(std::in_place_index<1>, span, integer);
  }
  static Value of_float(Float number, Span span) {
    return Value(std::in_place_index<2>, span, number);
  }
  static Value of_boolean(bool flag, Span span) {
    return Value(std::in_place_index<3>, span, flag);
  }
  static Value of_datetime(DateTime datetime, Span span) {
    return Value(std::in_place_index<4>, span, std::move(datetime));
  }
  static Value of_array(Array elements, Span span);
  static Value of_table(Table entries, Span span);

  ValueKind kind() const;
  // Strings, numbers, booleans and date-times: the literal, quotes included. Arrays and
  // inline tables: the brackets or braces and everything between. A table opened by a
  // header: that header; a table created implicitly by a dotted key or a header's
  // prefix: the key segment that created it. The root table: the whole text.
  Span span() const { return span_; }
  void set_span(Span span) { span_ = span; }

  bool is_string() const { return kind() == ValueKind::String; }
  bool is_integer() const { return kind() == ValueKind::Integer; }
  bool is_float() const { return kind() == ValueKind::Float; }
  bool is_boolean() const { return kind() == ValueKind::Boolean; }
  bool is_datetime() const { return kind() == ValueKind::DateTime; }
  bool is_array() const { return kind() == ValueKind::Array; }
  bool is_table() const { return kind() == ValueKind::Table; }

  // The payload when the value has that kind, else null. The mutable forms let a reader
  // move texts and containers out of a tree it owns.
  const std::string* as_string() const;
  std::string* as_string();
  const Integer* as_integer() const;
  const Float* as_float() const;
  const bool* as_boolean() const;
  const DateTime* as_datetime() const;
  const Array* as_array() const;
  Array* as_array();
  const Table* as_table() const;
  Table* as_table();

 private:
  // Arrays and tables are held in place, which saves an allocation per container. A map
  // of a type not yet complete is fine with the standard library we build with (its
  // nodes are the only part that needs the entry's size). A table's address therefore
  // moves with its value; the reader keeps the tables it must find again in map nodes,
  // which stay put.
  using Data = std::variant<std::string, Integer, Float, bool, DateTime, Array, Table>;
  template <std::size_t I, typename T>
  Value(std::in_place_index_t<I> index, Span span, T&& payload)
      : data_(index, std::forward<T>(payload)), span_(span) {}

  Data data_;
  Span span_;
};

// One entry of a table: the span of its key as written (quotes included; for a dotted
// key the one segment that names this entry) and its value.
struct Entry {
  Span key_span;
  Value value;
};

}  // namespace burrowkit::toml
