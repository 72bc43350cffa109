// Domain patterns and their matchers, and host-name canonicalization.
#include "burrowkit/policy/domain.hpp"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cstdint>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/policy/host.hpp"

namespace burrowkit::policy {

namespace {

constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Simple case folding, which maps every character of one case-insensitive family
// (Σ, σ and ς; K, k and the Kelvin sign) to the same character; plain lower-casing
// does not.
char32_t fold(char32_t c) {
  if (c < 0x80) return ascii_lower(c);
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// The ranges together with every character that equals one of them when case is
// ignored, so that a class matches by plain lookup: [Α-Ω] must also hold σ and ς.
std::vector<std::pair<char32_t, char32_t>> close_over_case(
    const std::vector<std::pair<char32_t, char32_t>>& ranges) {
  USet* set = uset_openEmpty();
  for (const auto& [lo, hi] : ranges) {
    uset_addRange(set, static_cast<UChar32>(lo), static_cast<UChar32>(hi));
  }
  uset_closeOver(set, USET_CASE_INSENSITIVE);
  std::vector<std::pair<char32_t, char32_t>> closed;
  const std::int32_t count = uset_getRangeCount(set);
  for (std::int32_t i = 0; i < count; ++i) {
    UChar32 lo = 0;
    UChar32 hi = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Indices below the range count name ranges, never strings.
    uset_getItem(set, i, &lo, &hi, nullptr, 0, &status);
    if (U_SUCCESS(status)) closed.emplace_back(lo, hi);
  }
  uset_close(set);
  return closed;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Unicode letters and digits: the Alphabetic property or a numeric general category.
bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Calls `visit(code point)` for each character; an invalid sequence counts as U+FFFD.
template <class Visit>
bool for_each_char(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto step = base::decode_utf8_at(text, pos);
    if (!visit(step.code_point.value_or(U'\uFFFD'))) return false;
    pos += step.length;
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

PolicyError invalid_pattern(std::string_view text) {
  return PolicyError::invalid_domain_pattern(base::to_utf8_lossy(text));
}

}  // namespace

bool DomainGlob::CharClass::contains(char32_t c) const {
  // The ranges are closed over case when compiled, so the character itself decides.
  bool found = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      found = true;
      break;
    }
  }
  return found != negated;
}

class DomainGlobCompiler {
 public:
  using Instruction = DomainGlob::Instruction;
  using Op = DomainGlob::Op;

  static std::optional<DomainGlob> compile(std::string_view pattern) {
    const auto chars = base::decode_utf8(pattern);
    if (!chars) return std::nullopt;
    DomainGlobCompiler compiler(*chars);
    if (!compiler.run()) return std::nullopt;
    DomainGlob glob;
    glob.source_ = std::string(pattern);
    glob.program_ = std::move(compiler.program_);
    glob.program_.push_back({Op::Match, 0, 0, 0});
    glob.classes_ = std::move(compiler.classes_);
    if (compiler.plain_ && is_ascii(pattern)) glob.literal_ = std::move(compiler.literal_);
    return glob;
  }

 private:
  explicit DomainGlobCompiler(const std::u32string& chars) : p_(chars) {}

  std::vector<Instruction>& sequence() { return in_group_ ? alternatives_.back() : program_; }

  void emit(Instruction instruction) {
    auto& seq = sequence();
    // Runs of '*' match what one does; collapsing them keeps the automaton small. A star
    // that ends a group's last alternative is not on the other alternatives' paths, so
    // the star after the group stays.
    const bool after_group = !in_group_ && program_.size() == group_end_;
    if (instruction.op == Op::Star && !seq.empty() && seq.back().op == Op::Star && !after_group) {
      return;
    }
    seq.push_back(instruction);
  }

  void emit_char(char32_t c) {
    const char32_t folded = fold(c);
    emit({Op::Char, folded, 0, 0});
    base::append_utf8(literal_, folded);
  }

