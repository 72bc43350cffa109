// Document structure: lines, headers, key/value pairs, arrays and inline tables, and the
// rules that decide which tables may still receive keys.
#include "document_parser.hpp"

#include <iterator>
#include <tuple>
#include <utility>

#include "burrowkit/base/utf8.hpp"

namespace burrowkit::toml::detail {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_bare_key_char(char c) { return has_class(c, kBareKeyByte); }

}  // namespace

std::optional<ParseError> parse_document(std::string_view text, Value& root) {
  DocumentParser parser(text);
  return parser.run(root);
}

std::optional<ParseError> DocumentParser::run(Value& root) {
  root = Value::of_table(new_table(), Span{0, text_.size()});
  root_ = root.as_table();
  // Configuration documents register about one table per 100 bytes; room for one per 128
  // spares most of the growing and keeps the page list of a large document short.
  origins_.reserve(text_.size() / 128);
  set_origin(root_, Origin::Header);
  Table* current = root_;
  std::size_t current_depth = 0;
  // Some editors start a UTF-8 file with a byte-order mark. One is skipped; spans stay
  // offsets into the text as given, so they still name the bytes they concern.
  if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
  while (!at_end()) {
    if (!parse_line(current, current_depth)) break;
  }
  arena_->seal();
  return error_;
}

bool DocumentParser::fail(ParseError::Kind kind, Span span) {
  if (!error_) error_.emplace(kind, span);
  return false;
}

bool DocumentParser::fail_here(ParseError::Kind kind) {
  if (at_end()) return fail(kind, Span{text_.size(), text_.size()});
  const auto byte = static_cast<unsigned char>(text_[pos_]);
  if (byte == '\r' && peek(1) != '\n') {
    return fail(ParseError::Kind::LoneCarriageReturn, Span{pos_, pos_ + 1});
  }
  if (byte >= 0x80) {
    const base::Utf8Step step = base::decode_utf8_at(text_, pos_);
    if (!step.code_point)
      return fail(ParseError::Kind::InvalidUtf8, Span{pos_, pos_ + step.length});
    return fail(kind, Span{pos_, pos_ + step.length});
  }
  return fail(kind, Span{pos_, pos_ + 1});
}

bool DocumentParser::check_depth(std::size_t depth, Span where) {
  if (depth > kMaxNestingDepth) return fail(ParseError::Kind::NestingTooDeep, where);
  return true;
}

DocumentParser::Origin DocumentParser::origin_of(const Table* table) const {
  // Only tables this parser registered can be open; anything else is sealed.
  return static_cast<Origin>(origins_.get(table, static_cast<std::uint8_t>(Origin::Inline)));
}

bool DocumentParser::skip_comment() {
  ++pos_;  // '#'
  for (;;) {
    pos_ = run_end(pos_, kCommentPlainByte);
    if (at_end()) return true;
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    if (byte == '\n') return true;
    if (byte == '\r') {
      if (peek(1) == '\n') return true;
      return fail(ParseError::Kind::LoneCarriageReturn, Span{pos_, pos_ + 1});
    }
    // What is left of ASCII here: the other control characters and DEL.
    if (byte < 0x80) return fail(ParseError::Kind::ControlCharacter, Span{pos_, pos_ + 1});
    const base::Utf8Step step = base::decode_utf8_at(text_, pos_);
    if (!step.code_point)
      return fail(ParseError::Kind::InvalidUtf8, Span{pos_, pos_ + step.length});
    pos_ += step.length;
  }
}

bool DocumentParser::expect_line_end() {
  skip_whitespace();
  if (peek() == '#' && !skip_comment()) return false;
  if (at_end() || consume_newline()) return true;
  return fail_here(ParseError::Kind::ExpectedNewline);
}

bool DocumentParser::skip_blank_lines_and_comments() {
  for (;;) {
    skip_whitespace();
    if (peek() == '#') {
      if (!skip_comment()) return false;
    } else if (!consume_newline()) {
      return true;
    }
  }
}

bool DocumentParser::parse_line(Table*& current, std::size_t& current_depth) {
  skip_whitespace();
  if (at_end()) return true;
  const char c = peek();
  if (c == '[') {
    if (!parse_header(current, current_depth)) return false;
  } else if (c != '#' && c != '\n' && c != '\r') {
    if (!parse_key_value(*current, current_depth)) return false;
  }
  return expect_line_end();
}

