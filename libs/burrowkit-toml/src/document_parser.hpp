// The parser proper. It reports through a plain out-parameter rather than
// std::expected so that it also builds with the clang used for fuzzing, whose
// standard library headers do not offer std::expected to it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/toml/parse_error.hpp"
#include "burrowkit/toml/value.hpp"

namespace burrowkit::toml::detail {

// Parses `text` into `root` (a table). Returns the first syntax error, if any; `root`
// is then unspecified.
std::optional<ParseError> parse_document(std::string_view text, Value& root);

// Byte classes for the scanner's inner loops, one table lookup per byte.
enum ByteClass : std::uint8_t {
  kBareKeyByte = 1,       // A-Z a-z 0-9 _ -
  kBasicPlainByte = 2,    // printable ASCII a basic string takes as is (no quote, no backslash)
  kLiteralPlainByte = 4,  // the same for a literal string, whose quote is the apostrophe
  kCommentPlainByte = 8,  // printable ASCII and tab, all a comment takes without a closer look
};
inline constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0x20; c < 0x7F; ++c) {
    std::uint8_t bits = 0;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      bits |= kBareKeyByte;
    }
    if (c != '"' && c != '\\') bits |= kBasicPlainByte;
    if (c != '\'' && c != '\\') bits |= kLiteralPlainByte;
    classes[static_cast<std::size_t>(c)] = bits | kCommentPlainByte;
  }
  classes['\t'] = kCommentPlainByte;
  return classes;
}();
inline bool has_class(char c, ByteClass byte_class) {
  return (kByteClasses[static_cast<unsigned char>(c)] & byte_class) != 0;
}

