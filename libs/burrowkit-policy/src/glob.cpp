// The glob engine: a parser whose fault texts users already see from the configuration,
// and a set-of-states simulation that never backtracks, so a hostile pattern such as
// `*a*a*a*a*b` costs at most pattern length times text length.
#include "burrowkit/policy/glob.hpp"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <optional>
#include <utility>

#include "burrowkit/base/utf8.hpp"

namespace burrowkit::policy {

namespace {

struct Parsed {
  enum class Kind { Char, Any, Star, Class, Group };
  Kind kind;
  char32_t ch = 0;
  std::size_t index = 0;  // Class: class index; Group: group index
};

std::string char_text(char32_t c) {
  std::string out;
  base::append_utf8(out, c);
  return out;
}

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Simple case folding, which maps every character of one case-insensitive family
// (Σ, σ and ς; K, k and the Kelvin sign) to the same character; plain lower-casing
// does not.
char32_t fold(char32_t c) {
  if (c < 0x80) return ascii_lower(c);
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string GlobError::description() const {
  switch (kind_) {
    case Kind::UnclosedClass:
      return "unclosed character class; missing ']'";
    case Kind::InvalidRange:
      return "invalid range; '" + char_text(range_first_) + "' > '" + char_text(range_last_) + "'";
    case Kind::UnopenedGroup:
      return "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
    case Kind::UnclosedGroup:
      return "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
    case Kind::NestedGroups:
      return "nested alternate groups are not allowed";
    case Kind::DanglingEscape:
      return "dangling '\\'";
    case Kind::InvalidUtf8:
      return "invalid UTF-8";
  }
  return "invalid glob";
}

std::string GlobError::message() const {
  return "error parsing glob '" + glob_ + "': " + description();
}

class GlobCompiler {
 public:
  using Class = Glob::Class;
  using Node = Glob::Node;
  using Op = Glob::Op;
  using Range = Glob::Range;

  static std::expected<Glob, GlobError> compile(std::string_view text, GlobOptions options) {
    if (auto literal = plain_ascii(text, options)) return std::move(*literal);
    GlobCompiler compiler(text, options);
    if (auto parsed = compiler.parse(); !parsed) return std::unexpected(std::move(parsed.error()));
    compiler.build();
    return std::move(compiler.glob_);
  }

 private:
  // ASCII text without a character the parser treats specially is its own literal:
  // no parse, no automaton. Most domain labels and path components are such text.
  static std::optional<Glob> plain_ascii(std::string_view text, GlobOptions options) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      switch (c) {
        case '?':
        case '*':
        case '[':
        case '{':
        case '}':
          return std::nullopt;
        case '\\':
          if (options.backslash_escapes) return std::nullopt;
          break;
        default:
          break;
      }
    }
    Glob glob;
    glob.text_ = std::string(text);
    glob.options_ = options;
    glob.literal_ = true;
    glob.literal_ascii_ = true;
    glob.literal_text_ = glob.text_;
    if (options.case_insensitive) {
      for (char& c : glob.literal_text_) c = static_cast<char>(ascii_lower(c));
    }
    return glob;
  }

  GlobCompiler(std::string_view text, GlobOptions options) : text_(text) {
    glob_.text_ = std::string(text);
    glob_.options_ = options;
    chars_.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
      const base::Utf8Step step = base::decode_utf8_at(text, pos);
      chars_.push_back(step.code_point.value_or(U'\uFFFD'));
      pos += step.length;
    }
  }

  bool folding() const { return glob_.options_.case_insensitive; }
  bool escapes() const { return glob_.options_.backslash_escapes; }

  std::unexpected<GlobError> fail(GlobError::Kind kind, char32_t first = 0, char32_t last = 0) {
    return std::unexpected(GlobError(kind, std::string(text_), first, last));
  }

  std::vector<Parsed>& current() { return open_group_ ? open_group_->back() : top_; }

  void push(Parsed item) {
    auto& seq = current();
    // Runs of stars mean one star; collapsing them keeps the automaton small. A star
    // after a group is never collapsed into one that ends an alternative.
    if (item.kind == Parsed::Kind::Star && !seq.empty() && seq.back().kind == Parsed::Kind::Star) {
      return;
    }
    seq.push_back(item);
  }

  void push_char(char32_t c) { push({Parsed::Kind::Char, folding() ? fold(c) : c}); }