bool DocumentParser::parse_header(Table*& current, std::size_t& current_depth) {
  using Kind = ParseError::Kind;
  const std::size_t start = pos_;
  const bool array = starts_with("[[");
  pos_ += array ? 2 : 1;
  skip_whitespace();
  std::swap(header_key_, previous_header_key_);
  KeyPath& segments = header_key_;
  segments.clear();
  if (!parse_key(segments)) return false;
  skip_whitespace();
  if (array) {
    if (!starts_with("]]")) return fail_here(Kind::ExpectedArrayTableEnd);
    pos_ += 2;
  } else {
    if (peek() != ']') return fail_here(Kind::ExpectedTableEnd);
    ++pos_;
  }
  const Span header{start, pos_};

  // Walk the prefix: headers may pass through any table except an inline one, and
  // through an array of tables into its last element.
  Table* table = root_;
  std::size_t depth = 0;
  std::size_t i = 0;
  std::vector<HeaderStep>& steps = previous_header_steps_;
  while (i + 1 < segments.size() && i < steps.size() &&
         segments[i].text() == previous_header_key_[i].text()) {
    table = steps[i].table;
    depth = steps[i].depth;
    ++i;
  }
  steps.resize(i);
  bool recording = true;
  for (; i + 1 < segments.size(); ++i) {
    const KeySegment& segment = segments[i];
    if (!check_depth(++depth, segment.span)) return false;
    const std::string_view name = segment.text();
    auto it = table->lower_bound(name);
    if (it == table->end() || it->first != name) {
      it = table->emplace_hint(it, std::string(name),
                               Entry{segment.span, Value::of_table(new_table(), segment.span)});
      table = it->second.value.as_table();
      set_origin(table, Origin::Implicit);
    } else {
      Value& existing = it->second.value;
      if (Table* child = existing.as_table()) {
        if (origin_of(child) == Origin::Inline) {
          return fail(Kind::InlineTableExtended, segment.span);
        }
        table = child;
      } else if (Array* elements = existing.as_array()) {
        if (!is_array_of_tables(elements)) return fail(Kind::StaticArrayExtended, segment.span);
        if (!check_depth(++depth, segment.span)) return false;
        table = elements->back().as_table();
        recording = false;
      } else {
        return fail(Kind::DuplicateKey, segment.span);
      }
    }
    if (recording) steps.push_back(HeaderStep{table, depth});
  }
  // A table header's own table is a step too, for the headers of its sub-tables.
  const auto record_defined = [&] {
    if (recording) steps.push_back(HeaderStep{current, current_depth});
  };

  const KeySegment& last = segments.back();
  if (!check_depth(++depth, last.span)) return false;
  const std::string_view name = last.text();
  auto it = table->lower_bound(name);
  const bool found = it != table->end() && it->first == name;
  if (!array) {
    if (!found) {
      it = table->emplace_hint(it, std::string(name),
                               Entry{last.span, Value::of_table(new_table(), header)});
      current = it->second.value.as_table();
      set_origin(current, Origin::Header);
      current_depth = depth;
      record_defined();
      return true;
    }
    Value& existing = it->second.value;
    Table* child = existing.as_table();
    if (child == nullptr) {
      if (is_array_of_tables(existing.as_array())) return fail(Kind::DuplicateTable, header);
      return fail(Kind::DuplicateKey, last.span);
    }
    if (origin_of(child) != Origin::Implicit) return fail(Kind::DuplicateTable, header);
    // A table that so far only existed as a prefix of other headers is defined here; point
    // at this definition from now on.
    set_origin(child, Origin::Header);
    existing.set_span(header);
    it->second.key_span = last.span;
    current = child;
    current_depth = depth;
    record_defined();
    return true;
  }

  if (!found) {
    if (!check_depth(depth + 1, last.span)) return false;
    Array elements;
    elements.push_back(Value::of_table(new_table(), header));
    it = table->emplace_hint(it, std::string(name),
                             Entry{last.span, Value::of_array(std::move(elements), header)});
    Array* created = it->second.value.as_array();
    arrays_of_tables_.set(created, 1);
    current = created->back().as_table();
  } else {
    Value& existing = it->second.value;
    Array* elements = existing.as_array();
    if (elements == nullptr) {
      if (existing.is_table()) return fail(Kind::DuplicateTable, header);
      return fail(Kind::DuplicateKey, last.span);
    }
    if (!is_array_of_tables(elements)) return fail(Kind::StaticArrayExtended, last.span);
    if (!check_depth(depth + 1, last.span)) return false;
    // Only the last element can be named again. Tables are held in place, so growing the
    // array moves the elements and frees their old places for other tables: seal the
    // current last one first, so that no table allocated there later reads as open.
    set_origin(elements->back().as_table(), Origin::Inline);
    elements->push_back(Value::of_table(new_table(), header));
    current = elements->back().as_table();
  }
  set_origin(current, Origin::Header);
  current_depth = depth + 1;
  return true;
}

