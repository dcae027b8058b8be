// Message and ContentPart are externally tagged unions: an object with exactly one
// key, the variant's name, holding the variant's content. From text a malformed
// shape (no key, a second key, neither object nor string) fails with the reader's
// "expected value"; from a parsed value with the typed messages.
#include <array>

#include "llm/message_read.hpp"
#include "util/json/field_readers.hpp"
#include "util/json/record_read.hpp"

namespace kavo::llm {

namespace msg = util::json_messages;
using util::JsonReader;
using util::JsonReadError;
using util::JsonResult;
using util::JsonValue;
using util::json_read::field;
using util::json_read::Presence;
using util::json_read::RecordShape;

namespace {

// Gives tables of different lengths one type to pass to the record readers. The span only views a
// table, so the table has to outlive it; the ones here are constexpr at namespace scope.
template <typename T>
using Fields = std::span<const util::json_read::FieldSpec<T>>;

// ---------------------------------------------------------------- struct records

constexpr util::json_read::FieldSpec<ToolCallInfo> kToolCallFields[] = {
    field<&ToolCallInfo::id, util::json_read::StringField>("id"),
    field<&ToolCallInfo::name, util::json_read::StringField>("name"),
    field<&ToolCallInfo::arguments, util::json_read::StringField>("arguments"),
};
// The element count in the text is typed by hand and has to follow the table above: three fields,
// so 3.
constexpr RecordShape kToolCallShape{"struct ToolCallInfo", "struct ToolCallInfo with 3 elements"};

// The two `Defaulted` counters may be left out: {"input_tokens":7,"output_tokens":2} leaves both
// cache counts at 0. Since an array of two to four counters is accepted as well, the ones that may
// be missing stand last.
constexpr util::json_read::FieldSpec<TokenUsage> kTokenUsageFields[] = {
    field<&TokenUsage::input_tokens, util::json_read::U32Field>("input_tokens"),
    field<&TokenUsage::output_tokens, util::json_read::U32Field>("output_tokens"),
    field<&TokenUsage::cached_input_tokens, util::json_read::U32Field>("cached_input_tokens",
                                                                       Presence::Defaulted),
    field<&TokenUsage::cache_creation_tokens, util::json_read::U32Field>("cache_creation_tokens",
                                                                         Presence::Defaulted),
};
constexpr RecordShape kTokenUsageShape{"struct TokenUsage", "struct TokenUsage with 4 elements"};

// The text and value pair that `SequenceField` takes for the elements of `tool_calls`. Both
// functions use the same table, so a field added there is read from either form of input.
struct ToolCallField {
  static JsonResult<ToolCallInfo> text(JsonReader& r) {
    return util::json_read::read_record(r, Fields<ToolCallInfo>(kToolCallFields), kToolCallShape);
  }
  static JsonResult<ToolCallInfo> value(const JsonValue& v) {
    return util::json_read::record_from(v, Fields<ToolCallInfo>(kToolCallFields), kToolCallShape,
                                        kToolCallShape.object_expected);
  }
};

// Declared ahead of its bodies to break a cycle of order: `kMultimodalFields` needs this type now,
// while the bodies need `kContentPartVariants`, which is built further down.
struct ContentPartField {
  static JsonResult<ContentPart> text(JsonReader& r);
  static JsonResult<ContentPart> value(const JsonValue& v);
};

constexpr util::json_read::FieldSpec<Message::UserMultimodal> kMultimodalFields[] = {
    field<&Message::UserMultimodal::parts, util::json_read::SequenceField<ContentPartField>>(
        "parts"),
};
constexpr RecordShape kMultimodalShape{"struct variant Message::UserMultimodal",
                                       "struct variant Message::UserMultimodal with 1 element"};

// Only `content` is marked `Optional`. `tool_calls` has to be present even when it is an empty
// array, which is how the writer puts out a turn without calls.
constexpr util::json_read::FieldSpec<Message::Assistant> kAssistantFields[] = {
    field<&Message::Assistant::content,
          util::json_read::OptionalField<util::json_read::StringField>>("content",
                                                                        Presence::Optional),
    field<&Message::Assistant::tool_calls, util::json_read::SequenceField<ToolCallField>>(
        "tool_calls"),
};
constexpr RecordShape kAssistantShape{"struct variant Message::Assistant",
                                      "struct variant Message::Assistant with 2 elements"};

constexpr util::json_read::FieldSpec<Message::ToolResult> kToolResultFields[] = {
    field<&Message::ToolResult::tool_call_id, util::json_read::StringField>("tool_call_id"),
    field<&Message::ToolResult::content, util::json_read::StringField>("content"),
};
constexpr RecordShape kToolResultShape{"struct variant Message::ToolResult",
                                       "struct variant Message::ToolResult with 2 elements"};

constexpr util::json_read::FieldSpec<ContentPart::ImageBase64> kImageFields[] = {
    field<&ContentPart::ImageBase64::media_type, util::json_read::StringField>("media_type"),
    field<&ContentPart::ImageBase64::data, util::json_read::StringField>("data"),
};
constexpr RecordShape kImageShape{"struct variant ContentPart::ImageBase64",
                                  "struct variant ContentPart::ImageBase64 with 2 elements"};

// ---------------------------------------------------------------- tagged unions

// One variant of an externally tagged union: its name, whether its content is a
// plain string (newtype) or a struct body, and how to read that content.
template <typename Union>
struct VariantSpec {
  // Compared exactly, case included, with the object's single key.
  std::string_view name;
  // Affects only the wording of `unit_variant_error`; the reading itself is decided by the two
  // pointers below.
  bool is_struct;
  // Receives the reader behind the colon and reads the content alone; the braces around it belong
  // to `union_from_text`.
  JsonResult<Union> (*from_text)(JsonReader&);
  JsonResult<Union> (*from_value)(const JsonValue&);
};

// Reads a variant whose content is a plain string, such as "hi" in {"User":"hi"}. The inner braces
// build the alternative, the outer ones put it into the union's `value`.
template <typename Union, typename Alt>
JsonResult<Union> newtype_from_text(JsonReader& r) {
  auto text = util::json_read::read_string(r);
  if (!text) return std::unexpected(std::move(text.error()));
  return Union{Alt{std::move(*text)}};
}

// The counterpart for a parsed value; content that is not a string comes back as the error of
// `string_from`, unchanged.
template <typename Union, typename Alt>
JsonResult<Union> newtype_from_value(const JsonValue& v) {
  auto text = util::json_read::string_from(v);
  if (!text) return std::unexpected(std::move(text.error()));
  return Union{Alt{std::move(*text)}};
}

// The table and shape are template arguments and not parameters, so that each instantiation has
// the bare signature of `from_text` and can be stored in a `VariantSpec` as a plain function
// pointer.
template <typename Union, typename Alt, const auto& Table, const RecordShape& Shape>
JsonResult<Union> struct_from_text(JsonReader& r) {
  auto body = util::json_read::read_record(r, Fields<Alt>(Table), Shape);
  if (!body) return std::unexpected(std::move(body.error()));
  return Union{std::move(*body)};
}

template <typename Union, typename Alt, const auto& Table, const RecordShape& Shape>
JsonResult<Union> struct_from_value(const JsonValue& v) {
  // Unlike the tool call and usage records, which pass their own shape's `object_expected`, a
  // variant body passes the general struct variant wording.
  auto body = util::json_read::record_from(v, Fields<Alt>(Table), Shape, msg::kExpectStructVariant);
  if (!body) return std::unexpected(std::move(body.error()));
  return Union{std::move(*body)};
}

// One row for each alternative of `Message::Variant`. A name the writer emits but this table lacks
// would be refused on reading as an unknown variant, so both sides have to change together. The
// row order is also the order in which the names are handed to the error text.
constexpr VariantSpec<Message> kMessageVariants[] = {
    {"System", false, newtype_from_text<Message, Message::System>,
     newtype_from_value<Message, Message::System>},
    {"User", false, newtype_from_text<Message, Message::User>,
     newtype_from_value<Message, Message::User>},
    {"UserMultimodal", true,
     struct_from_text<Message, Message::UserMultimodal, kMultimodalFields, kMultimodalShape>,
     struct_from_value<Message, Message::UserMultimodal, kMultimodalFields, kMultimodalShape>},
    {"Assistant", true,
     struct_from_text<Message, Message::Assistant, kAssistantFields, kAssistantShape>,
     struct_from_value<Message, Message::Assistant, kAssistantFields, kAssistantShape>},
    {"ToolResult", true,
     struct_from_text<Message, Message::ToolResult, kToolResultFields, kToolResultShape>,
     struct_from_value<Message, Message::ToolResult, kToolResultFields, kToolResultShape>},
};

// Has to match the keys written by `write_content_part` and `content_part_value`.
constexpr VariantSpec<ContentPart> kContentPartVariants[] = {
    {"Text", false, newtype_from_text<ContentPart, ContentPart::Text>,
     newtype_from_value<ContentPart, ContentPart::Text>},
    {"ImageBase64", true,
     struct_from_text<ContentPart, ContentPart::ImageBase64, kImageFields, kImageShape>,
     struct_from_value<ContentPart, ContentPart::ImageBase64, kImageFields, kImageShape>},
};

// Builds the list of accepted names for the unknown-variant error, so it runs only when a lookup
// has failed.
template <typename Union>
std::string variant_list(std::span<const VariantSpec<Union>> variants) {
  std::vector<std::string_view> names;
  for (const auto& v : variants) names.push_back(v.name);
  return msg::one_of(names);
}

// The variant named `name`, or the unknown-variant error (unplaced).
template <typename Union>
JsonResult<const VariantSpec<Union>*> find_variant(std::span<const VariantSpec<Union>> variants,
                                                   std::string_view name) {
  // Iterating by reference matters: the returned pointer then refers to the row in the constexpr
  // table and stays valid after the call, which a pointer to a loop copy would not.
  for (const auto& v : variants) {
    if (v.name == name) return &v;
  }
  // Carries no position, because the lookup has no reader. `union_from_text` places the error with
  // `fix`; `union_from_value` passes it on as it is.
  return std::unexpected(JsonReadError(msg::unknown_variant(name, variant_list(variants))));
}

// A bare string names a variant without content, which no variant here accepts.
template <typename Union>
JsonReadError unit_variant_error(const VariantSpec<Union>& v) {
  // For the bare string "System" the error says a newtype variant was expected, for "Assistant" a
  // struct variant.
  return JsonReadError(
      msg::invalid_type(msg::kDescribeUnitVariant,
                        v.is_struct ? msg::kExpectStructVariant : msg::kExpectNewtypeVariant));
}

// Reads one union from text. For {"User":"hi"} it enters the object, reads the name User, finds
// its row, passes the colon, lets the row read "hi" and then insists on the closing brace. The
// name is settled before the content is read, since the row decides how to read it. On success the
// reader stands just behind the brace.
template <typename Union>
JsonResult<Union> union_from_text(JsonReader& r, std::span<const VariantSpec<Union>> variants) {
  // Looks at the next character without consuming it, which is why `eat` follows later; -1 means
  // the input has ended.
  const int c = r.skip_whitespace();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofWhileParsingValue));
  // This branch ends in an error either way, but the name is still looked up so that an unknown
  // one is reported as such, with a position.
  if (c == '"') {
    auto name = util::json_read::read_variant_name(r);
    if (!name) return std::unexpected(std::move(name.error()));
    auto variant = find_variant(variants, *name);
    if (!variant) return std::unexpected(r.fix(std::move(variant.error())));
    // Left unplaced: the enclosing record reports it behind its own value.
    return std::unexpected(unit_variant_error(**variant));
  }
  if (c != '{') return std::unexpected(r.peek_error(msg::kExpectedSomeValue));
  // Counts this object towards the reader's nesting depth, which can itself be refused. Only the
  // path that has read its content reaches the matching `leave_nested`; the error returns in
  // between do not put the depth back.
  if (auto depth = r.enter_nested(); !depth) return std::unexpected(std::move(depth.error()));
  r.eat();
  auto name = util::json_read::read_variant_name(r);
  if (!name) return std::unexpected(std::move(name.error()));
  auto variant = find_variant(variants, *name);
  if (!variant) return std::unexpected(r.fix(std::move(variant.error())));
  if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
  auto content = (*variant)->from_text(r);
  // Passed on untouched, so an error that has no position yet still has none when the enclosing
  // record sees it.
  if (!content) return content;
  r.leave_nested();
  // Exactly one key is allowed, so only a closing brace may follow. In {"User":"a","System":"b"}
  // the comma found here is neither a brace nor the end of input and falls through to the last
  // return.
  const int close = r.skip_whitespace();
  if (close == '}') {
    r.eat();
    return content;
  }
  if (close == -1) return std::unexpected(r.error(msg::kEofWhileParsingObject));
  return std::unexpected(r.error(msg::kExpectedSomeValue));
}

