#include "events/event.hpp"

#include <gtest/gtest.h>

namespace kavo::events {
namespace {

util::Uuid uuid(std::string_view hex32) {
  util::Uuid id;
  for (std::size_t i = 0; i < 16; ++i) {
    id.bytes[i] =
        static_cast<std::uint8_t>(std::stoi(std::string(hex32.substr(2 * i, 2)), nullptr, 16));
  }
  return id;
}

TEST(Event, FixedVectorIsByteExact) {
  Event event;
  event.id = uuid("0b5c8f1e4a1d4c2b9a7e1f2e3d4c5b6a");
  event.stream_id = "s";
  event.timestamp = *util::from_civil({{2024, 5, 6}, 7, 8, 9, 120'000'000});
  event.kind = WorkflowCompleted{.success = true};
  event.source = "engine";
  EXPECT_EQ(
      event.to_json_text(),
      R"({"id":"0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a","stream_id":"s","sequence":0,)"
      R"("timestamp":"2024-05-06T07:08:09.120Z","kind":{"type":"WorkflowCompleted",)"
      R"("data":{"success":true}},"correlation_id":null,"causation_id":null,"source":"engine"})");
}

}  // namespace
}  // namespace kavo::events
