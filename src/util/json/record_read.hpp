// Reading records of named fields from JSON, driven by a table of fields, in both
// flavours (text and parsed value) with the same rules:
// - object form: keys match exactly; unknown keys are skipped with their value; a
//   field given twice fails ("duplicate field"); after the object, the first absent
//   required field in declared order fails ("missing field"); absent optional and
//   defaulted fields keep the record's default;
// - array form (for records that have one): the field values in order; too few fail
//   with "invalid length"; defaulted fields may be left off from the end.
#pragma once

#include <cassert>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "util/json/messages.hpp"
#include "util/json/reader.hpp"
#include "util/json/value.hpp"

namespace kavo::util::json_read {

enum class Presence {
  Required,
  Optional,   // null or absent: none
  Defaulted,  // absent: the record's default; null is refused like any wrong type
};

template <typename R>
struct FieldSpec {
  std::string_view name;
  Presence presence;
  JsonResult<void> (*from_text)(JsonReader&, R&);
  JsonResult<void> (*from_value)(const JsonValue&, R&);
};

// How the record is named in messages.
struct RecordShape {
  std::string_view object_expected;  // "struct ToolCallInfo"
  std::string_view array_expected;   // "struct ToolCallInfo with 3 elements"; empty: no array form
};

namespace detail {
template <typename>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Record = C;
  using Type = T;
};

template <auto Member, typename Reader>
JsonResult<void> member_from_text(JsonReader& r, typename MemberOf<decltype(Member)>::Record& rec) {
  auto v = Reader::text(r);
  if (!v) return std::unexpected(std::move(v.error()));
  rec.*Member = std::move(*v);
  return {};
}

template <auto Member, typename Reader>
JsonResult<void> member_from_value(const JsonValue& v,
                                   typename MemberOf<decltype(Member)>::Record& rec) {
  auto read = Reader::value(v);
  if (!read) return std::unexpected(std::move(read.error()));
  rec.*Member = std::move(*read);
  return {};
}

// `likely` is tried first: writers put fields in their declared order, so the
// field after the last one read is nearly always the next key.
template <typename R>
int find_field(std::span<const FieldSpec<R>> fields, std::string_view key, std::size_t likely = 0) {
  if (likely < fields.size() && fields[likely].name == key) return static_cast<int>(likely);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name.size() == key.size() && fields[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

template <typename R>
JsonResult<void> check_missing(std::span<const FieldSpec<R>> fields, std::uint32_t seen) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (1u << i)) && fields[i].presence == Presence::Required)
      return std::unexpected(JsonReadError(json_messages::missing_field(fields[i].name)));
  }
  return {};
}
}  // namespace detail

// A field whose member is filled by `Reader::text` / `Reader::value`.
template <auto Member, typename Reader>
constexpr FieldSpec<typename detail::MemberOf<decltype(Member)>::Record> field(
    std::string_view name, Presence presence = Presence::Required) {
  return {name, presence, &detail::member_from_text<Member, Reader>,
          &detail::member_from_value<Member, Reader>};
}

// ---------------------------------------------------------------- text

// The members of an object whose '{' was eaten, up to its '}' (not eaten).
// Which fields were seen is one bit each: a record has at most 32 fields.
inline constexpr std::size_t kMaxRecordFields = 32;

template <typename R>
JsonResult<void> read_object_fields(JsonReader& r, std::span<const FieldSpec<R>> fields, R& rec) {
  assert(fields.size() <= kMaxRecordFields);
  std::uint32_t seen = 0;
  std::size_t likely = 0;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const int index = detail::find_field(fields, **key, likely);
    if (index >= 0 && (seen & (1u << index)))
      return std::unexpected(JsonReadError(json_messages::duplicate_field(fields[index].name)));
    if (auto colon = r.parse_colon(); !colon) return colon;
    if (index < 0) {
      if (auto skipped = r.skip_value(); !skipped) return skipped;
      continue;
    }
    if (auto read = fields[index].from_text(r, rec); !read) return read;
    seen |= 1u << index;
    likely = static_cast<std::size_t>(index) + 1;
  }
  return detail::check_missing(fields, seen);
}

