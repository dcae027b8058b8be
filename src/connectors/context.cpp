/*
 * Turns an event into the data an output template can read, and renders a named template with it.
 * The event is first flattened into a record of strings and one JSON object, and that record then
 * becomes a map in which the payload's keys sit beside the envelope's. Nothing is kept between
 * calls: each render builds its context again from the record it is given.
 */
#include "connectors/context.hpp"

#include <variant>

#include "util/text/utf8.hpp"
#include "util/time/time.hpp"

namespace kavo::connectors {
namespace {

// The text of a received message: multimodal texts joined by single spaces,
// images left out; an assistant message without content is empty.
std::string message_text(const llm::Message& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, llm::Message::System> ||
                      std::is_same_v<T, llm::Message::User>) {
          return m.text;
        } else if constexpr (std::is_same_v<T, llm::Message::UserMultimodal>) {
          std::string out;
          bool first = true;
          for (const auto& part : m.parts)
            if (const auto* text = std::get_if<llm::ContentPart::Text>(&part.value)) {
              // The space is added only before a second or later text, so an image between the
              // texts "a" and "b" still gives "a b".
              if (!first) out.push_back(' ');
              first = false;
              out += text->text;
            }
          return out;
        } else if constexpr (std::is_same_v<T, llm::Message::Assistant>) {
          return m.content.value_or(std::string());
        } else {
          // Each message type not named above must have a `content` that converts to a string, or
          // the visit does not compile.
          return m.content;
        }
      },
      message.value);
}

// The two kinds tested first get a flat object of sanitized texts, a received message being
// reduced to its plain text by message_text. Other kinds use the `data` member of their own JSON
// form. When that member is missing or not an object the result is {}, so callers can rely on an
// object.
nlohmann::json payload_data(const events::EventKind& kind) {
  if (const auto* received = kind.get_if<events::UserMessageReceived>())
    return {{"content", util::sanitize_utf8(message_text(received->content))},
            {"connector", util::sanitize_utf8(received->connector)}};
  if (const auto* ready = kind.get_if<events::ResponseReady>())
    return {{"conversation_id", util::sanitize_utf8(ready->conversation_id)},
            {"content", util::sanitize_utf8(ready->content)}};
  nlohmann::json value = kind.to_json_value();
  auto data = value.find("data");
  if (data == value.end() || !data->is_object()) return nlohmann::json::object();
  return std::move(*data);
}

}  // namespace

TemplateEvent event_template_context(const events::Event& event) {
  TemplateEvent out;
  out.kind = std::string(event.kind.kind_tag());
  out.stream_id = event.stream_id;
  if (event.correlation_id) out.correlation_id = event.correlation_id->to_string();
  out.source = event.source;
  out.timestamp = util::to_rfc3339(event.timestamp, util::UtcSuffix::NumericUtc);
  out.data = payload_data(event.kind);
  return out;
}

util::TemplateValue template_value_from_json(const nlohmann::json& value) {
  using json = nlohmann::json;
  // The JSON library keeps signed and unsigned integers apart: parsed from text, 5 is
  // number_unsigned and -5 is number_integer. Reading each with its own type keeps values above
  // the signed 64-bit maximum intact.
  switch (value.type()) {
    case json::value_t::null:
      return util::TemplateValue::none();
    case json::value_t::boolean:
      return util::TemplateValue(value.get<bool>());
    case json::value_t::number_integer:
      return util::TemplateValue(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return util::TemplateValue(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return util::TemplateValue(value.get<double>());
    case json::value_t::string:
      return util::TemplateValue(value.get_ref<const std::string&>());
    case json::value_t::array: {
      util::TemplateValue::List list;
      list.reserve(value.size());
      for (const auto& item : value) list.push_back(template_value_from_json(item));
      return util::TemplateValue(std::move(list));
    }
    case json::value_t::object: {
      util::TemplateValue::Map map;
      for (const auto& [key, item] : value.items())
        map.emplace(key, template_value_from_json(item));
      return util::TemplateValue(std::move(map));
    }
    // What is left are binary and discarded values, which have no template form.
    default:
      return util::TemplateValue::none();
  }
}

util::TemplateValue event_envelope(const TemplateEvent& event) {
  util::TemplateValue::Map map{
      {"kind", util::TemplateValue(event.kind)},
      {"stream_id", util::TemplateValue(event.stream_id)},
      {"correlation_id", event.correlation_id ? util::TemplateValue(*event.correlation_id)
                                              : util::TemplateValue::none()},
      {"source", util::TemplateValue(event.source)},
      {"timestamp", util::TemplateValue(event.timestamp)},
  };
  // The test matters because items() on an array would yield its indexes as keys. insert_or_assign
  // is needed since emplace would keep the envelope's value: with data {"source": "x"}, a template
  // reads event.source as "x".
  if (event.data.is_object())
    for (const auto& [key, item] : event.data.items())
      map.insert_or_assign(key, template_value_from_json(item));
  return util::TemplateValue(std::move(map));
}

std::expected<std::string, std::string> render_event_template(const util::TemplateEnv& env,
                                                              std::string_view name,
                                                              const TemplateEvent& event) {
  const util::TemplateValue context(util::TemplateValue::Map{{"event", event_envelope(event)}});
  auto rendered = env.render(name, context);
  if (!rendered) return std::unexpected(rendered.error().message());
  return std::move(*rendered);
}

}  // namespace kavo::connectors
