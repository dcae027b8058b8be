// Probe commands of the event model.
#include <charconv>
#include <iostream>

#include "events/event.hpp"
#include "probe.hpp"

namespace kavo::probe {
namespace {

constexpr std::string_view kNewUsage = "new STREAM N";

// N lines, each the JSON text of a fresh successful WorkflowCompleted on STREAM.
int new_events(std::span<const std::string> args) {
  if (args.size() != 2) return usage_error(kNewUsage);
  std::uint64_t count = 0;
  const std::string& n = args[1];
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
  if (ec != std::errc() || end != n.data() + n.size()) return usage_error(kNewUsage);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto event =
        events::Event::create(args[0], events::WorkflowCompleted{.success = true}, "probe");
    std::cout << event.to_json_text() << '\n';
  }
  return 0;
}

KAVO_PROBE_COMMAND("new", kNewUsage, new_events);

}  // namespace
}  // namespace kavo::probe