// A small set of flags per object address, for the parser's bookkeeping about the tables
// and arrays it creates. Open addressing over flat slots: a document registers one entry
// per table, and a node-based map paid an allocation for each. Entries are never removed;
// addresses stay valid while the tree they belong to lives. The objects are heap
// allocations, aligned to 8 bytes at least, so a slot keeps the flags (0 to 7) in the
// address's low bits. The slots come in pages of 512 bytes: one block of several
// kilobytes made glibc's allocator merge all its free small chunks first (the tree of
// the previous document, typically), which cost more than the whole table (measured).
class AddressFlags {
 public:
  // The flags stored for `address`, or `missing` when it has none.
  std::uint8_t get(const void* address, std::uint8_t missing) const {
    if (pages_.empty()) return missing;
    const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(address);
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
      const std::uintptr_t slot = at(i);
      if ((slot & ~kFlagMask) == key) return static_cast<std::uint8_t>(slot & kFlagMask);
      if (slot == 0) return missing;
    }
  }
  // Makes room for about `count` entries at once.
  void reserve(std::size_t count) {
    std::size_t size = kPageSlots;
    while (size < 2 * count) size *= 2;
    if (size > mask_ + 1 || pages_.empty()) resize(size);
  }
  // `flags` must be below 8.
  void set(const void* address, std::uint8_t flags) {
    if (pages_.empty()) {
      resize(kPageSlots);
    } else if (2 * (used_ + 1) > mask_ + 1) {
      resize(2 * (mask_ + 1));
    }
    insert(reinterpret_cast<std::uintptr_t>(address), flags);
  }

 private:
  static constexpr std::uintptr_t kFlagMask = 7;
  static constexpr std::size_t kPageSlots = 64;

  std::uintptr_t& at(std::size_t i) const { return pages_[i / kPageSlots][i % kPageSlots]; }
  std::size_t slot_of(std::uintptr_t key) const {
    return static_cast<std::size_t>(((key >> 4) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  void insert(std::uintptr_t key, std::uintptr_t flags) {
    std::size_t i = slot_of(key);
    while (at(i) != 0 && (at(i) & ~kFlagMask) != key) i = (i + 1) & mask_;
    if (at(i) == 0) ++used_;
    at(i) = key | flags;
  }
  void resize(std::size_t size) {
    std::vector<std::unique_ptr<std::uintptr_t[]>> old = std::move(pages_);
    pages_.clear();
    pages_.reserve(size / kPageSlots);
    for (std::size_t p = 0; p < size / kPageSlots; ++p) {
      pages_.push_back(std::make_unique<std::uintptr_t[]>(kPageSlots));
    }
    mask_ = size - 1;
    used_ = 0;
    for (const auto& page : old) {
      for (std::size_t j = 0; j < kPageSlots; ++j) {
        if (page[j] != 0) insert(page[j] & ~kFlagMask, page[j] & kFlagMask);
      }
    }
  }

  std::vector<std::unique_ptr<std::uintptr_t[]>> pages_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

class DocumentParser {
 public:
  // A configuration document has about one table entry per 26 bytes of text, each 176
  // bytes: a first block of seven bytes per byte of text holds all of a typical document.
  explicit DocumentParser(std::string_view text)
      : text_(text),
        arena_(std::make_shared<TableArena>(std::max<std::size_t>(1024, text.size() * 7))) {}

  std::optional<ParseError> run(Value& root);

 private:
  // How a table came to exist decides what may still be added to it, and how.
  enum class Origin : std::uint8_t {
    Implicit,  // a prefix of a header: may still be defined once, by a header or a dotted key
    Header,    // defined by [header] (or the root)
    Dotted,    // defined by dotted keys: only headers of sub-tables may reopen it
    Inline,    // an inline table: closed to everything after its closing brace; never
               // registered, as every table the map does not know counts as one
  };

  // One segment of a dotted key. A bare key is a view of the document; a quoted one is
  // decoded into a buffer the segment keeps, so that reading keys allocates nothing once
  // the buffers have grown.
  struct KeySegment {
    Span span;
    std::string_view bare;
    bool quoted = false;
    std::string decoded;

    std::string_view text() const { return quoted ? std::string_view(decoded) : bare; }
  };
  // The segments of one key. Segments past `size` are kept for their buffers.
  class KeyPath {
   public:
    void clear() { size_ = 0; }
    KeySegment& add() {
      if (size_ == segments_.size()) segments_.emplace_back();
      return segments_[size_++];
    }
    std::size_t size() const { return size_; }
    const KeySegment& operator[](std::size_t i) const { return segments_[i]; }
    const KeySegment& back() const { return segments_[size_ - 1]; }

   private:
    std::vector<KeySegment> segments_;
    std::size_t size_ = 0;
  };

  // --- structure (document_parser.cpp)
  bool parse_line(Table*& current, std::size_t& current_depth);
  bool parse_header(Table*& current, std::size_t& current_depth);
  bool parse_key_value(Table& target, std::size_t depth);
  bool parse_key(KeyPath& key);
  bool parse_simple_key(KeySegment& segment);
  // Values are read straight into their place in the tree, `out` holding a placeholder
  // until then (see placeholder()): moving a finished value there would copy its text.
  bool parse_value(Value& out, std::size_t depth);
  bool parse_array(Value& out, std::size_t depth);
  bool parse_inline_table(Value& out, std::size_t depth);
  bool expect_line_end();
  // Blanks, newlines and comments between the parts of arrays and inline tables.
  bool skip_blank_lines_and_comments();
  bool skip_comment();
  bool consume_newline() {
    if (pos_ < text_.size() && text_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    if (pos_ + 1 < text_.size() && text_[pos_] == '\r' && text_[pos_ + 1] == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }
  void skip_whitespace() {
    std::size_t i = pos_;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    pos_ = i;
  }
  // The end of the run of bytes of `byte_class` starting at `i`. The scanning loops count
  // in a local: the compiler must assume a store to pos_ may change the text it reads.
  std::size_t run_end(std::size_t i, ByteClass byte_class) const {
    const char* data = text_.data();
    const std::size_t size = text_.size();
    // Four bytes per round while they last: one bound check instead of four.
    for (; i + 4 <= size; i += 4) {
      if (!has_class(data[i], byte_class)) return i;
      if (!has_class(data[i + 1], byte_class)) return i + 1;
      if (!has_class(data[i + 2], byte_class)) return i + 2;
      if (!has_class(data[i + 3], byte_class)) return i + 3;
    }
    while (i < size && has_class(data[i], byte_class)) ++i;
    return i;
  }

  Table* dotted_parent(Table& target, const KeyPath& key, std::size_t depth);
  bool check_depth(std::size_t depth, Span where);
  Origin origin_of(const Table* table) const;
  void set_origin(const Table* table, Origin origin) {
    origins_.set(table, static_cast<std::uint8_t>(origin));
  }
  bool is_array_of_tables(const Array* elements) const {
    return elements != nullptr && arrays_of_tables_.get(elements, 0) != 0;
  }

  // --- scalars (scalar_parser.cpp)
  bool parse_basic_string(std::string& out);
  bool parse_literal_string(std::string& out);
  bool parse_multiline_basic_string(std::string& out);
  bool parse_multiline_literal_string(std::string& out);
  bool parse_escape(std::string& out);
  // A run of string body characters up to the next delimiter, escape or line end.
  bool append_string_chars(std::string& out, char delimiter);
  bool parse_number_or_datetime(Value& out);
  bool parse_number(Value& out);
  bool parse_datetime(Value& out);

  // What a slot holds until its value is read: an empty string, so that the most common
  // value is read straight into it. A default Value would allocate a table.
  static Value placeholder() { return Value::of_string(std::string(), Span{}); }
  // The empty string of a placeholder, to read a string into.
  static std::string& string_slot(Value& out) {
    if (!out.is_string()) out = placeholder();
    return *out.as_string();
  }

  // --- cursor
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool has(std::size_t ahead) const { return pos_ + ahead < text_.size(); }
  bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  // Records the failure (only the first one counts) and returns false.
  bool fail(ParseError::Kind kind, Span span);
  // Fails at the current position with `kind`, or as invalid UTF-8 when that is what
  // stands there: a clearer report than "expected ..." for a mangled byte.
  bool fail_here(ParseError::Kind kind);

  // An empty table whose entries go to this document's arena.
  Table new_table() const { return Table(TableAllocator<Table::value_type>(arena_)); }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Where the entries of this document's tables are allocated.
  std::shared_ptr<TableArena> arena_;
  std::optional<ParseError> error_;
  Table* root_ = nullptr;
  // How each table this parser registered came to exist (see Origin).
  AddressFlags origins_;
  // The arrays made by [[headers]] (flag 1); every other array is static.
  AddressFlags arrays_of_tables_;
  // One key buffer per nesting depth, reused across key/value pairs: an inline table's
  // pairs sit deeper than the pair that holds it, so nested uses never share a buffer.
  // A deque, so that adding a deeper buffer leaves the ones in use in place.
  std::deque<KeyPath> key_buffers_;
  // Elements of the arrays being read, one buffer per nesting depth (an array nested in
  // another always sits deeper). Each array is built at its exact size from its buffer
  // once complete, rather than grown element by element. A deque, so that a deeper array
  // adding a buffer leaves the shallower buffers, which their readers hold, in place.
  std::deque<std::vector<Value>> array_buffers_;
  // The key of this header and of the one before, and the tables the previous header's
  // segments led to. Headers of one section share most of their prefix, so a new header
  // replays those steps while its segments agree instead of looking each one up again. A
  // replayed step is one that would succeed again: tables are never removed, and a table
  // a header could pass through stays passable. A step into an array of tables ends the
  // record, since the array's last element changes with the next [[header]].
  struct HeaderStep {
    Table* table;
    std::size_t depth;
  };
  KeyPath header_key_;
  KeyPath previous_header_key_;
  std::vector<HeaderStep> previous_header_steps_;
};

}  // namespace burrowkit::toml::detail
