// Reading the conversation records back from JSON, from text or from a parsed value.
// Message::from_json / Message::from_content are declared with Message; this header
// adds TokenUsage and the field readers that event payload tables use.
//
// A message given as a bare variant name ("System") is refused with an error that
// carries no position yet, as other refusals found after a value was read: the
// enclosing record places it (`JsonReader::fix`) once it has settled on its own end.
#pragma once

#include "llm/message.hpp"
#include "util/json/reader.hpp"
#include "util/json/value.hpp"

namespace kavo::llm {

// An object with "input_tokens" and "output_tokens" required and the two cache
// counters defaulting to 0, or an array of two to four counters.
util::JsonResult<TokenUsage> read_token_usage(util::JsonReader& reader);
util::JsonResult<TokenUsage> token_usage_from(const util::JsonValue& value);

struct MessageField {
  static util::JsonResult<Message> text(util::JsonReader& r) { return Message::from_json(r); }
  static util::JsonResult<Message> value(const util::JsonValue& v) {
    return Message::from_content(v);
  }
};

struct TokenUsageField {
  static util::JsonResult<TokenUsage> text(util::JsonReader& r) { return read_token_usage(r); }
  static util::JsonResult<TokenUsage> value(const util::JsonValue& v) {
    return token_usage_from(v);
  }
};

}  // namespace kavo::llm