  bool run() {
    std::size_t i = 0;
    while (i < p_.size()) {
      const char32_t c = p_[i];
      switch (c) {
        case '\\':
          if (i + 1 >= p_.size()) return false;  // dangling escape
          emit_char(p_[i + 1]);
          i += 2;
          continue;
        case '*':
          plain_ = false;
          emit({Op::Star, 0, 0, 0});
          break;
        case '?':
          plain_ = false;
          emit({Op::AnyChar, 0, 0, 0});
          break;
        case '[':
          plain_ = false;
          if (!parse_class(i)) return false;
          continue;
        case '{':
          if (in_group_) return false;  // nested groups are not supported
          plain_ = false;
          in_group_ = true;
          alternatives_.clear();
          alternatives_.emplace_back();
          break;
        case ',':
          if (in_group_) {
            alternatives_.emplace_back();
          } else {
            emit_char(c);
          }
          break;
        case '}':
          if (!in_group_) return false;  // unopened group
          in_group_ = false;
          close_group();
          break;
        default:
          emit_char(c);
      }
      ++i;
    }
    return !in_group_;  // unclosed group
  }

  // At '[': reads through the closing ']' and leaves `i` after it.
  bool parse_class(std::size_t& i) {
    DomainGlob::CharClass cls;
    std::size_t j = i + 1;
    if (j < p_.size() && (p_[j] == '!' || p_[j] == '^')) {
      cls.negated = true;
      ++j;
    }
    bool first = true;
    auto read_char = [&](char32_t& out) {
      if (j >= p_.size()) return false;
      if (p_[j] == '\\') {
        if (j + 1 >= p_.size()) return false;
        out = p_[j + 1];
        j += 2;
      } else {
        out = p_[j++];
      }
      return true;
    };
    for (;;) {
      if (j >= p_.size()) return false;  // unclosed class
      if (p_[j] == ']' && !first) break;
      first = false;
      char32_t lo;
      if (!read_char(lo)) return false;
      char32_t hi = lo;
      if (j + 1 < p_.size() && p_[j] == '-' && p_[j + 1] != ']') {
        ++j;
        if (!read_char(hi)) return false;
        if (hi < lo) return false;  // reversed range
      }
      cls.ranges.emplace_back(lo, hi);
    }
    cls.ranges = close_over_case(cls.ranges);
    emit({Op::Class, 0, static_cast<std::uint32_t>(classes_.size()), 0});
    classes_.push_back(std::move(cls));
    i = j + 1;
    return true;
  }

  // Lays the alternatives out as Split -> alternative -> Jump end chains. Alternatives
  // hold no jumps of their own (groups do not nest), so they can be moved as they are.
  void close_group() {
    std::vector<std::vector<Instruction>> alternatives;
    for (auto& alternative : alternatives_) {
      if (!alternative.empty()) alternatives.push_back(std::move(alternative));
    }
    alternatives_.clear();
    std::vector<std::size_t> jumps;
    for (std::size_t k = 0; k < alternatives.size(); ++k) {
      const bool last = k + 1 == alternatives.size();
      std::size_t split = 0;
      if (!last) {
        split = program_.size();
        program_.push_back({Op::Split, 0, static_cast<std::uint32_t>(split + 1), 0});
      }
      program_.insert(program_.end(), alternatives[k].begin(), alternatives[k].end());
      if (!last) {
        jumps.push_back(program_.size());
        program_.push_back({Op::Jump, 0, 0, 0});
        program_[split].y = static_cast<std::uint32_t>(program_.size());
      }
    }
    for (std::size_t at : jumps) program_[at].x = static_cast<std::uint32_t>(program_.size());
    group_end_ = program_.size();
  }