// Applies the same rules to a parsed value: a bare string is refused, an object must have one key,
// and that key picks the row. There is no reader here, so no error gets a position.
template <typename Union>
JsonResult<Union> union_from_value(const JsonValue& v,
                                   std::span<const VariantSpec<Union>> variants) {
  if (const auto* name = v.as_string()) {
    auto variant = find_variant(variants, *name);
    if (!variant) return std::unexpected(std::move(variant.error()));
    return std::unexpected(unit_variant_error(**variant));
  }
  const auto* members = v.as_object();
  if (!members)
    return std::unexpected(JsonReadError(msg::invalid_type(v.describe(), msg::kExpectStringOrMap)));
  // Refuses the empty object as well as one with two or more keys. The call to `front()` below
  // depends on this check, as it needs at least one member.
  if (members->size() != 1)
    return std::unexpected(
        JsonReadError(msg::invalid_value(msg::kDescribeMap, msg::kExpectSingleKeyMap)));
  const auto& [key, content] = members->front();
  auto variant = find_variant(variants, key);
  if (!variant) return std::unexpected(std::move(variant.error()));
  return (*variant)->from_value(content);
}

// Defined only now that `kContentPartVariants` exists. `SequenceField` calls it once per element,
// so each entry of `parts` is a tagged union of its own inside the message's.
JsonResult<ContentPart> ContentPartField::text(JsonReader& r) {
  return union_from_text(r, std::span<const VariantSpec<ContentPart>>(kContentPartVariants));
}