bool DocumentParser::parse_simple_key(KeySegment& segment) {
  const std::size_t start = pos_;
  const char c = peek();
  if (c == '"' || c == '\'') {
    segment.quoted = true;
    segment.decoded.clear();
    if (!(c == '"' ? parse_basic_string(segment.decoded) : parse_literal_string(segment.decoded))) {
      return false;
    }
  } else if (!at_end() && is_bare_key_char(c)) {
    pos_ = run_end(pos_, kBareKeyByte);
    segment.quoted = false;
    segment.bare = text_.substr(start, pos_ - start);
  } else {
    return fail_here(ParseError::Kind::ExpectedKey);
  }
  segment.span = Span{start, pos_};
  return true;
}

bool DocumentParser::parse_key(KeyPath& key) {
  for (;;) {
    if (!parse_simple_key(key.add())) return false;
    const std::size_t after = pos_;
    skip_whitespace();
    if (peek() != '.') {
      pos_ = after;
      return true;
    }
    ++pos_;
    skip_whitespace();
  }
}

Table* DocumentParser::dotted_parent(Table& target, const KeyPath& segments, std::size_t depth) {
  using Kind = ParseError::Kind;
  // Dotted keys define the tables they pass through, so they may enter a table created
  // earlier by dotted keys of this same section, or one that only existed as the prefix
  // of a header; never a table a header defined, an inline table or an array of tables.
  Table* table = &target;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const KeySegment& segment = segments[i];
    if (!check_depth(depth + i + 1, segment.span)) return nullptr;
    const std::string_view name = segment.text();
    auto it = table->lower_bound(name);
    if (it == table->end() || it->first != name) {
      it = table->emplace_hint(it, std::string(name),
                               Entry{segment.span, Value::of_table(new_table(), segment.span)});
      table = it->second.value.as_table();
      set_origin(table, Origin::Dotted);
      continue;
    }
    Value& existing = it->second.value;
    Table* child = existing.as_table();
    if (child == nullptr) {
      fail(is_array_of_tables(existing.as_array()) ? Kind::ArrayOfTablesExtended
                                                   : Kind::DuplicateKey,
           segment.span);
      return nullptr;
    }
    switch (origin_of(child)) {
      case Origin::Implicit:
        set_origin(child, Origin::Dotted);
        break;
      case Origin::Dotted:
        break;
      case Origin::Header:
        fail(Kind::DuplicateKey, segment.span);
        return nullptr;
      case Origin::Inline:
        fail(Kind::InlineTableExtended, segment.span);
        return nullptr;
    }
    table = child;
  }
  return table;
}