  const std::u32string& p_;
  std::vector<Instruction> program_;
  std::vector<DomainGlob::CharClass> classes_;
  std::vector<std::vector<Instruction>> alternatives_;
  bool in_group_ = false;
  bool plain_ = true;
  std::size_t group_end_ = std::string::npos;  // where the last closed group ends
  std::string literal_;
};

std::optional<DomainGlob> DomainGlob::compile(std::string_view pattern) {
  return DomainGlobCompiler::compile(pattern);
}

bool DomainGlob::matches(std::string_view text) const {
  if (literal_) {
    if (text.size() == literal_->size() && equals_ascii_ignoring_case(*literal_, text)) {
      return true;
    }
    // An ASCII literal can match other text only through non-ASCII case folding.
    if (is_ascii(text)) return false;
  }
  return matches_program(text);
}

bool DomainGlob::matches_program(std::string_view text) const {
  const std::size_t size = program_.size();
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> seen(size, 0);
  std::uint32_t generation = 1;
  current.reserve(size);
  next.reserve(size);

  // Adds `start` and every state reachable from it without reading a character. The
  // explicit stack keeps long chains of stars or alternatives off the call stack.
  auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t start) {
    stack.push_back(start);
    while (!stack.empty()) {
      const std::uint32_t pc = stack.back();
      stack.pop_back();
      if (seen[pc] == generation) continue;
      seen[pc] = generation;
      const Instruction& ins = program_[pc];
      switch (ins.op) {
        case Op::Jump:
          stack.push_back(ins.x);
          break;
        case Op::Split:
          stack.push_back(ins.y);
          stack.push_back(ins.x);
          break;
        case Op::Star:
          list.push_back(pc);
          stack.push_back(pc + 1);
          break;
        default:
          list.push_back(pc);
      }
    }
  };