  std::expected<void, GlobError> parse() {
    top_.reserve(chars_.size());
    for (std::size_t i = 0; i < chars_.size(); ++i) {
      const char32_t c = chars_[i];
      switch (c) {
        case U'\\':
          if (!escapes()) {
            push_char(c);
            break;
          }
          if (i + 1 >= chars_.size()) return fail(GlobError::Kind::DanglingEscape);
          push_char(chars_[++i]);
          break;
        case U'?':
          push({Parsed::Kind::Any});
          break;
        case U'*':
          push({Parsed::Kind::Star});
          break;
        case U'[':
          if (auto parsed = parse_class(i); !parsed) return parsed;
          break;
        case U'{':
          if (open_group_) return fail(GlobError::Kind::NestedGroups);
          open_group_.emplace(1);
          break;
        case U'}': {
          if (!open_group_) return fail(GlobError::Kind::UnopenedGroup);
          std::vector<std::vector<Parsed>> alternatives;
          for (auto& alternative : *open_group_) {
            // An empty alternative is dropped: {,x} matches only x.
            if (!alternative.empty()) alternatives.push_back(std::move(alternative));
          }
          open_group_.reset();
          if (!alternatives.empty()) {
            groups_.push_back(std::move(alternatives));
            top_.push_back({Parsed::Kind::Group, 0, groups_.size() - 1});
          }
          break;
        }
        case U',':
          if (open_group_) {
            open_group_->emplace_back();
          } else {
            push_char(c);
          }
          break;
        default:
          push_char(c);
      }
    }
    if (open_group_) return fail(GlobError::Kind::UnclosedGroup);
    return {};
  }

  // At '[': reads through the closing ']' and leaves `i` on it. A ']' or '-' right after
  // the opening (and negation) is a member; a '-' after a member makes a range with the
  // next character; a trailing '-' is a member. An escaped character is always a member
  // or a range end.
  std::expected<void, GlobError> parse_class(std::size_t& i) {
    Class cls{false, {}};
    std::size_t j = i + 1;
    if (j < chars_.size() && (chars_[j] == U'!' || chars_[j] == U'^')) {
      cls.negated = true;
      ++j;
    }
    bool first = true;
    bool in_range = false;
    bool closed = false;
    for (; j < chars_.size(); ++j) {
      char32_t m = chars_[j];
      bool escaped = false;
      if (escapes() && m == U'\\') {
        if (j + 1 >= chars_.size()) break;
        m = chars_[++j];
        escaped = true;
      }
      if (!escaped && m == U']' && !first) {
        closed = true;
        break;
      }
      if (!escaped && m == U'-' && !first && !in_range) {
        in_range = true;
      } else if (in_range) {
        Range& last = cls.ranges.back();
        last.last = m;
        if (last.last < last.first) return fail(GlobError::Kind::InvalidRange, last.first, m);
        in_range = false;
      } else {
        cls.ranges.push_back({m, m});
      }
      first = false;
    }
    if (!closed) return fail(GlobError::Kind::UnclosedClass);
    if (in_range) cls.ranges.push_back({U'-', U'-'});
    if (folding()) close_over_case(cls.ranges);
    glob_.classes_.push_back(std::move(cls));
    push({Parsed::Kind::Class, 0, glob_.classes_.size() - 1});
    i = j;
    return {};
  }

  // Adds every character that equals a member when case is ignored, so that a class
  // matches by plain lookup: [Α-Ω] must also hold σ and ς.
  static void close_over_case(std::vector<Range>& ranges) {
    USet* set = uset_openEmpty();
    for (const Range& range : ranges) {
      uset_addRange(set, static_cast<UChar32>(range.first), static_cast<UChar32>(range.last));
    }
    uset_closeOver(set, USET_CASE_INSENSITIVE);
    ranges.clear();
    const std::int32_t count = uset_getRangeCount(set);
    for (std::int32_t k = 0; k < count; ++k) {
      UChar32 lo = 0;
      UChar32 hi = 0;
      UErrorCode status = U_ZERO_ERROR;
      // Indices below the range count name ranges, never strings.
      uset_getItem(set, k, &lo, &hi, nullptr, 0, &status);
      if (U_SUCCESS(status))
        ranges.push_back({static_cast<char32_t>(lo), static_cast<char32_t>(hi)});
    }
    uset_close(set);
  }

