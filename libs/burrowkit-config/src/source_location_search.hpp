// The table headers of the configuration text, indexed once per document, and the header
// and key searches over one profile's headers. Every header a search looks for begins
// with "[profiles.<name>" followed by "." or "]", so a resolution finds its profile's
// headers in the index instead of scanning the whole text, which made resolving every
// profile of a document grow with the square of its size.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "burrowkit/config/source_location.hpp"
#include "burrowkit/permissions/enums.hpp"

namespace burrowkit::config {

inline constexpr std::string_view kHeaderStart = "[profiles.";

// A table header line: a line whose text, without surrounding white space, starts with
// "[profiles.". Positions only, so the index stays valid for any copy of the text.
struct HeaderLine {
  std::size_t start;          // of the line
  std::size_t end;            // of the line, after its line feed
  std::size_t line;           // 1-based
  std::size_t trimmed_start;  // the line without surrounding white space
  std::size_t trimmed_size;
};

class HeaderIndex {
 public:
  explicit HeaderIndex(std::string_view text);

  // Calls `visit(const HeaderLine&)` for the header lines whose trimmed text starts with
  // "[profiles.<profile>" followed by "." or "]" or nothing, in text order; `text` is the
  // text the index was made from.
  template <class Visit>
  void each_of_profile(std::string_view text, std::string_view profile, Visit visit) const;

 private:
  // Consecutive header lines of one name: the text between "[profiles." and the first
  // "." or "]" (or the end) of the trimmed line.
  struct Run {
    std::size_t name_start;
    std::size_t name_size;
    std::size_t first;  // in `lines_`
    std::size_t count;
  };

  // In text order.
  std::vector<HeaderLine> lines_;
  // Ordered by name, then text order, so a profile's runs are found by binary search.
  std::vector<Run> runs_;
};

template <class Visit>
void HeaderIndex::each_of_profile(std::string_view text, std::string_view profile,
                                  Visit visit) const {
  // A plain loop: `find_first_of` looks each byte up in the set with a call.
  if (std::any_of(profile.begin(), profile.end(), [](char c) { return c == '.' || c == ']'; })) {
    // No header name holds these; such a name is only ever a prefix of header lines.
    for (const HeaderLine& found : lines_) {
      std::string_view rest = text.substr(found.trimmed_start + kHeaderStart.size(),
                                          found.trimmed_size - kHeaderStart.size());
      if (!rest.starts_with(profile)) continue;
      rest.remove_prefix(profile.size());
      if (rest.empty() || rest.front() == '.' || rest.front() == ']') visit(found);
    }
    return;
  }
  auto name = [&](const Run& run) { return text.substr(run.name_start, run.name_size); };
  auto first = std::lower_bound(runs_.begin(), runs_.end(), profile,
                                [&](const Run& run, std::string_view p) { return name(run) < p; });
  for (auto run = first; run != runs_.end() && name(*run) == profile; ++run) {
    for (std::size_t i = run->first; i < run->first + run->count; ++i) visit(lines_[i]);
  }
}

// A set of fields (dotted names inside a profile) and the tables each is looked for
// under, best first: the field's own table, its parent's (a grandparent table is too far
// away to be helpful), then the profile's. Worked out once for a fixed set.
class LocatedFields {
 public:
  static constexpr std::size_t kMaxFields = 8;
  // Table 0 is the profile's own; the others are named by a field or its parent.
  static constexpr std::size_t kMaxTables = 1 + 2 * kMaxFields;
  static constexpr std::size_t kMaxCandidates = 3;

  // At most kMaxFields; borrows their text.
  constexpr explicit LocatedFields(std::span<const std::string_view> fields)
      : field_count_(fields.size()) {
    for (std::size_t i = 0; i < field_count_; ++i) {
      const std::string_view field = fields[i];
      Field& entry = fields_[i];
      const std::size_t dot = field.rfind('.');
      entry.key = dot == std::string_view::npos ? field : field.substr(dot + 1);
      entry.tables[entry.table_count++] = add_table(field);
      if (dot != std::string_view::npos) {
        entry.tables[entry.table_count++] = add_table(field.substr(0, dot));
      }
      entry.tables[entry.table_count++] = 0;
      // A key that is empty is never looked for.
      if (entry.key.empty()) continue;
      for (std::uint8_t c = 0; c < entry.table_count; ++c) {
        Seekers& seekers = seekers_[entry.tables[c]];
        seekers.of[seekers.count++] = Seeker{static_cast<std::uint8_t>(i), c};
      }
    }
  }

  std::size_t size() const { return field_count_; }

 private:
  friend class ProfileLocator;

