/*
 * Decodes whole events and single kinds from JSON text. parse_event_json makes the default Event
 * that parse_event_json_into needs, and that one fills it from the field table through
 * read_record_into; parse_event_kind_json goes straight to EventKind::from_json. Both routes end
 * with end_document, so a good value followed by further text is an error.
 */
#include "events/event_json_read.hpp"

#include <span>

#include "util/json/field_readers.hpp"
#include "util/json/record_read.hpp"

namespace kavo::events {

using util::JsonReader;
using util::JsonResult;
using util::JsonValue;
using util::json_read::field;
using util::json_read::FieldSpec;
using util::json_read::Presence;

namespace {

// Lets the field table read a kind: text decodes from the live reader, while value refuses with an
// error describing what it was given.
struct KindField {
  static JsonResult<EventKind> text(JsonReader& r) { return EventKind::from_json(r); }
  // An event is only ever read from text; a kind never sits inside a parsed value.
  static JsonResult<EventKind> value(const JsonValue& v) {
    return std::unexpected(util::JsonReadError(
        util::json_messages::invalid_type(v.describe(), "adjacently tagged enum EventKind")));
  }
};

using OptionalUuid = util::json_read::OptionalField<util::json_read::UuidField>;

// Keep the entries in Event's declared order, since the array form is matched by position.
constexpr FieldSpec<Event> kEventFields[] = {
    field<&Event::id, util::json_read::UuidField>("id"),
    field<&Event::stream_id, util::json_read::StringField>("stream_id"),
    field<&Event::sequence, util::json_read::U64Field>("sequence"),
    field<&Event::timestamp, util::json_read::TimestampField>("timestamp"),
    field<&Event::kind, KindField>("kind"),
    field<&Event::correlation_id, OptionalUuid>("correlation_id", Presence::Optional),
    field<&Event::causation_id, OptionalUuid>("causation_id", Presence::Optional),
    field<&Event::source, util::json_read::StringField>("source"),
};

// The second text states the field count, so it changes together with kEventFields.
constexpr util::json_read::RecordShape kEventShape{"struct Event", "struct Event with 8 elements"};

}  // namespace

JsonResult<void> parse_event_json_into(std::string_view text, Event& event) {
  JsonReader reader(text);
  if (auto read = util::json_read::read_record_into(
          reader, std::span<const FieldSpec<Event>>(kEventFields), kEventShape, event);
      !read) {
    return read;
  }
  return reader.end_document();
}

// The event stays local until the read succeeds, so a caller gets a whole event or an error.
JsonResult<Event> parse_event_json(std::string_view text) {
  Event event{};
  if (auto read = parse_event_json_into(text, event); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return event;
}

JsonResult<EventKind> parse_event_kind_json(std::string_view text) {
  JsonReader reader(text);
  auto kind = EventKind::from_json(reader);
  if (!kind) return kind;
  if (auto end = reader.end_document(); !end) return std::unexpected(std::move(end.error()));
  return kind;
}

}  // namespace kavo::events