  static Node node_for(const Parsed& item) {
    switch (item.kind) {
      case Parsed::Kind::Char:
        return {Op::Char, item.ch, 0, 0, 0};
      case Parsed::Kind::Any:
        return {Op::Any, 0, 0, 0, 0};
      case Parsed::Kind::Star:
        return {Op::Star, 0, 0, 0, 0};
      case Parsed::Kind::Class:
        return {Op::ClassRef, 0, 0, static_cast<std::uint32_t>(item.index), 0};
      case Parsed::Kind::Group:
        break;
    }
    return {Op::Any, 0, 0, 0, 0};
  }

  void build() {
    Glob& glob = glob_;
    glob.literal_ = true;
    for (const Parsed& item : top_) {
      if (item.kind != Parsed::Kind::Char) glob.literal_ = false;
    }
    if (glob.literal_) {
      // Built from the parsed items: an empty brace group leaves nothing behind.
      for (const Parsed& item : top_) base::append_utf8(glob.literal_text_, item.ch);
      glob.literal_ascii_ = is_ascii(glob.literal_text_);
      // The text comparison decides alone, character by character when folding.
      return;
    }

    // Emit the automaton. `pending` holds the nodes whose `next` is the node emitted next.
    glob.nodes_.reserve(top_.size() + 1);
    std::vector<std::uint32_t> pending;
    auto emit = [&glob, &pending](Node node) {
      const auto index = static_cast<std::uint32_t>(glob.nodes_.size());
      for (std::uint32_t p : pending) glob.nodes_[p].next = index;
      pending.clear();
      glob.nodes_.push_back(node);
      return index;
    };
    for (const Parsed& item : top_) {
      if (item.kind != Parsed::Kind::Group) {
        pending.push_back(emit(node_for(item)));
        continue;
      }
      const auto& alternatives = groups_[item.index];
      const std::uint32_t split =
          emit({Op::Split, 0, 0, static_cast<std::uint32_t>(glob.split_targets_.size()),
                static_cast<std::uint32_t>(alternatives.size())});
      glob.split_targets_.resize(glob.split_targets_.size() + alternatives.size());
      std::vector<std::uint32_t> ends;
      for (std::size_t a = 0; a < alternatives.size(); ++a) {
        bool first = true;
        for (const Parsed& member : alternatives[a]) {
          const std::uint32_t index = emit(node_for(member));
          if (first) glob.split_targets_[glob.nodes_[split].first + a] = index;
          first = false;
          pending.push_back(index);
        }
        ends.insert(ends.end(), pending.begin(), pending.end());
        pending.clear();
      }
      pending = std::move(ends);
    }
    emit({Op::Accept, 0, 0, 0, 0});

    if (glob.nodes_.size() > Glob::kSmallNodes) return;
    // Every move without consuming leads to a node emitted later (a star's or a
    // split's successors are emitted after it), so one backward pass finds each node's
    // closure from the closures already known.
    glob.closures_.assign(glob.nodes_.size(), 0);
    for (std::size_t index = glob.nodes_.size(); index-- > 0;) {
      std::uint64_t closure = std::uint64_t{1} << index;
      const Node& node = glob.nodes_[index];
      if (node.op == Op::Split) {
        for (std::uint32_t t = 0; t < node.count; ++t) {
          closure |= glob.closures_[glob.split_targets_[node.first + t]];
        }
      } else if (node.op == Op::Star) {
        closure |= glob.closures_[node.next];
      }
      glob.closures_[index] = closure;
    }
  }

  std::string_view text_;
  std::u32string chars_;
  Glob glob_;
  // A top-level sequence and, for each brace group, its alternatives.
  std::vector<Parsed> top_;
  std::vector<std::vector<std::vector<Parsed>>> groups_;
  std::optional<std::vector<std::vector<Parsed>>> open_group_;
};

std::expected<Glob, GlobError> Glob::compile(std::string_view text, GlobOptions options) {
  return GlobCompiler::compile(text, options);
}