  struct Field {
    std::string_view key;
    std::array<std::uint8_t, kMaxCandidates> tables{};
    std::uint8_t table_count = 0;
  };
  // A field that looks for its key in a table's section, and the table's place among
  // the field's candidates.
  struct Seeker {
    std::uint8_t field;
    std::uint8_t candidate;
  };
  struct Seekers {
    std::array<Seeker, kMaxFields> of{};
    std::size_t count = 0;
  };

  constexpr std::uint8_t add_table(std::string_view name) {
    if (auto found = find_table(name)) return static_cast<std::uint8_t>(*found);
    tables_[table_count_] = name;
    by_size_[std::min(name.size(), kLongNames)] |= std::uint32_t{1} << table_count_;
    return static_cast<std::uint8_t>(table_count_++);
  }
  // The named table `name`, if a field asks for it.
  constexpr std::optional<std::size_t> find_table(std::string_view name) const {
    for (std::uint32_t tables = by_size_[std::min(name.size(), kLongNames)]; tables != 0;
         tables &= tables - 1) {
      const auto table = static_cast<std::size_t>(std::countr_zero(tables));
      // The first byte decides most comparisons without a call.
      const std::string_view candidate = tables_[table];
      if (candidate.size() == name.size() &&
          (name.empty() || (candidate.front() == name.front() && candidate == name))) {
        return table;
      }
    }
    return std::nullopt;
  }

  // Names of this size or longer share the last entry of `by_size_`.
  static constexpr std::size_t kLongNames = 32;
  static_assert(kMaxTables <= 32);

  std::array<Field, kMaxFields> fields_{};
  std::size_t field_count_ = 0;
  std::array<std::string_view, kMaxTables> tables_{};
  std::size_t table_count_ = 1;
  // The named tables of each name size, as bits.
  std::array<std::uint32_t, kLongNames + 1> by_size_{};
  std::array<Seekers, kMaxTables> seekers_{};
};

// The searches of `SourceDocument` for one profile and platform, for a set of fields at
// once: the profile's headers are sorted into the candidate tables in one pass, and a
// table's section is read once, when a field first needs it, for every key sought there.
// Each result is exactly what the search for that field alone gives.
class ProfileLocator {
 public:
  // Borrows everything; `text` is the text `index` was made from.
  ProfileLocator(std::string_view text, const HeaderIndex& index, std::string_view profile,
                 std::optional<permissions::PlatformId> platform, const LocatedFields& fields);

  // `SourceDocument::location_for(profile, platform, field)` for the field at `i`.
  std::optional<SourceLocation> field_location(std::size_t i);
  // `SourceDocument::location_for(profile, platform, std::nullopt)`.
  std::optional<SourceLocation> profile_location() const;
  // `SourceDocument::header_location(profile, platform)`.
  std::optional<SourceLocation> header_location() const;

 private:
  static constexpr std::size_t kMaxTables = LocatedFields::kMaxTables;
  static constexpr std::size_t kMaxCandidates = LocatedFields::kMaxCandidates;
  // Pass 0 holds the platform's tables, pass 1 the base ones.
  static constexpr std::size_t kPasses = 2;

  // Records `header` as the table it names, if it is the first header of that table;
  // `rest` is the header after "[profiles.<name>" and, in pass 0, the platform's prefix.
  void classify(const HeaderLine& header, std::string_view rest, std::size_t pass);
  // Reads the section of `table` in `pass` for the key of every field that seeks it there.
  void read_section(std::size_t pass, std::size_t table);
  static SourceLocation header_span(const HeaderLine& header) {
    return SourceLocation{header.line, 1, header.start, header.trimmed_size};
  }

  std::string_view text_;
  const LocatedFields& fields_;
  bool platform_ = false;
  // The first header line of each table, in each pass.
  std::array<std::array<const HeaderLine*, kMaxTables>, kPasses> headers_{};
  std::array<std::array<bool, kMaxTables>, kPasses> read_{};
  // Each field's key in the section of each of its candidate tables, once read: 1 + its
  // place in `keys_`, or 0.
  std::array<std::array<std::array<std::uint8_t, kMaxCandidates>, kPasses>,
             LocatedFields::kMaxFields>
      key_at_{};
  // A key found in a section: where its line starts and ends, its line number and its
  // offset in the line; made into a location only when a field asks for it.
  struct FoundKey {
    std::size_t line_start;
    std::size_t line_size;
    std::size_t line_number;
    std::size_t at;
    std::size_t size;
  };
  std::array<FoundKey, kPasses * kMaxCandidates * LocatedFields::kMaxFields> keys_;
  std::size_t key_count_ = 0;
  // The first table line of the platform's tables, and of the base ones.
  std::array<const HeaderLine*, kPasses> first_lines_{};
};

}  // namespace burrowkit::config