JsonResult<ContentPart> ContentPartField::value(const JsonValue& v) {
  return union_from_value(v, std::span<const VariantSpec<ContentPart>>(kContentPartVariants));
}

}  // namespace

// The span's type is spelled out because the template parameter cannot be deduced from a bare
// array.
JsonResult<Message> Message::from_json(JsonReader& reader) {
  return union_from_text(reader, std::span<const VariantSpec<Message>>(kMessageVariants));
}

JsonResult<Message> Message::from_content(const JsonValue& value) {
  return union_from_value(value, std::span<const VariantSpec<Message>>(kMessageVariants));
}

// Usage is a plain record and not a tagged union, so it goes straight to the record reader without
// a variant lookup.
JsonResult<TokenUsage> read_token_usage(JsonReader& reader) {
  return util::json_read::read_record(reader, Fields<TokenUsage>(kTokenUsageFields),
                                      kTokenUsageShape);
}

// Shares the table with `read_token_usage`, so the defaults for the cache counters are the same
// for both forms.
JsonResult<TokenUsage> token_usage_from(const JsonValue& value) {
  return util::json_read::record_from(value, Fields<TokenUsage>(kTokenUsageFields),
                                      kTokenUsageShape, kTokenUsageShape.object_expected);
}

}  // namespace kavo::llm