bool DocumentParser::parse_key_value(Table& target, std::size_t depth) {
  if (key_buffers_.size() <= depth) key_buffers_.resize(depth + 1);
  KeyPath& segments = key_buffers_[depth];
  segments.clear();
  if (!parse_key(segments)) return false;
  skip_whitespace();
  if (peek() != '=') return fail_here(ParseError::Kind::ExpectedEquals);
  ++pos_;
  skip_whitespace();
  Table* parent = segments.size() == 1 ? &target : dotted_parent(target, segments, depth);
  if (parent == nullptr) return false;
  const KeySegment& last = segments.back();
  const std::string_view name = last.text();
  const Span key_span = last.span;
  const std::size_t value_depth = depth + segments.size();
  // The entry goes in before its value is read: reading it touches other tables only,
  // and should it fail, the tree is dropped anyway. A plain emplace compares the key along
  // one path down the tree; a lookup followed by a hinted insertion compares more.
  const auto [at, inserted] =
      parent->emplace(std::piecewise_construct, std::forward_as_tuple(name),
                      std::forward_as_tuple(Entry{key_span, placeholder()}));
  // Reported before the value is read: the key comes first in the text.
  if (!inserted) return fail(ParseError::Kind::DuplicateKey, key_span);
  return parse_value(at->second.value, value_depth);
}

bool DocumentParser::parse_value(Value& out, std::size_t depth) {
  const std::size_t start = pos_;
  if (at_end()) return fail_here(ParseError::Kind::ExpectedValue);
  const char c = peek();
  switch (c) {
    case '"': {
      std::string& text = string_slot(out);
      const bool ok =
          starts_with("\"\"\"") ? parse_multiline_basic_string(text) : parse_basic_string(text);
      if (!ok) return false;
      out.set_span(Span{start, pos_});
      return true;
    }
    case '\'': {
      std::string& text = string_slot(out);
      const bool ok =
          starts_with("'''") ? parse_multiline_literal_string(text) : parse_literal_string(text);
      if (!ok) return false;
      out.set_span(Span{start, pos_});
      return true;
    }
    case '[':
      return check_depth(depth, Span{start, start + 1}) && parse_array(out, depth);
    case '{':
      return check_depth(depth, Span{start, start + 1}) && parse_inline_table(out, depth);
    case 't':
      if (starts_with("true")) {
        pos_ += 4;
        out = Value::of_boolean(true, Span{start, pos_});
        return true;
      }
      break;
    case 'f':
      if (starts_with("false")) {
        pos_ += 5;
        out = Value::of_boolean(false, Span{start, pos_});
        return true;
      }
      break;
    case 'i':
    case 'n':
    case '+':
    case '-':
      return parse_number_or_datetime(out);
    default:
      if (c >= '0' && c <= '9') return parse_number_or_datetime(out);
      break;
  }
  return fail_here(ParseError::Kind::ExpectedValue);
}

bool DocumentParser::parse_array(Value& out, std::size_t depth) {
  const std::size_t start = pos_;
  ++pos_;  // '['
  if (array_buffers_.size() <= depth) array_buffers_.resize(depth + 1);
  std::vector<Value>& elements = array_buffers_[depth];
  elements.clear();
  for (;;) {
    if (!skip_blank_lines_and_comments()) return false;
    if (peek() == ']') break;
    // The element is read in place; only deeper buffers change meanwhile.
    if (!parse_value(elements.emplace_back(placeholder()), depth + 1)) return false;
    if (!skip_blank_lines_and_comments()) return false;
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    if (peek() == ']') break;
    return fail_here(ParseError::Kind::ExpectedArraySeparator);
  }
  ++pos_;  // ']'
  out = Value::of_array(
      Array(std::make_move_iterator(elements.begin()), std::make_move_iterator(elements.end())),
      Span{start, pos_});
  elements.clear();
  return true;
}

bool DocumentParser::parse_inline_table(Value& out, std::size_t depth) {
  const std::size_t start = pos_;
  ++pos_;  // '{'
  // The table itself needs no registered origin: nothing can name it before its closing
  // brace, and an unregistered table counts as sealed. Dotted keys inside still register
  // the sub-tables they create, which stay reachable only through this sealed table.
  out = Value::of_table(new_table(), Span{start, start + 1});
  Table* table = out.as_table();
  for (;;) {
    if (!skip_blank_lines_and_comments()) return false;
    if (peek() == '}') break;
    if (!parse_key_value(*table, depth)) return false;
    if (!skip_blank_lines_and_comments()) return false;
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    if (peek() == '}') break;
    return fail_here(ParseError::Kind::ExpectedInlineSeparator);
  }
  ++pos_;  // '}'
  out.set_span(Span{start, pos_});
  return true;
}

}  // namespace burrowkit::toml::detail