  add(current, 0);
  const bool completed = for_each_char(text, [&](char32_t c) {
    ++generation;
    next.clear();
    const char32_t folded = fold(c);
    for (std::uint32_t pc : current) {
      const Instruction& ins = program_[pc];
      switch (ins.op) {
        case Op::Char:
          if (ins.ch == folded) add(next, pc + 1);
          break;
        case Op::AnyChar:
          add(next, pc + 1);
          break;
        case Op::Class:
          if (classes_[ins.x].contains(c)) add(next, pc + 1);
          break;
        case Op::Star:
          add(next, pc);
          break;
        default:
          break;
      }
    }
    current.swap(next);
    return !current.empty();
  });
  if (!completed) return false;
  for (std::uint32_t pc : current) {
    if (program_[pc].op == Op::Match) return true;
  }
  return false;
}

DomainMatcher DomainMatcher::any() { return DomainMatcher(Kind::Any, {}, false); }

DomainMatcher DomainMatcher::glob(DomainGlob glob) {
  const bool names_address = network::parse_ip_literal(glob.source()).has_value();
  std::vector<DomainGlob> globs;
  globs.push_back(std::move(glob));
  DomainMatcher matcher(Kind::Glob, std::move(globs), false);
  matcher.names_address_ = names_address;
  return matcher;
}

DomainMatcher DomainMatcher::labels(std::vector<DomainGlob> labels, bool include_apex) {
  return DomainMatcher(Kind::Labels, std::move(labels), include_apex);
}

bool DomainMatcher::matches(std::string_view host) const {
  if (kind_ == Kind::Any) return true;
  // A zone is free text chosen by whoever names the host ('1.2.3.4%x.example.com'):
  // were a name glob to see it, any address could pass as a name.
  if (!names_address_) {
    const std::size_t percent = host.find('%');
    if (percent != std::string_view::npos && network::parse_ip_literal(host)) {
      host = host.substr(0, percent);
    }
  }
  if (kind_ == Kind::Glob) return globs_.front().matches(host);
  // Right-aligned: the host's last label against the last matcher, and so on
  // leftwards. Only as much of the host is scanned as the comparison needs.
  std::size_t end = host.size();
  for (std::size_t m = globs_.size(); m-- > 0;) {
    const std::size_t dot = end == 0 ? std::string_view::npos : host.rfind('.', end - 1);
    if (dot == std::string_view::npos) {
      // The host's first label: the host has exactly as many labels as the matcher.
      return m == 0 && include_apex_ && globs_[0].matches(host.substr(0, end));
    }
    if (!globs_[m].matches(host.substr(dot + 1, end - dot - 1))) return false;
    end = dot;
  }
  return true;  // at least one label is left over on the left
}

namespace network {

std::expected<std::string, PolicyError> normalize_domain_pattern(std::string_view input) {
  if (!base::is_valid_utf8(input)) return std::unexpected(invalid_pattern(input));
  const std::string_view text = base::trim_white_space(input);
  auto refuse = [&] {
    return std::unexpected(PolicyError::invalid_domain_pattern(std::string(text)));
  };
  if (text.empty() || text.find("://") != std::string_view::npos ||
      text.find_first_of("/#") != std::string_view::npos) {
    return refuse();
  }
  const bool clean =
      for_each_char(text, [](char32_t c) { return !base::is_white_space(c) && !is_control(c); });
  if (!clean) return refuse();

  std::string_view prefix;
  if (text.size() > 2 && text.starts_with("**.")) {
    prefix = "**.";
  } else if (text.starts_with("*.")) {
    prefix = "*.";
  }
  const auto host = normalize_host(text.substr(prefix.size()));
  if (!host) return refuse();
  std::string candidate(prefix);
  candidate += *host;
  if (!valid_domain_pattern(candidate)) return refuse();
  return candidate;
}

bool valid_domain_pattern(std::string_view candidate) {
  if (candidate.empty() || !base::is_valid_utf8(candidate)) return false;
  if (candidate == "*") return true;
  if (candidate.find_first_of(":%") != std::string_view::npos) {
    if (candidate.find_first_of("*?") != std::string_view::npos) return false;
    if (candidate.find(':') == std::string_view::npos) return true;
    return normalize_ip_literal(candidate).has_value();
  }
  std::string_view rest = candidate;
  if (rest.size() >= 3 && rest.starts_with("**.")) {
    rest.remove_prefix(3);
  } else if (rest.starts_with("*.")) {
    rest.remove_prefix(2);
  }
  if (rest.empty()) return false;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t dot = rest.find('.', begin);
    const std::string_view label =
        rest.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    if (label.empty()) return false;
    const bool clean = for_each_char(label, [](char32_t c) {
      return !base::is_white_space(c) && !is_control(c) && c != '%' && c != ':' && c != '@';
    });
    if (!clean) return false;
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

std::expected<std::vector<DomainGlob>, PolicyError> compile_domain_labels(
    std::string_view suffix, std::string_view pattern) {
  std::vector<DomainGlob> labels;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t dot = suffix.find('.', begin);
    const std::string_view piece =
        suffix.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    auto glob = DomainGlob::compile(piece);
    if (!glob) return std::unexpected(invalid_pattern(pattern));
    labels.push_back(std::move(*glob));
    if (dot == std::string_view::npos) return labels;
    begin = dot + 1;
  }
}

std::expected<DomainMatcher, PolicyError> compile_domain_matcher(std::string_view pattern) {
  if (pattern == "*") return DomainMatcher::any();
  const bool apex = pattern.size() > 2 && pattern.starts_with("**.");
  if (apex || pattern.starts_with("*.")) {
    auto labels = compile_domain_labels(pattern.substr(apex ? 3 : 2), pattern);
    if (!labels) return std::unexpected(std::move(labels.error()));
    return DomainMatcher::labels(std::move(*labels), apex);
  }
  auto glob = DomainGlob::compile(pattern);
  if (!glob) return std::unexpected(invalid_pattern(pattern));
  return DomainMatcher::glob(std::move(*glob));
}

std::expected<std::string, PolicyError> normalize_domain(std::string_view host) {
  auto canonical = normalize_domain_pattern(host);
  if (!canonical) return canonical;
  if (parse_ip_literal(*canonical)) return canonical;

  const std::string& name = *canonical;
  bool ok = name.size() <= kMaxHostNameBytes;
  std::size_t begin = 0;
  while (ok) {
    const std::size_t dot = name.find('.', begin);
    const std::string_view label = std::string_view(name).substr(
        begin, dot == std::string::npos ? std::string::npos : dot - begin);
    ok =
        !label.empty() && label.size() <= kMaxLabelBytes && label.front() != '-' &&
        label.back() != '-' &&
        for_each_char(label, [](char32_t c) { return c == '_' || c == '-' || is_alphanumeric(c); });
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  if (!ok) return std::unexpected(invalid_pattern(host));
  return canonical;
}

}  // namespace network
}  // namespace burrowkit::policy
