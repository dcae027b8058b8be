/*
 * Fills placeholders in step text and turns YAML tool arguments into JSON. Both public substitute
 * functions share one scanner, which copies plain text, asks a matcher at each "${" and appends
 * either the found value or the two characters as they stand. An unknown key or step id is
 * therefore left visible in the output and is no error. The JSON renderer walks the YAML tree
 * recursively and sends each string value through the uncapped form. No state is kept between
 * calls.
 */
#include "handlers/step_templates.hpp"

#include <cmath>
#include <optional>

#include "util/text/cut.hpp"

namespace kavo::handlers {
namespace {

constexpr std::string_view kInputsOpen = "${inputs.";
constexpr std::string_view kStepsOpen = "${steps.";
constexpr std::string_view kOutputClose = ".output";

// The replacement of the placeholder starting at `text[at]`, with its length,
// when it is one that has an entry.
struct Match {
  // A view into the caller's maps, so it holds only while those maps are alive and unchanged.
  std::string_view value;
  // Counted from the "$" through the closing "}", so the scan resumes right behind the
  // placeholder.
  std::size_t length;
};

std::optional<Match> match_at(std::string_view text, std::size_t at, const StepTextMap& inputs,
                              const StepTextMap& outputs, std::optional<std::size_t> cap) {
  std::string_view rest = text.substr(at);
  std::size_t close = rest.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  if (rest.starts_with(kInputsOpen)) {
    // The matched prefix holds no "}", so `close` lies at or behind its end and the subtraction
    // cannot wrap. For "${inputs.a}" the prefix is 9 long and `close` is 10, which gives the
    // one-character key "a" and a length of 11.
    std::string_view key = rest.substr(kInputsOpen.size(), close - kInputsOpen.size());
    if (auto it = inputs.find(key); it != inputs.end()) return Match{it->second, close + 1};
    return std::nullopt;
  }
  if (rest.starts_with(kStepsOpen)) {
    std::string_view inner = rest.substr(kStepsOpen.size(), close - kStepsOpen.size());
    if (!inner.ends_with(kOutputClose)) return std::nullopt;
    // Only the last ".output" is taken off, so an id may hold dots itself: "${steps.a.b.output}"
    // looks up "a.b".
    std::string_view id = inner.substr(0, inner.size() - kOutputClose.size());
    if (auto it = outputs.find(id); it != outputs.end()) {
      std::string_view value = it->second;
      // The cap applies to step outputs alone; inputs go in whole in both forms.
      if (cap) value = util::cut_at_char_boundary(value, *cap);
      return Match{value, close + 1};
    }
  }
  return std::nullopt;
}

std::string substitute(std::string_view text, const StepTextMap& inputs, const StepTextMap& outputs,
                       std::optional<std::size_t> cap) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = text.find("${", pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    if (auto match = match_at(text, at, inputs, outputs, cap)) {
      out.append(match->value);
      pos = at + match->length;
    } else {
      // Only the two opening characters are passed over, not the text up to "}", so a placeholder
      // further inside is still found: "${x ${inputs.a}" keeps "${x " and fills the rest.
      out.append("${");
      pos = at + 2;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string trim_blanks(std::string text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The text a non-text mapping key stands for.
std::string key_text(const util::YamlValue& key) {
  const util::YamlValue& value = key.untagged();
  if (const auto* s = value.as_string()) return *s;
  if (const auto* b = value.as_bool()) return *b ? "true" : "false";
  if (const auto* i = value.as_int()) return std::to_string(*i);
  if (const auto* u = value.as_uint()) return std::to_string(*u);
  if (value.is_null()) return "null";
  if (const auto* f = value.as_float()) {
    // Non-finite values are spelled out the YAML way first, since the JSON dump below would print
    // them as null.
    if (std::isnan(*f)) return ".nan";
    if (std::isinf(*f)) return *f > 0 ? ".inf" : "-.inf";
    return nlohmann::json(*f).dump();
  }
  return trim_blanks(util::yaml_to_json(value).dump());
}

}  // namespace

std::string substitute_step_templates(std::string_view text, const StepTextMap& inputs,
                                      const StepTextMap& outputs) {
  return substitute(text, inputs, outputs, kPromptOutputBytes);
}

std::string substitute_step_templates_uncapped(std::string_view text, const StepTextMap& inputs,
                                               const StepTextMap& outputs) {
  return substitute(text, inputs, outputs, std::nullopt);
}

nlohmann::json render_tool_args(const util::YamlValue& args, const StepTextMap& inputs,
                                const StepTextMap& outputs) {
  using Kind = util::YamlValue::Kind;
  switch (args.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return *args.as_bool();
    case Kind::Int:
      return *args.as_int();
    case Kind::UInt:
      return *args.as_uint();
    case Kind::Float: {
      double value = *args.as_float();
      if (!std::isfinite(value)) return nullptr;
      return value;
    }
    case Kind::String:
      // The result stays a JSON string even when the filled text looks like a number or an object.
      return substitute_step_templates_uncapped(*args.as_string(), inputs, outputs);
    case Kind::Sequence: {
      auto array = nlohmann::json::array();
      for (const auto& item : *args.as_sequence()) {
        array.push_back(render_tool_args(item, inputs, outputs));
      }
      return array;
    }
    case Kind::Mapping: {
      auto object = nlohmann::json::object();
      for (const auto& entry : *args.as_mapping()) {
        const std::string* text_key = entry.key.as_string();
        // A plain text key keeps its blanks and its placeholders unfilled; a tagged text key is
        // not seen as text here and gets trimmed.
        std::string key = text_key ? *text_key : trim_blanks(key_text(entry.key));
        object[key] = render_tool_args(entry.value, inputs, outputs);
      }
      return object;
    }
    case Kind::Tagged:
      return render_tool_args(args.as_tagged()->value, inputs, outputs);
  }
  return nullptr;
}

}  // namespace kavo::handlers
