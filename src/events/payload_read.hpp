// Reading the payload of a known kind, straight from the text or from a parsed
// value (when the payload came before its kind name).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "events/event_kind.hpp"
#include "util/json/reader.hpp"
#include "util/json/value.hpp"

namespace kavo::events {

// `kind_index` must be below kKindCount.
util::JsonResult<EventKind> read_payload(std::size_t kind_index, util::JsonReader& reader);
util::JsonResult<EventKind> payload_from(std::size_t kind_index, const util::JsonValue& value);

// "one of `UserMessageReceived`, ..., `OutboundFailed`": the 34 names in kind order.
const std::string& kind_name_list();

}  // namespace kavo::events
