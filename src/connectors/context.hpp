// What output templates see of an event: the record TemplateEvent, the template
// value `event` made from it (envelope fields plus the payload's keys, sorted),
// and the render of a named template with it.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "events/event.hpp"
#include "util/template/template_env.hpp"

namespace kavo::connectors {

struct TemplateEvent {
  std::string kind;  // the snake_case kind tag
  std::string stream_id;
  std::optional<std::string> correlation_id;  // lower-case hyphenated
  std::string source;
  std::string timestamp;  // RFC 3339 with +00:00
  nlohmann::json data;    // an object
};

[[nodiscard]] TemplateEvent event_template_context(const events::Event& event);

// The map `event`: kind, stream_id, correlation_id (none when absent), source,
// timestamp, then the keys of `data`, a payload key replacing an envelope key of
// the same name.
[[nodiscard]] util::TemplateValue event_envelope(const TemplateEvent& event);

// A JSON value as a template value: objects become maps, arrays lists.
[[nodiscard]] util::TemplateValue template_value_from_json(const nlohmann::json& value);

// Renders the template `name` of `env` with the context {event: envelope}; an
// error is the engine's message.
[[nodiscard]] std::expected<std::string, std::string> render_event_template(
    const util::TemplateEnv& env, std::string_view name, const TemplateEvent& event);

}  // namespace kavo::connectors
