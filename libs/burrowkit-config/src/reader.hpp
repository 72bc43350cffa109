// The value readers of the document model. Each reader is a struct with `type` and a
// static `read(const toml::Value&)`; records are read by one generic reader driven by a
// field table per record (records.cpp), so every record follows the same rules for key
// order, absence, the positional form and the wording and location of its errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "burrowkit/config/document_error.hpp"
#include "burrowkit/config/raw_model.hpp"
#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/toml/value.hpp"

namespace burrowkit::config::detail {

template <class T>
using Read = std::expected<T, DocumentError>;

inline Span to_span(toml::Span span) { return Span{span.start, span.end}; }

inline DocumentError error_at(std::string reason, toml::Span span) {
  return DocumentError(std::move(reason), to_span(span));
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);

// The value found, as type errors describe it: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "sequence", "map" (tables and date-times).
std::string describe(const toml::Value& value);

// "invalid type: {found}, expected {expected}" located at the value; numbers that cannot
// be described as 64-bit values get their 128-bit description or an overflow message.
DocumentError invalid_type(const toml::Value& value, std::string_view expected);

// Runs a reader and, when its error has no location yet, locates it at the value: the
// innermost location wins.
template <class R>
Read<typename R::type> read_value(const toml::Value& value) {
  auto result = R::read(value);
  if (!result) result.error().set_span_if_absent(to_span(value.span()));
  return result;
}

// ---- scalars

struct TextReader {
  using type = std::string;
  static Read<type> read(const toml::Value& value);
};

struct BoolReader {
  using type = bool;
  static Read<type> read(const toml::Value& value);
};

// An unsigned 64-bit integer; `expectation` names the type in its errors ("u64", "usize").
Read<std::uint64_t> read_unsigned(const toml::Value& value, std::string_view expectation);

struct U64Reader {
  using type = std::uint64_t;
  static Read<type> read(const toml::Value& value) { return read_unsigned(value, "u64"); }
};

struct SizeReader {
  using type = std::size_t;
  static Read<type> read(const toml::Value& value) { return read_unsigned(value, "usize"); }
};

struct RelayByteLimitReader {
  using type = RawRelayByteLimit;
  static Read<type> read(const toml::Value& value);
};

// ---- enumerations

template <class E>
struct EnumTexts;
#define BURROWKIT_ENUM_TEXTS(E, TEXTS)                               \
  template <>                                                        \
  struct EnumTexts<E> {                                              \
    static std::span<const std::string_view> get() { return TEXTS; } \
  }
BURROWKIT_ENUM_TEXTS(RawFilesystemTarget, kRawFilesystemTargetTexts);
BURROWKIT_ENUM_TEXTS(permissions::PermissionMode, permissions::kPermissionModeTexts);
BURROWKIT_ENUM_TEXTS(permissions::ApprovalTimeoutAction, permissions::kApprovalTimeoutActionTexts);
BURROWKIT_ENUM_TEXTS(permissions::ApprovalPersistence, permissions::kApprovalPersistenceTexts);
BURROWKIT_ENUM_TEXTS(permissions::PlatformId, permissions::kPlatformIdTexts);
#undef BURROWKIT_ENUM_TEXTS

// Exact, case-sensitive match of a variant name; the index, or the unlocated
// "unknown variant" error listing every name in declaration order.
Read<std::size_t> match_variant(std::string_view text, std::span<const std::string_view> names);

// The variant index of an enumeration written as a string or as a table with one entry
// whose key names the variant and whose value is an empty table or array.
Read<std::size_t> read_variant(const toml::Value& value, std::span<const std::string_view> names);

// An enumeration of another library, read by the configuration words its `to_string`
// gives for the values 0 to N - 1, in that order.
template <class E, std::size_t N>
struct WordTexts {
  static std::span<const std::string_view> get() {
    static const std::array<std::string_view, N> texts = [] {
      std::array<std::string_view, N> words{};
      for (std::size_t i = 0; i < N; ++i) words[i] = to_string(static_cast<E>(i));
      return words;
    }();
    return texts;
  }
};
template <>
struct EnumTexts<command::EnvironmentBase> : WordTexts<command::EnvironmentBase, 3> {};
template <>
struct EnumTexts<command::EnvironmentFilterAction>
    : WordTexts<command::EnvironmentFilterAction, 2> {};
template <>
struct EnumTexts<command::StdioMode> : WordTexts<command::StdioMode, 3> {};
template <>
struct EnumTexts<command::TimeoutPolicy::Kind> : WordTexts<command::TimeoutPolicy::Kind, 3> {};
template <>
struct EnumTexts<policy::AccessMode> : WordTexts<policy::AccessMode, 3> {};
template <>
struct EnumTexts<policy::MissingPathBehavior> : WordTexts<policy::MissingPathBehavior, 2> {};
template <>
struct EnumTexts<policy::FilesystemMode> : WordTexts<policy::FilesystemMode, 3> {};
template <>
struct EnumTexts<policy::NetworkMode> : WordTexts<policy::NetworkMode, 3> {};
template <>
struct EnumTexts<policy::DomainMode> : WordTexts<policy::DomainMode, 3> {};
template <>
struct EnumTexts<policy::UnixSocketMode> : WordTexts<policy::UnixSocketMode, 3> {};
template <>
struct EnumTexts<policy::NetworkAccess> : WordTexts<policy::NetworkAccess, 2> {};

template <class E>
struct EnumReader {
  using type = E;
  static Read<type> read(const toml::Value& value) {
    auto index = read_variant(value, EnumTexts<E>::get());
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
};

// ---- lists and maps

template <class R>
struct ListReader {
  using type = std::vector<typename R::type>;
  static Read<type> read(const toml::Value& value) {
    const toml::Array* array = value.as_array();
    if (array == nullptr) return std::unexpected(invalid_type(value, "a sequence"));
    type list;
    list.reserve(array->size());
    for (const toml::Value& element : *array) {
      auto item = read_value<R>(element);
      if (!item) return std::unexpected(std::move(item.error()));
      list.push_back(std::move(*item));
    }
    return list;
  }
};

// A map from any key text to values read by `R`. With `kDateTimeEntry`, a date-time stands
// for a one-entry table keyed by the date-time marker whose value is the date-time's text,
// so that it fails in the value reader; without it, a date-time is a plain type error.
template <class R, bool kDateTimeEntry>
struct TextMapReader {
  using type = std::map<std::string, typename R::type>;
  static Read<type> read(const toml::Value& value) {
    if (kDateTimeEntry && value.is_datetime()) {
      const toml::Value text = toml::Value::of_string(value.as_datetime()->text, value.span());
      auto item = read_value<R>(text);
      if (!item) return std::unexpected(std::move(item.error()));
      return type{{std::string(toml::kDateTimeMarker), std::move(*item)}};
    }
    const toml::Table* table = value.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(value, "a map"));
    type map;
    for (const auto& [key, entry] : *table) {
      auto item = read_value<R>(entry.value);
      if (!item) {
        item.error().prepend_key(key);
        return std::unexpected(std::move(item.error()));
      }
      map.emplace_hint(map.end(), key, std::move(*item));
    }
    return map;
  }
};

// ---- records

// How a field behaves when its key is absent from a table, or when a positional array has
// no element left for it.
enum class Presence {
  Required,   // keyed: "missing field"; positional: "invalid length"
  Optional,   // keyed: none; positional: "invalid length"
  Defaulted,  // keyed and positional: none, empty list or empty map
};

template <class Rec>
struct Field {
  std::string_view key;
  Presence presence;
  std::expected<void, DocumentError> (*read)(const toml::Value&, Rec&);
};

template <class M>
struct MemberOf;
template <class T, class C>
struct MemberOf<T C::*> {
  using record = C;
};

template <auto Member, class R>
std::expected<void, DocumentError> read_member(const toml::Value& value,
                                               typename MemberOf<decltype(Member)>::record& rec) {
  auto item = read_value<R>(value);
  if (!item) return std::unexpected(std::move(item.error()));
  rec.*Member = std::move(*item);
  return {};
}

template <auto Member, class R>
constexpr Field<typename MemberOf<decltype(Member)>::record> field(std::string_view key,
                                                                   Presence presence) {
  return {key, presence, &read_member<Member, R>};
}

// Specialised per record in records.cpp: `name` ("RawSelector") and `fields` in
// declaration order, which is also the positional order and the order of every list of
// names in messages.
template <class Rec>
struct RecordDesc;

template <class Rec>
std::span<const std::string_view> record_keys() {
  static const auto keys = [] {
    std::array<std::string_view, RecordDesc<Rec>::fields.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = RecordDesc<Rec>::fields[i].key;
    return out;
  }();
  return keys;
}

template <class Rec>
DocumentError unknown_field(std::string_view key) {
  return DocumentError("unknown field `" + std::string(key) + "`, expected " +
                       expected_list(record_keys<Rec>()));
}

template <class Rec>
Read<Rec> read_keyed(const toml::Table& table) {
  constexpr auto& fields = RecordDesc<Rec>::fields;
  Rec rec{};
  std::array<bool, fields.size()> given{};
  // The table is sorted by key bytes, so the first problem in byte order of the keys is
  // the one reported, whatever the order of the text.
  for (const auto& [key, entry] : table) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != key) ++index;
    if (index == fields.size()) {
      DocumentError error = unknown_field<Rec>(key);
      error.set_span_if_absent(to_span(entry.key_span));
      return std::unexpected(std::move(error));
    }
    auto stored = fields[index].read(entry.value, rec);
    if (!stored) {
      stored.error().prepend_key(key);
      return std::unexpected(std::move(stored.error()));
    }
    given[index] = true;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && !given[i]) {
      return std::unexpected(DocumentError("missing field `" + std::string(fields[i].key) + "`"));
    }
  }
  return rec;
}

