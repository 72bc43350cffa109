// Component glob: a parser that mirrors the fault texts users already see from the
// configuration, and a set-of-states simulation that never backtracks, so a hostile
// pattern such as `*a*a*a*a*b` costs at most pattern length times text length.
#include "burrowkit/policy/glob.hpp"

#include <optional>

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

}  // namespace

std::expected<ComponentGlob, std::string> ComponentGlob::compile(std::string_view text) {
  ComponentGlob glob;
  glob.text_ = std::string(text);
  auto fail = [&text](const std::string& description) {
    return std::unexpected("error parsing glob '" + std::string(text) + "': " + description);
  };

  // Characters of the text (invalid UTF-8 as U+FFFD, which the caller never passes).
  std::u32string chars;
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::decode_utf8_at(text, pos);
    chars.push_back(step.code_point.value_or(U'\uFFFD'));
    pos += step.length;
  }

  // Parse into a top-level sequence and, for each brace group, its alternatives.
  std::vector<Parsed> top;
  std::vector<std::vector<std::vector<Parsed>>> groups;
  std::optional<std::vector<std::vector<Parsed>>> open_group;
  auto current = [&]() -> std::vector<Parsed>& { return open_group ? open_group->back() : top; };
  auto push = [&](Parsed item) {
    auto& seq = current();
    // Runs of stars mean one star; collapsing them keeps the automaton small.
    if (item.kind == Parsed::Kind::Star && !seq.empty() && seq.back().kind == Parsed::Kind::Star) {
      return;
    }
    seq.push_back(item);
  };

  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    switch (c) {
      case U'?':
        push({Parsed::Kind::Any});
        break;
      case U'*':
        push({Parsed::Kind::Star});
        break;
      case U'[': {
        Class cls{false, {}};
        std::size_t j = i + 1;
        if (j < chars.size() && (chars[j] == U'!' || chars[j] == U'^')) {
          cls.negated = true;
          ++j;
        }
        // A ']' or '-' right after the opening (and negation) is a member; a '-'
        // between two members makes a range; a trailing '-' is a member.
        bool first = true;
        bool in_range = false;
        bool closed = false;
        for (; j < chars.size(); ++j) {
          const char32_t m = chars[j];
          if (m == U']' && !first) {
            closed = true;
            break;
          }
          if (m == U'-' && !first && !in_range) {
            in_range = true;
          } else if (in_range) {
            Range& last = cls.ranges.back();
            last.last = m;
            if (last.last < last.first) {
              return fail("invalid range; '" + char_text(last.first) + "' > '" +
                          char_text(last.last) + "'");
            }
            in_range = false;
          } else {
            cls.ranges.push_back({m, m});
          }
          first = false;
        }
        if (!closed) return fail("unclosed character class; missing ']'");
        if (in_range) cls.ranges.push_back({U'-', U'-'});
        glob.classes_.push_back(std::move(cls));
        push({Parsed::Kind::Class, 0, glob.classes_.size() - 1});
        i = j;
        break;
      }
      case U'{':
        if (open_group) return fail("nested alternate groups are not allowed");
        open_group.emplace(1);
        break;
      case U'}': {
        if (!open_group) {
          return fail("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
        }
        std::vector<std::vector<Parsed>> alternatives;
        for (auto& alternative : *open_group) {
          // An empty alternative is dropped: {,x} matches only x.
          if (!alternative.empty()) alternatives.push_back(std::move(alternative));
        }
        open_group.reset();
        if (!alternatives.empty()) {
          groups.push_back(std::move(alternatives));
          top.push_back({Parsed::Kind::Group, 0, groups.size() - 1});
        }
        break;
      }
      case U',':
        if (open_group) {
          open_group->emplace_back();
        } else {
          push({Parsed::Kind::Char, c});
        }
        break;
      default:
        push({Parsed::Kind::Char, c});
    }
  }
  if (open_group) {
    return fail("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
  }

  glob.literal_ = true;
  for (const Parsed& item : top) {
    if (item.kind != Parsed::Kind::Char) glob.literal_ = false;
  }
  if (glob.literal_) {
    // Built from the parsed items: an empty brace group leaves nothing behind.
    for (const Parsed& item : top) base::append_utf8(glob.literal_text_, item.ch);
    return glob;
  }

  // Emit the automaton. `pending` holds the nodes whose `next` is the node emitted next.
  std::vector<std::uint32_t> pending;
  auto emit = [&glob, &pending](Node node) {
    const auto index = static_cast<std::uint32_t>(glob.nodes_.size());
    for (std::uint32_t p : pending) glob.nodes_[p].next = index;
    pending.clear();
    glob.nodes_.push_back(node);
    return index;
  };
  auto node_for = [](const Parsed& item) -> Node {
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
  };
  for (const Parsed& item : top) {
    if (item.kind != Parsed::Kind::Group) {
      pending.push_back(emit(node_for(item)));
      continue;
    }
    const auto& alternatives = groups[item.index];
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

  if (glob.nodes_.size() <= kSmallNodes) {
    glob.closures_.assign(glob.nodes_.size(), 0);
    std::vector<std::uint32_t> stack;
    for (std::uint32_t start = 0; start < glob.nodes_.size(); ++start) {
      std::uint64_t& closure = glob.closures_[start];
      stack.assign(1, start);
      while (!stack.empty()) {
        const std::uint32_t index = stack.back();
        stack.pop_back();
        const std::uint64_t bit = std::uint64_t{1} << index;
        if (closure & bit) continue;
        closure |= bit;
        const Node& node = glob.nodes_[index];
        if (node.op == Op::Split) {
          for (std::uint32_t t = 0; t < node.count; ++t) {
            stack.push_back(glob.split_targets_[node.first + t]);
          }
        } else if (node.op == Op::Star) {
          stack.push_back(node.next);
        }
      }
    }
  }
  return glob;
}

bool ComponentGlob::consumes(const Node& node, char32_t c) const {
  switch (node.op) {
    case Op::Char:
      return node.ch == c;
    case Op::Any:
    case Op::Star:
      return true;
    case Op::ClassRef: {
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

bool ComponentGlob::matches(std::string_view component) const {
  if (literal_) {
    if (base::is_valid_utf8(component)) return component == literal_text_;
    return base::to_utf8_lossy(component) == literal_text_;
  }
  return closures_.empty() ? matches_large(component) : matches_small(component);
}

bool ComponentGlob::matches_small(std::string_view component) const {
  std::uint64_t current = closures_[0];
  for (std::size_t pos = 0; pos < component.size();) {
    const base::Utf8Step step = base::decode_utf8_at(component, pos);
    const char32_t c = step.code_point.value_or(U'\uFFFD');
    pos += step.length;
    std::uint64_t next = 0;
    for (std::uint64_t pending = current; pending != 0; pending &= pending - 1) {
      const auto index = static_cast<std::uint32_t>(__builtin_ctzll(pending));
      const Node& node = nodes_[index];
      if (node.op == Op::Star) {
        next |= closures_[index];
      } else if (consumes(node, c)) {
        next |= closures_[node.next];
      }
    }
    if (next == 0) return false;
    current = next;
  }
  return (current >> (nodes_.size() - 1)) & 1;
}

bool ComponentGlob::matches_large(std::string_view component) const {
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
  for (std::size_t pos = 0; pos < component.size();) {
    const base::Utf8Step step = base::decode_utf8_at(component, pos);
    const char32_t c = step.code_point.value_or(U'\uFFFD');
    pos += step.length;
    ++generation;
    next.clear();
    for (std::uint32_t index : current) {
      const Node& node = nodes_[index];
      if (!consumes(node, c)) continue;
      add(next, node.op == Op::Star ? index : node.next);
    }
    if (next.empty()) return false;
    current.swap(next);
  }
  return mark[size - 1] == generation;
}

}  // namespace burrowkit::policy
