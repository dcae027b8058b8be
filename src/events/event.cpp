/*
 * Makes fresh events and writes the JSON envelope around a kind's payload. The to_json_text
 * overload that returns a string runs the writer overload on its own buffer, so both give the same
 * text, and the kind nests its own object through EventKind::to_json_text.
 */
#include "events/event.hpp"

#include <utility>

namespace kavo::events {
namespace {

void write_uuid(util::JsonWriter& out, const util::Uuid& id) {
  out.plain_string([&](std::string& buffer) { id.append_to(buffer); });
}

// The caller has already written the key, so an absent id must still produce a value: null.
void write_optional_uuid(util::JsonWriter& out, const std::optional<util::Uuid>& id) {
  if (id) {
    write_uuid(out, *id);
  } else {
    out.null();
  }
}

}  // namespace

Event Event::create(std::string stream_id, EventKind kind, std::string source) {
  Event event;
  event.id = util::Uuid::new_v4();
  event.stream_id = std::move(stream_id);
  event.timestamp = util::now();
  event.kind = std::move(kind);
  event.source = std::move(source);
  return event;
}

void Event::to_json_text(util::JsonWriter& out) const {
  out.begin_object();
  out.key("id");
  write_uuid(out, id);
  out.key("stream_id").string(stream_id);
  out.key("sequence").number(sequence);
  out.key("timestamp").plain_string([&](std::string& buffer) {
    util::append_rfc3339(buffer, timestamp, util::UtcSuffix::Z);
  });
  out.key("kind");
  kind.to_json_text(out);
  out.key("correlation_id");
  write_optional_uuid(out, correlation_id);
  out.key("causation_id");
  write_optional_uuid(out, causation_id);
  out.key("source").string(source);
  out.end_object();
}

std::string Event::to_json_text() const {
  // 128 is only an argument to the writer here; the text itself comes wholly from the other
  // overload.
  util::JsonWriter out(128);
  to_json_text(out);
  return std::move(out).take();
}

}  // namespace kavo::events