// The items of an array whose '[' was eaten, one per field.
template <typename R>
JsonResult<void> read_array_fields(JsonReader& r, std::span<const FieldSpec<R>> fields,
                                   std::string_view array_expected, R& rec) {
  bool first = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      if (fields[i].presence == Presence::Defaulted) continue;
      return std::unexpected(JsonReadError(json_messages::invalid_length(i, array_expected)));
    }
    if (auto read = fields[i].from_text(r, rec); !read) return read;
  }
  return {};
}

// A record as an object (or array, when it has an array form) read into `rec`,
// which holds the record's defaults on entry (a fresh slot of a result vector,
// so a long read builds each record where it stays); on failure `rec` holds
// whatever was read so far. Any other value is refused naming the record.
// `any_value` is for records read as "any value that must be an object": an
// array is then entered before it is refused.
template <typename R>
JsonResult<void> read_record_into(JsonReader& r, std::span<const FieldSpec<R>> fields,
                                  const RecordShape& shape, R& rec, bool any_value = false) {
  const int c = r.skip_whitespace();
  if (c == -1) return std::unexpected(r.peek_error(json_messages::kEofWhileParsingValue));
  const bool as_array = c == '[' && !shape.array_expected.empty();
  if (c != '{' && !as_array) {
    return std::unexpected(any_value ? r.any_invalid_type(shape.object_expected)
                                     : r.peek_invalid_type(shape.object_expected));
  }
  if (auto depth = r.enter_nested(); !depth) return std::unexpected(std::move(depth.error()));
  r.eat();
  auto body = as_array ? read_array_fields(r, fields, shape.array_expected, rec)
                       : read_object_fields(r, fields, rec);
  r.leave_nested();
  if (!body) {
    if (as_array) {
      r.settle_after_array_error();
    } else {
      r.settle_after_object_error();
    }
    return std::unexpected(r.fix(std::move(body.error())));
  }
  return as_array ? r.end_array() : r.end_object();
}

// The same, as a fresh record.
template <typename R>
JsonResult<R> read_record(JsonReader& r, std::span<const FieldSpec<R>> fields,
                          const RecordShape& shape, bool any_value = false) {
  R rec{};
  if (auto read = read_record_into(r, fields, shape, rec, any_value); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return rec;
}

// ---------------------------------------------------------------- parsed value

template <typename R>
JsonResult<void> object_fields_from(const JsonValue::Object& members,
                                    std::span<const FieldSpec<R>> fields, R& rec) {
  assert(fields.size() <= kMaxRecordFields);
  std::uint32_t seen = 0;
  for (const auto& [key, value] : members) {
    const int index = detail::find_field(fields, key);
    if (index < 0) continue;
    if (seen & (1u << index))
      return std::unexpected(JsonReadError(json_messages::duplicate_field(fields[index].name)));
    if (auto read = fields[index].from_value(value, rec); !read) return read;
    seen |= 1u << index;
  }
  return detail::check_missing(fields, seen);
}

// `mismatch_expected` names what a value of the wrong kind should have been.
template <typename R>
JsonResult<R> record_from(const JsonValue& v, std::span<const FieldSpec<R>> fields,
                          const RecordShape& shape, std::string_view mismatch_expected) {
  R rec{};
  if (const auto* members = v.as_object()) {
    if (auto body = object_fields_from(*members, fields, rec); !body)
      return std::unexpected(std::move(body.error()));
    return rec;
  }
  const auto* items = v.as_array();
  if (!items || shape.array_expected.empty())
    return std::unexpected(
        JsonReadError(json_messages::invalid_type(v.describe(), mismatch_expected)));
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= items->size()) {
      if (fields[i].presence == Presence::Defaulted) continue;
      return std::unexpected(JsonReadError(json_messages::invalid_length(i, shape.array_expected)));
    }
    if (auto read = fields[i].from_value((*items)[i], rec); !read)
      return std::unexpected(std::move(read.error()));
    ++consumed;
  }
  if (items->size() > consumed) {
    return std::unexpected(JsonReadError(json_messages::invalid_length(
        items->size(), json_messages::elements_in_sequence(consumed))));
  }
  return rec;
}

}  // namespace kavo::util::json_read
