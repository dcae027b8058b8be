// libFuzzer target: any bytes given to the event and kind readers must give either a
// record or a placed read error; an event that reads must write back to a text that
// reads as the same event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "events/event_json_read.hpp"
#include "util/json/reader.hpp"
#include "util/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto event = events::parse_event_json(text);
  if (event) {
    auto again = events::parse_event_json(event->to_json_text());
    if (!again || !(*again == *event)) __builtin_trap();
  } else if (!event.error().placed()) {
    __builtin_trap();
  }

  util::JsonReader kind_reader(text);
  auto kind = events::EventKind::from_json(kind_reader);
  if (!kind && !kind.error().placed()) __builtin_trap();

  auto value = util::parse_json_value(text);
  if (!value && !value.error().placed()) __builtin_trap();

  util::JsonReader skip_reader(text);
  auto skipped = skip_reader.skip_value();
  if (!skipped && !skipped.error().placed()) __builtin_trap();
  return 0;
}