bool Glob::consumes(const Node& node, char32_t c, char32_t folded) const {
  switch (node.op) {
    case Op::Char:
      return node.ch == folded;
    case Op::Any:
    case Op::Star:
      return true;
    case Op::ClassRef: {
      // Classes are closed over case when compiled, so the character itself decides.
      const Class& cls = classes_[node.first];
      bool member = false;
      for (const Range& range : cls.ranges) {
        if (c >= range.first && c <= range.last) {
          member = true;
          break;
        }
      }
      return member != cls.negated;
    }
    case Op::Split:
    case Op::Accept:
      return false;
  }
  return false;
}

bool Glob::matches(std::string_view text) const {
  if (literal_) {
    if (!options_.case_insensitive) {
      if (base::is_valid_utf8(text)) return text == literal_text_;
      return base::to_utf8_lossy(text) == literal_text_;
    }
    if (literal_ascii_) {
      if (equals_ascii_ignoring_case(literal_text_, text)) return true;
      // An ASCII literal can match other text only through non-ASCII case folding.
      if (is_ascii(text)) return false;
    }
    return matches_folded_literal(text);
  }
  return closures_.empty() ? matches_large(text) : matches_small(text);
}

// What the automaton of a chain of characters does: one text character per literal
// character, equal once folded (the literal is stored folded).
bool Glob::matches_folded_literal(std::string_view text) const {
  std::size_t at = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (at == literal_text_.size()) return false;
    const base::Utf8Step step = base::decode_utf8_at(text, pos);
    pos += step.length;
    const base::Utf8Step expected = base::decode_utf8_at(literal_text_, at);
    at += expected.length;
    if (fold(step.code_point.value_or(U'\uFFFD')) != expected.code_point) return false;
  }
  return at == literal_text_.size();
}

bool Glob::matches_small(std::string_view text) const {
  const bool folding = options_.case_insensitive;
  std::uint64_t current = closures_[0];
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::decode_utf8_at(text, pos);
    const char32_t c = step.code_point.value_or(U'\uFFFD');
    const char32_t folded = folding ? fold(c) : c;
    pos += step.length;
    std::uint64_t next = 0;
    for (std::uint64_t pending = current; pending != 0; pending &= pending - 1) {
      const auto index = static_cast<std::uint32_t>(__builtin_ctzll(pending));
      const Node& node = nodes_[index];
      if (node.op == Op::Star) {
        next |= closures_[index];
      } else if (consumes(node, c, folded)) {
        next |= closures_[node.next];
      }
    }
    if (next == 0) return false;
    current = next;
  }
  return (current >> (nodes_.size() - 1)) & 1;
}

bool Glob::matches_large(std::string_view text) const {
  const bool folding = options_.case_insensitive;
  const std::size_t size = nodes_.size();
  // A node is in the current set when its mark equals the current generation.
  std::vector<std::uint32_t> mark(size, 0);
  std::uint32_t generation = 1;
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> stack;
  current.reserve(size);
  next.reserve(size);

  // Adds `start` and every node reachable from it without consuming; iterative, so a
  // long chain of stars or alternatives cannot exhaust the stack.
  auto add = [&](std::vector<std::uint32_t>& set, std::uint32_t start) {
    stack.push_back(start);
    while (!stack.empty()) {
      const std::uint32_t index = stack.back();
      stack.pop_back();
      if (mark[index] == generation) continue;
      mark[index] = generation;
      const Node& node = nodes_[index];
      if (node.op == Op::Split) {
        for (std::uint32_t t = 0; t < node.count; ++t) {
          stack.push_back(split_targets_[node.first + t]);
        }
        continue;
      }
      set.push_back(index);
      if (node.op == Op::Star) stack.push_back(node.next);
    }
  };

  add(current, 0);
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::decode_utf8_at(text, pos);
    const char32_t c = step.code_point.value_or(U'\uFFFD');
    const char32_t folded = folding ? fold(c) : c;
    pos += step.length;
    ++generation;
    next.clear();
    for (std::uint32_t index : current) {
      const Node& node = nodes_[index];
      if (!consumes(node, c, folded)) continue;
      add(next, node.op == Op::Star ? index : node.next);
    }
    if (next.empty()) return false;
    current.swap(next);
  }
  return mark[size - 1] == generation;
}

std::expected<ComponentGlob, GlobError> ComponentGlob::compile(std::string_view text) {
  auto glob = Glob::compile(text, GlobOptions{});
  if (!glob) return std::unexpected(std::move(glob.error()));
  return ComponentGlob(std::move(*glob));
}

}  // namespace burrowkit::policy
