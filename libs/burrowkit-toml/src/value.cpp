// The value tree and the arena that holds a parsed document's table entries; copies of
// values are deep.
#include "burrowkit/toml/value.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace burrowkit::toml {

namespace {

// Equals 2^127, the magnitude of the most negative 128-bit signed value and the largest magnitude
// a negative Integer may hold.
constexpr UInt128 kI128MinMagnitude = UInt128{1} << 127;

}  // namespace

// Negative magnitudes above 2^127 become an overflowed negative. Positive ones of any size are
// stored and are refused later by the narrowing getters. Zero is never marked negative.
Integer Integer::from_magnitude(bool negative, UInt128 magnitude) {
  Integer out;
  if (negative && magnitude > kI128MinMagnitude) return overflowed(true);
  out.negative_ = negative && magnitude != 0;
  out.magnitude_ = magnitude;
  return out;
}

Integer Integer::overflowed(bool negative) {
  Integer out;
  out.negative_ = negative;
  out.overflow_ = true;
  return out;
}

Integer Integer::from_i64(std::int64_t value) {
  // Negating in unsigned arithmetic keeps the 64-bit minimum exact.
  const auto bits = static_cast<std::uint64_t>(value);
  // For -5, bits is 2^64 - 5 and ~bits + 1 wraps to 5.
  return value < 0 ? from_magnitude(true, UInt128{~bits + 1}) : from_magnitude(false, bits);
}

Integer Integer::from_u64(std::uint64_t value) { return from_magnitude(false, value); }

std::optional<std::uint64_t> Integer::to_u64() const {
  if (overflow_ || negative_ || magnitude_ > std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(magnitude_);
}

std::optional<std::int64_t> Integer::to_i64() const {
  if (overflow_) return std::nullopt;
  constexpr UInt128 kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (!negative_) {
    if (magnitude_ > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude_);
  }
  // A negative value may reach 2^63, the magnitude of the 64-bit minimum, which the unsigned
  // negation below maps back exactly.
  if (magnitude_ > kMaxPositive + 1) return std::nullopt;
  return static_cast<std::int64_t>(~static_cast<std::uint64_t>(magnitude_) + 1);
}

std::optional<Int128> Integer::to_i128() const {
  if (overflow_) return std::nullopt;
  if (!negative_) {
    // Positive values stop at 2^127 - 1, one below the negative bound.
    if (magnitude_ >= kI128MinMagnitude) return std::nullopt;
    return static_cast<Int128>(magnitude_);
  }
  // Two's complement of the magnitude; exact for the minimum as well.
  return static_cast<Int128>(~magnitude_ + 1);
}

std::optional<UInt128> Integer::to_u128() const {
  if (overflow_ || negative_) return std::nullopt;
  return magnitude_;
}

// Overflowed values give an empty string. Digits are collected lowest first with the sign appended
// last, so negative 120 collects "021-" and reverses to "-120". The do-while makes zero print "0".
std::string Integer::to_string() const {
  if (overflow_) return {};
  std::string digits;
  UInt128 rest = magnitude_;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest != 0);
  if (negative_) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

std::string_view to_string(ValueKind kind) {
  switch (kind) {
    case ValueKind::String:
      return "string";
    case ValueKind::Integer:
      return "integer";
    case ValueKind::Float:
      return "float";
    case ValueKind::Boolean:
      return "boolean";
    case ValueKind::DateTime:
      return "datetime";
    case ValueKind::Array:
      return "array";
    case ValueKind::Table:
      return "table";
  }
  return "table";
}

namespace detail {

TableArena::TableArena(std::size_t first_block) : next_size_(first_block) {}

TableArena::~TableArena() {
  // Blocks are raw storage from ::operator new and are released with the matching delete; nothing
  // placed in them is destroyed here.
  for (const Block& block : blocks_) ::operator delete(block.data);
}

// Tests each block's half-open range [data, data + size) by integer address, linearly in the
// number of blocks.
bool TableArena::owns(const void* p) const {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  for (const Block& block : blocks_) {
    const auto begin = reinterpret_cast<std::uintptr_t>(block.data);
    if (at >= begin && at - begin < block.size) return true;
  }
  return false;
}

void* TableArena::grow(std::size_t bytes) {
  // A block starts aligned for any node, so the first node needs no padding.
  const std::size_t size = std::max(next_size_, bytes);
  // Reserving first means push_back cannot throw after ::operator new has succeeded and lose the
  // block.
  blocks_.reserve(blocks_.size() + 1);
  auto* data = static_cast<std::byte*>(::operator new(size));
  blocks_.push_back(Block{data, size});
  // Doubles this block, not the old target: with next_size_ 256 and a 1000-byte request, the block
  // is 1000 bytes and the next target is 2000.
  next_size_ = size * 2;
  next_ = data + bytes;
  end_ = data + size;
  return data;
}

}  // namespace detail

// Index 6 is the Table alternative, so a default Value is an empty table.
Value::Value() : data_(std::in_place_index<6>) {}
Value::~Value() = default;

Value::Value(const Value& other) = default;

// Copying first leaves *this unchanged if the copy throws. It also keeps other intact when other
// lies inside *this, such as one of its elements.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value Value::of_array(Array elements, Span span) {
  return Value(std::in_place_index<5>, span, std::move(elements));
}
Value Value::of_table(Table entries, Span span) {
  return Value(std::in_place_index<6>, span, std::move(entries));
}

// A valueless variant also falls to default and reports Table.
ValueKind Value::kind() const {
  switch (data_.index()) {
    case 0:
      return ValueKind::String;
    case 1:
      return ValueKind::Integer;
    case 2:
      return ValueKind::Float;
    case 3:
      return ValueKind::Boolean;
    case 4:
      return ValueKind::DateTime;
    case 5:
      return ValueKind::Array;
    default:
      return ValueKind::Table;
  }
}

// Each accessor returns null for another alternative, so a null check doubles as a kind test.
const std::string* Value::as_string() const { return std::get_if<std::string>(&data_); }
std::string* Value::as_string() { return std::get_if<std::string>(&data_); }
const Integer* Value::as_integer() const { return std::get_if<Integer>(&data_); }
const Float* Value::as_float() const { return std::get_if<Float>(&data_); }
const bool* Value::as_boolean() const { return std::get_if<bool>(&data_); }
const DateTime* Value::as_datetime() const { return std::get_if<DateTime>(&data_); }

const Array* Value::as_array() const { return std::get_if<Array>(&data_); }
Array* Value::as_array() { return std::get_if<Array>(&data_); }
const Table* Value::as_table() const { return std::get_if<Table>(&data_); }
Table* Value::as_table() { return std::get_if<Table>(&data_); }

}  // namespace burrowkit::toml
