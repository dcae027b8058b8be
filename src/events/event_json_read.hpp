// Reading a whole event back from its JSON text: the object form the writer
// produces (keys in any order, unknown keys skipped) or the array of the eight
// field values in declared order.
#pragma once

#include <string_view>

#include "events/event.hpp"
#include "util/json/error.hpp"

namespace kavo::events {

// One event from the whole text; only blanks may stand around the value.
util::JsonResult<Event> parse_event_json(std::string_view text);

// The same into `event`, which must hold a default Event on entry: a reader of
// many events decodes each one where it stays. On failure `event` holds a
// partly read event.
util::JsonResult<void> parse_event_json_into(std::string_view text, Event& event);

// One kind value from the whole text (as the Python constructor receives it); only
// blanks may follow it.
util::JsonResult<EventKind> parse_event_kind_json(std::string_view text);

}  // namespace kavo::events