template <class Rec>
Read<Rec> read_positional(const toml::Array& array) {
  constexpr auto& fields = RecordDesc<Rec>::fields;
  Rec rec{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (next < array.size()) {
      // Positions carry no keys, so nothing is added to the key path.
      auto stored = fields[i].read(array[next++], rec);
      if (!stored) return std::unexpected(std::move(stored.error()));
    } else if (fields[i].presence != Presence::Defaulted) {
      return std::unexpected(DocumentError("invalid length " + std::to_string(i) +
                                           ", expected struct " +
                                           std::string(RecordDesc<Rec>::name) + " with " +
                                           std::to_string(fields.size()) + " elements"));
    }
  }
  // Elements past the last field are ignored.
  return rec;
}

// The value-form record reader: a table by key, an array by position.
template <class Rec>
struct RecordReader {
  using type = Rec;
  static Read<type> read(const toml::Value& value) {
    switch (value.kind()) {
      case toml::ValueKind::Table:
        return read_keyed<Rec>(*value.as_table());
      case toml::ValueKind::Array:
        return read_positional<Rec>(*value.as_array());
      case toml::ValueKind::DateTime:
        // Offered as a one-entry table keyed by the date-time marker, which no record
        // declares.
        return std::unexpected(unknown_field<Rec>(toml::kDateTimeMarker));
      default:
        return std::unexpected(invalid_type(value, "struct " + std::string(RecordDesc<Rec>::name)));
    }
  }
};

// The root of the document.
Read<RawConfig> read_config(const toml::Value& root);

}  // namespace burrowkit::config::detail
